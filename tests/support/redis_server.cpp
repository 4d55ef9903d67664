#include "redis_server.h"

#include "fake_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qeltest {

static bool Answers(int nPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(nPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char ping[] = "PING\r\n";
        char buf[16] = {};
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = write(fd, ping, sizeof ping - 1) == static_cast<ssize_t>(sizeof ping - 1) && read(fd, buf, sizeof buf - 1) > 0 &&
             std::strncmp(buf, "+PONG", 5) == 0;
    }
    close(fd);
    return ok;
}

CRedisServer::CRedisServer() {
    char dir[] = "/tmp/qelpush-redis-XXXXXX";
    if (mkdtemp(dir)) m_dir = dir;
    m_port = qelfakes::FreeLoopbackPort();
}

CRedisServer::~CRedisServer() {
    Stop();
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
}

std::string CRedisServer::Url() const { return "redis://127.0.0.1:" + std::to_string(m_port) + "/0"; }

bool CRedisServer::Start() {
    if (m_pid > 0) return true;
    // A restart keeps its port; a first start takes another when something
    // took the port meanwhile (redis-server then ends at once).
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string port = std::to_string(m_port), log = m_dir + "/redis.log";
        const char* argv[] = {"redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--dir", m_dir.c_str(),
                              "--appendonly", "yes", "--appendfsync", "always", "--save", "", "--logfile",
                              log.c_str(), "--daemonize", "no", nullptr};
        if (posix_spawnp(&m_pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            m_pid = -1;
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            if (Answers(m_port)) {
                m_started = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_pid > 0) return false;  // runs but does not answer
        if (m_started) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the same port again
        else m_port = qelfakes::FreeLoopbackPort();
    }
    return false;
}

bool CRedisServer::StartEmpty() {
    if (m_pid > 0) return false;
    std::system(("rm -rf '" + m_dir + "/appendonlydir' '" + m_dir + "/dump.rdb'").c_str());
    return Start();
}

void CRedisServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

}  // namespace qeltest

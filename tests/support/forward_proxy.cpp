#include "forward_proxy.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fake_services.h"

namespace qeltest {

#if defined(_WIN32)
CForwardProxy::CForwardProxy() {
    throw std::runtime_error("tinyproxy is a Linux program: the proxy tests run on Linux only");
}
CForwardProxy::~CForwardProxy() = default;
#else
namespace {

bool Accepts(int nPort) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(nPort));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

CForwardProxy::CForwardProxy() {
    char tmpl[] = "/tmp/qelpush-proxy-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    // Another port when tinyproxy could not listen on this one (something
    // took it meanwhile: tinyproxy then ends at once).
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = qelfakes::FreeLoopbackPort();
        {
            std::ofstream conf(m_dir + "/tinyproxy.conf");
            conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                 << "LogFile \"" << m_dir << "/tinyproxy.log\"\nLogLevel Connect\n"
                 << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
            if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
        }
        chmod(m_dir.c_str(), 0777);
        std::string conf = m_dir + "/tinyproxy.conf";
        char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                        const_cast<char*>(conf.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "tinyproxy", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start tinyproxy");
        m_pid = pid;
        bool exited = false;
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            if (Accepts(m_port)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) return;  // as before: the test shows what does not work
        m_pid = -1;
    }
    throw std::runtime_error("tinyproxy could not listen on a free port");
}

CForwardProxy::~CForwardProxy() {
    if (m_pid > 0) {
        kill(static_cast<pid_t>(m_pid), SIGTERM);
        int status = 0;
        waitpid(static_cast<pid_t>(m_pid), &status, 0);
    }
    std::string cmd = "rm -rf '" + m_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}
#endif

std::string CForwardProxy::Log() const { return qelfakes::ReadFile(m_dir + "/tinyproxy.log"); }

int CForwardProxy::ConnectsTo(int nPort) const {
    std::string log = Log();
    std::string needle = "CONNECT 127.0.0.1:" + std::to_string(nPort);
    int n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace qeltest

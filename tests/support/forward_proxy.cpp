#include "forward_proxy.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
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
CTunnelProxy::CTunnelProxy(const STunnelProxyOptions&) {
    throw std::runtime_error("the tunnel proxy runs on Linux only");
}
CTunnelProxy::~CTunnelProxy() = default;
void CTunnelProxy::Accept() {}
void CTunnelProxy::Serve(int) {}
std::vector<std::string> CTunnelProxy::Heads() const { return m_heads; }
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

namespace {

// Waits for fd to be readable or the wake pipe to close: false on the latter.
bool WaitReadable(int nFd, int nWake) {
    pollfd p[2] = {{nFd, POLLIN, 0}, {nWake, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return false;
        if (p[0].revents) return true;
    }
}

bool WriteAll(int nFd, const char* pData, size_t nLength) {
    while (nLength > 0) {
        ssize_t n = send(nFd, pData, nLength, MSG_NOSIGNAL);
        if (n <= 0) return false;
        pData += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

std::string Basic(const std::string& strUser, const std::string& strPassword) {
    std::string pair = strUser + ":" + strPassword;
    std::vector<unsigned char> out(4 * ((pair.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace

CTunnelProxy::CTunnelProxy(const STunnelProxyOptions& stOptions) : m_options(stOptions) {
    if (pipe(m_wake) != 0) throw std::runtime_error("pipe failed");
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("the tunnel proxy cannot listen");
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

CTunnelProxy::~CTunnelProxy() {
    close(m_wake[1]);  // every poll sees the hang-up
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    close(m_listen);
    close(m_wake[0]);
}

std::vector<std::string> CTunnelProxy::Heads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heads;
}

void CTunnelProxy::Accept() {
    while (WaitReadable(m_listen, m_wake[0])) {
        int client = accept(m_listen, nullptr, nullptr);
        if (client < 0) continue;
        ++m_connections;
        if (m_options.eMode == STunnelProxyOptions::EMode::CloseAtOnce) {
            close(client);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.emplace_back([this, client] {
            Serve(client);
            close(client);
        });
    }
}

void CTunnelProxy::Serve(int nClient) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 16384 || !WaitReadable(nClient, m_wake[0])) return;
        ssize_t n = recv(nClient, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    std::string early = head.substr(end);  // the client spoke before the answer
    head.erase(end);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heads.push_back(head);
    }
    if (m_options.eMode == STunnelProxyOptions::EMode::NeverAnswer) {
        while (WaitReadable(nClient, m_wake[0]))
            if (recv(nClient, buf, sizeof buf, 0) <= 0) return;
        return;
    }
    auto answer = [&](const char* pText) { WriteAll(nClient, pText, std::strlen(pText)); };
    if (!m_options.strUser.empty() &&
        head.find("\r\nProxy-Authorization: " + Basic(m_options.strUser, m_options.strPassword) + "\r\n") ==
            std::string::npos) {
        answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tests\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1": the only target this proxy takes.
    int port = 0;
    char tail[16] = {};
    if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d %15s", &port, tail) != 2 || port <= 0 || port > 65535 ||
        std::string(tail) != "HTTP/1.1" || !early.empty()) {
        answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (server >= 0) close(server);
        answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    ++m_tunnels;
    answer("HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes both ways until either side closes or the proxy stops.
    pollfd p[3] = {{nClient, POLLIN, 0}, {server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (bool open = true; open;) {
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[2].revents) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            open = n > 0 && WriteAll(p[1 - i].fd, buf, static_cast<size_t>(n));
        }
    }
    close(server);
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

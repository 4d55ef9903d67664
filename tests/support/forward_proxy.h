// A real forward proxy (Debian's tinyproxy) on 127.0.0.1 for the proxy
// tests, with its own configuration and log; stopped with the object.
// A Windows test process cannot start that Linux program: there the
// constructor throws, and the proxy tests are left out of the Wine run.
#ifndef QEL_TEST_FORWARD_PROXY_H
#define QEL_TEST_FORWARD_PROXY_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

class CForwardProxy {
public:
    CForwardProxy();
    ~CForwardProxy();
    CForwardProxy(const CForwardProxy&) = delete;
    CForwardProxy& operator=(const CForwardProxy&) = delete;
    int Port() const { return m_port; }
    // The proxy's log so far.
    std::string Log() const;
    // Lines of the log that record a CONNECT to 127.0.0.1:nPort.
    int ConnectsTo(int nPort) const;

private:
    long m_pid = -1;
    int m_port = 0;
    std::string m_dir;
};

// A CONNECT proxy of the tests' own on 127.0.0.1 (an ephemeral port): it
// tunnels bytes both ways to 127.0.0.1 only, and can demand credentials,
// close every connection at once, or never answer. Linux only, like the
// tinyproxy one. Stops, and joins its threads, with the object.
struct STunnelProxyOptions {
    enum class EMode { Tunnel, CloseAtOnce, NeverAnswer };
    EMode eMode = EMode::Tunnel;
    // Non-empty: a CONNECT must carry exactly "Proxy-Authorization: Basic
    // base64(user:password)", else it is answered 407.
    std::string strUser, strPassword;
};

class CTunnelProxy {
public:
    explicit CTunnelProxy(const STunnelProxyOptions& stOptions = STunnelProxyOptions());
    ~CTunnelProxy();
    CTunnelProxy(const CTunnelProxy&) = delete;
    CTunnelProxy& operator=(const CTunnelProxy&) = delete;
    int Port() const { return m_port; }
    // Connections accepted, and tunnels opened (a 200 sent).
    int Connections() const { return m_connections.load(); }
    int Tunnels() const { return m_tunnels.load(); }
    // The head of every CONNECT request received, as it came.
    std::vector<std::string> Heads() const;

private:
    void Accept();
    void Serve(int nClient);
    STunnelProxyOptions m_options;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};  // closed to stop every thread
    std::atomic<int> m_connections{0}, m_tunnels{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::vector<std::thread> m_threads;  // guarded by m_mutex
    std::thread m_acceptor;
};

}  // namespace qeltest

#endif

// A real forward proxy (Debian's tinyproxy) on 127.0.0.1 for the proxy
// tests, with its own configuration and log; stopped with the object.
// A Windows test process cannot start that Linux program: there the
// constructor throws, and the proxy tests are left out of the Wine run.
#ifndef QEL_TEST_FORWARD_PROXY_H
#define QEL_TEST_FORWARD_PROXY_H

#include <string>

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

}  // namespace qeltest

#endif

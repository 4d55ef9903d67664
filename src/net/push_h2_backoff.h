// The HTTP/2 engine's connect backoff per endpoint. Private to the
// engine's units.
#ifndef QEL_PUSH_H2_BACKOFF_H
#define QEL_PUSH_H2_BACKOFF_H

#include <curl/curl.h>

#include <algorithm>
#include <random>
#include <string>

#include "push_h2_request.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

// The wait before an endpoint's next connection after connections that
// ended before they carried a request: gRPC's connection backoff (the first
// wait, then 1.6 times longer up to 120 s, each +-20%). A server that takes
// TCP and TLS and then closes gets a few attempts, not one per message.
class CConnectBackoff {
public:
    bool Failing() const { return m_failures > 0; }
    bool Due(Clock::time_point now) const { return m_failures == 0 || now >= m_next; }
    // The last failed connection's error, and what it knows of it.
    int Code() const { return m_code; }
    const std::string& Error() const { return m_error; }
    void Failed(Clock::time_point now, long nFirstMs, int nCode, const std::string& strError) {
        m_wait_ms = m_failures == 0 ? static_cast<double>(std::max(1L, nFirstMs)) : std::min(120000.0, m_wait_ms * 1.6);
        ++m_failures;
        m_code = nCode;
        m_error = strError;
        thread_local std::minstd_rand s_random(std::random_device{}());
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        m_next = now + std::chrono::milliseconds(static_cast<long long>(m_wait_ms * jitter(s_random)));
    }
    void Worked() { m_failures = 0; }

private:
    int m_failures = 0;
    int m_code = CURLE_OK;
    std::string m_error;
    double m_wait_ms = 0;
    Clock::time_point m_next;
};

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

#endif

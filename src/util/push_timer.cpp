#include "push_timer.h"

#include <boost/chrono.hpp>

namespace Qel {
namespace Push_Server {

CTimer::CTimer(std::function<void()> fnCallable) : m_callable(std::move(fnCallable)) {}

CTimer::~CTimer() {
    if (m_thread.joinable()) Stop();
}

void CTimer::Start(uint32_t nIntervalMs, bool bRunAtStart) {
    if (nIntervalMs == 0) return;
    m_interval_ms = nIntervalMs;
    m_run_at_start = bRunAtStart;
    m_thread = boost::thread([this] { Loop(); });
}

void CTimer::Stop() {
    {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        m_stop.store(true);
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CTimer::Loop() {
    if (m_run_at_start) m_callable();
    for (;;) {
        if (m_stop.load()) return;
        {
            boost::unique_lock<boost::mutex> lock(m_mutex);
            // Spurious wake-ups go back to waiting for the rest of the interval.
            auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(m_interval_ms);
            while (!m_stop.load()) {
                if (m_cond.wait_until(lock, deadline) == boost::cv_status::timeout) break;
            }
        }
        if (m_stop.load()) return;
        m_callable();
    }
}

}  // namespace Push_Server
}  // namespace Qel

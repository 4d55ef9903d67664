// Periodic timer: runs a callable on its own thread, once per interval,
// until stopped. The creator's thread calls Start, Stop and the destructor;
// the callable runs on the timer's thread and must not stop or delete its
// own timer.
#ifndef QEL_PUSH_TIMER_H
#define QEL_PUSH_TIMER_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

namespace Qel {
namespace Push_Server {

class CTimer {
public:
    explicit CTimer(std::function<void()> fnCallable);
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // An interval of 0 starts nothing. Called at most once per object.
    void Start(uint32_t nIntervalMs, bool bRunAtStart);
    // Ends a wait at once; a call under way runs to its end first.
    void Stop();

private:
    void Loop();

    std::atomic<bool> m_stop{false};
    uint32_t m_interval_ms = 1000;
    bool m_run_at_start = true;
    std::function<void()> m_callable;
    boost::thread m_thread;
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

// The retry policy the host set (off until it asks), the budget that
// keeps an outage from turning into a storm, and the delay of one retry. Any thread; what every
// request does takes no lock, a retry a short one.
#ifndef QEL_PUSH_RETRY_H
#define QEL_PUSH_RETRY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Qel {
namespace Push_Server {

struct SRetryPolicy {
    int nMaxAttempts = 1;  // requests in all; 1: no retries
    int nMaxDelayMs = 60000;
    int nDeadlineMs = 300000;
    bool On() const { return nMaxAttempts > 1; }
};

// 0, or -1 (the policy stays) for a value out of range.
int SetRetryPolicy(int nMaxAttempts, int nMaxDelayMs, int nDeadlineMs);
SRetryPolicy GetRetryPolicy();

// Seconds a Retry-After value asks for (delta seconds or an HTTP date),
// -1 when there is none or it cannot be read.
int RetryAfterSeconds(const std::string& strValue);

// The budget of one app's provider: every request it makes counts; a
// retry is allowed while retries stay within 20% of the requests of the
// last minute, and at least 10 a minute, so that a lone message may retry.
// One app's outage spends its own budget only.
class CRetryBudget {
public:
    void CountRequest();
    bool TakeRetry();

private:
    static constexpr int kWindowSeconds = 60;
    // Requests come from every worker and loop: each second's slot is one
    // word, its second above and its count below, so counting is one
    // compare-and-swap, never a lock.
    std::atomic<uint64_t> m_requests[kWindowSeconds] = {};
    // Retries are few: taken under the lock, so that two at once never both
    // take the last one left.
    std::mutex m_mutex;
    long long m_second[kWindowSeconds] = {};  // needs m_mutex
    long long m_retries[kWindowSeconds] = {};  // needs m_mutex
};
// Tests only: the policy back to off.
void ResetRetriesForTest();

// Exponential from 1 s, doubling per attempt made, full jitter, at most
// nMaxDelayMs. nAttempts: requests made so far (1 or more).
std::chrono::milliseconds BackoffDelay(int nAttempts, int nMaxDelayMs);

}  // namespace Push_Server
}  // namespace Qel

#endif

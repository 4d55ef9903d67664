// The retry policy the host set (off until it asks), the process-wide
// budget that keeps an outage from turning into a storm, and the delay of
// one retry. Any thread; every operation takes a short lock or none.
#ifndef QEL_PUSH_RETRY_H
#define QEL_PUSH_RETRY_H

#include <chrono>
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

// Every request the plug-in makes counts; a retry is allowed while retries
// stay within 20% of the requests of the last minute, and at least 10 a
// minute, so that a lone message may retry.
void CountRequestForBudget();
bool TakeRetryFromBudget();
// Tests only.
void ResetRetriesForTest();

// Exponential from 1 s, doubling per attempt made, full jitter, at most
// nMaxDelayMs. nAttempts: requests made so far (1 or more).
std::chrono::milliseconds BackoffDelay(int nAttempts, int nMaxDelayMs);

}  // namespace Push_Server
}  // namespace Qel

#endif

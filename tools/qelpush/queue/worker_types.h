// The worker's shared pieces: the slot an entry holds while it is at work,
// the result waiting to be written, the request as read and as parsed, a
// Redis link with its retry state, and the log line. Used on every thread.
#ifndef QELPUSH_WORKER_TYPES_H
#define QELPUSH_WORKER_TYPES_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/setup.h"
#include "redis_client.h"
#include "redis_cluster.h"

namespace qelpush {
namespace worker {

using Clock = std::chrono::steady_clock;

// Set by a signal (or a lasting error): every loop ends.
extern std::atomic<bool> g_stop;
// Set by SIGHUP: the reader reads the config file again.
extern std::atomic<bool> g_reload;

// The result's time: UTC with milliseconds.
std::string NowText();

// One line on stderr: UTC time, then the text (callers pass outside text
// through OneLine).
#if defined(__GNUC__)
void Log(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
#else
void Log(const char* pFormat, ...);
#endif

// The results' outcomes; the plug-in's PUSH_OUTCOME_ values index the first four.
const char* const kOutcomes[] = {"delivered", "rejected", "invalid_token", "failed", "invalid_request"};
constexpr size_t kOutcomeCount = sizeof kOutcomes / sizeof kOutcomes[0];

// Redis errors that pass (a full memory, a script running, a replica
// loading or promoted): anything else says the same command will fail again.
bool IsTransientError(const std::string& strError);

struct SSlot {
    bool bUsed = false;
    bool bSent = false;  // with the plug-in, its report not yet come
    bool bTaken = false;  // another consumer's now (found after a pause): not sent, no result
    uint32_t nGen = 0;
    std::string strStream, strEntry, strMsg, strId, strService, strPluginService;
    std::string strApp;  // as the request named it ("default" when it named none; "" when unread)
    long nDeliveries = 1;
    Clock::time_point tSent;
    Clock::time_point tTouched;  // read, claimed or kept from looking idle
};

struct SResult {
    size_t nSlot = 0;
    bool bDead = false;  // to the dead stream, not the results stream
    bool bAlsoDead = false;  // the result, and the request with its msg in the dead stream
    std::string strOutcome, strToken, strStatus, strAttempts, strReason, strTime;
};

// An entry as read, with the slot the reader took for it.
struct SRawEntry {
    size_t nSlot = 0;
    std::string strStream, strEntry, strMsg;
    bool bHasMsg = false;
    bool bTooBig = false;  // strMsg holds only its start
    long nDeliveries = 1;
};

// A parsed request, or why it is not one.
struct SRequest {
    std::string strService, strPluginService, strId;
    std::string strApp;  // its name; "default": app 0
    int nApp = 0;  // the plug-in's ID of it
    SMessageTexts stTexts;
    // A rich request: the PushServer_SendJson message instead of a record.
    bool bRich = false;
    std::string strJson;
    std::string strError;
    // Web Push: the subscription's compact JSON and the urgency.
    std::string strSubscription, strUrgency;
};

// A connection with its own retry state: the reader's, the writer's.
struct SLink {
    explicit SLink(const char* pName) : pRole(pName) {}
    CRedisNodes redis;
    const char* pRole;  // "reading", "writing"
    double fBackoff = 0;  // the last wait; 0 once a try worked
    bool bDown = false;
};

// The wait after fBackoff: 0.1 s, then doubling up to 5 s.
double NextBackoff(double fBackoff);
// Waits the link's next backoff (cut short by bStopWaiting): a connection
// that failed, or a write Redis refused.
void WaitBackoff(SLink& stLink, const std::atomic<bool>& bStopWaiting);

}  // namespace worker
}  // namespace qelpush

#endif

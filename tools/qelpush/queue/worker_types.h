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
#include <vector>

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

// One token of a request and, once known, its result.
struct STokenResult {
    std::string strToken, strOutcome, strStatus, strAttempts, strReason, strTime;
    std::string strNamed;  // the result's "token" ("" for none)
    bool bDone = false;
    bool bLeft = false;  // dropped unsent or --keep-failed: the entry stays pending (one token only)
};

struct SSlot {
    bool bUsed = false;
    bool bSent = false;  // with the plug-in, its reports not all come
    bool bHanding = false;  // a dispatcher still hands its messages over
    bool bMulti = false;  // "tokens": one result per token, each naming it
    bool bTaken = false;  // another consumer's now (found after a pause): not sent, no result
    uint32_t nGen = 0;
    std::string strStream, strEntry, strMsg, strId, strService, strPluginService;
    std::string strApp;  // as the request named it ("default" when it named none; "" when unread)
    long nDeliveries = 1;
    Clock::time_point tSent;
    Clock::time_point tTouched;  // read, claimed or kept from looking idle
    // The request's tokens (one for "token"), and the plug-in messages they
    // went in: message m (in its UserData) carries the tokens
    // vecMsgTokens[vecMsgStart[m] .. vecMsgStart[m + 1]), its reports told
    // apart by their token. Cleared, not freed, for the next entry.
    std::vector<STokenResult> vecTokens;
    std::vector<uint32_t> vecMsgStart, vecMsgTokens;
    size_t nLeft = 0;  // tokens without a result yet
    size_t nHanded = 0;  // messages the plug-in took
};

struct SResult {
    size_t nSlot = 0;
    bool bDead = false;  // to the dead stream, not the results stream
    bool bAlsoDead = false;  // the result, and the request with its msg in the dead stream
    bool bTokens = false;  // a multicast's: one result per token, from the slot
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
    std::string strEndpoint;  // the subscription's endpoint: its token in results and the ledger
    // The tokens to check and send to: "token"'s one, or "tokens" (bMulti).
    bool bMulti = false;
    std::vector<std::string> vecTokens;
    long long nRegisteredAt = -1;  // "registered_at" (ms), -1 when none
    // A rich multicast: strJson holds a placeholder where each token goes.
    size_t nTokenAt = 0, nTokenLength = 0;
    // Per token, set by the ledger check: -1, or since when it is known invalid.
    std::vector<long long> vecDeadSince;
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

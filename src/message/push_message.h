// One accepted message's context: its record (texts in the provider's
// pooled blocks) and everything its life needs from CopyMemToSend to its
// one report. Whoever holds the pointer owns it: the queued task, a parking
// queue, the engine's completion, or the judge.
#ifndef QEL_PUSH_MESSAGE_H
#define QEL_PUSH_MESSAGE_H

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Push_Server.h"

namespace Qel {
namespace Push_Server {

class CMsgCenterMgr;
struct SMsgContext;

// The record as SendMsgToMPU receives it, beside the way back to its
// context: a provider handed the record reaches the rest of the message.
struct SRecordSlot {
    _MSG_STRUCT_ stMsg;
    SMsgContext* pContext;
};
static_assert(std::is_standard_layout<SRecordSlot>::value, "the record must start its slot");

// Why a retry is allowed (the label of qelpush_retries_total), or none.
enum class ERetry { No, Status429, Status500, Status502, Status503, ServerError, ServiceBusy, NotSent, Count };

// The label of an HTTP status the base may retry (429 and 5xx); No for the rest.
inline ERetry RetryOfStatus(long nStatus) {
    switch (nStatus) {
        case 429: return ERetry::Status429;
        case 500: return ERetry::Status500;
        case 502: return ERetry::Status502;
        case 503: return ERetry::Status503;
        default: return nStatus >= 500 ? ERetry::ServerError : ERetry::No;
    }
}

// What the provider's judge found in one answer.
struct SVerdict {
    int nOutcome = PUSH_OUTCOME_FAILED;
    long nStatus = 0;          // of the answer: 0 when none arrived
    std::string strReason;     // the service's reason; empty: the base names the status or the error
    ERetry eRetry = ERetry::No;
    bool bRequeue = false;  // APNs 500: queued again at once when no retry policy is set
    // APNs 410: since when the token is invalid (its "timestamp", ms since 1970); 0 when not given.
    long long nTokenInvalidSinceMs = 0;
    // A multicast's tokens that the answer named as failed, by their place
    // in the list: PUSH_OUTCOME_TOKEN_INVALID, the others nOutcome. Empty: none named.
    std::vector<char> vecTokenInvalid;
    // The service limits the rate (429, or its traffic-control answer): its
    // app's pacer slows down, and holds for the answer's Retry-After.
    bool bRateLimited = false;
};

struct SMsgContext {
    SRecordSlot stSlot{};
    CMsgCenterMgr* pProvider = nullptr;
    int nMpuType = 0;
    // When PushServer_SendMsg accepted it: its delivery time ends at its report.
    std::chrono::steady_clock::time_point tAccepted{};
    int nAttempts = 0;  // requests made for it
    // Resumed past a hold-back: after it timed out or was released, and for
    // a retry, whose own timer a hold-back does not add to.
    bool bSkipHoldBack = false;
    // Let go by its pacer: its next step sends without asking again.
    bool bPaceTaken = false;
    // When its latest request was handed to the engine.
    std::chrono::steady_clock::time_point tSent{};
    // Set by the task that runs it, so the task knows whether the provider took it.
    bool* pTaken = nullptr;
    std::string strToken;       // the access token its request carried
    // Which APNs provider token its request carried (its hash): the token is
    // the same for thousands in flight, and only compared once refused.
    size_t nTokenTag = 0;
    std::string strLogText;     // the request as its log lines show it
    std::string strDropReason;  // why PrepareRequest let it go unsent
    // Of its latest answer: made when one is judged, so that the thousands
    // waiting for theirs keep no room for it.
    std::unique_ptr<SVerdict> pVerdict;
    // A PushServer_SendJson message: its checked JSON and token in one
    // pooled block (the record's token points into it); null for a record.
    const char* pJson = nullptr;
    // A multicast's device tokens (PushServer_SendJson with "tokens"), in
    // the host's order: one request for all, one report for each. Empty for
    // a message of one token; then the record's token is the one.
    std::vector<std::string> vecTokens;
    size_t nTokenBytes = 0;  // what vecTokens holds, counted against its app's bound
    // What it counts against its app's byte budget of messages alive
    // (its blocks, its multicast tokens and kMessageOverhead), from its
    // acceptance until its context is freed.
    size_t nCost = 0;

    SVerdict& Verdict() {
        if (!pVerdict) pVerdict.reset(new SVerdict);
        return *pVerdict;
    }
    // An empty verdict before any answer was judged.
    const SVerdict& Verdict() const {
        static const SVerdict kNone;
        return pVerdict ? *pVerdict : kNone;
    }
    _MSG_STRUCT_& Msg() { return stSlot.stMsg; }
    bool Multicast() const { return !vecTokens.empty(); }
    // The context of a record that lives in one (every record SendMsgToMPU
    // gets from a task).
    static SMsgContext* Of(_MSG_STRUCT_& stMsg) { return reinterpret_cast<SRecordSlot*>(&stMsg)->pContext; }
};

}  // namespace Push_Server
}  // namespace Qel

#endif

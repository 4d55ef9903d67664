// A message's life after its acceptance, the same for every provider:
//
//   accepted (task queued) --> prepared on a pool worker --> in flight (the engine) --> judged
//        |                        |                                                     |
//        |                        +--> parked: hold-back | waiting for a token | retry    |
//        |                        |    | over its app's send rate (push_pacing.h)         |
//        |                        |    | given back unwritten when a rate limit began     |
//        |                        |    (no worker held: the provider's queue and a timer)|
//        +--> dropped (UnInit, unsafe field, no access token)                           |
//                                        judged --> requeued (APNs 500, at most 3 in all)
//                                        judged --> retry (policy) --> parked
//                                        judged --> reported, once, then its blocks back
//
// Who moves it: a host thread accepts it (CopyMemToSend), pool workers
// prepare and judge it, an engine thread sends it, the timer thread only
// posts parked messages back to the pool. No step waits for another:
// parking, the token fetch and the engine's queue hold messages, never
// threads. UnInit ends every wait at once: what waits leaves unsent, with
// its report.
#ifndef QEL_PUSH_MESSAGE_LIFE_H
#define QEL_PUSH_MESSAGE_LIFE_H

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/push_http.h"
#include "push_message.h"

namespace Qel {
namespace Push_Server {

class CMsgCenterMgr;

class CMessageLife {
public:
    using Clock = std::chrono::steady_clock;

    explicit CMessageLife(CMsgCenterMgr& provider) : m_provider(provider) {}
    ~CMessageLife();
    CMessageLife(const CMessageLife&) = delete;
    CMessageLife& operator=(const CMessageLife&) = delete;

    // nCount more messages of this provider alive (bCounted: its app's
    // count of them took them already).
    void Admit(int nCount = 1, bool bCounted = false);
    // A context for a new message, kept ones first (no allocation per
    // message in a steady flow); null when there is no memory.
    SMsgContext* NewContext();
    // Up to nCount of them into ppOut under one lock (a batch); how many.
    int NewContexts(SMsgContext** ppOut, int nCount);
    void FreeContext(SMsgContext* pContext);
    // Contexts of NewContexts that took no message, back as they are.
    void ReturnContexts(SMsgContext* const* ppContexts, int nCount);
    // The provider took a record a task gave it: prepare, park or hand over.
    void Deliver(_MSG_STRUCT_& stMsg);
    // A message its provider did not take (un-initialised, or its task was
    // dropped unrun): it leaves with its report.
    void Leave(SMsgContext* pContext, const char* pWhy);
    // Ends every wait: parked and token-waiting messages leave unsent.
    void Stop();

    // The engine's completion, on a pool worker.
    void Judge(SMsgContext* pContext, SHttpResult& stResult);
    // The timer: messages whose time has come go back to the pool.
    void ReleaseDue();
    // The token fetch's answer, on a pool worker.
    void TokenAnswer(SHttpResult& stResult);
    // The token fetch is over: waiting messages go, or leave without a token.
    void TokenFetched(bool bOk, const std::string& strWhy);

    // Messages of this provider alive (accepted, not yet reported).
    int Live() const { return m_live.load(); }
    // Its provider was superseded by next's (already its successor): waits
    // until no step of its own is under way, then sends its parked
    // messages to next. Later steps go to next by themselves.
    void HandOver(CMsgCenterMgr& next);
    // Nothing alive, no token fetch, no step under way.
    bool Idle() const;

private:
    void Step(SMsgContext* pContext);
    // The provider's part of a step; false with why when the message is to
    // leave unsent (the caller drops it once the step is over).
    bool StepHere(SMsgContext* pContext, const char*& pWhy);
    // The context belongs to next's life from now on (same app, same share).
    void MoveTo(SMsgContext* pContext, CMsgCenterMgr& next);
    // A retry parked here with its own time.
    void ParkRetry(SMsgContext* pContext, std::chrono::steady_clock::time_point tDue);
    // One message fewer alive: the last thing its life does.
    void Gone();
    bool HaveToken(SMsgContext* pContext);
    void StartTokenFetch();
    // False when the engine took it not: the caller drops it.
    bool Submit(SMsgContext* pContext, SHttpRequest&& stRequest);
    void Decide(SMsgContext* pContext, const SHttpResult& stResult);
    bool Retry(SMsgContext* pContext, const SHttpResult& stResult);
    void Requeue(SMsgContext* pContext, const SHttpResult& stResult);
    // False when it could not park (stopped): the caller drops it.
    bool ParkHeld(SMsgContext* pContext);
    // True when its app's send rate lets it go now; otherwise it parks in
    // order behind the others (bParked), or could not (stopped).
    bool Paced(SMsgContext* pContext, bool& bParked);
    // The engine gave it back unwritten (a limit began): parked again
    // behind the pacer, before the others, in the order it was handed over.
    // False when it could not park (stopped): the caller drops it.
    bool ParkTakenBack(SMsgContext* pContext);
    // Needs m_mutex: the parked ones the rate lets go, in order, into vecOut.
    void TakePaced(Clock::time_point tNow, std::vector<SMsgContext*>& vecOut);
    // What an answer tells its app's pacer.
    void PaceAnswer(SMsgContext* pContext, const SHttpResult& stResult);
    void ShowSendRate(Clock::time_point tNow);
    void ReleaseHeld();
    // Back to the pool, into the provider's SendMsgToMPU again.
    void Resume(SMsgContext* pContext);
    void Report(SMsgContext* pContext, int nOutcome, long nStatus, const std::string& strReason,
                const SHttpResult* pAnswer);
    void Drop(SMsgContext* pContext, const char* pWhy);
    void WakeAt(std::chrono::steady_clock::time_point tAt);

    CMsgCenterMgr& m_provider;
    std::atomic<int> m_live{0};
    std::atomic<int> m_stepping{0};  // steps under way that may still send here
    mutable std::mutex m_mutex;  // the parking queues and the token fetch
    std::deque<std::pair<std::chrono::steady_clock::time_point, SMsgContext*>> m_held;  // oldest first
    std::atomic<bool> m_any_held{false};  // m_held is not empty; written under m_mutex
    std::multimap<std::chrono::steady_clock::time_point, SMsgContext*> m_retries;
    std::vector<SMsgContext*> m_token_waiters;
    std::deque<SMsgContext*> m_paced;  // over the send rate, oldest first
    std::deque<SMsgContext*> m_taken;  // given back by the engine, by tSent; before m_paced
    Clock::time_point m_pace_wake{};   // the timer's call for m_paced; {} none
    Clock::time_point m_lift_wake{};   // the latest call for the gauge at a lift
    bool m_fetching = false;
    std::chrono::steady_clock::time_point m_renew_after;  // no renewal before, after a failed one
    bool m_stopped = false;
    std::mutex m_spare_mutex;
    std::vector<SMsgContext*> m_spare;
};

// The timer thread of all providers; it only posts tasks.
void StopParkTimer();

// The answers of the engine on their way to the judges. Drained at the
// end of UnInit for what no pool task took any more.
void JudgeLeftAnswers();

}  // namespace Push_Server
}  // namespace Qel

#endif

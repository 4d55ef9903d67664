#include "push_message_life.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "net/push_engine.h"
#include "net/push_settings.h"
#include "push_msg_center_mgr.h"
#include "push_pacing.h"
#include "push_report.h"
#include "push_retry.h"
#include "push_stats.h"
#include "util/push_log.h"
#include "util/push_prefetch.h"

namespace Qel {
namespace Push_Server {

using Clock = std::chrono::steady_clock;

namespace {

// Freed contexts kept for the next messages, per provider.
constexpr size_t kSpareContexts = 1024;

Qel::Base::CThreadManager& ThreadManager() { return Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance(); }

// ------------------------------------------------------------------ the timer
// One thread for every provider's parked messages. At each due time it asks
// that provider to release what is due, which only posts pool tasks.
class CParkTimer {
public:
    void WakeAt(CMessageLife* pLife, Clock::time_point tAt) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            m_stop = false;
            try {
                m_thread = std::thread([this] { Loop(); });
            } catch (const std::exception&) {
                PUSH_LOG(LOG_ERROR, "no timer thread: parked messages wait for the next answer or UnInit");
                return;
            }
        }
        bool earliest = m_due.empty() || tAt < m_due.begin()->first;
        m_due.emplace(tAt, pLife);
        if (earliest) m_cond.notify_one();
    }
    // No call for pLife is running or will run once this returns.
    void Cancel(CMessageLife* pLife) {
        std::lock_guard<std::mutex> run(m_run_mutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_due.begin(); it != m_due.end();)
            it = it->second == pLife ? m_due.erase(it) : std::next(it);
    }
    void Stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_due.clear();
            m_cond.notify_one();
            t.swap(m_thread);
        }
        if (t.joinable()) t.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (m_due.empty()) {
                m_cond.wait(lock);
                continue;
            }
            Clock::time_point next = m_due.begin()->first;  // a copy: Cancel may erase the entry meanwhile
            if (Clock::now() < next) {
                m_cond.wait_until(lock, next);
                continue;
            }
            CMessageLife* life = m_due.begin()->second;
            m_due.erase(m_due.begin());
            lock.unlock();
            {
                std::lock_guard<std::mutex> run(m_run_mutex);
                life->ReleaseDue();
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::mutex m_run_mutex;  // held while a provider releases
    std::condition_variable m_cond;
    std::multimap<Clock::time_point, CMessageLife*> m_due;
    std::thread m_thread;
    bool m_stop = false;
};

CParkTimer& Timer() {
    static CParkTimer s_timer;
    return s_timer;
}

// --------------------------------------------------------------- the answers
// Completions come from the engine's threads; the judging runs on pool
// workers: a task judges answers one after the other until none is left
// (one wake-up for many under load), and a new task starts only when no
// task is about to take the next one, so an answer never waits behind a
// host callback that is slow to return.
struct SAnswer {
    SMsgContext* pContext = nullptr;
    SHttpResult stResult;
};

class CAnswerInbox {
public:
    // Inside an engine pass the answer waits for the pass's end, and the
    // pass's answers come in together.
    void Push(SMsgContext* pContext, SHttpResult&& stResult);
    // A task's next answer; false (the task ends) when none is left.
    bool Take(SAnswer& stOut, bool bWasJudging);
    // A task posted that never ran.
    void Dropped();
    void JudgeAll() {
        std::vector<SAnswer> batch;
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_answers.empty()) {
            batch.push_back(std::move(m_answers.front()));
            m_answers.pop_front();
        }
        for (SAnswer& a : batch) a.pContext->pProvider->Life().Judge(a.pContext, a.stResult);
    }

private:
    static void PassEnded(void* pInbox);
    // Needs m_mutex held by the caller's lock; true when a task is to be posted.
    bool NeedsTask();
    void PostTask();
    static constexpr int kMaxTasks = 8;
    std::mutex m_mutex;
    std::deque<SAnswer> m_answers;
    int m_looking = 0;  // tasks posted or between batches: they will take what comes
    int m_judging = 0;  // tasks judging a batch (a slow host callback holds one)
};

// One inbox per engine thread, in turn (a fixed set, so threads that come
// and go with each Init leave nothing behind): the threads' passes and the
// tasks judging them do not all queue on one lock.
constexpr size_t kInboxes = 16;
CAnswerInbox* Inboxes() {
    static CAnswerInbox s_inboxes[kInboxes];
    return s_inboxes;
}
std::atomic<unsigned> g_next_inbox{0};
thread_local int t_inbox = -1;
CAnswerInbox& ThreadInbox() {
    if (t_inbox < 0) t_inbox = static_cast<int>(g_next_inbox.fetch_add(1, std::memory_order_relaxed) % kInboxes);
    return Inboxes()[t_inbox];
}

class CJudgeTask : public Qel::Base::CTMTask {
public:
    explicit CJudgeTask(CAnswerInbox& inbox) : Qel::Base::CTMTask(&PoolName()), m_inbox(inbox) {}
    ~CJudgeTask() override {
        if (!m_ran) m_inbox.Dropped();  // UnInit judges what is left
    }
    // Not posted after all: the caller accounts for it.
    void Disarm() { m_ran = true; }
    void Run() override {
        m_ran = true;
        SAnswer answer;
        bool judging = false;
        while (m_inbox.Take(answer, judging)) {
            judging = true;
            answer.pContext->pProvider->Life().Judge(answer.pContext, answer.stResult);
        }
    }

private:
    CAnswerInbox& m_inbox;
    bool m_ran = false;
};

// The answers of the engine pass under way on this thread; made for the
// pass, freed at its end. A plain pointer: a thread-local with a destructor
// breaks threads' exit in a MinGW DLL.
thread_local std::vector<SAnswer>* t_pass_answers = nullptr;

void CAnswerInbox::Push(SMsgContext* pContext, SHttpResult&& stResult) {
    SAnswer answer{pContext, std::move(stResult)};
    if (CEnginePass* pass = CEnginePass::Current()) {
        try {
            if (!t_pass_answers) {
                std::unique_ptr<std::vector<SAnswer>> held(new std::vector<SAnswer>);
                held->reserve(16);
                pass->AtEnd(&CAnswerInbox::PassEnded, this);
                t_pass_answers = held.release();
            }
            t_pass_answers->push_back(std::move(answer));
            return;
        } catch (const std::exception&) {
            // No room to hold it: it goes in at once.
        }
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(std::move(answer));
        post = NeedsTask();
    }
    if (post) PostTask();
}

void CAnswerInbox::PassEnded(void* pInbox) {
    auto* inbox = static_cast<CAnswerInbox*>(pInbox);
    std::unique_ptr<std::vector<SAnswer>> answers(t_pass_answers);
    t_pass_answers = nullptr;
    if (!answers) return;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(inbox->m_mutex);
        for (SAnswer& a : *answers) inbox->m_answers.push_back(std::move(a));
        post = inbox->NeedsTask();
    }
    if (post) inbox->PostTask();
}

bool CAnswerInbox::NeedsTask() {
    // One more task only when none will take it: many answers share a
    // task under load, and a task stuck in a host callback holds no other.
    if (m_looking == 0 && m_looking + m_judging < kMaxTasks) {
        ++m_looking;
        return true;
    }
    return false;
}

void CAnswerInbox::PostTask() {
    try {
        auto task = std::make_shared<CJudgeTask>(*this);
        if (ThreadManager().PostTask(task, false)) return;
        task->Disarm();
    } catch (const std::exception&) {
    }
    Dropped();  // no pool takes it: the answers wait for the end of UnInit
}

bool CAnswerInbox::Take(SAnswer& stOut, bool bWasJudging) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bWasJudging) {
        --m_judging;
        ++m_looking;
    }
    if (m_answers.empty()) {
        --m_looking;
        return false;
    }
    stOut = std::move(m_answers.front());
    m_answers.pop_front();
    --m_looking;
    ++m_judging;
    return true;
}

void CAnswerInbox::Dropped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_looking;
}

// The answer of a token fetch, judged on a pool worker.
class CTokenTask : public Qel::Base::CTMTask {
public:
    CTokenTask(CMsgCenterMgr& provider, SHttpResult&& stResult)
        : Qel::Base::CTMTask(&PoolName()), m_provider(provider), m_result(std::move(stResult)) {}
    ~CTokenTask() override {
        if (!m_ran) m_provider.Life().TokenFetched(false, "deliveries stopped");
    }
    void Disarm() { m_ran = true; }
    void Run() override;

private:
    CMsgCenterMgr& m_provider;
    SHttpResult m_result;
    bool m_ran = false;
};

// Parked messages of a provider that stops: they leave unsent, each with its report.
class CDropTask : public Qel::Base::CTMTask {
public:
    CDropTask(CMessageLife& life, std::vector<SMsgContext*>&& vecParked)
        : Qel::Base::CTMTask(&PoolName()), m_life(life), m_parked(std::move(vecParked)) {}
    ~CDropTask() override { Run(); }
    void Run() override {
        for (SMsgContext* c : Take()) m_life.Leave(c, "deliveries stopped before it was sent");
    }
    std::vector<SMsgContext*> Take() {
        std::vector<SMsgContext*> out;
        out.swap(m_parked);
        return out;
    }

private:
    CMessageLife& m_life;
    std::vector<SMsgContext*> m_parked;
};

// The text of a transfer that failed, as reports and the worker show it.
std::string TransferError(int nCode) {
    return "transfer error " + std::to_string(nCode) + " (" + curl_easy_strerror(static_cast<CURLcode>(nCode)) + ")";
}

ERetry NotSentRetry(const SHttpResult& stResult) {
    return stResult.bNotSent && stResult.nCode != CURLE_ABORTED_BY_CALLBACK ? ERetry::NotSent : ERetry::No;
}

}  // namespace

// ------------------------------------------------------------------ the life

CMessageLife::~CMessageLife() {
    Timer().Cancel(this);
    for (SMsgContext* c : m_spare) delete c;
}

SMsgContext* CMessageLife::NewContext() {
    SMsgContext* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_spare_mutex);
        if (!m_spare.empty()) {
            c = m_spare.back();
            m_spare.pop_back();
            // A context a few messages on, most often freed on another
            // core: its lines have time to come before they are written.
            constexpr size_t kAhead = 3;
            if (m_spare.size() >= kAhead) PrefetchToWrite(m_spare[m_spare.size() - kAhead], sizeof(SMsgContext));
        }
    }
    if (!c) {
        try {
            c = new SMsgContext;
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    c->stSlot.pContext = c;
    return c;
}

int CMessageLife::NewContexts(SMsgContext** ppOut, int nCount) {
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(m_spare_mutex);
        while (n < nCount && !m_spare.empty()) {
            ppOut[n++] = m_spare.back();
            m_spare.pop_back();
        }
    }
    for (; n < nCount; ++n) {
        try {
            ppOut[n] = new SMsgContext;
        } catch (const std::exception&) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) ppOut[i]->stSlot.pContext = ppOut[i];
    return n;
}

void CMessageLife::ReturnContexts(SMsgContext* const* ppContexts, int nCount) {
    int kept = 0;
    {
        std::lock_guard<std::mutex> lock(m_spare_mutex);
        try {
            for (; kept < nCount && m_spare.size() < kSpareContexts; ++kept) m_spare.push_back(ppContexts[kept]);
        } catch (const std::exception&) {
        }
    }
    for (int i = kept; i < nCount; ++i) delete ppContexts[i];
}

void CMessageLife::FreeContext(SMsgContext* c) {
    constexpr size_t kSpare = kSpareContexts;
    // Cleared for its next message; its texts keep their room.
    c->stSlot.stMsg = _MSG_STRUCT_();
    c->nAttempts = 0;
    c->bSkipHoldBack = false;
    c->bPaceTaken = false;
    c->tSent = Clock::time_point{};
    c->pTaken = nullptr;
    c->strToken.clear();
    c->nTokenTag = 0;
    c->strLogText.clear();
    c->strDropReason.clear();
    c->pVerdict.reset();
    if (c->nTokenBytes) {
        m_provider.Share().nMulticastBytes.fetch_sub(static_cast<long long>(c->nTokenBytes));
        c->nTokenBytes = 0;
    }
    if (c->nCost) {
        m_provider.Share().nAliveBytes.fetch_sub(static_cast<long long>(c->nCost), std::memory_order_relaxed);
        c->nCost = 0;
    }
    // A multicast's room is not kept for the next message.
    if (c->vecTokens.capacity()) std::vector<std::string>().swap(c->vecTokens);
    {
        std::lock_guard<std::mutex> lock(m_spare_mutex);
        if (m_spare.size() < kSpare) {
            try {
                m_spare.push_back(c);
                return;
            } catch (const std::exception&) {
            }
        }
    }
    delete c;
}

void CMessageLife::Admit(int nCount, bool bCounted) {
    m_live.fetch_add(nCount);
    if (!bCounted) m_provider.Share().nAlive.fetch_add(nCount, std::memory_order_relaxed);
}

void CMessageLife::Gone() {
    m_provider.Share().nAlive.fetch_sub(1, std::memory_order_relaxed);
    --m_live;  // last: once nothing is alive the provider may go
}

void CMessageLife::MoveTo(SMsgContext* c, CMsgCenterMgr& next) {
    c->pProvider = &next;
    ++next.Life().m_live;
    --m_live;
}

void CMessageLife::Deliver(_MSG_STRUCT_& stMsg) {
    SMsgContext* c = SMsgContext::Of(stMsg);
    if (c->pTaken) {
        *c->pTaken = true;
        c->pTaken = nullptr;
    }
    Step(c);
}

namespace {
// A step under way on this thread: a host callback inside it (a message
// that leaves while it waits for a token) may change its app, and the hand
// over must not wait for the step it is called from.
thread_local int t_steps = 0;
}  // namespace

// Prepared on a pool worker: held back, waiting for a token, or handed
// over; with the credentials of the provider that took over, when one did.
void CMessageLife::Step(SMsgContext* c) {
    // Counted before the successor is read: HandOver sees the count, or
    // this step sees the successor.
    m_stepping.fetch_add(1);
    if (CMsgCenterMgr* next = m_provider.Successor()) {
        MoveTo(c, *next);
        m_stepping.fetch_sub(1);
        next->Life().Step(c);
        return;
    }
    const char* why = nullptr;
    ++t_steps;
    bool going = StepHere(c, why);
    --t_steps;
    m_stepping.fetch_sub(1);
    if (!going) Drop(c, why);
}

bool CMessageLife::StepHere(SMsgContext* c, const char*& pWhy) {
    pWhy = "deliveries stopped before it was sent";
    if (m_provider.IsUninited()) return false;
    if (!c->bSkipHoldBack && m_provider.IsHolding()) {
        m_provider.LogHoldBack();
        return ParkHeld(c);
    }
    if (m_provider.NeedsAccessToken() && !HaveToken(c)) return true;  // parked for the fetch, or dropped
    if (c->bPaceTaken) {
        c->bPaceTaken = false;  // the pacer let it go already
        // A retry is not made past its deadline, however long it waited for the rate.
        SRetryPolicy policy = GetRetryPolicy();
        if (c->nAttempts > 0 && policy.On() &&
            Clock::now() > c->tAccepted + std::chrono::milliseconds(policy.nDeadlineMs)) {
            pWhy = "its deadline passed while it waited for its send rate";
            return false;
        }
    } else {
        bool parked = false;
        if (!Paced(c, parked)) return parked;
    }
    SHttpRequest request;
    c->strDropReason.clear();
    bool prepared = false;
    try {
        prepared = m_provider.PrepareRequest(c->Msg(), request, *c);
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory to prepare msg ID:%d", c->Msg().nMsgID);
        c->strDropReason = "no memory";
    }
    if (!prepared) {
        pWhy = c->strDropReason.empty() ? "not sent" : c->strDropReason.c_str();
        return false;
    }
    if (Submit(c, std::move(request))) return true;
    pWhy = "deliveries stopped before it was sent";
    return false;
}

void CMessageLife::HandOver(CMsgCenterMgr& next) {
    // Steps never wait on the network; one of this thread's own never ends first.
    while (t_steps == 0 && m_stepping.load() != 0) std::this_thread::yield();
    std::deque<std::pair<Clock::time_point, SMsgContext*>> held;
    std::multimap<Clock::time_point, SMsgContext*> retries;
    std::vector<SMsgContext*> waiters;
    std::deque<SMsgContext*> paced;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_held);
        m_any_held.store(false, std::memory_order_release);
        retries.swap(m_retries);
        waiters.swap(m_token_waiters);
        paced.swap(m_paced);
        // Those given back were handed over before any that waits for the rate.
        paced.insert(paced.begin(), m_taken.begin(), m_taken.end());
        m_taken.clear();
        m_pace_wake = Clock::time_point{};
    }
    // The pacer is the app's: next parks them again, in their order.
    for (SMsgContext* c : paced) {
        MoveTo(c, next);
        next.Life().Resume(c);
    }
    // A hold-back or a token of the old credentials says nothing of the new.
    for (auto& h : held) {
        MoveTo(h.second, next);
        next.Life().Resume(h.second);
    }
    for (SMsgContext* c : waiters) {
        MoveTo(c, next);
        next.Life().Resume(c);
    }
    for (auto& r : retries) {
        MoveTo(r.second, next);
        next.Life().ParkRetry(r.second, r.first);
    }
}

bool CMessageLife::Idle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.load() == 0 && m_stepping.load() == 0 && !m_fetching;
}

void CMessageLife::ParkRetry(SMsgContext* c, Clock::time_point tDue) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped) {
            m_retries.emplace(tDue, c);
            c = nullptr;
        }
    }
    if (c) {
        Drop(c, "deliveries stopped before it was sent");
        return;
    }
    WakeAt(tDue);
}

// A usable token goes with the message, and one due for renewal starts the
// fetch beside it; without one the message parks for the one fetch under way
// (started here when none is). False: it is not to be sent now.
bool CMessageLife::HaveToken(SMsgContext* c) {
    bool start = false, parked = false, stopped = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool renew = false;
        if (m_stopped) {
            stopped = true;
        } else if (m_provider.UsableAccessToken(c->strToken, renew)) {
            // It serves until its end: no message waits for a renewal, so the
            // ones a fetch released never start another.
            if (renew && !m_fetching && Clock::now() >= m_renew_after) m_fetching = start = true;
        } else {
            m_token_waiters.push_back(c);
            parked = true;
            if (!m_fetching) m_fetching = start = true;
        }
    }
    if (start) StartTokenFetch();  // may end the waits at once, this one's too
    if (stopped) Drop(c, "deliveries stopped before it was sent");
    return !parked && !stopped;
}

void CMessageLife::StartTokenFetch() {
    SHttpRequest request;
    bool made = false;
    try {
        made = m_provider.MakeTokenRequest(request);
    } catch (const std::exception&) {
    }
    if (!made) {
        TokenFetched(false, "no token request could be made");
        return;
    }
    request.pOwner = &m_provider;
    IHttpEngine* engine = DeliveryEngine();
    CMsgCenterMgr* provider = &m_provider;
    bool submitted = false;
    try {
        submitted = engine && engine->Submit(std::move(request), [provider](SHttpResult&& stResult) {
            try {
                auto task = std::make_shared<CTokenTask>(*provider, std::move(stResult));
                if (ThreadManager().PostTask(task, false)) return;
                task->Disarm();
            } catch (const std::exception&) {
            }
            provider->Life().TokenFetched(false, "deliveries stopped");
        });
    } catch (const std::exception&) {
    }
    if (!submitted) TokenFetched(false, "deliveries stopped");
}

void CTokenTask::Run() {
    m_ran = true;
    m_provider.Life().TokenAnswer(m_result);
}

void CMessageLife::TokenAnswer(SHttpResult& stResult) {
    std::string why;
    bool ok = false;
    try {
        ok = m_provider.TakeTokenAnswer(stResult, why);
    } catch (const std::exception&) {
        why = "no memory";
    }
    m_provider.StatsSet().CountTokenFetch(m_provider.StatsService(), ok);
    TokenFetched(ok, why);
}

void CMessageLife::TokenFetched(bool bOk, const std::string& strWhy) {
    constexpr std::chrono::seconds kRenewRetry(10);
    std::vector<SMsgContext*> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fetching = false;
        // While the old token serves, a failed renewal is not tried again at once.
        if (!bOk) m_renew_after = Clock::now() + kRenewRetry;
        waiters.swap(m_token_waiters);
    }
    for (SMsgContext* c : waiters) {
        std::string token;
        bool renew = false;
        // A failed renewal still leaves the old token to the ones that waited for it.
        if (!m_provider.IsUninited() && (bOk || m_provider.UsableAccessToken(token, renew))) {
            c->bSkipHoldBack = true;  // it passed the hold-back before it waited
            Resume(c);
            continue;
        }
        PUSH_LOG(LOG_ERROR, "Get Access Token Failed");
        Drop(c, ("no access token" + (strWhy.empty() ? std::string() : ": " + strWhy)).c_str());
    }
}

bool CMessageLife::Submit(SMsgContext* c, SHttpRequest&& stRequest) {
    IHttpEngine* engine = DeliveryEngine();
    ++c->nAttempts;
    c->tSent = Clock::now();
    m_provider.Share().budget.CountRequest();
    stRequest.pOwner = &m_provider;  // PushServer_RemoveApp cancels by it
    // Counted before Submit: the completion may run before Submit returns.
    m_provider.StatsSet().AddInFlight(m_provider.StatsService(), 1);
    bool submitted = false;
    try {
        submitted = engine && engine->Submit(std::move(stRequest), [c](SHttpResult&& stResult) {
            ThreadInbox().Push(c, std::move(stResult));
        });
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory to hand msg ID:%d over", c->Msg().nMsgID);
    }
    if (submitted) return true;
    m_provider.StatsSet().AddInFlight(m_provider.StatsService(), -1);
    --c->nAttempts;
    // Stopping: like a message still queued at PushServer_UnInit, it leaves unsent.
    PUSH_LOG(LOG_INFO, "msg ID:%d not sent: deliveries are stopping", c->Msg().nMsgID);
    return false;
}

void CMessageLife::Judge(SMsgContext* c, SHttpResult& stResult) {
    if (stResult.bTakenBack) {
        // Never written: no transfer, no attempt; it waits for the rate again.
        m_provider.StatsSet().AddInFlight(m_provider.StatsService(), -1);
        --c->nAttempts;
        m_provider.Share().pacer.TakenBack(Clock::now());
        if (!ParkTakenBack(c)) Drop(c, "deliveries stopped before it was sent");
        return;
    }
    // Before the judging, so the counters hold the transfer once its report came.
    m_provider.StatsSet().CountTransfer(m_provider.StatsService(), stResult.nCode, stResult.nStatus, stResult.nConnects);
    m_provider.StatsSet().AddInFlight(m_provider.StatsService(), -1);
    if (stResult.bNotSent && stResult.nCode == CURLE_ABORTED_BY_CALLBACK) {
        // The engine stopped before it wrote the request: it leaves as a queued one does.
        --c->nAttempts;
        PUSH_LOG(LOG_INFO, "msg ID:%d not sent: deliveries are stopping", c->Msg().nMsgID);
        Drop(c, "deliveries stopped before it was sent");
        return;
    }
    c->Verdict() = SVerdict();
    c->Verdict().nStatus = stResult.nStatus;
    try {
        m_provider.JudgeAnswer(c->Msg(), *c, stResult);
        if (stResult.nCode == CURLE_ABORTED_BY_CALLBACK && m_provider.Share().bRemoved.load())
            c->Verdict().strReason = "its app was removed while its request was in flight";
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory to judge the answer of msg ID:%d", c->Msg().nMsgID);
    }
    PaceAnswer(c, stResult);
    if (!m_provider.IsHolding()) ReleaseHeld();
    Decide(c, stResult);
}

// After the judge: requeued, retried, or reported.
void CMessageLife::Decide(SMsgContext* c, const SHttpResult& stResult) {
    SVerdict& v = c->Verdict();
    if (v.eRetry == ERetry::No) v.eRetry = NotSentRetry(stResult);
    bool policy = GetRetryPolicy().On();
    if (v.bRequeue && !policy) {
        Requeue(c, stResult);
        return;
    }
    if (v.nOutcome != PUSH_OUTCOME_DELIVERED && v.eRetry != ERetry::No && policy && Retry(c, stResult)) return;
    Report(c, v.nOutcome, stResult.nStatus, v.strReason, &stResult);
}

// APNs 500: queued again at once, at most 3 requests in all; the third
// answer's report is final.
void CMessageLife::Requeue(SMsgContext* c, const SHttpResult& stResult) {
    constexpr int kMaxRequeueAttempts = 3;
    if (c->nAttempts < kMaxRequeueAttempts && m_provider.Requeue(c)) return;
    Report(c, c->Verdict().nOutcome, stResult.nStatus, c->Verdict().strReason, &stResult);
}

// A retry parks with its own time; false when the policy, the deadline or
// the budget says no.
bool CMessageLife::Retry(SMsgContext* c, const SHttpResult& stResult) {
    SRetryPolicy policy = GetRetryPolicy();
    if (c->nAttempts >= policy.nMaxAttempts || m_provider.IsUninited()) return false;
    int retry_after = RetryAfterSeconds(stResult.strRetryAfter);
    Clock::time_point now = Clock::now();
    std::chrono::milliseconds delay = retry_after >= 0 ? std::chrono::milliseconds(retry_after * 1000LL)
                                                       : BackoffDelay(c->nAttempts, policy.nMaxDelayMs);
    if (now + delay > c->tAccepted + std::chrono::milliseconds(policy.nDeadlineMs)) return false;
    // A retry after a rate-limit answer waits for the pacer, which keeps
    // it from a storm: the budget is for the others.
    if (!c->Verdict().bRateLimited && !m_provider.Share().budget.TakeRetry()) {
        PUSH_LOG(LOG_WARN, "msg ID:%d not retried: retries are over their share of the last minute",
                 c->Msg().nMsgID);
        return false;
    }
    m_provider.StatsSet().CountRetry(m_provider.StatsService(), c->Verdict().eRetry);
    PUSH_LOG(LOG_INFO, "msg ID:%d retried in %lld ms (attempt %d of %d)", c->Msg().nMsgID,
             static_cast<long long>(delay.count()), c->nAttempts + 1, policy.nMaxAttempts);
    Clock::time_point due = now + delay;
    CMsgCenterMgr* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return false;
        next = m_provider.Successor();
        if (!next) m_retries.emplace(due, c);
    }
    if (next) {
        // Tried again with the credentials that took over.
        MoveTo(c, *next);
        next->Life().ParkRetry(c, due);
        return true;
    }
    WakeAt(due);
    return true;
}

bool CMessageLife::ParkHeld(SMsgContext* c) {
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(GetTransferLimits().nHoldBackMs);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return false;
        m_held.emplace_back(due, c);
        m_any_held.store(true, std::memory_order_release);
    }
    WakeAt(due);
    // An answer judged between the check and the parking ended the hold-back already.
    if (!m_provider.IsHolding()) ReleaseHeld();
    return true;
}

// An answer judged otherwise ended the hold-back: every held message goes.
void CMessageLife::ReleaseHeld() {
    // Every answer asks: without a lock while nothing is held (a message
    // parked meanwhile is one the lock would have missed as well).
    if (!m_any_held.load(std::memory_order_acquire)) return;
    std::deque<std::pair<Clock::time_point, SMsgContext*>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held.empty()) return;
        held.swap(m_held);
        m_any_held.store(false, std::memory_order_release);
    }
    for (auto& h : held) {
        m_provider.LogHoldReleased();
        h.second->bSkipHoldBack = true;
        Resume(h.second);
    }
}

void CMessageLife::ReleaseDue() {
    std::vector<SMsgContext*> due, paced;
    Clock::time_point now = Clock::now();
    Clock::time_point next{}, pace_wake{};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A held message goes after its 15 s all the same.
        while (!m_held.empty() && m_held.front().first <= now) {
            due.push_back(m_held.front().second);
            m_held.pop_front();
        }
        if (m_held.empty()) m_any_held.store(false, std::memory_order_release);
        while (!m_retries.empty() && m_retries.begin()->first <= now) {
            due.push_back(m_retries.begin()->second);
            m_retries.erase(m_retries.begin());
        }
        if (!m_held.empty()) next = m_held.front().first;
        if (!m_retries.empty() && (next == Clock::time_point{} || m_retries.begin()->first < next))
            next = m_retries.begin()->first;
        // The parked ones over the rate have one call of their own at a time.
        if (m_pace_wake != Clock::time_point{} && m_pace_wake <= now) {
            TakePaced(now, paced);
            pace_wake = m_pace_wake;
        }
    }
    for (SMsgContext* c : due) {
        c->bSkipHoldBack = true;
        Resume(c);
    }
    for (SMsgContext* c : paced) {
        c->bSkipHoldBack = true;  // it passed the hold-back before it waited
        Resume(c);
    }
    ShowSendRate(now);
    if (pace_wake != Clock::time_point{}) WakeAt(pace_wake);
    if (next != Clock::time_point{}) WakeAt(next);
}

// ------------------------------------------------------------------ pacing

namespace {
// The timer lets the parked ones go in groups: at most this often.
constexpr std::chrono::milliseconds kPaceTick(5);
}  // namespace

bool CMessageLife::Paced(SMsgContext* c, bool& bParked) {
    CPacer& pacer = m_provider.Share().pacer;
    int fixed = FixedPacing(m_provider.StatsService());
    Clock::time_point now = Clock::now();
    Clock::time_point wake{};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return false;
        Clock::time_point next{};
        // Behind the ones parked already: they go first.
        if (m_paced.empty() && m_taken.empty() && pacer.TakeSend(now, fixed, next)) return true;
        m_paced.push_back(c);
        bParked = true;
        if (m_pace_wake == Clock::time_point{}) wake = m_pace_wake = std::max(next, now + kPaceTick);
    }
    m_provider.StatsSet().CountPaced(m_provider.StatsService());
    if (wake != Clock::time_point{}) {
        ShowSendRate(now);
        WakeAt(wake);
    }
    return false;
}

bool CMessageLife::ParkTakenBack(SMsgContext* c) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake{};
    CMsgCenterMgr* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return false;
        next = m_provider.Successor();
        if (!next) {
            // They come back from many engine threads and pool workers:
            // each finds its place from the back, where it almost always is.
            auto at = m_taken.end();
            while (at != m_taken.begin() && (*(at - 1))->tSent > c->tSent) --at;
            m_taken.insert(at, c);
            if (m_pace_wake == Clock::time_point{}) wake = m_pace_wake = now + kPaceTick;
        }
    }
    if (next) {
        // Its successor's pacer is the same: it parks there.
        MoveTo(c, *next);
        next->Life().Resume(c);
        return true;
    }
    m_provider.StatsSet().CountPaced(m_provider.StatsService());
    if (wake != Clock::time_point{}) WakeAt(wake);
    return true;
}

void CMessageLife::TakePaced(Clock::time_point tNow, std::vector<SMsgContext*>& vecOut) {
    CPacer& pacer = m_provider.Share().pacer;
    int fixed = FixedPacing(m_provider.StatsService());
    m_pace_wake = Clock::time_point{};
    while (!m_taken.empty() || !m_paced.empty()) {
        Clock::time_point next{};
        if (!pacer.TakeSend(tNow, fixed, next)) {
            m_pace_wake = std::max(next, tNow + kPaceTick);
            return;
        }
        std::deque<SMsgContext*>& from = m_taken.empty() ? m_paced : m_taken;
        SMsgContext* c = from.front();
        from.pop_front();
        c->bPaceTaken = true;
        vecOut.push_back(c);
    }
}

void CMessageLife::PaceAnswer(SMsgContext* c, const SHttpResult& stResult) {
    CPacer& pacer = m_provider.Share().pacer;
    Clock::time_point now = Clock::now();
    if (!c->Verdict().bRateLimited) {
        // An answer the service processed counts for the rate; a server
        // error or no answer at all only ends the request.
        if (stResult.nCode == 0 && stResult.nStatus > 0 && stResult.nStatus < 500)
            pacer.Answered(now);
        else
            pacer.Unanswered(now);
        ShowSendRate(now);
        return;
    }
    int retry_after = RetryAfterSeconds(stResult.strRetryAfter);
    if (pacer.RateLimited(now, c->tSent, retry_after)) {
        // What the engine holds unwritten would meet the limit too: it
        // comes back to wait for the rate (nothing written goes twice).
        PUSH_LOG(LOG_INFO, "the service limits the rate (HTTP %ld): requests not yet written wait for it",
                 stResult.nStatus);
        if (IHttpEngine* engine = DeliveryEngine()) engine->TakeBack(&m_provider);
    }
    PUSH_LOG(LOG_DETAIL, "msg ID:%d: the service limits the rate (HTTP %ld), ceiling now %d a second",
             c->Msg().nMsgID, stResult.nStatus, pacer.Ceiling(now, FixedPacing(m_provider.StatsService())));
    ShowSendRate(now);
    // The gauge is shown again once the ceiling lifts, traffic or not.
    Clock::time_point lift = now + CPacer::kLiftAfter + std::chrono::milliseconds(1);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped && lift - m_lift_wake >= std::chrono::seconds(1)) {
            m_lift_wake = lift;
            wake = true;
        }
    }
    if (wake) WakeAt(lift);
}

void CMessageLife::ShowSendRate(Clock::time_point tNow) {
    EStatsService service = m_provider.StatsService();
    m_provider.StatsSet().SetSendRate(service, m_provider.Share().pacer.Ceiling(tNow, FixedPacing(service)));
}

void CMessageLife::WakeAt(Clock::time_point tAt) { Timer().WakeAt(this, tAt); }

void CMessageLife::Resume(SMsgContext* c) {
    if (m_provider.Post(c)) return;
    Drop(c, "deliveries stopped before it was sent");
}

void CMessageLife::Stop() {
    std::vector<SMsgContext*> parked;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        for (auto& h : m_held) parked.push_back(h.second);
        for (auto& r : m_retries) parked.push_back(r.second);
        for (SMsgContext* c : m_token_waiters) parked.push_back(c);
        for (SMsgContext* c : m_taken) parked.push_back(c);
        for (SMsgContext* c : m_paced) parked.push_back(c);
        m_taken.clear();
        m_paced.clear();
        m_pace_wake = Clock::time_point{};
        m_held.clear();
        m_any_held.store(false, std::memory_order_release);
        m_retries.clear();
        m_token_waiters.clear();
    }
    Timer().Cancel(this);
    if (parked.empty()) return;
    // Reported from the pool, which still runs: UnInit waits for it.
    try {
        auto task = std::make_shared<CDropTask>(*this, std::move(parked));
        if (ThreadManager().PostTask(task, false)) return;
        parked = task->Take();
    } catch (const std::exception&) {
    }
    for (SMsgContext* c : parked) Drop(c, "deliveries stopped before it was sent");
}

void CMessageLife::Leave(SMsgContext* c, const char* pWhy) {
    if (pWhy) {
        Drop(c, pWhy);
        return;
    }
    // Refused at the door: no report, nothing left behind.
    m_provider.GiveBackBlocks(c->Msg(), c->nMpuType);
    FreeContext(c);
    Gone();
}

void CMessageLife::Drop(SMsgContext* c, const char* pWhy) {
    // One that made requests already (a retry or a requeued copy waiting)
    // ends with what its last answer said.
    if (c->nAttempts > 0) {
        SVerdict& v = c->Verdict();
        Report(c, v.nOutcome == PUSH_OUTCOME_DELIVERED ? PUSH_OUTCOME_FAILED : v.nOutcome, v.nStatus,
               v.strReason.empty() ? std::string(pWhy) : v.strReason, nullptr);
        return;
    }
    // The reason's text is made only for a report callback.
    static const std::string s_none;
    if (!GetReportCallback()) {
        Report(c, PUSH_OUTCOME_DROPPED, 0, s_none, nullptr);
        return;
    }
    Report(c, PUSH_OUTCOME_DROPPED, 0, std::string(pWhy), nullptr);
}

// The one report of a message (a multicast: one for each of its tokens, in
// their order); then its blocks go back and it is gone.
void CMessageLife::Report(SMsgContext* c, int nOutcome, long nStatus, const std::string& strGiven,
                          const SHttpResult* pAnswer) {
    PushServer_ReportCallback callback = GetReportCallback();
    if (callback) {
        std::string strReason = strGiven;
        if (strReason.empty() && pAnswer) {
            if (pAnswer->nCode != 0)
                strReason = TransferError(pAnswer->nCode) +
                            (pAnswer->strError.empty() ? std::string() : ": " + pAnswer->strError);
            else if (nOutcome != PUSH_OUTCOME_DELIVERED)
                strReason = "HTTP " + std::to_string(nStatus);
        }
        EStatsService service = m_provider.StatsService();
        std::string reason = ReportReason(strReason);
        PushServer_Report report = {};
        report.nSize = static_cast<int>(sizeof report);
        report.nMsgID = c->Msg().nMsgID;
        report.pUserData = c->Msg().pUserData;
        report.nMpuType = c->nMpuType;
        report.nHttpStatus = static_cast<int>(nStatus);
        report.nAttempts = c->nAttempts;
        report.nRetryAfterSeconds = pAnswer ? RetryAfterSeconds(pAnswer->strRetryAfter) : -1;
        report.nMillis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c->tAccepted).count();
        report.pApnsId = pAnswer && !pAnswer->strApnsId.empty() ? pAnswer->strApnsId.c_str() : nullptr;
        report.nApp = m_provider.AppId();
        // The counters count each report: a multicast's tokens one by one.
        auto one = [&](const char* pToken, int nTokenOutcome) {
            m_provider.StatsSet().CountReport(service, StatsOutcomeOf(nTokenOutcome));
            if (nTokenOutcome == PUSH_OUTCOME_TOKEN_INVALID) m_provider.StatsSet().CountInvalidToken(service);
            m_provider.StatsSet().ObserveDelivery(service, Clock::now() - c->tAccepted);
            bool invalid = nTokenOutcome == PUSH_OUTCOME_TOKEN_INVALID;
            report.nOutcome = nTokenOutcome;
            report.pReason = reason.c_str();
            report.pInvalidToken = invalid ? pToken : nullptr;
            report.pToken = pToken;
            report.nTokenInvalidSinceMs = invalid ? c->Verdict().nTokenInvalidSinceMs : 0;
            callback(&report);
        };
        if (c->Multicast()) {
            // A token the answer named as failed is invalid; a delivered one says no reason.
            const std::vector<char>& named = c->Verdict().vecTokenInvalid;
            std::string delivered_reason;
            for (size_t i = 0; i < c->vecTokens.size(); ++i) {
                bool failed = i < named.size() && named[i];
                const char* token = c->vecTokens[i].c_str();
                if (failed || nOutcome != PUSH_OUTCOME_DELIVERED) {
                    one(token, failed ? PUSH_OUTCOME_TOKEN_INVALID : nOutcome);
                } else {
                    std::swap(reason, delivered_reason);
                    one(token, nOutcome);
                    std::swap(reason, delivered_reason);
                }
            }
        } else {
            // Every record keeps its token first.
            one(c->Msg().MSG_TYPE.stAPNSTokenInfo.pToken, nOutcome);
        }
    }
    m_provider.GiveBackBlocks(c->Msg(), c->nMpuType);
    FreeContext(c);
    Gone();
}

void StopParkTimer() { Timer().Stop(); }

void JudgeLeftAnswers() {
    for (size_t i = 0; i < kInboxes; ++i) Inboxes()[i].JudgeAll();
}

}  // namespace Push_Server
}  // namespace Qel

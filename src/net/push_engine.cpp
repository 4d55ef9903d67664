#include "push_engine.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "push_h2_engine.h"
#include "push_settings.h"
#include "util/push_log.h"

using Clock = std::chrono::steady_clock;

#if LIBCURL_VERSION_NUM < 0x074400
#error "the delivery engine needs libcurl 7.68 or later (curl_multi_poll, curl_multi_wakeup)"
#endif

namespace Qel {
namespace Push_Server {

namespace {

struct SEasyCleanup {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SMultiCleanup {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
using CEasyPtr = std::unique_ptr<CURL, SEasyCleanup>;
using CMultiPtr = std::unique_ptr<CURLM, SMultiCleanup>;


// One accepted request from Submit until its completion has run. The
// request, header list and sink stay put while libcurl points at them.
struct STransfer {
    SHttpRequest stRequest;
    IHttpEngine::FnDone fnDone;
    SHttpResult stResult;
    CCurlHeaders headers;
    SResponseSink sink;
    CIdentityBlobs blobs;  // declared before pEasy: the handle, which points at them, goes first
    CEasyPtr pEasy;
    Clock::time_point tQueued;
};
using CTransferPtr = std::unique_ptr<STransfer>;


struct SEndpoint {
    size_t nUnderWay = 0;  // its transfers on the multi handle
    std::deque<CTransferPtr> waiting;
    bool bReleasing = false;  // the loop in Ended runs: no nested one
};

// No multiplexing, no pipelining: a connection per transfer under way.
CMultiPtr NewMulti() {
    CMultiPtr multi(curl_multi_init());
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    return multi;
}

// Transfers under way per endpoint and thread; the rest wait in the engine,
// where their time limit does not run yet. HTTP/1.1: a kept connection each.
// HTTP/1.0 (Umeng: a connection per request, nothing kept) more, but bounded
// too: handshakes started all at once queue at the server, where each one's
// time limit runs, and a burst ends in timeouts a bounded start avoids.
const size_t kHttp1PerEndpoint = 8;
const size_t kHttp10PerEndpoint = 64;

// Easy handles a thread keeps for reuse: enough for a steady flow, few
// enough that a burst does not stay in memory.
const size_t kSpareHandles = 64;

void RunDone(STransfer& transfer) { RunCompletion(transfer.fnDone, std::move(transfer.stResult), transfer.stRequest); }

class CCurlMultiEngine;

// One engine thread: its multi handle, the transfers on it, kept easy
// handles. m_queue, m_load and m_multi (the pointer) are guarded by the
// engine's mutex; everything else belongs to the thread.
struct SWorker {
    std::thread thread;
    CMultiPtr multi;
    std::deque<CTransferPtr> queue;
    size_t load = 0;  // queued + on the multi handle + completion running
    // Cancel: the owners to end here, and their requests taken off the queue.
    std::vector<const void*> cancels;
    std::deque<CTransferPtr> cancelled;
    // TakeBack: likewise, for the owners whose unwritten requests go back.
    std::vector<const void*> takebacks;
    std::deque<CTransferPtr> taken;
    // Thread-owned.
    std::unordered_map<CURL*, CTransferPtr> running;
    std::unordered_map<std::string, SEndpoint> endpoints;
    std::vector<CEasyPtr> spare;
    unsigned long generation = 0;
};

class CCurlMultiEngine : public IHttpEngine {
public:
    CCurlMultiEngine(int nThreads, size_t nMaxInFlightPerThread)
        : m_threads(std::max(1, nThreads)), m_max_per_thread(std::max<size_t>(1, nMaxInFlightPerThread)) {}
    ~CCurlMultiEngine() override { Stop(0); }

    bool Start() override {
        std::lock_guard<std::mutex> stop_lock(m_stop_mutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) return false;
            if (m_running) return true;
        }
        std::vector<std::unique_ptr<SWorker>> workers;
        for (int i = 0; i < m_threads; ++i) {
            std::unique_ptr<SWorker> w(new SWorker);
            w->multi = NewMulti();
            if (!w->multi) {
                PUSH_LOG(LOG_ERROR, "no libcurl multi handle: engine not started");
                return false;
            }
            w->generation = KeptHandlesGeneration();
            workers.push_back(std::move(w));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_workers = std::move(workers);
            m_running = true;
        }
        for (size_t i = 0; i < m_workers.size(); ++i) {
            try {
                m_workers[i]->thread = std::thread(&CCurlMultiEngine::Run, this, m_workers[i].get());
            } catch (...) {
                PUSH_LOG(LOG_ERROR, "engine thread %zu of %zu not started", i + 1, m_workers.size());
                StopLocked(0);
                return false;
            }
        }
        return true;
    }

    bool Submit(SHttpRequest&& stRequest, FnDone fnDone) override {
        CTransferPtr transfer(new STransfer);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping) return false;
        SWorker* target = LeastLoaded();
        // Moved only once accepted: a refused request stays the caller's.
        transfer->stRequest = std::move(stRequest);
        transfer->fnDone = std::move(fnDone);
        transfer->tQueued = Clock::now();
        // The thread takes its whole queue at once: only the first request
        // into an empty queue needs to wake it.
        bool wake = target->queue.empty();
        target->queue.push_back(std::move(transfer));
        ++target->load;
        ++m_in_flight;
        if (wake) curl_multi_wakeup(target->multi.get());
        return true;
    }

    void Stop(long nGraceMs) override {
        std::lock_guard<std::mutex> stop_lock(m_stop_mutex);
        StopLocked(nGraceMs);
    }

    size_t InFlight() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_in_flight;
    }

    // A request with a connection key takes a connection of its own and
    // leaves none behind (ApplyRequest): no connection of a key outlives
    // its request, so Retire has nothing to do.
    void Retire(const std::string&) override {}

    // pOwner's requests from one queue to the end of another, in order.
    static void MoveOwned(std::deque<CTransferPtr>& from, const void* pOwner, std::deque<CTransferPtr>& to) {
        for (auto it = from.begin(); it != from.end();) {
            if ((*it)->stRequest.pOwner != pOwner) {
                ++it;
                continue;
            }
            to.push_back(std::move(*it));
            it = from.erase(it);
        }
    }

    void Cancel(const void* pOwner) override {
        if (!pOwner) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping) return;
        for (auto& w : m_workers) {
            MoveOwned(w->queue, pOwner, w->cancelled);
            w->cancels.push_back(pOwner);
            curl_multi_wakeup(w->multi.get());
        }
    }
    // What is on a multi handle may have been written: only what waits
    // before it (the thread's queue, an endpoint's wait) goes back.
    void TakeBack(const void* pOwner) override {
        if (!pOwner) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping) return;
        for (auto& w : m_workers) {
            MoveOwned(w->queue, pOwner, w->taken);
            w->takebacks.push_back(pOwner);
            curl_multi_wakeup(w->multi.get());
        }
    }

private:
    // Needs m_mutex.
    SWorker* LeastLoaded() {
        SWorker* best = nullptr;
        for (auto& w : m_workers)
            if (!best || w->load < best->load) best = w.get();
        return best;
    }

    // Needs m_stop_mutex.
    void StopLocked(long nGraceMs) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) return;
            m_stopped = true;
            if (!m_running) return;
            m_stopping = true;
            m_deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, nGraceMs));
            for (auto& w : m_workers) curl_multi_wakeup(w->multi.get());
        }
        for (auto& w : m_workers)
            if (w->thread.joinable()) w->thread.join();
        for (auto& w : m_workers) {
            w->spare.clear();
            w->multi.reset();
        }
    }

    void Run(SWorker* w) {
        bool draining = false;  // DropKeptHandles ran: new connections once the old transfers end
        for (;;) {
            if (!draining && KeptHandlesGeneration() != w->generation) draining = true;
            if (draining && w->running.empty()) draining = !Renew(*w);
            std::deque<CTransferPtr> incoming, cancelled, taken;
            std::vector<const void*> cancels, takebacks;
            bool stopping, expired;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                cancelled.swap(w->cancelled);
                cancels.swap(w->cancels);
                taken.swap(w->taken);
                takebacks.swap(w->takebacks);
                stopping = m_stopping;
                if (stopping && w->load == 0) break;
                expired = stopping && Clock::now() >= m_deadline;
                // While draining, new requests wait for the new connections.
                if (expired || stopping) {
                    incoming.swap(w->queue);
                } else if (!draining) {
                    // Over the bound, requests wait here, not in libcurl.
                    size_t admitted = w->load - w->queue.size();
                    size_t room = m_max_per_thread - std::min(m_max_per_thread, admitted);
                    if (room >= w->queue.size()) {
                        incoming.swap(w->queue);
                    } else {
                        for (size_t i = 0; i < room; ++i) {
                            incoming.push_back(std::move(w->queue.front()));
                            w->queue.pop_front();
                        }
                    }
                }
                if (!stopping) ExpireQueued(w->queue, incoming);
            }
            NotSent(*w, cancelled);
            for (const void* owner : cancels) CancelHere(*w, owner);
            NotSent(*w, taken, true);
            for (const void* owner : takebacks) TakeBackHere(*w, owner);
            if (expired) {
                EndAll(*w, incoming);
                continue;
            }
            if (stopping) {
                // Never written: they leave at once, unsent.
                NotSent(*w, incoming);
                for (auto& entry : w->endpoints) NotSent(*w, entry.second.waiting);
            }
            for (auto& t : incoming) {
                if (t->stResult.nCode == CURLE_OPERATION_TIMEDOUT)
                    Drop(*w, std::move(t));
                else
                    Admit(*w, std::move(t));
            }
            for (auto& entry : w->endpoints) ExpireWaiting(*w, entry.second);
            int still = 0;
            curl_multi_perform(w->multi.get(), &still);
            int left = 0;
            {
                CEnginePass pass;  // the answers of this round leave together
                while (CURLMsg* msg = curl_multi_info_read(w->multi.get(), &left)) {
                    if (msg->msg != CURLMSG_DONE) continue;
                    CURL* easy = msg->easy_handle;
                    int code = static_cast<int>(msg->data.result);
                    auto it = w->running.find(easy);
                    if (it == w->running.end()) continue;
                    CTransferPtr t = std::move(it->second);
                    w->running.erase(it);
                    curl_multi_remove_handle(w->multi.get(), easy);
                    Finish(*w, *t, code);
                    std::string url = std::move(t->stRequest.strUrl);
                    t.reset();
                    Release(*w, 1);
                    Ended(*w, url);
                }
            }

            int wait_ms = 1000;
            if (stopping) {
                auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
                wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, left_ms + 1)));
            }
            if (draining) wait_ms = std::min(wait_ms, 100);
            curl_multi_poll(w->multi.get(), nullptr, 0, wait_ms, nullptr);
        }
    }

    // Needs m_mutex: queued requests whose wait outlasted their time limit
    // move to expired, marked to fail unsent.
    static void ExpireQueued(std::deque<CTransferPtr>& queue, std::deque<CTransferPtr>& expired) {
        Clock::time_point now = Clock::now();
        for (auto it = queue.begin(); it != queue.end();) {
            if (now - (*it)->tQueued < std::chrono::seconds((*it)->stRequest.nTimeoutSeconds)) {
                ++it;
                continue;
            }
            (*it)->stResult.nCode = CURLE_OPERATION_TIMEDOUT;
            (*it)->stResult.bNotSent = true;
            PUSH_LOG(LOG_ERROR, "request to %s not sent: no connection free within %ld s",
                     LogSafe(MaskUrlPassword((*it)->stRequest.strUrl)).c_str(), (*it)->stRequest.nTimeoutSeconds);
            expired.push_back(std::move(*it));
            it = queue.erase(it);
        }
    }

    void ExpireWaiting(SWorker& w, SEndpoint& ep) {
        if (ep.waiting.empty()) return;
        std::deque<CTransferPtr> expired;
        ExpireQueued(ep.waiting, expired);
        for (auto& t : expired) Drop(w, std::move(t));
    }

    // Completes a transfer that never reached libcurl nor its endpoint's count.
    void Drop(SWorker& w, CTransferPtr t) {
        RunDone(*t);
        t.reset();
        Release(w, 1);
    }

    // Stop: requests never handed to libcurl complete unsent (bTakenBack:
    // given back to their owner).
    void NotSent(SWorker& w, std::deque<CTransferPtr>& transfers, bool bTakenBack = false) {
        std::deque<CTransferPtr> all;
        all.swap(transfers);
        for (auto& t : all) {
            t->stResult.nCode = CURLE_ABORTED_BY_CALLBACK;
            t->stResult.bNotSent = true;
            t->stResult.bTakenBack = bTakenBack;
            Drop(w, std::move(t));
        }
    }
    // TakeBack on the thread: the owner's requests waiting for room at
    // their endpoint go back; those on the multi handle go on.
    void TakeBackHere(SWorker& w, const void* pOwner) {
        for (auto it = w.endpoints.begin(); it != w.endpoints.end();) {
            std::deque<CTransferPtr> mine;
            MoveOwned(it->second.waiting, pOwner, mine);
            NotSent(w, mine, true);
            if (it->second.nUnderWay == 0 && it->second.waiting.empty() && !it->second.bReleasing)
                it = w.endpoints.erase(it);
            else
                ++it;
        }
    }

    // Cancel on the thread: the owner's held requests leave unsent, its
    // transfers under way end now (their connections with them).
    void CancelHere(SWorker& w, const void* pOwner) {
        for (auto& entry : w.endpoints) {
            std::deque<CTransferPtr> mine;
            MoveOwned(entry.second.waiting, pOwner, mine);
            NotSent(w, mine);
        }
        std::vector<CURL*> ends;
        for (auto& entry : w.running)
            if (entry.second->stRequest.pOwner == pOwner) ends.push_back(entry.first);
        for (CURL* easy : ends) {
            auto it = w.running.find(easy);
            if (it == w.running.end() || it->second->stRequest.pOwner != pOwner) continue;
            CTransferPtr t = std::move(it->second);
            w.running.erase(it);
            curl_multi_remove_handle(w.multi.get(), easy);
            ReadResult(easy, CURLE_ABORTED_BY_CALLBACK, t->stResult);
            t->stResult.strBody.clear();
            // Nothing of the request left before the transfer got that far.
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            t->stResult.bNotSent = pretransfer == 0 && t->stResult.nStatus == 0;
            t->pEasy.reset();  // its connection may be in any state
            std::string url = std::move(t->stRequest.strUrl);
            RunDone(*t);
            t.reset();
            Release(w, 1);
            Ended(w, url);
        }
    }

    // An HTTP/1.1 transfer keeps its connection for the next one; an
    // HTTP/1.0 one (a connection per request) does not.
    static bool Kept(const STransfer& t) { return t.stRequest.eVersion != SHttpRequest::EVersion::Http10; }

    static size_t PerEndpoint(const STransfer& t) { return Kept(t) ? kHttp1PerEndpoint : kHttp10PerEndpoint; }

    // Adds the transfer now, or holds it until its endpoint has room.
    void Admit(SWorker& w, CTransferPtr t) {
        SEndpoint& ep = w.endpoints[EndpointKey(t->stRequest.strUrl)];
        if (!ep.waiting.empty() || ep.nUnderWay >= PerEndpoint(*t)) {
            ep.waiting.push_back(std::move(t));
            return;
        }
        ++ep.nUnderWay;
        Add(w, std::move(t));
    }

    // A transfer of the endpoint ended: the next held one may go.
    void Ended(SWorker& w, const std::string& strUrl) {
        auto it = w.endpoints.find(EndpointKey(strUrl));
        if (it == w.endpoints.end()) return;
        SEndpoint& ep = it->second;
        --ep.nUnderWay;
        Drain(w, ep);
        // Endpoints from outside (Web Push) are many: none is kept without a transfer.
        if (!ep.bReleasing && ep.nUnderWay == 0 && ep.waiting.empty()) w.endpoints.erase(it);
    }

    void Drain(SWorker& w, SEndpoint& ep) {
        if (ep.bReleasing) return;
        ep.bReleasing = true;
        while (!ep.waiting.empty() && ep.nUnderWay < PerEndpoint(*ep.waiting.front())) {
            CTransferPtr next = std::move(ep.waiting.front());
            ep.waiting.pop_front();
            ++ep.nUnderWay;
            Add(w, std::move(next));  // may end at once and come back here
        }
        ep.bReleasing = false;
    }

    // Puts one transfer on the thread's multi handle, or completes it at once.
    void Add(SWorker& w, CTransferPtr t) {
        if (!w.spare.empty()) {
            t->pEasy = std::move(w.spare.back());
            w.spare.pop_back();
            curl_easy_reset(t->pEasy.get());
        } else {
            t->pEasy.reset(curl_easy_init());
        }
        if (!t->pEasy) {
            t->stResult.nCode = CURLE_FAILED_INIT;
            Complete(w, std::move(t));
            return;
        }
        t->sink = SResponseSink{&t->stResult.strBody, static_cast<size_t>(GetTransferLimits().nMaxResponseBytes),
                                false, &t->stResult};
        int rc = ApplyRequest(t->pEasy.get(), t->stRequest, t->headers, t->sink, t->blobs);
        if (rc != CURLE_OK) {
            t->stResult.nCode = rc;  // never sent
            Complete(w, std::move(t));
            return;
        }
        // HTTP/2 is the other engine's: libcurl never negotiates it here.
        if (Kept(*t)) curl_easy_setopt(t->pEasy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(t->pEasy.get(), CURLOPT_PRIVATE, t.get());
        CURL* easy = t->pEasy.get();
        if (curl_multi_add_handle(w.multi.get(), easy) != CURLM_OK) {
            t->stResult.nCode = CURLE_FAILED_INIT;
            Complete(w, std::move(t));
            return;
        }
        w.running.emplace(easy, std::move(t));
    }

    // A transfer libcurl ended with nCode.
    void Finish(SWorker& w, STransfer& t, int nCode) {
        CompleteResult(t.pEasy.get(), nCode, t.sink, t.stRequest.strUrl, t.stResult);
        if (t.stRequest.pClientIdentity) ClearIdentity(t.pEasy.get());
        if (w.spare.size() < kSpareHandles) w.spare.push_back(std::move(t.pEasy));
        RunDone(t);
    }

    // A transfer that ended without libcurl: its completion, then its slot.
    void Complete(SWorker& w, CTransferPtr t) {
        t->pEasy.reset();
        std::string url = t->stRequest.strUrl;
        RunDone(*t);
        t.reset();
        Release(w, 1);
        Ended(w, url);
    }

    void Release(SWorker& w, size_t nCount) {
        std::lock_guard<std::mutex> lock(m_mutex);
        w.load -= nCount;
        m_in_flight -= nCount;
    }

    // The grace time is over: every transfer of this thread ends now.
    void EndAll(SWorker& w, std::deque<CTransferPtr>& queued) {
        size_t n = 0;
        for (auto& entry : w.running) {
            STransfer& t = *entry.second;
            curl_multi_remove_handle(w.multi.get(), entry.first);
            ReadResult(t.pEasy.get(), CURLE_ABORTED_BY_CALLBACK, t.stResult);
            t.stResult.strBody.clear();
            t.pEasy.reset();
            RunDone(t);
            ++n;
        }
        w.running.clear();
        for (auto& t : queued) {
            t->stResult.nCode = CURLE_ABORTED_BY_CALLBACK;
            t->stResult.bNotSent = true;
            RunDone(*t);
            ++n;
        }
        queued.clear();
        for (auto& entry : w.endpoints) {
            for (auto& t : entry.second.waiting) {
                t->stResult.nCode = CURLE_ABORTED_BY_CALLBACK;
                t->stResult.bNotSent = true;
                RunDone(*t);
                ++n;
            }
        }
        w.endpoints.clear();
        if (n) {
            PUSH_LOG(LOG_WARN, "engine stopped: %zu transfers ended unfinished", n);
            Release(w, n);
        }
    }

    // A new multi handle, so that no old connection serves a new request.
    bool Renew(SWorker& w) {
        CMultiPtr fresh = NewMulti();
        if (!fresh) return false;  // tried again on the next round
        CMultiPtr old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            old = std::move(w.multi);
            w.multi = std::move(fresh);
        }
        old.reset();
        w.spare.clear();
        w.endpoints.clear();  // nothing running, so nothing held
        w.generation = KeptHandlesGeneration();
        return true;
    }

    const int m_threads;
    const size_t m_max_per_thread;
    std::mutex m_stop_mutex;  // one Start or Stop at a time
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<SWorker>> m_workers;
    size_t m_in_flight = 0;
    bool m_running = false;
    bool m_stopping = false;
    bool m_stopped = false;
    Clock::time_point m_deadline;
};

// HTTP/2 on the nghttp2 engine; HTTP/1.x (Umeng, a proxy, an endpoint
// without h2) on libcurl.
class CProtocolEngine : public IHttpEngine {
public:
    // A connection each costs far more than a stream (a TLS context and
    // handshake each): a quarter of the streams' bound on libcurl's side.
    // It never waits in Submit: an HTTP/2 loop hands requests over to it.
    CProtocolEngine(const SH2Options& stOptions, size_t nMaxInFlightPerThread)
        : m_curl(stOptions.nThreads, std::max<size_t>(1, nMaxInFlightPerThread / 4)) {
        // A request an HTTP/2 loop hands over while a Cancel of its owner is
        // on the way is ended once every loop has seen that Cancel.
        m_h2 = MakeH2Engine(
            stOptions, [this](SHttpRequest&& r, FnDone& d) { return m_curl.Submit(std::move(r), d); },
            [this](const void* pOwner) { m_curl.Cancel(pOwner); });
    }
    bool Start() override {
        if (m_curl.Start() && m_h2->Start()) return true;
        Stop(0);
        return false;
    }
    bool Submit(SHttpRequest&& stRequest, FnDone fnDone) override {
        bool curl = stRequest.eVersion == SHttpRequest::EVersion::Http10 || !stRequest.strProxy.empty() ||
                    stRequest.strUrl.compare(0, 8, "https://") != 0;
        if (curl) return m_curl.Submit(std::move(stRequest), std::move(fnDone));
        return m_h2->Submit(std::move(stRequest), std::move(fnDone));
    }
    void Stop(long nGraceMs) override {
        // Both at once: the grace is one span, not one per engine.
        std::thread curl;
        try {
            curl = std::thread([&] { m_curl.Stop(nGraceMs); });
        } catch (...) {
            m_curl.Stop(nGraceMs);  // no thread to spare: one after the other
        }
        m_h2->Stop(nGraceMs);
        if (curl.joinable()) curl.join();
    }
    size_t InFlight() const override { return m_h2->InFlight() + m_curl.InFlight(); }
    void Retire(const std::string& strConnectionKey) override {
        m_h2->Retire(strConnectionKey);
        m_curl.Retire(strConnectionKey);
    }
    void Cancel(const void* pOwner) override {
        m_curl.Cancel(pOwner);
        m_h2->Cancel(pOwner);
    }
    void TakeBack(const void* pOwner) override {
        m_curl.TakeBack(pOwner);
        m_h2->TakeBack(pOwner);
    }

private:
    CCurlMultiEngine m_curl;
    std::unique_ptr<IHttpEngine> m_h2;
};

}  // namespace

namespace {
thread_local CEnginePass* t_pass = nullptr;
}

CEnginePass::CEnginePass() : m_outer(t_pass) { t_pass = this; }

CEnginePass::~CEnginePass() {
    t_pass = m_outer;
    for (auto& f : m_at_end) {
        try {
            f.first(f.second);
        } catch (...) {
            PUSH_LOG(LOG_ERROR, "the end of an engine pass threw: ignored");
        }
    }
}

CEnginePass* CEnginePass::Current() { return t_pass; }

void CEnginePass::AtEnd(void (*pfnAtEnd)(void*), void* pArg) {
    for (auto& f : m_at_end)
        if (f.first == pfnAtEnd && f.second == pArg) return;
    m_at_end.emplace_back(pfnAtEnd, pArg);
}

void RunCompletion(IHttpEngine::FnDone& fnDone, SHttpResult&& stResult, const SHttpRequest& stRequest) {
    try {
        if (fnDone) fnDone(std::move(stResult));
    } catch (...) {
        PUSH_LOG(LOG_ERROR, "completion of a request to %s threw: ignored",
                 LogSafe(MaskUrlPassword(stRequest.strUrl)).c_str());
    }
}

std::unique_ptr<IHttpEngine> MakeProtocolEngine(int nThreads, size_t nMaxInFlightPerThread) {
    SH2Options options;
    options.nThreads = nThreads;
    return MakeProtocolEngine(options, nMaxInFlightPerThread);
}

std::unique_ptr<IHttpEngine> MakeProtocolEngine(const SH2Options& stOptions, size_t nMaxInFlightPerThread) {
    return std::unique_ptr<IHttpEngine>(new CProtocolEngine(stOptions, nMaxInFlightPerThread));
}

}  // namespace Push_Server
}  // namespace Qel

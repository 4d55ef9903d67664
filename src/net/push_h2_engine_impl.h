// CH2Engine, the engine MakeH2Engine makes: its loop threads, Submit's
// spread over them, the endpoints that offered no h2, the stop. Private to
// the engine's units.
#ifndef QEL_PUSH_H2_ENGINE_IMPL_H
#define QEL_PUSH_H2_ENGINE_IMPL_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "push_h2_engine.h"
#include "push_h2_loop.h"
#include "push_h2_request.h"
#include "push_settings.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

class CH2Engine : public IHttpEngine {
public:
    CH2Engine(const SH2Options& st, FnHttp1 fnHttp1, FnCancelHttp1 fnCancelHttp1)
        : m_options(st), m_http1(std::move(fnHttp1)), m_cancel_http1(std::move(fnCancelHttp1)) {
        m_options.nThreads = std::max(1, st.nThreads);
        m_options.nMaxConnectionsPerEndpoint = std::max<size_t>(1, st.nMaxConnectionsPerEndpoint);
    }
    ~CH2Engine() override { Stop(0); }

    bool Start() override {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        if (m_stopped) return false;
        if (m_running) return true;
        for (int i = 0; i < m_options.nThreads; ++i) m_loops.emplace_back(new CLoop(*this, m_options));
        m_running = true;
        for (size_t i = 0; i < m_loops.size(); ++i) {
            try {
                CLoop* loop = m_loops[i].get();
                loop->m_thread = std::thread([loop] { loop->Run(); });
            } catch (...) {
                PUSH_LOG(LOG_ERROR, "engine thread %zu of %zu not started", i + 1, m_loops.size());
                StopLocked(0);
                return false;
            }
        }
        m_accepting.store(true, std::memory_order_release);
        return true;
    }

    bool Submit(SHttpRequest&& stRequest, FnDone fnDone) override {
        if (!m_accepting.load(std::memory_order_acquire)) return false;
        if (stRequest.eVersion == SHttpRequest::EVersion::Default && m_any_http1.load(std::memory_order_acquire) &&
            KnownHttp1(EndpointKey(stRequest.strUrl)))
            return m_http1 && m_http1(std::move(stRequest), fnDone);
        CTransferPtr t(new STransfer);
        t->fnDone = std::move(fnDone);
        t->tQueued = Clock::now();
        t->stRequest = std::move(stRequest);
        m_in_flight.fetch_add(1);
        size_t i = LoopFor(*t);
        if (m_loops[i]->Enqueue(t)) return true;
        Done(*t);
        // Refused: the request and the completion stay the caller's.
        stRequest = std::move(t->stRequest);
        return false;
    }

    void Stop(long nGraceMs) override {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        StopLocked(nGraceMs);
    }

    size_t InFlight() const override { return m_in_flight.load(); }

    void Retire(const std::string& strConnectionKey) override {
        if (!m_accepting.load(std::memory_order_acquire)) return;
        for (auto& l : m_loops) l->Retire(strConnectionKey);
    }

    // No owner is no one's: null cancels nothing.
    void Cancel(const void* pOwner) override {
        if (!pOwner || !m_accepting.load(std::memory_order_acquire)) return;
        std::function<void()> after;
        if (m_cancel_http1) {
            auto left = std::make_shared<std::atomic<size_t>>(m_loops.size());
            FnCancelHttp1 http1 = m_cancel_http1;
            after = [left, http1, pOwner] {
                if (left->fetch_sub(1) == 1) http1(pOwner);
            };
        }
        for (auto& l : m_loops) l->Cancel(pOwner, after);
    }

    // The HTTP/1.x engine is given its own TakeBack by the protocol engine.
    void TakeBack(const void* pOwner) override {
        if (!pOwner || !m_accepting.load(std::memory_order_acquire)) return;
        for (auto& l : m_loops) l->TakeBack(pOwner);
    }

    static constexpr size_t kMaxHttp1Keys = 4096;
    void Done(STransfer& t) {
        m_in_flight.fetch_sub(1);
        if (t.pKeyInFlight) t.pKeyInFlight->fetch_sub(1, std::memory_order_relaxed);
        t.pKeyInFlight = nullptr;
    }
    // The endpoint offered no h2: its Default requests go to HTTP/1.x from now on.
    bool Http1(STransfer& t) {
        {
            std::lock_guard<std::mutex> lock(m_http1_mutex);
            if (m_http1_generation != ConnectionGeneration()) {
                m_http1_keys.clear();
                m_http1_generation = ConnectionGeneration();
            }
            // Endpoints from outside are many: what is forgotten tries h2 once more.
            if (t.stRequest.pAddressPolicy && m_http1_keys.size() >= kMaxHttp1Keys) m_http1_keys.clear();
            m_http1_keys.insert(EndpointKey(t.stRequest.strUrl));
            m_any_http1.store(true, std::memory_order_release);
        }
        return m_http1 && m_http1(std::move(t.stRequest), t.fnDone);
    }

private:
    // Requests without a connection key take the loops in turn. A keyed
    // one (an app's APNs credential: connections of its own on every loop
    // it reaches) takes as few loops as its rate needs, starting from one
    // of its own: hundreds of light apps open one connection each, not one
    // per loop, and a busy one spreads over all of them within a burst. Its
    // requests in the engine count too: at a long round trip a rate that one
    // loop carries still wants the streams of many (1 s: 30,000 in flight).
    size_t LoopFor(STransfer& t) {
        const SHttpRequest& stRequest = t.stRequest;
        const Clock::time_point tNow = t.tQueued;
        size_t loops = m_loops.size();
        if (stRequest.strConnectionKey.empty() || loops == 1)
            return m_next.fetch_add(1, std::memory_order_relaxed) % loops;
        size_t hash = std::hash<std::string>()(stRequest.strConnectionKey);
        SKeyRate& rate = m_key_rates[hash % kKeyRateSlots];
        long long now = std::chrono::duration_cast<std::chrono::milliseconds>(tNow.time_since_epoch()).count();
        long long start = rate.nWindowStart.load(std::memory_order_relaxed);
        if (now - start >= kRateWindowMs && rate.nWindowStart.compare_exchange_strong(start, now)) {
            rate.nLast.store(rate.nCount.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
        }
        int count = rate.nCount.fetch_add(1, std::memory_order_relaxed) + 1;
        int recent = std::max(count, rate.nLast.load(std::memory_order_relaxed));
        int in_flight = rate.nInFlight.fetch_add(1, std::memory_order_relaxed) + 1;
        t.pKeyInFlight = &rate.nInFlight;
        size_t width = std::min(loops, static_cast<size_t>(1 + std::max(recent / kPerLoopPerWindow,
                                                                          in_flight / kPerLoopInFlight)));
        // Its first loop is given in turn when the key is first seen, not
        // by its hash: a hash puts half again as many of 100 light apps on
        // the busiest loop as on the mean one, and that loop sets the pace.
        int home = rate.nHome.load(std::memory_order_relaxed);
        if (home < 0) {
            int mine = static_cast<int>(m_next_home.fetch_add(1, std::memory_order_relaxed) % loops);
            home = rate.nHome.compare_exchange_strong(home, mine, std::memory_order_relaxed) ? mine : home;
        }
        unsigned turn = rate.nTurn.fetch_add(1, std::memory_order_relaxed);
        return (static_cast<size_t>(home) + turn % width) % loops;
    }
    static constexpr size_t kKeyRateSlots = 256;  // keys that share a slot share a rate: harmless
    static constexpr long long kRateWindowMs = 100;
    static constexpr int kPerLoopPerWindow = 500;  // 5,000 requests a second a loop before one more
    static constexpr int kPerLoopInFlight = 2000;  // a third of a loop's streams (6 connections of 1,000)
    struct SKeyRate {
        std::atomic<long long> nWindowStart{0};
        std::atomic<int> nCount{0};
        std::atomic<int> nLast{0};
        std::atomic<unsigned> nTurn{0};
        std::atomic<int> nInFlight{0};
        std::atomic<int> nHome{-1};  // its first loop; -1 until the key is first seen
    };
    SKeyRate m_key_rates[kKeyRateSlots];
    std::atomic<unsigned> m_next_home{0};

    bool KnownHttp1(const std::string& strKey) {
        std::lock_guard<std::mutex> lock(m_http1_mutex);
        if (m_http1_keys.empty()) return false;
        if (m_http1_generation != ConnectionGeneration()) {
            m_http1_keys.clear();
            return false;
        }
        return m_http1_keys.count(strKey) > 0;
    }

    void StopLocked(long nGraceMs) {
        if (m_stopped) return;
        m_stopped = true;
        m_accepting.store(false, std::memory_order_release);
        if (!m_running) return;
        auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, nGraceMs));
        for (auto& l : m_loops) l->BeginStop(deadline);
        // The loops stay until the engine goes: a Submit racing the stop
        // may still reach one, which refuses it.
        for (auto& l : m_loops)
            if (l->m_thread.joinable()) l->m_thread.join();
    }

    SH2Options m_options;
    FnHttp1 m_http1;
    FnCancelHttp1 m_cancel_http1;
    std::mutex m_stop_mutex;
    std::vector<std::unique_ptr<CLoop>> m_loops;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_in_flight{0};
    std::atomic<bool> m_accepting{false};
    std::atomic<bool> m_any_http1{false};  // an endpoint offered no h2: Submit looks its key up
    bool m_running = false;
    bool m_stopped = false;
    std::mutex m_http1_mutex;
    std::set<std::string> m_http1_keys;
    unsigned long m_http1_generation = 0;
};

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

#endif

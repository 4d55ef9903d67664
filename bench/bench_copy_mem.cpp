// Cost of handing one FCM-shaped message to a provider: the copy into pooled
// blocks, the ID and the task posted to the worker pool (what
// PushServer_SendMsg does after its type switch), into a provider whose
// send returns at once; beside it the same for PushServer_SendJson with an
// FCM v1 message of 1 KiB (its check, re-serialisation and copy). Reports
// ns per call and heap allocations per call.
//
//   cmake -S . -B build -DQELPUSH_BENCH=ON && cmake --build build --target bench_copy_mem
//   build/bench/bench_copy_mem
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "message/push_msg_center_mgr.h"

namespace {

std::atomic<long long> g_allocations{0};

class CNullProvider : public Qel::Push_Server::CMsgCenterMgr {
public:
    // While held, sends wait: the pool's workers are all busy, as when real
    // transfers are under way, and the host's call is measured alone.
    void Hold(bool bHold) {
        std::lock_guard<std::mutex> l(m_gate_mutex);
        m_hold = bHold;
        m_gate.notify_all();
    }
    // Not taken: the message leaves with its blocks given back, each to the
    // pool it came from (a short text's small block, a JSON message's one).
    void SendMsgToMPU(_MSG_STRUCT_&) override {
        std::unique_lock<std::mutex> l(m_gate_mutex);
        m_gate.wait(l, [this] { return !m_hold; });
    }

private:
    std::mutex m_gate_mutex;
    std::condition_variable m_gate;
    bool m_hold = false;
};

Qel::Base::CThreadManager& TM() { return Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance(); }

CNullProvider* g_provider = nullptr;

void Setup(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    TM().GetAvailableThreadpool(Qel::Push_Server::kPoolName, 1, 16, 5);
    g_provider = new CNullProvider;
    g_provider->Init();
}

void Teardown(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    TM().ReleaseThread(Qel::Push_Server::kPoolName, false);
    g_provider->UnInit();
    delete g_provider;
}

const FCM_INFO kMsg = {"fGkPq3x9R0e:APA91bHk-registration-token-of-a-typical-length-0123456789",
                      "{\"body\":\"You have a new message\",\"other_params\":\"{\\\"title\\\":\\\"Inbox\\\"}\"}",
                      "new_message"};

// An FCM v1 message of 1024 bytes: a token, a data message, Android options.
std::string JsonMessage() {
    std::string head = std::string("{\"token\":\"") + kMsg.pToken +
                       "\",\"message\":{\"android\":{\"priority\":\"high\",\"ttl\":\"3600s\"},"
                       "\"data\":{\"conversation\":\"c-42\",\"body\":\"";
    std::string tail = "\"}}}";
    return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}
const std::string kJson = JsonMessage();

// Workers busy: the host's call alone, in bursts of 900 (below the
// 1000-task limit) timed by hand; the queue drains between bursts.
constexpr int kBurst = 900;
template <class FSend>
void BusyPool(benchmark::State& state, FSend fnSend) {
    long long allocs = 0;
    double seconds = 0;
    for (auto _ : state) {
        g_provider->Hold(true);
        long long before = g_allocations.load(std::memory_order_relaxed);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(fnSend());
        auto t1 = std::chrono::steady_clock::now();
        allocs += g_allocations.load(std::memory_order_relaxed) - before;
        double burst = std::chrono::duration<double>(t1 - t0).count();
        seconds += burst;
        state.SetIterationTime(burst);
        g_provider->Hold(false);
        while (TM().GetWorkTaskCount(Qel::Push_Server::kPoolName) > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double calls = static_cast<double>(state.iterations() * kBurst);
    state.counters["ns/call"] = seconds * 1e9 / calls;
    state.counters["allocs/call"] = static_cast<double>(allocs) / calls;
}
void BM_CopyMemToSendBusyPool(benchmark::State& state) {
    BusyPool(state, [] { return g_provider->CopyMemToSend(MPU_FCM, &kMsg, 1, 0); });
}
BENCHMARK(BM_CopyMemToSendBusyPool)->Setup(Setup)->Teardown(Teardown)->UseManualTime();
void BM_SendJsonBusyPool(benchmark::State& state) {
    BusyPool(state, [] { return g_provider->CopyJsonToSend(MPU_FCM, kJson.c_str(), 1); });
}
BENCHMARK(BM_SendJsonBusyPool)->Setup(Setup)->Teardown(Teardown)->UseManualTime();

// Workers free: every message is also run at once by a worker, so the host
// thread competes with them for the pool and queue locks.
void BM_CopyMemToSend(benchmark::State& state) {
    FCM_INFO msg = {"fGkPq3x9R0e:APA91bHk-registration-token-of-a-typical-length-0123456789",
                    "{\"body\":\"You have a new message\",\"other_params\":\"{\\\"title\\\":\\\"Inbox\\\"}\"}",
                    "new_message"};
    long long refused = 0;
    long long allocs_before = g_allocations.load();
    for (auto _ : state) {
        int id = g_provider->CopyMemToSend(MPU_FCM, &msg, 1, 0);
        if (id < 0) {
            ++refused;  // queue full: let the workers catch up
            std::this_thread::yield();
        }
        benchmark::DoNotOptimize(id);
    }
    // Counted by thread 0 for all threads (the allocation counter is global).
    if (state.thread_index() == 0) {
        state.counters["allocs/call"] = static_cast<double>(g_allocations.load() - allocs_before) /
                                        static_cast<double>(state.iterations() * state.threads());
        state.counters["refused"] = static_cast<double>(refused);
    }
}
BENCHMARK(BM_CopyMemToSend)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
// NOLINTNEXTLINE: pairs with the malloc-based operator new above
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();

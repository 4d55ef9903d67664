// The host's call: what PushServer_SendMsg and PushServer_SendAppMsgBatch
// cost the host's thread, through the exports, with the plug-in's pool
// busy (its 16 workers held by tasks of this host, so the call is measured
// alone, as when real transfers keep the workers at work). Bursts of 900
// APNs messages (the queue takes 1000 tasks): timed by hand, then the
// workers are let go and every report is awaited before the next burst.
//   bench_host_call --url URL --ca FILE --key FILE [--bursts N] [--mode single|batch|both]
// One JSON line on stdout: ns per message and heap allocations per message
// of each mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Push_Server.h"
#include "Push_Server_Settings.h"
#include "thread_manager.h"
#include "yarl.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_allocations{0};
std::mutex g_mutex;
std::condition_variable g_done;
std::atomic<long> g_reports{0}, g_failed{0};
long g_accepted = 0;  // by every run so far

void OnReport(const PushServer_Report* p) {
    if (p->nOutcome != PUSH_OUTCOME_DELIVERED) g_failed.fetch_add(1);
    g_reports.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_done.notify_all();
}
void OnResult(int, bool, const char*, intptr_t) {}

[[noreturn]] void Fail(const std::string& strWhy) {
    std::fprintf(stderr, "bench_host_call: %s\n", strWhy.c_str());
    std::exit(1);
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) Fail("cannot read " + strPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds the pool's workers: each held task waits at the gate until it opens.
class CGate {
public:
    void Open() {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_generation;
        m_waiting = 0;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m_mutex);
        const long generation = m_generation;
        ++m_waiting;
        m_cv.notify_all();
        m_cv.wait(l, [&] { return m_generation != generation; });
    }
    // Until n workers wait at it.
    void WaitForWaiting(int n) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_waiting >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_generation = 0;
    int m_waiting = 0;
};
CGate g_gate;

class CHoldTask : public Qel::Base::CTMTask {
public:
    CHoldTask() : Qel::Base::CTMTask("platform.PushServer") {}
    void Run() override { g_gate.Wait(); }
};

constexpr int kWorkers = 16;  // the plug-in's pool at most
constexpr int kBurst = 900;
constexpr int kBatch = 100;

void HoldWorkers() {
    auto& tm = Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance();
    for (int i = 0; i < kWorkers; ++i)
        if (!tm.PostTask(std::make_shared<CHoldTask>(), false)) Fail("the plug-in's pool took no task");
    g_gate.WaitForWaiting(kWorkers);
}

void AwaitReports(long nWanted) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_done.wait_until(lock, Clock::now() + std::chrono::seconds(60), [&] { return g_reports.load() >= nWanted; }))
        Fail("reports missing: " + std::to_string(g_reports.load()) + " of " + std::to_string(nWanted));
}

struct SFigures {
    double ns_per_msg = 0, allocs_per_msg = 0;
    long refused = 0;
};

// nBursts bursts of kBurst messages, single calls or batches of kBatch.
SFigures Run(bool bBatch, int nBursts) {
    const std::string token(64, 'a');
    const APNS_TOKEN_INFO msg = {token.c_str(), "com.example.app",
                                 "You have a new message from Alice: lunch at noon tomorrow?", nullptr, nullptr,
                                 nullptr, "{\"title\":\"Alice\"}"};
    std::vector<const void*> records(kBatch, &msg);
    std::vector<intptr_t> users(kBatch);
    std::vector<int> ids(kBatch), whys(kBatch);
    double seconds = 0;
    long long allocs = 0;
    long refused = 0;
    for (int b = 0; b < nBursts; ++b) {
        HoldWorkers();
        long long before = g_allocations.load(std::memory_order_relaxed);
        auto t0 = Clock::now();
        if (bBatch) {
            for (int i = 0; i < kBurst; i += kBatch) {
                for (int k = 0; k < kBatch; ++k) users[static_cast<size_t>(k)] = i + k;
                int n = PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, records.data(), users.data(), kBatch, ids.data(),
                                                   whys.data());
                g_accepted += n;
                refused += kBatch - n;
            }
        } else {
            for (int i = 0; i < kBurst; ++i) {
                if (PushServer_SendMsg(MPU_APNS_TOKEN, &msg, i) > 0) ++g_accepted;
                else ++refused;
            }
        }
        auto t1 = Clock::now();
        allocs += g_allocations.load(std::memory_order_relaxed) - before;
        seconds += std::chrono::duration<double>(t1 - t0).count();
        g_gate.Open();
        AwaitReports(g_accepted);
    }
    SFigures f;
    double n = static_cast<double>(nBursts) * kBurst;
    f.ns_per_msg = seconds * 1e9 / n;
    f.allocs_per_msg = static_cast<double>(allocs) / n;
    f.refused = refused;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, ca, key_file, mode = "both";
    int bursts = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--url") url = argv[i + 1];
        else if (a == "--ca") ca = argv[i + 1];
        else if (a == "--key") key_file = argv[i + 1];
        else if (a == "--bursts") bursts = std::atoi(argv[i + 1]);
        else if (a == "--mode") mode = argv[i + 1];
        else Fail("unknown option " + a);
    }
    if (url.empty() || key_file.empty() || bursts < 1) Fail("usage: --url URL --ca FILE --key FILE [--bursts N]");
    yarl_SetMinLevel(5);  // the workers' line per message is not the host's call
    PushServer_SetReportCallback(&OnReport);
    if (PushServer_SetEndpoint("apns", url.c_str()) != 0) Fail("the URL was refused");
    if (!ca.empty() && PushServer_SetCaFile(ca.c_str()) != 0) Fail("cannot read the CA file");
    std::string key = ReadFile(key_file);
    InitDataV20 init{};
    init.pfnResultCallback = &OnResult;
    init.pAPNSTeamID = "TEAM123456";
    init.pAPNSKeyID = "KEYID12345";
    init.pAPNSAuthKey = key.c_str();
    if (PushServer_Init_V20(&init) != 0) Fail("PushServer_Init_V20 failed");
    // A first burst of each opens the connections and fills the pools' free lists.
    Run(false, 2);
    Run(true, 2);
    std::string out = "{";
    if (mode != "batch") {
        SFigures f = Run(false, bursts);
        char buf[200];
        std::snprintf(buf, sizeof buf, "\"single_ns\":%.1f,\"single_allocs\":%.2f,\"single_refused\":%ld",
                      f.ns_per_msg, f.allocs_per_msg, f.refused);
        out += buf;
    }
    if (mode != "single") {
        SFigures f = Run(true, bursts);
        char buf[200];
        std::snprintf(buf, sizeof buf, "%s\"batch_ns\":%.1f,\"batch_allocs\":%.2f,\"batch_refused\":%ld",
                      out.size() > 1 ? "," : "", f.ns_per_msg, f.allocs_per_msg, f.refused);
        out += buf;
    }
    char tail[80];
    std::snprintf(tail, sizeof tail, ",\"failed\":%ld}", g_failed.load());
    PushServer_UnInit();
    std::printf("%s%s\n", out.c_str(), tail);
    return 0;
}

// Every allocation of the process, the plug-in's too, is counted here.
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

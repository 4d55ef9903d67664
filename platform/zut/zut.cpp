/*
 * Gives a process-wide start counter, a sleep, a microsecond clock that tests can pin, and a mutex
 * wrapper whose calls return 0.
 */
#include "zut.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<int> g_init_count{0};
std::atomic<int64_t> g_fixed_seconds{0};
}  // namespace

int ZUT_Init() {
    g_init_count.fetch_add(1);
    return 0;
}

int ZUT_Fini() {
    // One call undoes any number of ZUT_Init calls; a failed exchange reloads n and the loop tries
    // again.
    int n = g_init_count.load();
    while (n > 0 && !g_init_count.compare_exchange_weak(n, 0)) {
    }
    return 0;
}

int ZUT_Sleep(int nMilliseconds) {
    if (nMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
    return 0;
}

int64_t ZUT_TimeNow() {
    int64_t fixed = g_fixed_seconds.load();
    // A fixed 5 seconds reads as 5000000.
    if (fixed != 0) return fixed * 1000000;
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ZUT_AnsiTimeFromTime(int64_t tTime) { return tTime / 1000000; }

void ZUT_SetFixedTimeForTest(int64_t nSeconds) { g_fixed_seconds.store(nSeconds); }

int ZUT_Mutex::Lock() {
    m_mutex.lock();
    return 0;
}

int ZUT_Mutex::Unlock() {
    m_mutex.unlock();
    return 0;
}

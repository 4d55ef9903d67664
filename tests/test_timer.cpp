// The periodic timer, with short intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "util/push_timer.h"

using Qel::Push_Server::CTimer;
using Clock = std::chrono::steady_clock;

namespace {

// Checks when a timer's calls start and how they end, with callables that count into atomics and
// times taken from the steady clock. The counters are declared ahead of the timer in each test, so
// the timer is destroyed first and its callable cannot outlive what it captures. Waits that poll
// have an upper limit where a call might never come.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(TimerTest, ZeroIntervalStartsNothing) {
    std::atomic<int> calls{0};
    CTimer timer([&] { ++calls; });
    timer.Start(0, true);
    Sleep(50);
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerTest, RunAtStartCallsAtOnceThenEveryInterval) {
    std::atomic<int> calls{0};
    std::atomic<long long> first_ms{-1};
    Clock::time_point start = Clock::now();
    CTimer timer([&] {
        if (calls++ == 0) first_ms = MsSince(start);
    });
    timer.Start(250, true);
    while (calls.load() == 0 && MsSince(start) < 2000) Sleep(1);
    EXPECT_LT(first_ms.load(), 200) << "the run-at-start call waited for the interval";
    while (calls.load() < 3 && MsSince(start) < 5000) Sleep(5);
    EXPECT_GE(calls.load(), 3);
    // Three calls take at least two intervals: one at 0 ms, one at 250 and one at 500.
    EXPECT_GE(MsSince(start), 500) << "calls came faster than the interval";
    timer.Stop();
    int after = calls.load();
    Sleep(100);
    EXPECT_EQ(calls.load(), after) << "a call came after Stop returned";
}

TEST(TimerTest, FirstRegularCallComesOneIntervalAfterStart) {
    std::atomic<long long> first_ms{-1};
    std::atomic<int> calls{0};
    Clock::time_point start = Clock::now();
    CTimer timer([&] {
        // The time before the count: the test reads it once the count moved.
        if (first_ms.load() < 0) first_ms = MsSince(start);
        ++calls;
    });
    timer.Start(120, false);
    Sleep(60);
    EXPECT_EQ(calls.load(), 0);
    while (calls.load() == 0 && MsSince(start) < 3000) Sleep(5);
    ASSERT_GE(calls.load(), 1);
    // The interval is 120 ms; 5 ms are allowed for rounding.
    EXPECT_GE(first_ms.load(), 115);
}

TEST(TimerTest, StopDuringALongWaitReturnsAtOnce) {
    // One hour, and a value 1000 below 2^32, which would turn negative if it were held in a signed
    // 32-bit integer.
    for (uint32_t interval : {3600000u, 4294966296u}) {
        std::atomic<int> calls{0};
        CTimer timer([&] { ++calls; });
        timer.Start(interval, false);
        Sleep(20);
        Clock::time_point t = Clock::now();
        timer.Stop();
        EXPECT_LT(MsSince(t), 500) << interval;
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(TimerTest, StopWhileTheCallableRunsWaitsForIt) {
    std::atomic<int> calls{0};
    std::atomic<bool> in_call{false}, finished{false};
    CTimer timer([&] {
        ++calls;
        in_call = true;
        Sleep(200);
        finished = true;
    });
    timer.Start(10, true);
    while (!in_call) Sleep(1);
    // in_call is already set, so Stop arrives within the 200 ms run and has to wait for its end.
    timer.Stop();
    EXPECT_TRUE(finished.load());
    Sleep(50);
    // The run outlasts many 10 ms intervals, yet those missed are not made up for.
    EXPECT_EQ(calls.load(), 1);
}

TEST(TimerTest, DestroyingARunningTimerStopsIt) {
    std::atomic<int> calls{0};
    {
        std::unique_ptr<CTimer> timer(new CTimer([&] { ++calls; }));
        timer->Start(10, false);
        for (int i = 0; i < 500 && calls.load() == 0; ++i) Sleep(5);
    }
    int after = calls.load();
    EXPECT_GE(after, 1);
    // Six intervals, enough for a surviving timer to show itself.
    Sleep(60);
    EXPECT_EQ(calls.load(), after);
}

}  // namespace

/*
 * Paces sends with a token bucket whose rate is the smaller of a fixed ceiling and one learned
 * from rate-limit answers. TakeSend lets a message go or gives the time to ask again. Each message
 * let go then has to be reported as ended, because further cuts wait for the count of ended
 * requests to catch up with the count sent. Every public CPacer call takes m_mutex, and the
 * private helpers rely on it being held; the fixed ceilings sit apart in atomics, outside that
 * lock.
 */
#include "push_pacing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Qel {
namespace Push_Server {

namespace {

constexpr double kRaise = 1.1;
// The bucket holds at most this much of the rate: a few ms, so a release
// of the parked messages never crowds one window of the service.
constexpr double kBurstSeconds = 0.02;

long long SlotIndex(CPacer::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / 100;
}

double Seconds(CPacer::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The fixed ceilings by service name; "umeng" serves both Umeng providers.
struct SPaceName {
    const char* pName;
    int nSlot;
};
const SPaceName kPaceNames[] = {{"apns", 0}, {"fcm", 1}, {"huawei", 2}, {"umeng", 3}, {"webpush", 4}};
constexpr int kPaceSlots = 5;
std::atomic<int> g_fixed[kPaceSlots];

// These numbers must match kPaceNames and stay below kPaceSlots; -1 makes FixedPacing report no
// ceiling.
int PaceSlotOf(EStatsService eService) {
    switch (eService) {
        case EStatsService::Apns: return 0;
        case EStatsService::Fcm: return 1;
        case EStatsService::Huawei: return 2;
        case EStatsService::Umeng:
        case EStatsService::UmengHd: return 3;
        case EStatsService::WebPush: return 4;
        default: return -1;
    }
}

}  // namespace

// The slots form a ring: index 1234 lands in slot 4 and clears what an earlier index left there,
// so old counts need no timer to expire.
CPacer::SSlot& CPacer::SlotAt(Clock::time_point tNow) {
    long long index = SlotIndex(tNow);
    SSlot& slot = m_slots[static_cast<size_t>(index % kSlots)];
    if (slot.nIndex != index) slot = SSlot{index, 0, 0};
    return slot;
}

// Answers a second over the span the last second saw any traffic in: a
// burst of 50 ms is not taken for a second's worth.
double CPacer::AnsweredRate(Clock::time_point tNow) const {
    long long now = SlotIndex(tNow);
    long long oldest = now + 1;
    long long answered = 0;
    for (const SSlot& s : m_slots) {
        if (s.nIndex < 0 || now - s.nIndex >= kSlots || s.nIndex > now) continue;
        answered += s.nAnswered;
        if (s.nSent + s.nAnswered > 0) oldest = std::min(oldest, s.nIndex);
    }
    long long span_ms = 1000;
    if (oldest <= now)
        span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(tNow.time_since_epoch()).count() - oldest * 100;
    // With tNow at 1050 ms and the oldest traffic in index 8, the span is 1050 - 800 = 250 ms, so
    // 50 answers make 200 a second. The 100 ms floor keeps a slot that has just begun from
    // inflating the rate.
    span_ms = std::min(1000LL, std::max(100LL, span_ms));
    return static_cast<double>(answered) * 1000.0 / static_cast<double>(span_ms);
}

void CPacer::Advance(Clock::time_point tNow) {
    if (!m_limited) return;
    if (tNow - m_last_limit >= kLiftAfter) {
        m_limited = false;
        return;
    }
    // At most 60 rounds: the lift comes first.
    while (tNow - m_second >= std::chrono::seconds(1)) {
        // Only the first round can raise, as the flag is then cleared: at 100 a second, sends
        // followed by five idle seconds give 110, not 161.
        if (m_sent_in_second) m_rate *= kRaise;
        m_sent_in_second = false;
        m_second += std::chrono::seconds(1);
    }
}

double CPacer::CeilingNow(int nFixed) const {
    double fixed = nFixed > 0 ? static_cast<double>(nFixed) : 0;
    if (!m_limited) return fixed;
    return fixed > 0 ? std::min(fixed, m_rate) : m_rate;
}

bool CPacer::TakeSend(Clock::time_point tNow, int nFixed, Clock::time_point& tNext) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(tNow);
    if (tNow < m_held_until) {
        tNext = m_held_until;
        return false;
    }
    double rate = CeilingNow(nFixed);
    if (rate > 0) {
        // At 500 a second the bucket holds 10; at 20 it would hold 0.4, so the floor of 1 is what
        // lets a message go at all.
        double cap = std::max(1.0, rate * kBurstSeconds);
        if (m_filled != Clock::time_point{} && tNow > m_filled) m_tokens += Seconds(tNow - m_filled) * rate;
        m_tokens = std::min(m_tokens, cap);
        m_filled = tNow;
        if (m_tokens < 1.0) {
            tNext = tNow + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>((1.0 - m_tokens) / rate));
            // The cast truncates, so a tiny wait could come out as zero and have the caller ask
            // again at the same instant.
            if (tNext <= tNow) tNext = tNow + std::chrono::microseconds(1);
            return false;
        }
        m_tokens -= 1.0;
    } else {
        // Unlimited: the bucket starts empty when a ceiling comes.
        m_tokens = 0;
        m_filled = tNow;
    }
    if (m_limited) m_sent_in_second = true;
    ++SlotAt(tNow).nSent;
    ++m_sent;
    return true;
}

void CPacer::Ended(Clock::time_point tNow) {
    ++m_ended;
    if (m_flood_ended == Clock::time_point{} && m_ended >= m_flood) m_flood_ended = tNow;
}

void CPacer::Answered(Clock::time_point tNow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(tNow);
    ++SlotAt(tNow).nAnswered;
    Ended(tNow);
}

void CPacer::Unanswered(Clock::time_point tNow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Ended(tNow);
}

// m_sent is not lowered for a message given back, so it has to count as ended or the two totals
// would not meet.
void CPacer::TakenBack(Clock::time_point tNow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Ended(tNow);
}

bool CPacer::RateLimited(Clock::time_point tNow, Clock::time_point tSent, int nRetryAfter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(tNow);
    bool begins = !m_limited;
    if (nRetryAfter > 0) {
        Clock::time_point until = tNow + std::chrono::seconds(std::min(nRetryAfter, kMaxHoldSeconds));
        // Tested before m_held_until moves, else a new hold would look like one already running.
        if (m_held_until <= tNow) begins = true;
        m_held_until = std::max(m_held_until, until);
    }
    Ended(tNow);
    // A flood some of whose requests never end counts as answered after a second.
    if (m_limited && m_flood_ended == Clock::time_point{} && tNow - m_last_cut >= std::chrono::seconds(1))
        m_flood_ended = m_last_cut + std::chrono::seconds(1);
    // What goes within 100 ms of the flood's end may still share a window of the service with it.
    bool cut = !m_limited || (tNow - m_last_cut >= kCutEvery && m_flood_ended != Clock::time_point{} &&
                              tSent >= m_flood_ended + kCutEvery);
    // After a cut at 0 ms whose flood ends at 80, a refusal of a request sent at 150 leaves the
    // rate alone; one sent at 180 halves it.
    if (cut) {
        if (!m_limited) {
            // A ceiling anew: its bucket starts empty.
            m_rate = AnsweredRate(tNow) / 2;
            m_tokens = 0;
            m_filled = tNow;
        } else {
            m_rate /= 2;
        }
        m_rate = std::max(1.0, m_rate);
        m_tokens = std::min(m_tokens, std::max(1.0, m_rate * kBurstSeconds));
        m_limited = true;
        m_last_cut = tNow;
        m_flood = m_sent;
        m_flood_ended = m_ended >= m_flood ? tNow : Clock::time_point{};
    }
    // Refreshed even without a cut: each refusal restarts both the 60 s to the lift and the second
    // to the next raise.
    m_last_limit = tNow;
    m_second = tNow;
    m_sent_in_second = false;
    return begins;
}

int CPacer::Ceiling(Clock::time_point tNow, int nFixed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(tNow);
    double rate = CeilingNow(nFixed);
    if (rate <= 0) return -1;
    // The small addend keeps a rate that rounding left just under a whole number from showing one
    // too low; the upper bound keeps the cast within an int.
    return static_cast<int>(std::max(1.0, std::min(std::floor(rate + 1e-6), 2e9)));
}

CPacer::Clock::time_point CPacer::HeldUntil() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held_until;
}

int SetPacing(const char* pService, int nMaxPerSecond) {
    if (!pService || nMaxPerSecond < 0) return -1;
    for (const SPaceName& n : kPaceNames) {
        if (std::strcmp(n.pName, pService) != 0) continue;
        g_fixed[n.nSlot].store(nMaxPerSecond, std::memory_order_relaxed);
        return 0;
    }
    return -1;
}

int FixedPacing(EStatsService eService) {
    int slot = PaceSlotOf(eService);
    return slot < 0 ? 0 : g_fixed[slot].load(std::memory_order_relaxed);
}

void ResetPacingForTest() {
    for (std::atomic<int>& f : g_fixed) f.store(0, std::memory_order_relaxed);
}

}  // namespace Push_Server
}  // namespace Qel

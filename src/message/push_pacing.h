// The send rate of one app's provider of one service, set by the service's
// own answers: unlimited until it answers that it limits the rate (429 or
// its traffic-control answer); then a ceiling of half the rate it answered
// otherwise over the last second (at least 1 a second), halved again at
// most once per 100 ms while such answers go on, raised by 10% for each
// second without one in which messages were sent, lifted after 60 s without
// one. A Retry-After holds every send until it passes. The host may also set
// a fixed ceiling per service for every app (PushServer_SetPacing).
//
// Owned by the app's share of the service (SAppShare): every generation of
// its provider asks the same pacer. Any thread; each call takes one short
// lock. The clock is the caller's: every operation is given its time.
#ifndef QEL_PUSH_PACING_H
#define QEL_PUSH_PACING_H

#include <chrono>
#include <mutex>

#include "push_stats.h"

namespace Qel {
namespace Push_Server {

class CPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kCutEvery{100};
    static constexpr std::chrono::seconds kLiftAfter{60};
    // A Retry-After beyond it holds this long: the answer is the service's,
    // and one wrong value must not stop an app for days.
    static constexpr int kMaxHoldSeconds = 3600;

    // May a message go at tNow under nFixed (the host's ceiling, 0: none)?
    // True: it is counted as sent. False: tNext is when one may.
    bool TakeSend(Clock::time_point tNow, int nFixed, Clock::time_point& tNext);
    // An answer of the service that was no rate limit.
    void Answered(Clock::time_point tNow);
    // A request that ended without an answer.
    void Unanswered(Clock::time_point tNow);
    // A rate-limit answer to a request handed over at tSent; nRetryAfter
    // in seconds, -1 when it gave none. It cuts again only for a request
    // sent 100 ms or more after every request sent before the latest cut had
    // ended (or 1 s after the cut, should some never end): until that flood
    // is answered, and for a window after it, the service still counts it
    // and refuses what follows for it. True when it begins a limit: the
    // first ceiling after none, or a hold where none held.
    bool RateLimited(Clock::time_point tNow, Clock::time_point tSent, int nRetryAfter);
    // A request let go that the engine gave back unwritten: it ended, unanswered.
    void TakenBack(Clock::time_point tNow);
    // Messages a second now, -1 for none (nFixed as in TakeSend).
    int Ceiling(Clock::time_point tNow, int nFixed);
    // Until when a Retry-After holds every send (a time past: none).
    Clock::time_point HeldUntil();

private:
    static constexpr int kSlots = 10;  // of 100 ms: the last second
    struct SSlot {
        long long nIndex = -1;  // the 100 ms since the clock's epoch it counts
        int nSent = 0;
        int nAnswered = 0;
    };
    // Needs m_mutex: ages the ceiling to tNow (raises, lift).
    void Advance(Clock::time_point tNow);
    SSlot& SlotAt(Clock::time_point tNow);
    double AnsweredRate(Clock::time_point tNow) const;
    double CeilingNow(int nFixed) const;

    std::mutex m_mutex;
    bool m_limited = false;
    double m_rate = 0;  // the ceiling while limited
    Clock::time_point m_last_limit{};  // the latest rate-limit answer
    Clock::time_point m_last_cut{};
    unsigned long long m_sent = 0, m_ended = 0;  // requests let go, and ended
    unsigned long long m_flood = 0;              // m_sent at the latest cut
    Clock::time_point m_flood_ended{};           // when m_ended reached it; {} not yet
    // Needs m_mutex: one request ended.
    void Ended(Clock::time_point tNow);
    Clock::time_point m_second{};  // the second raises count from
    bool m_sent_in_second = false;
    Clock::time_point m_held_until{};
    // Sends due under the ceiling: the bucket of the rate, at most a few
    // ms of it at once, so a window of the service sees an even flow.
    double m_tokens = 0;
    Clock::time_point m_filled{};
    SSlot m_slots[kSlots];
};

// The host's fixed ceilings. pService "apns", "fcm", "huawei", "umeng"
// (both Umeng providers) or "webpush"; nMaxPerSecond 0 for none.
// 0, or -1 (nothing changes) for a null or unknown service or a negative value.
int SetPacing(const char* pService, int nMaxPerSecond);
// The fixed ceiling of a provider's service, 0 for none.
int FixedPacing(EStatsService eService);
// Tests only: every fixed ceiling back to none.
void ResetPacingForTest();

}  // namespace Push_Server
}  // namespace Qel

#endif

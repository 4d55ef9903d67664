// The plug-in's counters, read by PushServer_GetStats as Prometheus text
// (api/push_stats_text.h).
//
// One process-wide set, zero at load, never reset: it outlives UnInit and
// re-init, like the message IDs. Every update is one relaxed atomic
// operation on a fixed slot (no lock, no allocation), so the send path and
// the workers never wait for a reader; a reader sees each value as it was
// at some moment, not one snapshot of all.
#ifndef QEL_PUSH_STATS_H
#define QEL_PUSH_STATS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "push_message.h"

namespace Qel {
namespace Push_Server {

// The label "service": one per provider instance of the registry.
enum class EStatsService { Apns, Fcm, Huawei, Umeng, UmengHd, WebPush, Count };
// The label "outcome" of a report: the result callback's two, then the
// report callback's (PUSH_OUTCOME_ order from Delivered).
enum class EStatsOutcome { NotDelivered, Delivered, Rejected, TokenInvalid, Failed, Dropped, Count };
EStatsOutcome StatsOutcomeOf(int nPushOutcome);
// Why a message got no ID.
enum class EStatsRefusal { NotInitialised, NoProvider, QueueFull, Invalid, Unsupported, NoMemory, NoApp, Count };

// Why the calling thread's last PushServer_SendMsg was refused (the
// PUSH_REFUSED_ number), and a refusal to remember.
int LastRefusal();
void NoteRefusal(EStatsRefusal eReason);

// The service of a message type (GCM counts as FCM, certificate APNs as
// APNs); false for a type that names none.
bool StatsServiceOfType(int nMpuType, EStatsService& eService);

class CPushStats {
public:
    CPushStats() = default;
    ~CPushStats();
    CPushStats(const CPushStats&) = delete;
    CPushStats& operator=(const CPushStats&) = delete;
    void CountAccepted(EStatsService eService, int nCount = 1);
    void CountRefused(EStatsService eService, EStatsRefusal eReason);
    void CountReport(EStatsService eService, EStatsOutcome eOutcome);
    void CountRetry(EStatsService eService, ERetry eWhy);
    void CountInvalidToken(EStatsService eService);
    // One answered or failed transfer: its status (0 when nCode says it
    // failed), the failure, and the connections it opened.
    void CountTransfer(EStatsService eService, int nCode, long nStatus, long nConnects);
    void AddInFlight(EStatsService eService, int nDelta);
    void ObserveDelivery(EStatsService eService, std::chrono::steady_clock::duration dElapsed);
    void CountTokenFetch(EStatsService eService, bool bOk);
    // A message parked by its pacer, and the pacer's ceiling (-1: none).
    void CountPaced(EStatsService eService);
    void SetSendRate(EStatsService eService, int nCeiling);
    // A provider set up (bReady: its initialisation succeeded), or gone.
    void SetProvider(EStatsService eService, bool bReady);
    void ClearProvider(EStatsService eService);
    void ClearProviders();

    static constexpr int kServices = static_cast<int>(EStatsService::Count);
    static constexpr int kReasons = static_cast<int>(EStatsRefusal::Count);
    static constexpr int kStatusSlots = 1000;  // HTTP statuses have three digits
    static constexpr int kBuckets = 12;        // upper bounds; one more for +Inf
    static constexpr int kOutcomes = static_cast<int>(EStatsOutcome::Count);
    static constexpr int kRetryReasons = static_cast<int>(ERetry::Count);
    using Counter = std::atomic<uint64_t>;

    // The status counters of a service, null until its first transfer
    // (an app that never sent costs no room for them).
    const Counter* Responses(int nService) const { return m_responses[nService].load(std::memory_order_acquire); }

    // Read by the stats text; written only through the operations above.
    Counter m_accepted[kServices];
    Counter m_refused[kServices][kReasons];
    Counter m_reports[kServices][kOutcomes];
    Counter m_retries[kServices][kRetryReasons];
    Counter m_invalid_tokens[kServices];
    std::atomic<Counter*> m_responses[kServices];  // kStatusSlots each, made at the first transfer
    Counter m_transfer_errors[kServices];
    Counter m_connections[kServices];
    std::atomic<int64_t> m_in_flight[kServices];
    Counter m_delivery_buckets[kServices][kBuckets + 1];  // per bucket, not cumulative
    Counter m_delivery_sum_us[kServices];
    Counter m_token_fetches[kServices][2];  // failed, ok
    Counter m_paced[kServices];
    std::atomic<int> m_send_rate[kServices];  // messages a second; 0: none (never a ceiling)
    std::atomic<int> m_provider[kServices];  // 0 none, 1 failed, 2 ready
    std::atomic<bool> m_ever[kServices];     // set up at some time: its rows are shown

private:
    Counter* ResponsesFor(int nService);
};

// App 0's set ("default"). Constant-initialised (all zero), so it can be
// used before any init and during static destruction.
CPushStats& Stats();
// The set of an app's name, made at its first use and kept, like every
// counter, to the end of the process ("default" is Stats()). Null only
// when no memory can be had.
CPushStats* StatsOfApp(const std::string& strName);
// Every set with its name, app 0's first, then in the order they were made.
std::vector<std::pair<std::string, const CPushStats*>> AllStats();

}  // namespace Push_Server
}  // namespace Qel

#endif

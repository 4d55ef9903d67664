#include "push_stats.h"

#include <memory>
#include <mutex>
#include <new>

#include "Push_Server.h"

namespace Qel {
namespace Push_Server {

namespace {

CPushStats g_stats;

constexpr auto kRelaxed = std::memory_order_relaxed;

// Upper bounds of the delivery histogram in microseconds.
const uint64_t kBucketUs[CPushStats::kBuckets] = {5000,    10000,   25000,   50000,    100000,   250000,
                                                  500000,  1000000, 2500000, 5000000, 10000000, 30000000};

int Index(EStatsService eService) { return static_cast<int>(eService); }

}  // namespace

CPushStats& Stats() { return g_stats; }

namespace {
// The apps' sets: only ever added to, so a pointer handed out stays good.
struct SAppStats {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::unique_ptr<CPushStats>>> sets;
};
SAppStats& AppStats() {
    static SAppStats s_sets;  // the counters outlive every app, to the end of the process
    return s_sets;
}
}  // namespace

CPushStats* StatsOfApp(const std::string& strName) {
    if (strName == "default") return &g_stats;
    SAppStats& all = AppStats();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto& s : all.sets)
        if (s.first == strName) return s.second.get();
    try {
        std::unique_ptr<CPushStats> fresh(new CPushStats());
        CPushStats* p = fresh.get();
        all.sets.emplace_back(strName, std::move(fresh));
        return p;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::vector<std::pair<std::string, const CPushStats*>> AllStats() {
    std::vector<std::pair<std::string, const CPushStats*>> out;
    out.emplace_back("default", &g_stats);
    SAppStats& all = AppStats();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto& s : all.sets) out.emplace_back(s.first, s.second.get());
    return out;
}

namespace {
thread_local int t_last_refusal = 0;
}  // namespace

int LastRefusal() { return t_last_refusal; }
// The refusal reasons run in the order of the PUSH_REFUSED_ numbers from 1.
void NoteRefusal(EStatsRefusal eReason) { t_last_refusal = static_cast<int>(eReason) + 1; }

bool StatsServiceOfType(int nMpuType, EStatsService& eService) {
    switch (nMpuType) {
        case MPU_GCM:
        case MPU_FCM:
            eService = EStatsService::Fcm;
            return true;
        case MPU_IPHONE:
        case MPU_IPAD:
        case MPU_APNS_TOKEN:
            eService = EStatsService::Apns;
            return true;
        case MPU_UMENG:
            eService = EStatsService::Umeng;
            return true;
        case MPU_UMENG_HD:
            eService = EStatsService::UmengHd;
            return true;
        case MPU_HUAWEI:
            eService = EStatsService::Huawei;
            return true;
        case MPU_WEBPUSH:
            eService = EStatsService::WebPush;
            return true;
        default:
            return false;
    }
}

void CPushStats::CountAccepted(EStatsService eService, int nCount) {
    m_accepted[Index(eService)].fetch_add(nCount, kRelaxed);
}

void CPushStats::CountRefused(EStatsService eService, EStatsRefusal eReason) {
    m_refused[Index(eService)][static_cast<int>(eReason)].fetch_add(1, kRelaxed);
}

EStatsOutcome StatsOutcomeOf(int nPushOutcome) {
    if (nPushOutcome < PUSH_OUTCOME_DELIVERED || nPushOutcome > PUSH_OUTCOME_DROPPED) return EStatsOutcome::Failed;
    return static_cast<EStatsOutcome>(static_cast<int>(EStatsOutcome::Delivered) + nPushOutcome);
}

void CPushStats::CountReport(EStatsService eService, EStatsOutcome eOutcome) {
    m_reports[Index(eService)][static_cast<int>(eOutcome)].fetch_add(1, kRelaxed);
}

void CPushStats::CountRetry(EStatsService eService, ERetry eWhy) {
    m_retries[Index(eService)][static_cast<int>(eWhy)].fetch_add(1, kRelaxed);
}

void CPushStats::CountInvalidToken(EStatsService eService) {
    m_invalid_tokens[Index(eService)].fetch_add(1, kRelaxed);
}

void CPushStats::CountTransfer(EStatsService eService, int nCode, long nStatus, long nConnects) {
    int s = Index(eService);
    if (nCode != 0) {
        m_transfer_errors[s].fetch_add(1, kRelaxed);
        nStatus = 0;
    }
    // A status libcurl could not have read has no slot of its own.
    if (nStatus < 0 || nStatus >= kStatusSlots) nStatus = 0;
    if (Counter* responses = ResponsesFor(s)) responses[nStatus].fetch_add(1, kRelaxed);
    if (nConnects > 0) m_connections[s].fetch_add(static_cast<uint64_t>(nConnects), kRelaxed);
}

void CPushStats::CountPaced(EStatsService eService) { m_paced[Index(eService)].fetch_add(1, kRelaxed); }

void CPushStats::SetSendRate(EStatsService eService, int nCeiling) {
    m_send_rate[Index(eService)].store(nCeiling > 0 ? nCeiling : 0, kRelaxed);
}

void CPushStats::AddInFlight(EStatsService eService, int nDelta) {
    m_in_flight[Index(eService)].fetch_add(nDelta, kRelaxed);
}

void CPushStats::ObserveDelivery(EStatsService eService, std::chrono::steady_clock::duration dElapsed) {
    int s = Index(eService);
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(dElapsed).count();
    uint64_t elapsed = us > 0 ? static_cast<uint64_t>(us) : 0;
    int bucket = 0;
    while (bucket < kBuckets && elapsed > kBucketUs[bucket]) ++bucket;
    m_delivery_buckets[s][bucket].fetch_add(1, kRelaxed);
    m_delivery_sum_us[s].fetch_add(elapsed, kRelaxed);
}

void CPushStats::CountTokenFetch(EStatsService eService, bool bOk) {
    m_token_fetches[Index(eService)][bOk ? 1 : 0].fetch_add(1, kRelaxed);
}

CPushStats::~CPushStats() {
    // The library may be unloaded: what it made goes with it.
    for (auto& r : m_responses) delete[] r.exchange(nullptr);
}

CPushStats::Counter* CPushStats::ResponsesFor(int nService) {
    Counter* p = m_responses[nService].load(std::memory_order_acquire);
    if (p) return p;
    Counter* fresh = new (std::nothrow) Counter[kStatusSlots]();
    if (!fresh) return nullptr;
    if (m_responses[nService].compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    delete[] fresh;  // another thread's came first
    return p;
}

void CPushStats::SetProvider(EStatsService eService, bool bReady) {
    m_ever[Index(eService)].store(true, kRelaxed);
    m_provider[Index(eService)].store(bReady ? 2 : 1, kRelaxed);
}

void CPushStats::ClearProvider(EStatsService eService) { m_provider[Index(eService)].store(0, kRelaxed); }

void CPushStats::ClearProviders() {
    for (auto& p : m_provider) p.store(0, kRelaxed);
}

}  // namespace Push_Server
}  // namespace Qel

#include "push_stats.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "Push_Server.h"
#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {

namespace {

CPushStats g_stats;

constexpr auto kRelaxed = std::memory_order_relaxed;

const char* const kServiceNames[CPushStats::kServices] = {"apns", "fcm", "huawei", "umeng", "umeng_hd"};
const char* const kReasonNames[CPushStats::kReasons] = {"not_initialised", "no_provider", "queue_full",
                                                         "invalid",         "unsupported", "no_memory"};
// Upper bounds of the delivery histogram in microseconds, and as written.
const uint64_t kBucketUs[CPushStats::kBuckets] = {5000,    10000,   25000,   50000,    100000,   250000,
                                                  500000,  1000000, 2500000, 5000000, 10000000, 30000000};
const char* const kBucketText[CPushStats::kBuckets] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                        "0.5",   "1",    "2.5",   "5",    "10",  "30"};

int Index(EStatsService eService) { return static_cast<int>(eService); }

void Append(std::string& strOut, const char* pFormat, ...) PUSH_PRINTF_FORMAT(2, 3);
void Append(std::string& strOut, const char* pFormat, ...) {
    char line[256];
    va_list args;
    va_start(args, pFormat);
    int n = std::vsnprintf(line, sizeof line, pFormat, args);
    va_end(args);
    if (n > 0) strOut.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void Header(std::string& strOut, const char* pName, const char* pType, const char* pHelp) {
    Append(strOut, "# HELP %s %s\n# TYPE %s %s\n", pName, pHelp, pName, pType);
}

uint64_t Load(const CPushStats::Counter& c) { return c.load(kRelaxed); }

// One counter per service.
void PerService(std::string& strOut, const char* pName, const char* pHelp,
                const CPushStats::Counter (&counters)[CPushStats::kServices]) {
    Header(strOut, pName, "counter", pHelp);
    for (int s = 0; s < CPushStats::kServices; ++s)
        Append(strOut, "%s{service=\"%s\"} %" PRIu64 "\n", pName, kServiceNames[s], Load(counters[s]));
}

// Two counters per service, [0] and [1], told apart by the outcome label.
void PerOutcome(std::string& strOut, const char* pName, const char* pHelp,
                const CPushStats::Counter (&counters)[CPushStats::kServices][2], const char* pOutcome0,
                const char* pOutcome1) {
    Header(strOut, pName, "counter", pHelp);
    for (int s = 0; s < CPushStats::kServices; ++s) {
        Append(strOut, "%s{service=\"%s\",outcome=\"%s\"} %" PRIu64 "\n", pName, kServiceNames[s], pOutcome1,
               Load(counters[s][1]));
        Append(strOut, "%s{service=\"%s\",outcome=\"%s\"} %" PRIu64 "\n", pName, kServiceNames[s], pOutcome0,
               Load(counters[s][0]));
    }
}

}  // namespace

CPushStats& Stats() { return g_stats; }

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
        default:
            return false;
    }
}

void CPushStats::CountAccepted(EStatsService eService) { m_accepted[Index(eService)].fetch_add(1, kRelaxed); }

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
    m_responses[s][nStatus].fetch_add(1, kRelaxed);
    if (nConnects > 0) m_connections[s].fetch_add(static_cast<uint64_t>(nConnects), kRelaxed);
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

void CPushStats::SetProvider(EStatsService eService, bool bReady) {
    m_provider[Index(eService)].store(bReady ? 2 : 1, kRelaxed);
}

void CPushStats::ClearProviders() {
    for (auto& p : m_provider) p.store(0, kRelaxed);
}

std::string CPushStats::Text(int nQueuedTasks) const {
    std::string out;
    out.reserve(8192);

    PerService(out, "qelpush_messages_accepted_total", "Messages PushServer_SendMsg accepted with an ID.", m_accepted);

    Header(out, "qelpush_messages_refused_total", "counter", "Messages PushServer_SendMsg refused, by reason.");
    for (int s = 0; s < kServices; ++s)
        for (int r = 0; r < kReasons; ++r)
            Append(out, "qelpush_messages_refused_total{service=\"%s\",reason=\"%s\"} %" PRIu64 "\n",
                   kServiceNames[s], kReasonNames[r], Load(m_refused[s][r]));

    // The result callback's outcomes always; the report callback's when they happened.
    static const char* const kOutcomeNames[kOutcomes] = {"not_delivered", "delivered", "rejected",
                                                         "token_invalid", "failed",    "dropped"};
    Header(out, "qelpush_reports_total", "counter", "Outcome reports made to the host.");
    for (int s = 0; s < kServices; ++s)
        for (int o : {1, 0, 2, 3, 4, 5}) {
            uint64_t n = Load(m_reports[s][o]);
            if (o < 2 || n != 0)
                Append(out, "qelpush_reports_total{service=\"%s\",outcome=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                       kOutcomeNames[o], n);
        }

    static const char* const kRetryNames[kRetryReasons] = {"none", "429", "500", "502", "503", "5xx",
                                                           "service_error", "not_sent"};
    Header(out, "qelpush_retries_total", "counter", "Requests made again under the retry policy, by reason.");
    for (int s = 0; s < kServices; ++s)
        for (int r = 1; r < kRetryReasons; ++r) {
            uint64_t n = Load(m_retries[s][r]);
            if (n != 0)
                Append(out, "qelpush_retries_total{service=\"%s\",reason=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                       kRetryNames[r], n);
        }

    Header(out, "qelpush_responses_total", "counter", "Transfers by HTTP status of the answer (0: failed transfer).");
    for (int s = 0; s < kServices; ++s)
        for (int st = 0; st < kStatusSlots; ++st) {
            uint64_t n = Load(m_responses[s][st]);
            if (n != 0)
                Append(out, "qelpush_responses_total{service=\"%s\",status=\"%d\"} %" PRIu64 "\n", kServiceNames[s],
                       st, n);
        }

    PerService(out, "qelpush_invalid_tokens_total", "Invalid-token reports made to the host.", m_invalid_tokens);
    PerService(out, "qelpush_transfer_errors_total", "Transfers that ended without a whole answer.",
               m_transfer_errors);

    Header(out, "qelpush_in_flight", "gauge", "Requests handed to the delivery engine and not yet answered.");
    for (int s = 0; s < kServices; ++s)
        Append(out, "qelpush_in_flight{service=\"%s\"} %" PRId64 "\n", kServiceNames[s],
               m_in_flight[s].load(kRelaxed));

    Header(out, "qelpush_queued_tasks", "gauge", "Tasks waiting or running in the worker pool.");
    Append(out, "qelpush_queued_tasks %d\n", nQueuedTasks);

    Header(out, "qelpush_delivery_seconds", "histogram", "Time from PushServer_SendMsg to the outcome report.");
    for (int s = 0; s < kServices; ++s) {
        // _count is the +Inf bucket, so the two always agree.
        uint64_t cumulative = 0;
        for (int b = 0; b < kBuckets; ++b) {
            cumulative += Load(m_delivery_buckets[s][b]);
            Append(out, "qelpush_delivery_seconds_bucket{service=\"%s\",le=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                   kBucketText[b], cumulative);
        }
        cumulative += Load(m_delivery_buckets[s][kBuckets]);
        Append(out, "qelpush_delivery_seconds_bucket{service=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", kServiceNames[s],
               cumulative);
        uint64_t sum_us = Load(m_delivery_sum_us[s]);
        Append(out, "qelpush_delivery_seconds_sum{service=\"%s\"} %" PRIu64 ".%06" PRIu64 "\n", kServiceNames[s],
               sum_us / 1000000, sum_us % 1000000);
        Append(out, "qelpush_delivery_seconds_count{service=\"%s\"} %" PRIu64 "\n", kServiceNames[s], cumulative);
    }

    PerService(out, "qelpush_connections_opened_total", "Connections opened by message transfers.", m_connections);
    PerOutcome(out, "qelpush_token_fetches_total", "OAuth access tokens fetched and APNs provider tokens made.",
               m_token_fetches, "failed", "ok");

    Header(out, "qelpush_provider_ready", "gauge",
           "1 for a configured service whose provider initialised, 0 for one whose initialisation failed.");
    for (int s = 0; s < kServices; ++s) {
        int state = m_provider[s].load(kRelaxed);
        if (state != 0) Append(out, "qelpush_provider_ready{service=\"%s\"} %d\n", kServiceNames[s], state == 2);
    }
    return out;
}

}  // namespace Push_Server
}  // namespace Qel

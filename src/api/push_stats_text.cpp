#include "push_stats_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

const char* const kServiceNames[CPushStats::kServices] = {"apns", "fcm", "huawei", "umeng", "umeng_hd"};
const char* const kReasonNames[CPushStats::kReasons] = {"not_initialised", "no_provider", "queue_full",
                                                        "invalid",         "unsupported", "no_memory"};
// The upper bounds of the delivery histogram as written.
const char* const kBucketText[CPushStats::kBuckets] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                       "0.5",   "1",    "2.5",   "5",    "10",  "30"};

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

std::string StatsText(const CPushStats& stStats, int nQueuedTasks) {
    std::string out;
    out.reserve(8192);

    PerService(out, "qelpush_messages_accepted_total", "Messages PushServer_SendMsg accepted with an ID.",
               stStats.m_accepted);

    Header(out, "qelpush_messages_refused_total", "counter", "Messages PushServer_SendMsg refused, by reason.");
    for (int s = 0; s < CPushStats::kServices; ++s)
        for (int r = 0; r < CPushStats::kReasons; ++r)
            Append(out, "qelpush_messages_refused_total{service=\"%s\",reason=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                   kReasonNames[r], Load(stStats.m_refused[s][r]));

    // The result callback's outcomes always; the report callback's when they happened.
    static const char* const kOutcomeNames[CPushStats::kOutcomes] = {"not_delivered", "delivered", "rejected",
                                                                     "token_invalid", "failed",    "dropped"};
    Header(out, "qelpush_reports_total", "counter", "Outcome reports made to the host.");
    for (int s = 0; s < CPushStats::kServices; ++s)
        for (int o : {1, 0, 2, 3, 4, 5}) {
            uint64_t n = Load(stStats.m_reports[s][o]);
            if (o < 2 || n != 0)
                Append(out, "qelpush_reports_total{service=\"%s\",outcome=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                       kOutcomeNames[o], n);
        }

    static const char* const kRetryNames[CPushStats::kRetryReasons] = {"none", "429", "500",           "502",
                                                                       "503",  "5xx", "service_error", "not_sent"};
    Header(out, "qelpush_retries_total", "counter", "Requests made again under the retry policy, by reason.");
    for (int s = 0; s < CPushStats::kServices; ++s)
        for (int r = 1; r < CPushStats::kRetryReasons; ++r) {
            uint64_t n = Load(stStats.m_retries[s][r]);
            if (n != 0)
                Append(out, "qelpush_retries_total{service=\"%s\",reason=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                       kRetryNames[r], n);
        }

    Header(out, "qelpush_responses_total", "counter", "Transfers by HTTP status of the answer (0: failed transfer).");
    for (int s = 0; s < CPushStats::kServices; ++s)
        for (int st = 0; st < CPushStats::kStatusSlots; ++st) {
            uint64_t n = Load(stStats.m_responses[s][st]);
            if (n != 0)
                Append(out, "qelpush_responses_total{service=\"%s\",status=\"%d\"} %" PRIu64 "\n", kServiceNames[s], st,
                       n);
        }

    PerService(out, "qelpush_invalid_tokens_total", "Invalid-token reports made to the host.",
               stStats.m_invalid_tokens);
    PerService(out, "qelpush_transfer_errors_total", "Transfers that ended without a whole answer.",
               stStats.m_transfer_errors);

    Header(out, "qelpush_in_flight", "gauge", "Requests handed to the delivery engine and not yet answered.");
    for (int s = 0; s < CPushStats::kServices; ++s)
        Append(out, "qelpush_in_flight{service=\"%s\"} %" PRId64 "\n", kServiceNames[s],
               stStats.m_in_flight[s].load(kRelaxed));

    Header(out, "qelpush_queued_tasks", "gauge", "Tasks waiting or running in the worker pool.");
    Append(out, "qelpush_queued_tasks %d\n", nQueuedTasks);

    Header(out, "qelpush_delivery_seconds", "histogram", "Time from PushServer_SendMsg to the outcome report.");
    for (int s = 0; s < CPushStats::kServices; ++s) {
        // _count is the +Inf bucket, so the two always agree.
        uint64_t cumulative = 0;
        for (int b = 0; b < CPushStats::kBuckets; ++b) {
            cumulative += Load(stStats.m_delivery_buckets[s][b]);
            Append(out, "qelpush_delivery_seconds_bucket{service=\"%s\",le=\"%s\"} %" PRIu64 "\n", kServiceNames[s],
                   kBucketText[b], cumulative);
        }
        cumulative += Load(stStats.m_delivery_buckets[s][CPushStats::kBuckets]);
        Append(out, "qelpush_delivery_seconds_bucket{service=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", kServiceNames[s],
               cumulative);
        uint64_t sum_us = Load(stStats.m_delivery_sum_us[s]);
        Append(out, "qelpush_delivery_seconds_sum{service=\"%s\"} %" PRIu64 ".%06" PRIu64 "\n", kServiceNames[s],
               sum_us / 1000000, sum_us % 1000000);
        Append(out, "qelpush_delivery_seconds_count{service=\"%s\"} %" PRIu64 "\n", kServiceNames[s], cumulative);
    }

    PerService(out, "qelpush_connections_opened_total", "Connections opened by message transfers.",
               stStats.m_connections);
    PerOutcome(out, "qelpush_token_fetches_total", "OAuth access tokens fetched and APNs provider tokens made.",
               stStats.m_token_fetches, "failed", "ok");

    Header(out, "qelpush_provider_ready", "gauge",
           "1 for a configured service whose provider initialised, 0 for one whose initialisation failed.");
    for (int s = 0; s < CPushStats::kServices; ++s) {
        int state = stStats.m_provider[s].load(kRelaxed);
        if (state != 0) Append(out, "qelpush_provider_ready{service=\"%s\"} %d\n", kServiceNames[s], state == 2);
    }
    return out;
}

}  // namespace Push_Server
}  // namespace Qel

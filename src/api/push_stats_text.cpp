#include "push_stats_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

const char* const kServiceNames[CPushStats::kServices] = {"apns", "fcm", "huawei", "umeng", "umeng_hd", "webpush"};
const char* const kReasonNames[CPushStats::kReasons] = {"not_initialised", "no_provider", "queue_full", "invalid",
                                                        "unsupported",     "no_memory",   "no_app"};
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

// One app's counters and the services its rows are shown for: app 0's
// always, another app's once it set the service up.
struct SSet {
    const char* pApp;
    const CPushStats* pStats;
    bool Shows(int nService) const {
        return std::strcmp(pApp, "default") == 0 || pStats->m_ever[nService].load(kRelaxed);
    }
};
using Sets = std::vector<SSet>;

// One counter per service.
void PerService(std::string& strOut, const Sets& sets, const char* pName, const char* pHelp,
                const CPushStats::Counter (CPushStats::*pCounters)[CPushStats::kServices]) {
    Header(strOut, pName, "counter", pHelp);
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            if (set.Shows(s))
                Append(strOut, "%s{app=\"%s\",service=\"%s\"} %" PRIu64 "\n", pName, set.pApp, kServiceNames[s],
                       Load((set.pStats->*pCounters)[s]));
}

}  // namespace

std::string StatsText(const std::vector<std::pair<std::string, const CPushStats*>>& vecSets, int nQueuedTasks) {
    Sets sets;
    sets.reserve(vecSets.size());
    for (const auto& v : vecSets) sets.push_back(SSet{v.first.c_str(), v.second});
    std::string out;
    out.reserve(8192 + 2048 * sets.size());

    PerService(out, sets, "qelpush_messages_accepted_total", "Messages PushServer_SendMsg accepted with an ID.",
               &CPushStats::m_accepted);

    Header(out, "qelpush_messages_refused_total", "counter", "Messages PushServer_SendMsg refused, by reason.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            if (set.Shows(s))
                for (int r = 0; r < CPushStats::kReasons; ++r)
                    Append(out, "qelpush_messages_refused_total{app=\"%s\",service=\"%s\",reason=\"%s\"} %" PRIu64 "\n",
                           set.pApp, kServiceNames[s], kReasonNames[r], Load(set.pStats->m_refused[s][r]));

    // The result callback's outcomes always; the report callback's when they happened.
    static const char* const kOutcomeNames[CPushStats::kOutcomes] = {"not_delivered", "delivered", "rejected",
                                                                     "token_invalid", "failed",    "dropped"};
    Header(out, "qelpush_reports_total", "counter", "Outcome reports made to the host.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            if (set.Shows(s))
                for (int o : {1, 0, 2, 3, 4, 5}) {
                    uint64_t n = Load(set.pStats->m_reports[s][o]);
                    if (o < 2 || n != 0)
                        Append(out, "qelpush_reports_total{app=\"%s\",service=\"%s\",outcome=\"%s\"} %" PRIu64 "\n",
                               set.pApp, kServiceNames[s], kOutcomeNames[o], n);
                }

    static const char* const kRetryNames[CPushStats::kRetryReasons] = {"none", "429", "500",           "502",
                                                                       "503",  "5xx", "service_error", "not_sent"};
    Header(out, "qelpush_retries_total", "counter", "Requests made again under the retry policy, by reason.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            for (int r = 1; r < CPushStats::kRetryReasons; ++r) {
                uint64_t n = Load(set.pStats->m_retries[s][r]);
                if (n != 0)
                    Append(out, "qelpush_retries_total{app=\"%s\",service=\"%s\",reason=\"%s\"} %" PRIu64 "\n",
                           set.pApp, kServiceNames[s], kRetryNames[r], n);
            }

    Header(out, "qelpush_responses_total", "counter", "Transfers by HTTP status of the answer (0: failed transfer).");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s) {
            const CPushStats::Counter* responses = set.pStats->Responses(s);
            if (!responses) continue;
            for (int st = 0; st < CPushStats::kStatusSlots; ++st) {
                uint64_t n = Load(responses[st]);
                if (n != 0)
                    Append(out, "qelpush_responses_total{app=\"%s\",service=\"%s\",status=\"%d\"} %" PRIu64 "\n",
                           set.pApp, kServiceNames[s], st, n);
            }
        }

    PerService(out, sets, "qelpush_invalid_tokens_total", "Invalid-token reports made to the host.",
               &CPushStats::m_invalid_tokens);
    PerService(out, sets, "qelpush_transfer_errors_total", "Transfers that ended without a whole answer.",
               &CPushStats::m_transfer_errors);

    Header(out, "qelpush_in_flight", "gauge", "Requests handed to the delivery engine and not yet answered.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            if (set.Shows(s))
                Append(out, "qelpush_in_flight{app=\"%s\",service=\"%s\"} %" PRId64 "\n", set.pApp, kServiceNames[s],
                       set.pStats->m_in_flight[s].load(kRelaxed));

    PerService(out, sets, "qelpush_paced_total", "Messages that waited for their app's send rate.",
               &CPushStats::m_paced);

    Header(out, "qelpush_send_rate", "gauge",
           "Messages a second the app may send to the service now (-1: no ceiling).");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s)
            if (set.Shows(s)) {
                int rate = set.pStats->m_send_rate[s].load(kRelaxed);
                Append(out, "qelpush_send_rate{app=\"%s\",service=\"%s\"} %d\n", set.pApp, kServiceNames[s],
                       rate > 0 ? rate : -1);
            }

    Header(out, "qelpush_queued_tasks", "gauge", "Tasks waiting or running in the worker pool.");
    Append(out, "qelpush_queued_tasks %d\n", nQueuedTasks);

    Header(out, "qelpush_delivery_seconds", "histogram", "Time from PushServer_SendMsg to the outcome report.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s) {
            if (!set.Shows(s)) continue;
            const char* app = set.pApp;
            const CPushStats& st = *set.pStats;
            // _count is the +Inf bucket, so the two always agree.
            uint64_t cumulative = 0;
            for (int b = 0; b < CPushStats::kBuckets; ++b) {
                cumulative += Load(st.m_delivery_buckets[s][b]);
                Append(out, "qelpush_delivery_seconds_bucket{app=\"%s\",service=\"%s\",le=\"%s\"} %" PRIu64 "\n", app,
                       kServiceNames[s], kBucketText[b], cumulative);
            }
            cumulative += Load(st.m_delivery_buckets[s][CPushStats::kBuckets]);
            Append(out, "qelpush_delivery_seconds_bucket{app=\"%s\",service=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", app,
                   kServiceNames[s], cumulative);
            uint64_t sum_us = Load(st.m_delivery_sum_us[s]);
            Append(out, "qelpush_delivery_seconds_sum{app=\"%s\",service=\"%s\"} %" PRIu64 ".%06" PRIu64 "\n", app,
                   kServiceNames[s], sum_us / 1000000, sum_us % 1000000);
            Append(out, "qelpush_delivery_seconds_count{app=\"%s\",service=\"%s\"} %" PRIu64 "\n", app,
                   kServiceNames[s], cumulative);
        }

    PerService(out, sets, "qelpush_connections_opened_total", "Connections opened by message transfers.",
               &CPushStats::m_connections);

    Header(out, "qelpush_token_fetches_total", "counter", "OAuth access tokens fetched and APNs provider tokens made.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s) {
            if (!set.Shows(s)) continue;
            Append(out, "qelpush_token_fetches_total{app=\"%s\",service=\"%s\",outcome=\"ok\"} %" PRIu64 "\n",
                   set.pApp, kServiceNames[s], Load(set.pStats->m_token_fetches[s][1]));
            Append(out, "qelpush_token_fetches_total{app=\"%s\",service=\"%s\",outcome=\"failed\"} %" PRIu64 "\n",
                   set.pApp, kServiceNames[s], Load(set.pStats->m_token_fetches[s][0]));
        }

    Header(out, "qelpush_provider_ready", "gauge",
           "1 for a configured service whose provider initialised, 0 for one whose initialisation failed.");
    for (const SSet& set : sets)
        for (int s = 0; s < CPushStats::kServices; ++s) {
            int state = set.pStats->m_provider[s].load(kRelaxed);
            if (state != 0)
                Append(out, "qelpush_provider_ready{app=\"%s\",service=\"%s\"} %d\n", set.pApp, kServiceNames[s],
                       state == 2);
        }
    return out;
}

}  // namespace Push_Server
}  // namespace Qel

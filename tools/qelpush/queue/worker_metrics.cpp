// The /metrics text, on the metrics server's threads: the plug-in's own
// statistics, then the worker's counters and its pending gauge.
#include <map>
#include <mutex>
#include <sstream>

#include "worker_core.h"

namespace qelpush {
namespace worker {

std::string CWorker::MetricsText() {
    std::string text = m_plugin.ReadStats();
    size_t pending;
    std::map<int, size_t> per_shard;
    for (const auto& s : m_shard_of) per_shard[s.second] = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending = m_slots.size() - m_free.size();
        for (const SSlot& s : m_slots) {
            if (!s.bUsed || per_shard.empty()) continue;
            auto it = m_shard_of.find(s.strStream);
            if (it != m_shard_of.end()) ++per_shard[it->second];
        }
    }
    std::ostringstream out;
    auto counter = [&](const char* pName, const char* pHelp, unsigned long long n) {
        out << "# HELP " << pName << ' ' << pHelp << "\n# TYPE " << pName << " counter\n" << pName << ' ' << n << '\n';
    };
    counter("qelpush_worker_entries_read_total", "Stream entries read with XREADGROUP.", m_read.load());
    counter("qelpush_worker_claimed_total", "Idle entries of other consumers claimed with XAUTOCLAIM.",
            m_claimed.load());
    counter("qelpush_worker_dead_total", "Entries moved to the dead stream.", m_dead.load());
    counter("qelpush_worker_taken_over_total",
            "Entries held here whose result is another consumer's: it claimed them while this worker was paused "
            "or stalled past the claim idle time; given up unsent, or their result not written twice.",
            m_taken_over.load());
    counter("qelpush_worker_busy_retries_total", "Requests the plug-in refused for a full queue, offered again.",
            m_busy.load());
    counter("qelpush_worker_redis_errors_total", "Failed Redis connections and commands.",
            m_redis_errors.load() + m_ledger.Errors());
    counter("qelpush_worker_known_invalid_total",
            "Tokens answered invalid_token from the dead-token ledger, not sent.", m_known_invalid.load());
    counter("qelpush_worker_ledger_recorded_total", "Invalid tokens written to the dead-token ledger.",
            m_ledger.Recorded());
    counter("qelpush_worker_ledger_expired_total", "Dead-token ledger entries removed for their age.",
            m_ledger_expired.load());
    out << "# HELP qelpush_worker_results_total Results written, by outcome.\n"
           "# TYPE qelpush_worker_results_total counter\n";
    for (size_t i = 0; i < kOutcomeCount; ++i)
        out << "qelpush_worker_results_total{outcome=\"" << kOutcomes[i] << "\"} " << m_outcomes[i].load() << '\n';
    out << "# HELP qelpush_worker_pending Entries this worker holds, read and not yet acknowledged.\n"
           "# TYPE qelpush_worker_pending gauge\nqelpush_worker_pending "
        << pending << '\n';
    if (!per_shard.empty()) {
        out << "# HELP qelpush_worker_shard_pending Entries this worker holds, by shard.\n"
               "# TYPE qelpush_worker_shard_pending gauge\n";
        for (const auto& s : per_shard) out << "qelpush_worker_shard_pending{shard=\"" << s.first << "\"} " << s.second << '\n';
    }
    if (m_o.cluster) {
        out << "# HELP qelpush_worker_redirects_total Cluster redirections followed, by kind.\n"
               "# TYPE qelpush_worker_redirects_total counter\n"
               "qelpush_worker_redirects_total{kind=\"moved\"} "
            << m_redirects.nMoved.load() << "\nqelpush_worker_redirects_total{kind=\"ask\"} " << m_redirects.nAsk.load()
            << '\n';
    }
    return text + out.str();
}

}  // namespace worker
}  // namespace qelpush

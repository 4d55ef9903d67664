// `qelpush worker`: the start-up (options, the plug-in, /metrics, signals),
// the threads and their wiring (the reader's loop on the main thread), and
// the stop: the drain, then the exit.
#include "worker.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "metrics_server.h"
#include "worker_core.h"

namespace qelpush {
namespace worker {

namespace {

// A second signal ends the worker at once: what it holds stays pending.
void OnWorkerSignal(int) {
    if (g_stop.exchange(true)) {
        const char text[] = "qelpush worker: a second signal: stopping at once; held entries stay pending\n";
        ssize_t n = write(2, text, sizeof text - 1);
        (void)n;
        // As past the drain bound: no exit handler runs with the plug-in's threads still at work.
        syscall(SYS_exit_group, 1);
    }
}

void OnReloadSignal(int) { g_reload = true; }

}  // namespace

CWorker::CWorker(SWorkerOptions o) : m_o(std::move(o)) {
    // Unguessable, so that no request's own text can hold it.
    std::random_device random;
    char hex[33];
    for (int i = 0; i < 32; i += 8) std::snprintf(hex + i, 9, "%08x", random());
    m_token_placeholder = std::string("0qelpush") + hex;
}

constexpr int kRetryMaxDelayMs = 60 * 1000, kRetryDeadlineMs = 5 * 60 * 1000;

void CWorker::Drain() {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(m_o.drain * 1000));
    auto reported = [&] {
        for (const SSlot& s : m_slots)
            if (s.bUsed && s.bSent) return false;
        return true;
    };
    auto written = [&] { return m_free.size() == m_slots.size(); };
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t held = m_slots.size() - m_free.size();
        if (held) Log("stopping: waiting up to %.0f s for %zu entries", m_o.drain, held);
        while (!reported() && Clock::now() < deadline) m_room_cond.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Removed apps' messages had their grace (within the drain's) meanwhile.
    JoinRemovals(true);
    // Transfers still under way get the plug-in's grace and are reported.
    m_plugin.UnInit();
    std::unique_lock<std::mutex> lock(m_mutex);
    Clock::time_point end = std::max(deadline, Clock::now() + std::chrono::seconds(2));
    while (!written() && Clock::now() < end) m_room_cond.wait_for(lock, std::chrono::milliseconds(20));
    size_t left = m_slots.size() - m_free.size();
    if (left) Log("stopped: %zu entries left pending for the other workers", left);
    m_writer_give_up = true;
    m_writer_stop = true;
    m_result_cond.notify_all();
}

// The services whose provider did not initialise (the plug-in's
// qelpush_provider_ready gauge): serving them would turn each of their
// requests into a result no worker could better. Exit 2 naming them, or with
// --skip-failed-services leave their requests to other workers.
void CWorker::CheckProviders() {
    if (m_services.empty()) return;  // only apps
    std::string stats = m_plugin.ReadStats();
    if (stats.find("qelpush_provider_ready") == std::string::npos) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in is older than this qelpush (no qelpush_provider_ready)"};
    }
    for (const auto& s : m_services) {
        std::string label = s.first == "umeng-hd" ? "umeng_hd" : s.first;
        if (stats.find("qelpush_provider_ready{app=\"default\",service=\"" + label + "\"} 1\n") == std::string::npos)
            m_failed.insert(s.first);
    }
    if (m_failed.empty()) return;
    std::string names;
    for (const auto& f : m_failed) names += (names.empty() ? "" : ", ") + f;
    if (!m_o.skip_failed_services || m_failed.size() == m_services.size()) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in could not initialise " + names + " (see -v); fix the config" +
                          (m_failed.size() == m_services.size() ? std::string()
                                                                : " or start with --skip-failed-services")};
    }
    Log("the plug-in could not initialise %s: their requests stay for other workers", names.c_str());
}

// --shards K: the streams of shards A to B, and each one's results and dead
// stream, in its hash slot. In a cluster without shards every key the
// result script names must share one slot.
void CWorker::SetUpShards() {
    if (m_o.shards == 0) {
        if (!m_o.shard_range.empty()) throw SUsageError{"--shard-range needs --shards"};
        if (!m_o.cluster) return;
        std::vector<std::string> keys = m_o.streams.empty() ? std::vector<std::string>{"qelpush:send"} : m_o.streams;
        keys.insert(keys.end(), {m_o.results, m_o.dead});
        for (const auto& k : keys)
            if (KeySlot(k) != KeySlot(keys.front()))
                throw SUsageError{"in a cluster, --stream, --results and --dead must share one hash slot (a {tag}); "
                                  "or use --shards K"};
        return;
    }
    if (m_o.shards < 1 || m_o.shards > 16384) throw SUsageError{"--shards must be 1 to 16384"};
    if (!m_o.streams.empty() || m_o.results != "qelpush:results" || m_o.dead != "qelpush:dead")
        throw SUsageError{"--shards names its streams from --prefix: no --stream, --results or --dead"};
    if (m_o.prefix.empty() || m_o.prefix.find_first_of("{}") != std::string::npos)
        throw SUsageError{"--prefix must be a text without { or }"};
    int a = 0, b = m_o.shards - 1;
    if (!m_o.shard_range.empty()) {
        char end = 0;
        if (std::sscanf(m_o.shard_range.c_str(), "%d-%d%c", &a, &b, &end) != 2 || a < 0 || b < a || b >= m_o.shards)
            throw SUsageError{"--shard-range must be A-B with 0 <= A <= B < --shards"};
    }
    for (int k = a; k <= b; ++k) {
        std::string base = m_o.prefix + ":{" + std::to_string(k) + "}:";
        m_o.streams.push_back(base + "send");
        m_results_of[base + "send"] = base + "results";
        m_dead_of[base + "send"] = base + "dead";
        m_shard_of[base + "send"] = k;
    }
}

const std::string& CWorker::ResultsOf(const std::string& strStream) const {
    auto it = m_results_of.find(strStream);
    return it == m_results_of.end() ? m_o.results : it->second;
}

const std::string& CWorker::DeadOf(const std::string& strStream) const {
    auto it = m_dead_of.find(strStream);
    return it == m_dead_of.end() ? m_o.dead : it->second;
}

int CWorker::Run() {
    try {
        std::string error;
        if (m_o.redis.empty() && std::getenv("QELPUSH_REDIS_URL")) m_o.redis = std::getenv("QELPUSH_REDIS_URL");
        if (m_o.redis.empty()) m_o.redis = ConfigText(m_o.config, "redis");
        if (m_o.redis.empty()) m_o.redis = kDefaultRedisUrl;
        for (const std::string& u : SplitRedisUrls(m_o.redis)) {
            if (!ParseRedisUrl(u, m_url, error)) throw SUsageError{"Redis URL " + MaskUserinfo(u) + " " + error};
            m_seeds.push_back(m_url);
        }
        m_url = m_seeds.front();
        if (!FindClusterMode(m_seeds, m_o.cluster, m_o.cluster, error))
            throw SUsageError{"--cluster: redis " + error};
        if (m_o.cluster && m_url.db != 0) throw SUsageError{"a cluster has database 0 only"};
        if (m_seeds.size() > 1 && !m_o.cluster)
            throw SUsageError{"several Redis URLs are the seeds of a cluster, and " + m_url.Shown() + " is none"};
        SetUpShards();
        if (m_o.streams.empty()) m_o.streams.push_back("qelpush:send");
        if (m_o.consumer.empty()) {
            char host[256] = "host";
            gethostname(host, sizeof host - 1);
            m_o.consumer = std::string(host) + ":" + std::to_string(getpid());
        }
        if (m_o.in_flight < 1 || m_o.in_flight > 100000) throw SUsageError{"--in-flight must be 1 to 100000"};
        if (m_o.claim_idle <= 0) throw SUsageError{"--claim-idle must be above 0"};
        if (m_o.max_deliveries < 1) throw SUsageError{"--max-deliveries must be at least 1"};
        if (m_o.dead_token_days < 1 || m_o.dead_token_days > 36500)
            throw SUsageError{"--dead-token-days must be 1 to 36500"};
        if (m_o.config.empty()) throw SUsageError{"missing --config"};
        for (const auto& stream : m_o.streams)
            if (stream == m_o.results || stream == m_o.dead)
                throw SUsageError{"--stream " + OneLine(stream, 200) +
                                  " is also --results or --dead: the worker would read its own results"};
        if (m_o.results == m_o.dead) throw SUsageError{"--results and --dead must differ"};
        SConfigRead config = ReadConfig();
        m_services = config.mapServices;
        if (m_services.empty() && config.vecApps.empty())
            throw SUsageError{"config file " + m_o.config +
                              " names no service (apns, fcm, huawei, umeng, umeng-hd, webpush) and no app"};
        if (m_o.retries < 0 || m_o.retries > 9) throw SUsageError{"--retries must be 0 to 9"};
        // Every accepted message reports; a bound anyway: each attempt's
        // transfer (60 s at most), the retries' deadline, 30 s of queue.
        m_report_timeout = std::max(2 * m_o.claim_idle, 60.0 * (m_o.retries + 1) + 30 +
                                                            (m_o.retries ? kRetryDeadlineMs / 1000.0 : 0));

        m_read_link.redis.Setup(m_seeds, m_o.cluster, 5000, &m_redirects);
        m_write_link.redis.Setup(m_seeds, m_o.cluster, 5000, &m_redirects);
        m_slots.resize(static_cast<size_t>(m_o.in_flight));
        for (size_t i = m_slots.size(); i-- > 0;) m_free.push_back(i);
        g_worker = this;
        StartPlugin(m_plugin, m_o.library, m_o.verbose, m_o.endpoints, m_o.cacert, config.pInit->stInit,
                    &CWorker::OnReport);
        if (config.stApp0.services.count("webpush") &&
            (!m_plugin.UpdateApp || m_plugin.UpdateApp(0, config.stApp0.json.c_str()) != 0)) {
            m_plugin.UnInit();
            throw SUsageError{"the plug-in refused the config's webpush (see -v)"};
        }
        CheckProviders();
        ServeApps(config, AddApps(m_plugin, config.vecApps));
        if (m_o.retries > 0 && m_plugin.SetRetryPolicy(m_o.retries + 1, kRetryMaxDelayMs, kRetryDeadlineMs) != 0) {
            m_plugin.UnInit();
            throw SUsageError{"the plug-in refused the retry policy"};
        }

        CMetricsServer metrics;
        if (!m_o.metrics.empty() && !metrics.Start(m_o.metrics, [this] { return MetricsText(); }, error)) {
            m_plugin.UnInit();
            throw SUsageError{"--metrics " + m_o.metrics + ": " + error};
        }

        struct sigaction sa {};
        sa.sa_handler = &OnWorkerSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sa.sa_handler = &OnReloadSignal;
        sigaction(SIGHUP, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);

        std::string streams;
        for (const auto& s : m_o.streams) streams += (streams.empty() ? "" : ", ") + OneLine(s, 200);
        std::string services;
        for (const auto& s : m_services)
            if (!m_failed.count(s.first)) services += (services.empty() ? "" : ", ") + s.first;
        std::string apps;
        for (const auto& a : config.vecApps) apps += (apps.empty() ? "; apps " : ", ") + a.name;
        Log("consumer %s of group %s on %s at redis %s%s; services %s%s%s; up to %d in flight",
            OneLine(m_o.consumer, 200).c_str(), OneLine(m_o.group, 200).c_str(), streams.c_str(),
            m_o.cluster ? "cluster " : "", m_url.Shown().c_str(), services.empty() ? "none" : services.c_str(),
            m_o.sandbox ? " (sandbox)" : "", apps.c_str(), m_o.in_flight);

        std::thread writer([this] { WriterLoop(); });
        m_ledger.Start(
            m_seeds, m_o.cluster, &m_redirects, [](const std::string& strLine) { Log("%s", strLine.c_str()); },
            [this, first = true](CRedisNodes& redis, const std::atomic<bool>& bStop) mutable {
                ExpireLedger(redis, bStop, first);
                first = false;
            });
        // Parsing and SendMsg cost more than reading: a few threads share it.
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> dispatchers(std::min(4u, std::max(1u, cores / 4)));
        for (auto& t : dispatchers) t = std::thread([this] { DispatchLoop(); });
        double claim_every = std::max(0.2, std::min(m_o.claim_idle / 4, 5.0));
        Clock::time_point next_claim = Clock::now(), next_expiry = Clock::now(), next_keep = Clock::now();
        while (!g_stop) {
            if (g_reload.exchange(false)) Reload();
            // A new connection reads this consumer's history first: the
            // reply the old one lost may have handed it entries.
            if (!m_reader.Connected()) m_streams_ready = false;
            if (!Connect(m_read_link, g_stop)) continue;
            if (m_reader.MapChanges() != m_map_seen) {
                m_map_seen = m_reader.MapChanges();
                Log("redis cluster: slot map read: %s", OneLine(m_reader.MapText(), 600).c_str());
            }
            if (m_reader.Reconnects() != m_reconnects_seen) {
                // In a cluster, a master came back or took over: the same.
                m_reconnects_seen = m_reader.Reconnects();
                m_streams_ready = false;
            }
            if (!m_streams_ready && !PrepareStreams()) {
                if (!m_reader.Connected()) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            Clock::time_point now = Clock::now();
            if (now - m_last_pass <= std::chrono::duration<double>(m_o.claim_idle / 2) || CheckStillOwn(now - m_last_pass))
                m_last_pass = now;
            if (now >= next_expiry) {
                ExpireSlots();
                next_expiry = now + std::chrono::seconds(1);
            }
            if (now >= m_next_tidy) {
                TidyConsumers();
                m_next_tidy = now + std::chrono::minutes(1);
            }
            if (!m_failed.empty()) HandBack();
            if (now >= next_keep) {
                KeepHeld();
                next_keep = now + std::chrono::milliseconds(static_cast<long>(m_o.claim_idle * 1000 / 6));
            }
            if (m_write_failing) {
                // Nothing read while nothing can be acknowledged: a wait
                // (the writer tries with its backoff), not a turn.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_room_cond.wait_for(lock, std::chrono::milliseconds(200),
                                     [&] { return !m_write_failing || g_stop; });
                continue;
            }
            size_t room = FreeSlots();
            if (m_recovering && room > 0) {
                m_recovering = RecoverOwn(room);
                room = FreeSlots();
            }
            if (now >= next_claim && room > 0) {
                Claim(room);
                next_claim = now + std::chrono::milliseconds(static_cast<long>(claim_every * 1000));
                room = FreeSlots();
            }
            if (room == 0) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_room_cond.wait_for(lock, std::chrono::milliseconds(200), [&] { return !m_free.empty() || g_stop; });
                continue;
            }
            ReadNew(room);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dispatch_stop = true;
            m_dispatch_cond.notify_all();
        }
        for (auto& t : dispatchers) t.join();
        // The drain is a bound: past it (and a moment to write and unload)
        // the worker leaves, whatever the plug-in or Redis still do.
        std::mutex done_mutex;
        std::condition_variable done_cond;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(done_mutex);
            if (done_cond.wait_for(lock, std::chrono::milliseconds(static_cast<long>(m_o.drain * 1000) + 2500),
                                   [&] { return done; }))
                return;
            Log("stopped: the drain time is over; what is held stays pending for the other workers");
            std::fflush(stderr);
            // At once, the plug-in's threads still running: no exit handler
            // (a sanitizer's would count them as leaked threads) runs.
            syscall(SYS_exit_group, ExitCode());
        });
        Drain();
        writer.join();
        // What the last reports found is written before the exit, in one try.
        m_ledger.Stop(0);
        // Gone for good when it holds nothing (a restart under the same name
        // comes back by itself).
        if (m_reader.Connected() && m_free.size() == m_slots.size()) LeaveGroup();
        {
            std::lock_guard<std::mutex> lock(done_mutex);
            done = true;
        }
        done_cond.notify_all();
        watchdog.join();
        metrics.Stop();
        g_worker = nullptr;
        Log("stopped");
        return ExitCode();
    } catch (const SUsageError& e) {
        std::fprintf(stderr, "qelpush worker: %s\n", OneLine(MaskUserinfo(e.text), 1000).c_str());
        return 2;
    }
}

}  // namespace worker

int RunWorker(SWorkerOptions stOptions) {
    worker::CWorker worker(std::move(stOptions));
    return worker.Run();
}

}  // namespace qelpush

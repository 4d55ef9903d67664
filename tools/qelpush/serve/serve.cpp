// `qelpush serve`: the start-up (options, the config, the plug-in or the
// queue, TLS, the listener, signals), SIGHUP's reload on the main thread,
// and the stop: no new connection, the answers for what was accepted within
// --drain, then the exit.
#include "serve.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>

#include "cli/send.h"
#include "cli/setup.h"
#include "serve_core.h"

namespace qelpush {
namespace serve {

namespace {

constexpr int kRetryMaxDelayMs = 60 * 1000, kRetryDeadlineMs = 5 * 60 * 1000;

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += (s.empty() ? "" : ", ") + t;
    return s.empty() ? "none" : s;
}

}  // namespace

void Log(const char* pFormat, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, pFormat);
    std::vsnprintf(text, sizeof text, pFormat, ap);
    va_end(ap);
    std::fprintf(stderr, "%s qelpush serve: %s\n", worker::NowText().c_str(), text);
}

CServer::CServer(SServeOptions o) : m_o(std::move(o)) {
    // As the worker's: unguessable, so that no request's own text can hold it.
    std::random_device random;
    char hex[33];
    for (int i = 0; i < 32; i += 8) std::snprintf(hex + i, 9, "%08x", random());
    m_token_placeholder = std::string("0qelpush") + hex;
}

std::shared_ptr<const SServed> CServer::MakeServed(const worker::SConfigRead& stConfig, const std::vector<int>& vecIds) {
    auto served = std::make_shared<SServed>();
    served->apps[kDefaultApp] = std::make_shared<const worker::SServedApp>(worker::SServedApp{stConfig.stApp0, 0});
    for (size_t i = 0; i < stConfig.vecApps.size(); ++i)
        served->apps[stConfig.vecApps[i].name] = std::make_shared<const worker::SServedApp>(
            worker::SServedApp{stConfig.vecApps[i], i < vecIds.size() ? vecIds[i] : 0});
    for (const auto& a : served->apps)
        if (!a.second->stSetup.api_keys.empty()) {
            served->keys[a.first] = a.second->stSetup.api_keys;
            served->bKeys = true;
        }
    return served;
}

std::shared_ptr<const SServed> CServer::Served() const {
    std::lock_guard<std::mutex> lock(m_served_mutex);
    return m_served;
}

void CServer::StartPlugin(const worker::SConfigRead& stConfig) {
    qelpush::StartPlugin(m_plugin, m_o.library, m_o.verbose, m_o.endpoints, m_o.cacert, stConfig.pInit->stInit,
                         &CServer::OnReport);
    // As the worker: the Init calls have no Web Push, app 0 gets it here.
    if (stConfig.stApp0.services.count("webpush") &&
        (!m_plugin.UpdateApp || m_plugin.UpdateApp(0, stConfig.stApp0.json.c_str()) != 0)) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in refused the config's webpush (see -v)"};
    }
    CheckProviders(stConfig);
    std::vector<int> ids = AddApps(m_plugin, stConfig.vecApps);
    if (m_o.retries > 0 && m_plugin.SetRetryPolicy(m_o.retries + 1, kRetryMaxDelayMs, kRetryDeadlineMs) != 0) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in refused the retry policy"};
    }
    try {
        ApplyProxies(m_plugin, m_o.proxies);
    } catch (const SUsageError&) {
        m_plugin.UnInit();
        throw;
    }
    std::lock_guard<std::mutex> lock(m_served_mutex);
    m_served = MakeServed(stConfig, ids);
}

// As the worker: a configured service whose provider did not initialise
// exits 2 naming it, or with --skip-failed-services is refused (503) alone.
void CServer::CheckProviders(const worker::SConfigRead& stConfig) {
    if (stConfig.mapServices.empty()) return;
    std::string stats = m_plugin.ReadStats();
    if (stats.find("qelpush_provider_ready") == std::string::npos) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in is older than this qelpush (no qelpush_provider_ready)"};
    }
    for (const auto& s : stConfig.mapServices) {
        std::string label = s.first == "umeng-hd" ? "umeng_hd" : s.first;
        if (stats.find("qelpush_provider_ready{app=\"default\",service=\"" + label + "\"} 1\n") == std::string::npos)
            m_failed.insert(s.first);
    }
    if (m_failed.empty()) return;
    std::vector<std::string> names(m_failed.begin(), m_failed.end());
    if (!m_o.skip_failed_services || m_failed.size() == stConfig.mapServices.size()) {
        m_plugin.UnInit();
        throw SUsageError{"the plug-in could not initialise " + Joined(names) + " (see -v); fix the config" +
                          (m_failed.size() == stConfig.mapServices.size() ? std::string()
                                                                          : " or start with --skip-failed-services")};
    }
    Log("the plug-in could not initialise %s: their messages are refused (503)", Joined(names).c_str());
}

// The file read again, key files too; nothing changes unless all of it
// reads and checks. Apps are added, updated and removed as the worker does;
// the keys are the file's from now on.
void CServer::Reload() {
    worker::SConfigRead next;
    try {
        next = worker::ReadConfigFile(m_o.config, m_o.sandbox);
    } catch (const SUsageError& e) {
        Log("SIGHUP: the config file was not taken, nothing changed: %s",
                    OneLine(MaskUserinfo(e.text), 600).c_str());
        return;
    }
    if (!m_queue_mode && !next.vecApps.empty() && !m_plugin.HasApps()) {
        Log("SIGHUP: the config file was not taken, nothing changed: \"apps\" needs a plug-in with apps");
        return;
    }
    std::shared_ptr<const SServed> current = Served();
    bool keys = !next.stApp0.api_keys.empty() ||
                std::any_of(next.vecApps.begin(), next.vecApps.end(), [](const SAppSetup& a) { return !a.api_keys.empty(); });
    if (current->bKeys && !keys) {
        Log("SIGHUP: the config file was not taken, nothing changed: it has no \"api_keys\" left");
        return;
    }
    worker::CAppTable table = current->apps;
    std::vector<std::string> added, updated, removed, refused;
    std::string note;
    auto update = [&](const worker::SServedApp& old, const SAppSetup& setup) {
        if (!m_queue_mode && old.stSetup.json != setup.json) {
            CErrorLines errors;
            if (m_plugin.UpdateApp(old.nId, setup.json.c_str()) != 0) {
                refused.push_back(setup.name + " (" + AppRefusal(m_plugin, errors, setup.name) + ")");
                // Its keys still follow the file.
                worker::SServedApp kept = old;
                kept.stSetup.api_keys = setup.api_keys;
                table[setup.name] = std::make_shared<const worker::SServedApp>(kept);
                return;
            }
            updated.push_back(setup.name);
        } else if (old.stSetup.json != setup.json || old.stSetup.topic != setup.topic ||
                   old.stSetup.api_keys != setup.api_keys) {
            updated.push_back(setup.name);
        }
        table[setup.name] = std::make_shared<const worker::SServedApp>(worker::SServedApp{setup, old.nId});
    };
    const worker::SServedApp& old0 = *current->apps.at(kDefaultApp);
    if (old0.stSetup.json != next.stApp0.json && !m_queue_mode &&
        (!next.bApp0Fits || !m_failed.empty() || !m_plugin.UpdateApp)) {
        note = "; the top level changed: needs a restart";
        worker::SServedApp kept = old0;
        kept.stSetup.api_keys = next.stApp0.api_keys;
        table[kDefaultApp] = std::make_shared<const worker::SServedApp>(kept);
    } else {
        next.stApp0.name = kDefaultApp;
        update(old0, next.stApp0);
    }
    for (const SAppSetup& a : next.vecApps) {
        auto it = current->apps.find(a.name);
        if (it != current->apps.end()) {
            update(*it->second, a);
            continue;
        }
        int id = 0;
        if (!m_queue_mode) {
            CErrorLines errors;
            id = m_plugin.AddApp(a.name.c_str(), a.json.c_str());
            if (id <= 0) {
                refused.push_back(a.name + " (" + AppRefusal(m_plugin, errors, a.name) + ")");
                continue;
            }
        }
        table[a.name] = std::make_shared<const worker::SServedApp>(worker::SServedApp{a, id});
        added.push_back(a.name);
    }
    std::vector<int> gone;
    for (const auto& c : current->apps) {
        if (c.first == kDefaultApp) continue;
        if (std::any_of(next.vecApps.begin(), next.vecApps.end(), [&](const SAppSetup& a) { return a.name == c.first; }))
            continue;
        table.erase(c.first);
        removed.push_back(c.first);
        gone.push_back(c.second->nId);
    }
    auto served = std::make_shared<SServed>();
    served->apps = std::move(table);
    for (const auto& a : served->apps)
        if (!a.second->stSetup.api_keys.empty()) {
            served->keys[a.first] = a.second->stSetup.api_keys;
            served->bKeys = true;
        }
    {
        std::lock_guard<std::mutex> lock(m_served_mutex);
        m_served = std::move(served);
    }
    // Their messages in flight finish within the drain time (60 s at most).
    const int grace = static_cast<int>(std::min(m_o.drain, 60.0) * 1000);
    if (!m_queue_mode)
        for (int id : gone) m_removals.emplace_back([this, id, grace] { m_plugin.RemoveApp(id, grace); });
    if (added.empty() && updated.empty() && removed.empty() && refused.empty() && note.empty()) {
        Log("SIGHUP: no change");
        return;
    }
    Log("SIGHUP: apps added: %s; updated: %s; removed: %s%s%s%s", Joined(added).c_str(),
                Joined(updated).c_str(), Joined(removed).c_str(),
                refused.empty() ? "" : "; refused by the plug-in, kept as they were: ",
                refused.empty() ? "" : Joined(refused).c_str(), note.c_str());
}

void CServer::WaitSignals(asio::signal_set& signals) {
    signals.async_wait([this, &signals](boost::system::error_code ec, int nSignal) {
        if (ec) return;
        std::lock_guard<std::mutex> lock(m_control_mutex);
        if (nSignal == SIGHUP) {
            m_reload_asked = true;
        } else if (m_stop_asked) {
            const char text[] = "qelpush serve: a second signal: stopping at once\n";
            ssize_t n = write(2, text, sizeof text - 1);
            (void)n;
            syscall(SYS_exit_group, 1);
        } else {
            m_stop_asked = true;
        }
        m_control_cond.notify_all();
        WaitSignals(signals);
    });
}

// No new connection or request; the answers of what was accepted, within
// --drain: then the wait=true requests still waiting get theirs as they
// stand (the rest "pending").
void CServer::Drain() {
    m_draining = true;
    asio::post(m_acceptor->get_executor(), [this] {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
    });
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(m_o.drain * 1000));
    std::vector<std::shared_ptr<SBatch>> waiting;
    {
        std::unique_lock<std::mutex> lock(m_board_mutex);
        size_t held = m_pending.size();
        if (held) Log("stopping: waiting up to %.0f s for %zu messages", m_o.drain, held);
        m_board_cond.wait_until(lock, deadline, [&] { return m_pending.empty() && m_waiting == 0; });
        for (const auto& p : m_pending)
            if (p.second.pBatch->bWait && !p.second.pBatch->bAnswered) waiting.push_back(p.second.pBatch);
    }
    for (const auto& b : waiting) Answer(b);
    // The answers written (a slow reader has its 10 s at most).
    const Clock::time_point written = std::max(deadline, Clock::now() + std::chrono::seconds(1));
    while (m_unanswered > 0 && Clock::now() < written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int CServer::Run() {
    try {
        if (m_o.config.empty()) throw SUsageError{"missing --config"};
        if (m_o.tls_cert.empty() != m_o.tls_key.empty()) throw SUsageError{"--tls-cert and --tls-key go together"};
        if (!(m_o.wait_limit >= 0.1 && m_o.wait_limit <= 3600)) throw SUsageError{"--wait-limit must be 0.1 to 3600"};
        if (!(m_o.results_keep >= 0 && m_o.results_keep <= 86400)) throw SUsageError{"--results-keep must be 0 to 86400"};
        if (!(m_o.drain >= 0 && m_o.drain <= 3600)) throw SUsageError{"--drain must be 0 to 3600"};
        if (m_o.retries < 0 || m_o.retries > 9) throw SUsageError{"--retries must be 0 to 9"};
        worker::SConfigRead config = worker::ReadConfigFile(m_o.config, m_o.sandbox);
        if (config.mapServices.empty() && config.vecApps.empty())
            throw SUsageError{"config file " + m_o.config +
                              " names no service (apns, fcm, huawei, umeng, umeng-hd, webpush) and no app"};
        m_queue_mode = !m_o.queue.empty();
        if (!m_o.redis.empty()) {
            // With --queue the workers check and write the ledger.
            if (m_queue_mode) throw SUsageError{"--redis goes without --queue (the workers keep the ledger then)"};
            SRedisUrl url;
            std::string error;
            if (!ParseRedisUrl(m_o.redis, url, error))
                throw SUsageError{"--redis " + MaskUserinfo(m_o.redis) + " " + error};
            m_ledger_redis.Setup({url}, false, 2000, nullptr);
            if (!m_ledger_redis.Connect(error))
                Log("redis %s: %s (the dead-token ledger tried again at each request)", url.Shown().c_str(),
                    OneLine(error, 200).c_str());
            m_ledger_writer.Start(url, [](const std::string& strLine) { Log("%s", strLine.c_str()); });
            m_ledger = true;
        }
        if (m_queue_mode) {
            std::string error;
            if (!ParseRedisUrl(m_o.queue, m_redis_url, error))
                throw SUsageError{"--queue " + MaskUserinfo(m_o.queue) + " " + error};
            if (!m_redis.Connect(m_redis_url, 5000, error))
                Log("redis %s: %s (tried again at each request)", m_redis_url.Shown().c_str(),
                            OneLine(error, 200).c_str());
            std::lock_guard<std::mutex> lock(m_served_mutex);
            m_served = MakeServed(config, {});
        } else {
            g_server = this;
            StartPlugin(config);
        }
        auto stop_plugin = [&] {
            if (!m_queue_mode) m_plugin.UnInit();
        };
        if (!m_o.tls_cert.empty()) {
            m_tls.emplace(asio::ssl::context::tls_server);
            m_tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1);
            boost::system::error_code ec;
            m_tls->use_certificate_chain_file(m_o.tls_cert, ec);
            if (ec) {
                stop_plugin();
                throw SUsageError{"--tls-cert " + m_o.tls_cert + " is not a PEM certificate chain that can be read"};
            }
            m_tls->use_private_key_file(m_o.tls_key, asio::ssl::context::pem, ec);
            if (ec) {
                stop_plugin();
                throw SUsageError{"--tls-key " + m_o.tls_key + " is not a PEM private key of that certificate"};
            }
        }
        // Every connection held is a descriptor.
        struct rlimit files {};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        try {
            Listen();
        } catch (const SUsageError&) {
            stop_plugin();
            throw;
        }
        signal(SIGPIPE, SIG_IGN);
        asio::signal_set signals(m_io, SIGTERM, SIGINT, SIGHUP);
        WaitSignals(signals);

        std::shared_ptr<const SServed> served = Served();
        std::vector<std::string> apps, keyed;
        for (const auto& a : served->apps) {
            apps.push_back(a.first);
            if (served->keys.count(a.first)) keyed.push_back(a.first);
        }
        Log("listening on %s://%s; %s; apps %s; %s", m_tls ? "https" : "http", m_o.listen.c_str(),
                    m_queue_mode ? ("requests to the stream " + OneLine(m_o.stream, 200) + " at redis " +
                                    m_redis_url.Shown())
                                       .c_str()
                                 : "the plug-in in this process",
                    Joined(apps).c_str(),
                    served->bKeys ? ("API keys for " + Joined(keyed)).c_str()
                                  : "no \"api_keys\" in the config: no key asked, loopback only");

        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool(std::min(8u, std::max(2u, cores)));
        for (auto& t : pool) t = std::thread([this] { m_io.run(); });
        for (;;) {
            std::unique_lock<std::mutex> lock(m_control_mutex);
            m_control_cond.wait(lock, [&] { return m_stop_asked || m_reload_asked; });
            if (m_stop_asked) break;
            m_reload_asked = false;
            lock.unlock();
            Reload();
        }
        Log("stopping: no new connections");
        // Past the drain bound (and a moment to write), the exit, whatever is left.
        std::thread watchdog([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(m_o.drain * 1000) + 5000));
            Log("stopped: the drain time is over");
            std::fflush(stderr);
            syscall(SYS_exit_group, 0);
        });
        watchdog.detach();
        Drain();
        m_io.stop();
        for (auto& t : pool) t.join();
        for (auto& t : m_removals) t.join();
        stop_plugin();
        // The reports are all in: what they found written, for a moment at most.
        m_ledger_writer.Stop(2000);
        g_server = nullptr;
        Log("stopped");
        return 0;
    } catch (const SUsageError& e) {
        std::fprintf(stderr, "qelpush serve: %s\n", OneLine(MaskUserinfo(e.text), 1000).c_str());
        return 2;
    }
}

}  // namespace serve

int RunServe(SServeOptions stOptions) {
    serve::CServer server(std::move(stOptions));
    return server.Run();
}

}  // namespace qelpush

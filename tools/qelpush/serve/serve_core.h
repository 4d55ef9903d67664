// The server's state, one object for its threads: the main thread (start,
// SIGHUP, the drain), the Asio pool (connections, the API's answers, the
// wait limits' timers) and the plug-in's pool workers (reports). Each role's
// operations live in a unit of its own; what threads share is under a mutex
// or atomic.
#ifndef QELPUSH_SERVE_CORE_H
#define QELPUSH_SERVE_CORE_H

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/plugin.h"
#include "queue/ledger.h"
#include "queue/redis_client.h"
#include "queue/worker_core.h"
#include "serve.h"

namespace qelpush {
namespace serve {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using CHttpRequest = http::request<http::string_body>;

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxMessages = 1000;  // in one request
constexpr size_t kMaxConnections = 1024;  // held at once; more wait in the backlog
constexpr auto kClientLimit = std::chrono::seconds(10);  // a request's headers and body, an answer's write
constexpr size_t kMaxKeptResults = 1000000;  // wait=false results kept, whatever --results-keep
constexpr size_t kResultsPage = 1000;  // at most in one answer of /results

// An answer of the API.
struct SAnswer {
    int nStatus = 200;
    std::string strBody;
    std::string strType = "application/json";
    bool bRetryAfter = false;  // 429: Retry-After: 1
    bool bAuthenticate = false;  // 401: WWW-Authenticate: Bearer
    std::string strAllow;  // 405
};
inline SAnswer MakeAnswer(int nStatus, std::string strBody, const char* pType = "application/json") {
    SAnswer a;
    a.nStatus = nStatus;
    a.strBody = std::move(strBody);
    a.strType = pType;
    return a;
}
using CAnswerFn = std::function<void(SAnswer)>;

// The apps served, and who may use them; swapped whole at SIGHUP.
struct SServed {
    worker::CAppTable apps;  // by name, app 0 as "default"
    std::map<std::string, std::vector<std::string>> keys;  // app -> SHA-256 digests of its keys
    bool bKeys = false;  // any key at all: every request needs one
};

// One message of a request: what its results name, and a result for each
// report (one per token: a multicast has several), frozen once the request
// was answered.
struct SEntry {
    std::string strId, strService, strApp;
    std::string strToken;  // a single message's, for the ledger
    int nMsgId = 0;
    bool bMulti = false;  // "tokens": each result names its token
    size_t nReports = 1;  // the reports it gets: one, or one per token of a multicast
    std::vector<worker::SResult> vecResults;
    std::vector<int> vecMsgIds;  // each result's message (a multicast's parts have their own)
    bool Done() const { return vecResults.size() >= nReports; }
};

// A request's messages, answered once: wait=true when every report is in
// or at the wait limit; the reports after that (and all of a wait=false
// request's) go to the results kept for /results.
struct SBatch {
    std::vector<SEntry> vecEntries;
    size_t nLeft = 0;  // messages without all their results yet
    bool bSealed = false;  // every message handed over (or refused)
    bool bWait = false;
    bool bAnswered = false;
    CAnswerFn fnAnswer;
    std::shared_ptr<asio::steady_timer> pTimer;
};

// One hand-over to the plug-in: a message, or a multicast's part (one
// token, or as many as its service takes in one request).
struct SHandOver {
    size_t nEntry = 0;
    std::vector<std::string> vecTokens;  // a multicast's, for the results of a refusal
    std::string strJson;  // rich: the message
    SMessageTexts stTexts;  // a record's
};

// A request's messages on their way into the plug-in.
struct SSendJob {
    std::vector<worker::SRequest> vecRequests;
    std::vector<SHandOver> vecHandOvers;
    std::shared_ptr<SBatch> pBatch;
    size_t nNext = 0, nTaken = 0;
    Clock::time_point tGiveUp;  // a full queue is waited out until then
    CAnswerFn fnAnswer;
    std::shared_ptr<asio::steady_timer> pRetry;
};
constexpr auto kBusyBudget = std::chrono::milliseconds(500);

class CServer {
public:
    explicit CServer(SServeOptions o);
    int Run();
    static void OnReport(const PushServer_Report* pReport);

    // The API, on the pool's threads (serve_api.cpp). Checked once the
    // headers are in: an answer, or the app whose body may be read.
    struct SPrecheck {
        std::optional<SAnswer> answer;
        std::string strApp;
    };
    SPrecheck Precheck(const CHttpRequest& req);
    // A request whose body passed Precheck, for strApp; fnAnswer called once.
    void Handle(const CHttpRequest& req, const std::string& strApp, CAnswerFn fnAnswer);
    bool Draining() const { return m_draining; }
    // The HTTP side's counters (serve_http.cpp).
    std::atomic<size_t> m_connections{0};
    std::atomic<unsigned long long> m_cut_slow{0}, m_too_large{0};
    std::atomic<unsigned long long> m_answers[6] = {};  // by status class: 1xx .. 5xx; [0] others
    std::atomic<int> m_unanswered{0};  // requests whose body was read, their answer not yet written

    asio::io_context m_io;
    std::optional<asio::ssl::context> m_tls;

private:
    // Start-up and stop (serve.cpp)
    void StartPlugin(const worker::SConfigRead& stConfig);
    void CheckProviders(const worker::SConfigRead& stConfig);
    static std::shared_ptr<const SServed> MakeServed(const worker::SConfigRead& stConfig, const std::vector<int>& vecIds);
    std::shared_ptr<const SServed> Served() const;
    void Reload();
    void Drain();
    // The listener (serve_http.cpp)
    void Listen();
    void Accept();
    void ResumeAccept();
    // The API's parts (serve_api.cpp)
    SAnswer Messages(const CHttpRequest& req, const std::string& strApp, const std::string& strQuery,
                     CAnswerFn& fnAnswer);
    void Send(const std::shared_ptr<SSendJob>& pJob);
    SAnswer Enqueue(const std::vector<const rapidjson::Value*>& vecItems, const std::string& strApp);
    SAnswer Results(const std::string& strApp, const std::string& strQuery);
    SAnswer QueueResults(const std::string& strApp, const std::string& strAfter);
    SAnswer Health();
    std::string MetricsText();
    // Reports and the results kept (serve_results.cpp)
    void Report(const PushServer_Report& stReport);
    void Seal(const std::shared_ptr<SBatch>& pBatch);
    void Answer(const std::shared_ptr<SBatch>& pBatch);
    void Keep(const SEntry& stEntry, int nMsgId, const worker::SResult& stResult);
    void Trim();
    static std::string ResultJson(const SEntry& stEntry, int nMsgId, const worker::SResult* pResult, uint64_t nSeq);
    static std::string EntryJson(const SEntry& stEntry);
    static std::string BatchJson(const SBatch& stBatch);

    SServeOptions m_o;
    bool m_queue_mode = false;
    std::string m_token_placeholder;  // a rich multicast's token, before each token takes its place
    CPlugin m_plugin;
    std::set<std::string> m_failed;  // app 0's services whose provider did not initialise
    mutable std::mutex m_served_mutex;
    std::shared_ptr<const SServed> m_served;
    std::vector<std::thread> m_removals;  // RemoveApp's graces, joined at the stop (main thread)
    std::atomic<bool> m_draining{false};

    // Messages handed to the plug-in, by the user data their reports carry.
    std::mutex m_board_mutex;
    std::condition_variable m_board_cond;  // the drain waits for the last answer
    struct SPendingMsg {
        std::shared_ptr<SBatch> pBatch;
        size_t nIndex;  // its entry
        size_t nReportsLeft;
    };
    std::unordered_map<uint64_t, SPendingMsg> m_pending;
    uint64_t m_next_key = 0;
    size_t m_waiting = 0;  // wait=true requests not yet answered

    // wait=false results, in seq order, for --results-keep.
    struct SKept {
        uint64_t nSeq;
        Clock::time_point tAt;
        std::string strApp, strJson;
    };
    std::mutex m_kept_mutex;
    std::deque<SKept> m_kept;
    uint64_t m_seq = 0;

    // --queue: the workers' stream, one connection for the pool's threads.
    SRedisUrl m_redis_url;
    std::mutex m_redis_mutex;
    CRedis m_redis;
    bool RedisCommands(const std::vector<std::vector<std::string>>& vecCommands, std::vector<CReply>& vecReplies,
                       std::string* pError = nullptr);

    // --redis: the dead-token ledger, checked on the pool's threads (one
    // connection), written by its own thread.
    bool m_ledger = false;
    std::mutex m_ledger_mutex;
    CRedisNodes m_ledger_redis;
    Clock::time_point m_ledger_next_try;
    CLedgerWriter m_ledger_writer;
    std::atomic<long long> m_ledger_quiet_until_ms{0};
    std::atomic<unsigned long long> m_known_invalid{0};
    void CheckTokens(std::vector<worker::SRequest>& vecRequests);

    // The main thread's wait for a signal.
    std::mutex m_control_mutex;
    std::condition_variable m_control_cond;
    bool m_stop_asked = false, m_reload_asked = false;
    void WaitSignals(asio::signal_set& signals);

    using CAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::strand<asio::io_context::executor_type>>;
    std::unique_ptr<CAcceptor> m_acceptor;
    std::atomic<bool> m_accept_paused{false};
    std::atomic<unsigned long long> m_requests{0}, m_messages{0}, m_busy{0}, m_busy_retries{0};
    std::atomic<unsigned long long> m_outcomes[worker::kOutcomeCount + 1] = {};  // and "pending"
};

extern CServer* g_server;

// One line on stderr: UTC time, then the text (outside text through OneLine).
#if defined(__GNUC__)
void Log(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
#else
void Log(const char* pFormat, ...);
#endif

// Keys (serve_keys.cpp): the SHA-256 digest of strKey; the apps of served
// that hold it (every digest compared in constant time).
std::string KeyDigest(const std::string& strKey);
std::set<std::string> AppsOfKey(const SServed& served, const std::string& strDigest);

// The OpenAPI document, as checked in (openapi.cpp, made by CMake).
extern const char* const kOpenApiJson;

}  // namespace serve
}  // namespace qelpush

#endif

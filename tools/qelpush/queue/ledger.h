// The dead-token ledger, shared by `qelpush worker` (which writes and checks
// it) and `qelpush tokens` (which reads and edits it): per app and service a
// Redis hash of token -> {"since": ms, "reason": text, "at": ms}.
#ifndef QELPUSH_LEDGER_H
#define QELPUSH_LEDGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "redis_client.h"
#include "redis_cluster.h"

namespace qelpush {

constexpr int kDefaultDeadTokenDays = 270;

// qelpush:tokens:dead:<app>:<service>; in a cluster the app is the hash tag,
// so that one app's ledgers live on one master.
std::string LedgerKey(const std::string& strApp, const std::string& strService, bool bCluster);

struct SDeadToken {
    long long nSince = 0, nAt = 0;  // ms since 1970
    std::string strReason;
};
// A hash value as the worker writes it; false for anything else.
bool ParseDeadToken(const char* pText, size_t nLength, SDeadToken& stEntry);
std::string DeadTokenValue(const SDeadToken& stEntry);

// ms since 1970 as ISO 8601 UTC with milliseconds.
std::string IsoTime(long long nMs);
long long NowMs();

// Commands sent in one pipeline per node (each node's sent before any
// answer is read), MOVED and ASK followed. vecReplies[i] is null where the
// connection failed; false then.
bool Pipeline(CRedisNodes& redis, const std::vector<std::vector<std::string>>& vecCalls,
              std::vector<CReply>& vecReplies);

// Each (key, token)'s entry: its since (ms), or -1 for none; one HMGET per
// key and up to 1000 tokens, all in one pipeline. False (every since -1,
// strError why) when Redis could not be read.
bool CheckLedger(CRedisNodes& redis, const std::vector<std::pair<std::string, std::string>>& vecAsks,
                 std::vector<long long>& vecSince, std::string& strError);

// The ledger's writes (HSET, HDEL), queued from any thread without waiting
// on Redis (a bounded queue: beyond it they are dropped and counted), and
// written in pipelines by a thread of its own with its own connection.
class CLedgerWriter {
public:
    using CLogFn = std::function<void(const std::string&)>;
    static constexpr size_t kMaxOps = 100000;

    CLedgerWriter() = default;
    CLedgerWriter(const CLedgerWriter&) = delete;
    CLedgerWriter& operator=(const CLedgerWriter&) = delete;
    ~CLedgerWriter() { Stop(0); }

    // Upkeep on the writer's thread and connection, once at start and then
    // hourly, between writes (the worker's removal of old entries); it
    // returns early once bStop is set.
    using CUpkeepFn = std::function<void(CRedisNodes& redis, const std::atomic<bool>& bStop)>;

    // fnLog: one line (outside text already through OneLine).
    void Start(const SRedisUrl& stUrl, CLogFn fnLog);
    // On the seeds of a cluster (or one Redis), MOVED and ASK followed and counted.
    void Start(const std::vector<SRedisUrl>& vecSeeds, bool bCluster, SRedirectCounts* pRedirects, CLogFn fnLog,
               CUpkeepFn fnUpkeep = nullptr);
    void Record(std::string strKey, std::string strToken, std::string strValue);
    void Remove(std::string strKey, std::string strToken);
    // What is queued written for up to nGraceMs; then the thread ends.
    void Stop(int nGraceMs);
    unsigned long long Recorded() const { return m_recorded; }
    // Failed connections and commands.
    unsigned long long Errors() const { return m_errors; }

private:
    struct SOp {
        bool bRemove = false;
        std::string strKey, strToken, strValue;
    };
    void Push(SOp stOp);
    void Loop();
    bool Write();

    CRedisNodes m_redis;
    CLogFn m_log;
    CUpkeepFn m_upkeep;
    std::atomic<bool> m_stopping{false};  // set with m_stop, for the upkeep
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<SOp> m_ops;
    std::vector<SOp> m_batch;  // the thread's, being written
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_give_up;  // under m_mutex, once m_stop
    unsigned long long m_lost = 0;  // under m_mutex
    std::atomic<unsigned long long> m_recorded{0}, m_errors{0};
    long long m_quiet_until_ms = 0;  // the thread's
};

}  // namespace qelpush

#endif

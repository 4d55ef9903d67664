// The worker's state, one object for all its threads: the reader (the main
// thread: reading, claiming, upkeep), the dispatchers (parsing, SendMsg), the
// plug-in's pool workers (reports), the writer (results) and the metrics
// server's threads (/metrics). Each role's operations live in a unit of its
// own; what threads share is under m_mutex or atomic.
#ifndef QELPUSH_WORKER_CORE_H
#define QELPUSH_WORKER_CORE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/apps.h"
#include "cli/plugin.h"
#include "cli/rich_message.h"
#include "cli/setup.h"
#include "ledger.h"
#include "redis_client.h"
#include "worker.h"
#include "worker_types.h"

namespace qelpush {
namespace worker {

// An app as the worker serves it: what its requests take, and its ID in
// the plug-in. Never changed once made: a change makes a new one.
struct SServedApp {
    SAppSetup stSetup;
    int nId = 0;
};
// By name, app 0 as "default".
using CAppTable = std::map<std::string, std::shared_ptr<const SServedApp>>;

// A request object as `qelpush worker` takes it (also `qelpush serve`'s),
// checked against the apps; one that names no "app" is strDefaultApp's.
// bSendJson: the plug-in has PushServer_SendJson (rich members need it).
// strTokenPlaceholder: what a rich multicast's message holds where each of
// its tokens goes (unguessable: no request's own text holds it).
SRequest ParseRequest(const rapidjson::Value& stRequest, const CAppTable& apps, const std::string& strDefaultApp,
                      bool bSendJson, const std::string& strTokenPlaceholder);
// A multicast's plug-in messages: how many tokens one carries (the services
// that take a list in one request, as many as they take), the rich message
// of one token, and of a list ("tokens": [..] where "token" was).
size_t MulticastGroup(const std::string& strPluginService);
void TokenJson(const SRequest& q, const std::string& strToken, std::string& strJson);
void TokensJson(const SRequest& q, const std::vector<const std::string*>& vecTokens, std::string& strJson);

// The config file read whole: app 0's record and its apps, every key file
// read and checked.
struct SConfigRead {
    std::unique_ptr<CInitData> pInit;
    std::map<std::string, SCredentials> mapServices;  // the top level's
    SAppSetup stApp0;
    bool bApp0Fits = true;  // false: its json holds what an app cannot (a legacy FCM key)
    std::vector<SAppSetup> vecApps;
};
// The config file strConfig read whole (also `qelpush serve`'s).
SConfigRead ReadConfigFile(const std::string& strConfig, bool bSandbox);

class CWorker {
public:
    explicit CWorker(SWorkerOptions o);
    int Run();
    static void OnReport(const PushServer_Report* pReport);

private:
    // Start-up and stop (worker.cpp)
    void CheckProviders();
    void Drain();
    // Apps: the config file read, at start and at SIGHUP on the reader
    // thread; the table the dispatchers look requests up in (worker_apps.cpp)
    SConfigRead ReadConfig() const;
    void ServeApps(const SConfigRead& stConfig, const std::vector<int>& vecIds);
    std::shared_ptr<const CAppTable> Apps() const;
    void Reload();
    void RemoveLater(int nApp);
    void JoinRemovals(bool bAll);
    // Redis links and errors, the reader's and the writer's (worker_common.cpp)
    bool Connect(SLink& stLink, const std::atomic<bool>& bStopWaiting);
    void RedisError(const char* pWhat, const CRedisNodes& redis);
    void ReplyError(const char* pWhat, const std::string& strKey, const redisReply* pReply);
    void Fatal();
    bool Quiet(std::atomic<long long>& rUntil);
    // Reading and claiming, on the reader thread (worker_reader.cpp)
    void ReadNew(size_t nRoom);
    void ReadNewCluster(size_t nRoom);
    size_t ReadRound(const std::vector<size_t>& vecStreams, size_t nPer, bool bBlock);
    size_t TakeRead(const redisReply* pReply);
    bool RecoverOwn(size_t nRoom);
    void Claim(size_t nRoom);
    void KeepHeld();
    void HandBack();
    bool CheckStillOwn(Clock::duration dPaused);
    bool DeliveryCounts(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
                        std::vector<long>& vecCounts);
    bool QueueWithCounts(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
                         size_t& nRoom);
    CReply ReadAgain(const std::string& strStream, const std::vector<std::string>& vecArgs);
    // Requests: the reader takes a slot for each entry it read and queues
    // it; dispatcher threads parse and hand them to the plug-in.
    void Queue(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
               const std::vector<long>& vecDeliveries);
    // Slots, on every thread (worker_slots.cpp)
    size_t FreeSlots();
    void ReleaseSlot(size_t nSlot);
    void QueueResult(SResult stResult);
    void ExpireSlots();
    bool Holds(const std::string& strStream, const std::string& strEntry);
    // Dispatch into the plug-in, on the dispatcher threads; its reports, on
    // the plug-in's pool workers (worker_dispatch.cpp)
    void DispatchLoop();
    SRequest Prepare(const SRawEntry& stEntry) const;
    // A take of entries: single records of one app and type go to the
    // plug-in in one SendAppMsgBatch call; the rest one by one.
    void DispatchAll(std::vector<SRawEntry>& vecEntries, std::vector<SRequest>& vecRequests);
    bool Stage(SRawEntry& stEntry, SRequest& q, uint32_t& nGen, size_t& nMessages);
    void SendEach(size_t nSlot, uint32_t nGen, size_t nMessages, SRequest& q);
    void SendBatch(const std::vector<size_t>& vecEntries, std::vector<SRawEntry>& vecAll,
                   std::vector<SRequest>& vecRequests, const std::vector<uint32_t>& vecGens);
    // What a refusal of message m leaves to do: go on with the next message
    // (its result set), stop (the entry's slot settled), or offer it again.
    enum class ERefused { kNext, kStop, kAgain, kAgainNow };
    ERefused Refused(size_t nSlot, uint32_t nGen, SRequest& q, size_t m, size_t nMessages, int nRefusal);
    SRequest Parse(const std::string& strMsg) const;
    void Report(const PushServer_Report& stReport);
    void FinishToken(size_t nSlot, STokenResult& t);
    void Complete(size_t nSlot);
    // A message's UserData: the slot (+1, up to --in-flight's 100000), the
    // message of the entry (a multicast's), the slot's generation.
    static constexpr unsigned kSlotBits = 17;
    static constexpr uint64_t kSlotMask = (1u << kSlotBits) - 1, kMsgMask = (1u << 15) - 1;
    static intptr_t UserData(size_t nSlot, uint32_t nGen, size_t nMsg) {
        return static_cast<intptr_t>((static_cast<uint64_t>(nGen) << 32) | (static_cast<uint64_t>(nMsg) << kSlotBits) |
                                     (nSlot + 1));
    }
    // The dead-token ledger: checked by the dispatchers; written, edited and
    // cleared of old entries by the ledger's writer (worker_ledger.cpp).
    struct SLedgerLink {
        CRedisNodes redis;
        Clock::time_point tNextTry;
        unsigned long nEpoch = 0;  // grows with every connection lost or made
    };
    struct SLedgerCheck {
        struct SAsk {
            size_t nRequest, nToken;
        };
        std::vector<std::vector<std::string>> vecCalls;
        std::vector<std::vector<SAsk>> vecAsks;
        std::vector<CReply> vecReplies;
        bool bAsked = false;
        unsigned long nEpoch = 0;
    };
    void AskLedger(SLedgerLink& l, SLedgerCheck& c, std::vector<SRequest>& vecRequests);
    void AnswerLedger(SLedgerLink& l, SLedgerCheck& c, std::vector<SRequest>& vecRequests);
    // On the ledger writer's thread and connection: at start, then hourly.
    void ExpireLedger(CRedisNodes& redis, const std::atomic<bool>& bStop, bool bFirst);
    // Results, on the writer thread (worker_results.cpp)
    void WriterLoop();
    bool WriteBatch(std::vector<SResult>& vecBatch);
    bool LoadScript();
    void GiveUp(std::vector<SResult>& vecBatch);
    // Consumer upkeep, on the reader thread (worker_upkeep.cpp)
    bool PrepareStreams();
    bool LostGroup(const redisReply* pReply);
    void SawEntry(const std::string& strStream, const std::string& strId);
    void TidyConsumers();
    void LeaveGroup();
    // Shards and the cluster: the streams, what each one's results go to (worker.cpp)
    void SetUpShards();
    const std::string& ResultsOf(const std::string& strStream) const;
    const std::string& DeadOf(const std::string& strStream) const;
    // /metrics, on the metrics server's threads (worker_metrics.cpp)
    std::string MetricsText();

    SWorkerOptions m_o;
    SRedisUrl m_url;  // the first seed
    std::vector<SRedisUrl> m_seeds;
    // With shards: each stream's results and dead stream, and its shard number.
    std::map<std::string, std::string> m_results_of, m_dead_of;
    std::map<std::string, int> m_shard_of;
    SRedirectCounts m_redirects;
    unsigned long m_reconnects_seen = 0, m_map_seen = 0;
    // Passing reply errors: a line a second, the reader's and the writer's.
    std::atomic<long long> m_quiet_until_ms{0}, m_write_quiet_until_ms{0};
    std::map<std::string, SCredentials> m_services;  // configured ones, at start
    mutable std::mutex m_apps_mutex;
    std::shared_ptr<const CAppTable> m_apps;  // swapped whole under m_apps_mutex
    // RemoveApp waits out its grace: on threads of their own, joined before UnInit.
    struct SRemoval {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pDone;
    };
    std::vector<SRemoval> m_removals;  // the reader's
    bool m_app0_fits = true;  // the top level as the plug-in has it
    std::set<std::string> m_failed;  // configured, their provider not initialised
    CPlugin m_plugin;
    SLink m_read_link{"reading"}, m_write_link{"writing"};
    CRedisNodes& m_reader = m_read_link.redis;
    CRedisNodes& m_writer = m_write_link.redis;
    bool m_streams_ready = false;
    bool m_group_made = false;  // once: later the group is made again at the last entry seen
    std::map<std::string, std::string> m_last_seen;  // stream -> the latest entry ID read (reader thread)
    size_t m_next_stream = 0;
    static constexpr int kMinBlockMs = 5, kMaxBlockMs = 100;
    int m_block_ms = kMinBlockMs;  // a cluster's wait for new entries, on one stream per node
    std::vector<std::string> m_own_cursor;  // per stream; "" when read through
    bool m_recovering = false;
    Clock::time_point m_last_pass;  // the reader's loop: a long gap since, a pause to check
    std::atomic<bool> m_fatal{false};
    std::atomic<bool> m_usage_fatal{false};  // a setting Redis contradicts (--shards): exit 2
    int ExitCode() const { return m_usage_fatal ? 2 : m_fatal ? 1 : 0; }
    std::string m_script_sha;  // the writer's
    std::string m_read_sha;  // the reader's, for entries read again
    Clock::time_point m_next_tidy;
    double m_report_timeout = 60;

    std::mutex m_mutex;
    std::condition_variable m_room_cond, m_result_cond;
    std::vector<SSlot> m_slots;
    std::vector<size_t> m_free;
    // The slot of each entry held (its HeldKey): a claim asks it of every
    // entry it gets, so a look-up, never a scan of the slots.
    std::unordered_map<std::string, size_t> m_held;
    static std::string HeldKey(const std::string& strStream, const std::string& strEntry) {
        return strEntry + '\0' + strStream;  // an entry ID has no NUL
    }
    std::deque<SRawEntry> m_dispatch;  // read, not yet handed to the plug-in
    std::condition_variable m_dispatch_cond;
    bool m_dispatch_stop = false;
    std::deque<SResult> m_results;
    struct SHandBack {
        std::string strStream, strEntry;
        long nDeliveries;
    };
    std::vector<SHandBack> m_hand_back;  // entries of services not served here
    bool m_writer_stop = false;
    std::atomic<bool> m_writer_give_up{false};
    std::atomic<bool> m_write_failing{false};  // no new entries while none can be acknowledged

    std::atomic<unsigned long long> m_busy{0}, m_read{0}, m_claimed{0}, m_dead{0}, m_redis_errors{0};
    std::atomic<unsigned long long> m_taken_over{0};  // given up: another consumer had taken them
    CLedgerWriter m_ledger;  // its own thread and link, a bounded queue of writes
    std::atomic<long long> m_ledger_quiet_until_ms{0};
    std::string m_token_placeholder;  // a rich multicast's token, before each token takes its place
    std::atomic<unsigned long long> m_known_invalid{0}, m_ledger_expired{0};
    std::atomic<unsigned long long> m_outcomes[kOutcomeCount] = {};
    unsigned long long m_dropped = 0, m_kept_failed = 0;  // under m_mutex, since the last line about them
    std::string m_left_reason;
};

// The one worker of the process, for the plug-in's report callback.
extern CWorker* g_worker;

}  // namespace worker
}  // namespace qelpush

#endif

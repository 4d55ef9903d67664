// The dead-token ledger: the dispatchers' check of a batch's tokens (one
// pipeline per batch), and what the ledger's writer does on its thread
// beside writing what the reports found (never on a pool worker, never in
// the results' way): removing old entries at start and hourly.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ledger.h"
#include "worker_core.h"

namespace qelpush {
namespace worker {

namespace {

// Fields per HMGET: a batch of multicasts asks in parts.
constexpr size_t kFieldsPerCall = 1000;

// Deletes the fields given with their values (ARGV: field, value, ...) only
// where the value is still the one read: an entry written again meanwhile stays.
const char* const kExpireScript =
    "local n = 0\n"
    "for i = 1, #ARGV, 2 do\n"
    "  if redis.call('HGET', KEYS[1], ARGV[i]) == ARGV[i + 1] then n = n + redis.call('HDEL', KEYS[1], ARGV[i]) end\n"
    "end\n"
    "return n\n";

}  // namespace

// Each request's tokens looked up in its app's and service's ledger: the
// HMGETs sent (on one node, their answers read by AnswerLedger, so that the
// dispatcher hands the batch before over meanwhile; in a cluster, answered
// here). Redis out of reach or refusing: the batch goes unchecked (one line
// a second), and the connection is tried again after a second.
void CWorker::AskLedger(SLedgerLink& l, SLedgerCheck& c, std::vector<SRequest>& vecRequests) {
    c.vecCalls.clear();
    c.vecAsks.clear();
    c.vecReplies.clear();
    c.bAsked = false;
    // (app, service) -> its call still taking fields; a batch names few.
    std::vector<std::pair<std::pair<const std::string*, const std::string*>, size_t>> open_call;
    for (size_t i = 0; i < vecRequests.size(); ++i) {
        SRequest& q = vecRequests[i];
        if (!q.strError.empty() || q.vecTokens.empty()) continue;
        q.vecDeadSince.assign(q.vecTokens.size(), -1);
        auto it = std::find_if(open_call.begin(), open_call.end(), [&](const auto& o) {
            return *o.first.first == q.strApp && *o.first.second == q.strService;
        });
        for (size_t t = 0; t < q.vecTokens.size(); ++t) {
            if (it == open_call.end() || c.vecCalls[it->second].size() >= kFieldsPerCall + 2) {
                c.vecCalls.push_back({"HMGET", LedgerKey(q.strApp, q.strService, m_o.cluster)});
                c.vecAsks.emplace_back();
                if (it == open_call.end()) it = open_call.insert(open_call.end(), {{&q.strApp, &q.strService}, 0});
                it->second = c.vecCalls.size() - 1;
            }
            c.vecCalls[it->second].push_back(q.vecTokens[t]);
            c.vecAsks[it->second].push_back({i, t});
        }
    }
    if (c.vecCalls.empty()) return;
    CRedisNodes& redis = l.redis;
    if (!redis.Connected()) {
        if (Clock::now() < l.tNextTry) return;
        std::string error;
        if (!redis.Connect(error)) {
            l.tNextTry = Clock::now() + std::chrono::seconds(1);
            if (!Quiet(m_ledger_quiet_until_ms))
                Log("redis: the dead-token ledger cannot be read (%s); sending unchecked meanwhile",
                    OneLine(error, 200).c_str());
            return;
        }
        ++l.nEpoch;
    }
    c.bAsked = true;
    c.nEpoch = l.nEpoch;
    if (redis.IsCluster()) {
        // MOVED and ASK are followed on the nodes' connections at once.
        if (!Pipeline(redis, c.vecCalls, c.vecReplies)) l.tNextTry = Clock::now() + std::chrono::seconds(1);
        return;
    }
    CRedis* node = redis.NodeFor("");
    for (const auto& call : c.vecCalls) node->Append(call);
    if (!node->Flush()) {
        redis.Close();
        ++l.nEpoch;
        l.tNextTry = Clock::now() + std::chrono::seconds(1);
    }
}

// The answers of AskLedger's batch, applied to its requests.
void CWorker::AnswerLedger(SLedgerLink& l, SLedgerCheck& c, std::vector<SRequest>& vecRequests) {
    if (!c.bAsked) return;
    c.bAsked = false;
    CRedisNodes& redis = l.redis;
    std::string refused;
    if (!redis.IsCluster()) {
        // Asked on a connection lost since: its answers are gone with it.
        if (c.nEpoch != l.nEpoch) return;
        c.vecReplies.resize(c.vecCalls.size());
        CRedis* node = redis.NodeFor("");
        for (size_t i = 0; i < c.vecCalls.size(); ++i) {
            c.vecReplies[i] = node->GetReply();
            if (!c.vecReplies[i]) {
                refused = OneLine(node->Error(), 200);
                // The batch asked after this one waits on it too: both unchecked.
                redis.Close();
                ++l.nEpoch;
                l.tNextTry = Clock::now() + std::chrono::seconds(1);
                break;
            }
        }
    }
    for (size_t k = 0; k < c.vecCalls.size(); ++k) {
        const redisReply* r = k < c.vecReplies.size() ? c.vecReplies[k].get() : nullptr;
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != c.vecAsks[k].size()) {
            if (refused.empty()) refused = r ? OneLine(ReplyText(r), 200) : OneLine(redis.Error(), 200);
            continue;
        }
        SDeadToken entry;
        for (size_t f = 0; f < r->elements; ++f) {
            const redisReply* v = r->element[f];
            if (!v || v->type != REDIS_REPLY_STRING || !ParseDeadToken(v->str, v->len, entry)) continue;
            SRequest& q = vecRequests[c.vecAsks[k][f].nRequest];
            const size_t t = c.vecAsks[k][f].nToken;
            // Registered again after the service called it gone: valid again.
            if (q.nRegisteredAt > entry.nSince) m_ledger.Remove(c.vecCalls[k][1], q.vecTokens[t]);
            else q.vecDeadSince[t] = entry.nSince;
        }
    }
    c.vecReplies.clear();
    if (!refused.empty()) {
        ++m_redis_errors;
        if (!Quiet(m_ledger_quiet_until_ms))
            Log("redis: the dead-token ledger could not be read (%s); sent unchecked", refused.c_str());
    }
}

// Entries recorded more than --dead-token-days ago, removed from every
// ledger of the apps and services served, a part at a time (HSCAN).
void CWorker::ExpireLedger(CRedisNodes& redis, const std::atomic<bool>& bStop, bool bFirst) {
    const long long cutoff = NowMs() - static_cast<long long>(m_o.dead_token_days) * 24 * 3600 * 1000;
    std::vector<std::string> keys;
    for (const auto& a : *Apps())
        for (const std::string& service : a.second->stSetup.services)
            keys.push_back(LedgerKey(a.first, service == "apns" && a.second->stSetup.sandbox ? "apns-sandbox" : service,
                                     m_o.cluster));
    unsigned long long removed = 0;
    SDeadToken entry;
    for (const std::string& key : keys) {
        std::string cursor = "0";
        do {
            if (bStop) return;
            CReply r = redis.Command({"HSCAN", key, cursor, "COUNT", "1000"});
            if (!r) {
                RedisError("HSCAN (the dead-token ledger)", redis);
                return;
            }
            if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY) {
                ++m_redis_errors;
                Log("redis: HSCAN %s: %s; its old entries stay", OneLine(key, 200).c_str(),
                    OneLine(ReplyText(r.get()), 200).c_str());
                break;
            }
            cursor = ReplyText(r->element[0]);
            const redisReply* fields = r->element[1];
            std::vector<std::string> call = {"EVAL", kExpireScript, "1", key};
            for (size_t i = 0; i + 1 < fields->elements; i += 2) {
                const redisReply* v = fields->element[i + 1];
                if (v->type == REDIS_REPLY_STRING && ParseDeadToken(v->str, v->len, entry) && entry.nAt < cutoff)
                    call.insert(call.end(), {ReplyText(fields->element[i]), ReplyText(v)});
            }
            if (call.size() == 4) continue;
            CReply d = redis.Command(call);
            if (!d) {
                RedisError("removing old entries of the dead-token ledger", redis);
                return;
            }
            if (d->type == REDIS_REPLY_INTEGER) removed += static_cast<unsigned long long>(d->integer);
        } while (cursor != "0" && !cursor.empty());
    }
    m_ledger_expired += removed;
    if (bFirst || removed)
        Log("dead-token ledger: %llu entries recorded over %d days ago removed", removed, m_o.dead_token_days);
}

}  // namespace worker
}  // namespace qelpush

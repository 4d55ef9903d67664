// The dead-token ledger's key, value and pipelines (see ledger.h).
#include "ledger.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "cli/plugin.h"
#include "worker_types.h"

namespace qelpush {

std::string LedgerKey(const std::string& strApp, const std::string& strService, bool bCluster) {
    // App names hold no braces (A-Z a-z 0-9 . _ -): the tag is the app.
    return bCluster ? "qelpush:tokens:dead:{" + strApp + "}:" + strService
                    : "qelpush:tokens:dead:" + strApp + ":" + strService;
}

bool ParseDeadToken(const char* pText, size_t nLength, SDeadToken& e) {
    // A ledger entry is small; anything large is none of ours.
    if (nLength > 4096) return false;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(pText, nLength);
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto since = doc.FindMember("since"), at = doc.FindMember("at"), reason = doc.FindMember("reason");
    if (since == doc.MemberEnd() || !since->value.IsInt64() || at == doc.MemberEnd() || !at->value.IsInt64())
        return false;
    e.nSince = since->value.GetInt64();
    e.nAt = at->value.GetInt64();
    e.strReason.clear();
    if (reason != doc.MemberEnd() && reason->value.IsString())
        e.strReason.assign(reason->value.GetString(), reason->value.GetStringLength());
    return true;
}

std::string DeadTokenValue(const SDeadToken& e) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("since");
    w.Int64(e.nSince);
    w.Key("reason");
    w.String(e.strReason.data(), static_cast<rapidjson::SizeType>(e.strReason.size()));
    w.Key("at");
    w.Int64(e.nAt);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

std::string IsoTime(long long nMs) {
    std::time_t s = static_cast<std::time_t>(nMs >= 0 ? nMs / 1000 : (nMs - 999) / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char at[40];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03lldZ", at, ((nMs % 1000) + 1000) % 1000);
    return out;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Pipeline(CRedisNodes& redis, const std::vector<std::vector<std::string>>& vecCalls,
              std::vector<CReply>& vecReplies) {
    vecReplies.clear();
    vecReplies.resize(vecCalls.size());
    struct SPipe {
        CRedis* pNode;
        std::vector<size_t> vecItems;
    };
    std::vector<SPipe> pipes;
    bool all = true;
    for (size_t i = 0; i < vecCalls.size(); ++i) {
        CRedis* node = redis.NodeFor(CommandKey(vecCalls[i]));
        if (!node || !node->Connected()) {
            all = false;
            continue;
        }
        auto it = std::find_if(pipes.begin(), pipes.end(), [&](const SPipe& p) { return p.pNode == node; });
        if (it == pipes.end()) it = pipes.insert(pipes.end(), SPipe{node, {}});
        it->vecItems.push_back(i);
        node->Append(vecCalls[i]);
    }
    for (SPipe& p : pipes)
        if (!p.pNode->Flush()) redis.NodeFailed(p.pNode);
    std::vector<size_t> redirected;
    for (SPipe& p : pipes) {
        for (size_t i : p.vecItems) {
            CReply reply = p.pNode->GetReply();
            if (!reply) {
                redis.NodeFailed(p.pNode);
                all = false;
                break;  // the rest of this pipeline is lost with it
            }
            if (IsRedirect(reply.get())) redirected.push_back(i);
            vecReplies[i] = std::move(reply);
        }
    }
    for (size_t i : redirected) {
        vecReplies[i] = redis.Follow(std::move(vecReplies[i]), vecCalls[i]);
        if (!vecReplies[i]) all = false;
    }
    return all;
}

bool CheckLedger(CRedisNodes& redis, const std::vector<std::pair<std::string, std::string>>& vecAsks,
                 std::vector<long long>& vecSince, std::string& strError) {
    constexpr size_t kFieldsPerCall = 1000;
    vecSince.assign(vecAsks.size(), -1);
    if (vecAsks.empty()) return true;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::vector<size_t>> asks;  // each call's fields: their index in vecAsks
    std::map<std::string, size_t> open;  // key -> its call still taking fields
    for (size_t i = 0; i < vecAsks.size(); ++i) {
        auto it = open.find(vecAsks[i].first);
        if (it == open.end() || asks[it->second].size() >= kFieldsPerCall) {
            calls.push_back({"HMGET", vecAsks[i].first});
            asks.emplace_back();
            open[vecAsks[i].first] = calls.size() - 1;
            it = open.find(vecAsks[i].first);
        }
        calls[it->second].push_back(vecAsks[i].second);
        asks[it->second].push_back(i);
    }
    if (!redis.Connected() && !redis.Connect(strError)) return false;
    std::vector<CReply> replies;
    if (!Pipeline(redis, calls, replies)) {
        strError = redis.Error();
        vecSince.assign(vecAsks.size(), -1);
        return false;
    }
    SDeadToken entry;
    for (size_t k = 0; k < calls.size(); ++k) {
        const redisReply* r = replies[k].get();
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != asks[k].size()) {
            strError = r ? ReplyText(r) : redis.Error();
            vecSince.assign(vecAsks.size(), -1);
            return false;
        }
        for (size_t f = 0; f < r->elements; ++f) {
            const redisReply* v = r->element[f];
            if (v && v->type == REDIS_REPLY_STRING && ParseDeadToken(v->str, v->len, entry))
                vecSince[asks[k][f]] = entry.nSince;
        }
    }
    return true;
}

void CLedgerWriter::Start(const SRedisUrl& stUrl, CLogFn fnLog) { Start({stUrl}, false, nullptr, std::move(fnLog)); }

void CLedgerWriter::Start(const std::vector<SRedisUrl>& vecSeeds, bool bCluster, SRedirectCounts* pRedirects,
                          CLogFn fnLog, CUpkeepFn fnUpkeep) {
    m_redis.Setup(vecSeeds, bCluster, 5000, pRedirects);
    m_log = std::move(fnLog);
    m_upkeep = std::move(fnUpkeep);
    m_thread = std::thread([this] { Loop(); });
}

void CLedgerWriter::Record(std::string strKey, std::string strToken, std::string strValue) {
    Push({false, std::move(strKey), std::move(strToken), std::move(strValue)});
}

void CLedgerWriter::Remove(std::string strKey, std::string strToken) {
    Push({true, std::move(strKey), std::move(strToken), std::string()});
}

void CLedgerWriter::Push(SOp stOp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ops.size() >= kMaxOps) {
        ++m_lost;
        return;
    }
    m_ops.push_back(std::move(stOp));
    m_cond.notify_one();
}

void CLedgerWriter::Stop(int nGraceMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_stopping = true;
        m_give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(nGraceMs);
        m_cond.notify_one();
    }
    m_thread.join();
}

void CLedgerWriter::Loop() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_upkeep = Clock::now();
    for (;;) {
        bool stop;
        unsigned long long lost;
        Clock::time_point give_up;
        if (m_upkeep && Clock::now() >= next_upkeep && m_batch.empty() && !m_stopping) {
            std::string error;
            if (m_redis.Connected() || m_redis.Connect(error)) {
                m_upkeep(m_redis, m_stopping);
                next_upkeep = Clock::now() + std::chrono::hours(1);
            } else {
                ++m_errors;
                next_upkeep = Clock::now() + std::chrono::seconds(1);
            }
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_batch.empty()) {
                if (m_upkeep)
                    m_cond.wait_until(lock, next_upkeep, [&] { return m_stop || !m_ops.empty(); });
                else
                    m_cond.wait(lock, [&] { return m_stop || !m_ops.empty(); });
            }
            while (!m_ops.empty() && m_batch.size() < 1000) {
                m_batch.push_back(std::move(m_ops.front()));
                m_ops.pop_front();
            }
            stop = m_stop;
            give_up = m_give_up;
            lost = m_lost;
            m_lost = 0;
        }
        if (lost) m_log("the dead-token ledger's queue was full: " + std::to_string(lost) + " writes dropped");
        if (m_batch.empty()) {
            if (stop) return;
            continue;
        }
        if (Write()) continue;
        if (stop && Clock::now() >= give_up) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log("stopped: " + std::to_string(m_batch.size() + m_ops.size()) +
                  " writes to the dead-token ledger not made");
            return;
        }
        // Redis out of reach or passing trouble: again in a second (sooner at a stop).
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_until(lock, stop ? std::min(give_up, Clock::now() + std::chrono::seconds(1))
                                     : Clock::now() + std::chrono::seconds(1),
                          [&] { return m_stop != stop; });
    }
}

// The batch in one pipeline; true once written (or refused for good: one
// line, those dropped).
bool CLedgerWriter::Write() {
    std::string error;
    const bool quiet = NowMs() < m_quiet_until_ms;
    auto say = [&](const std::string& strLine) {
        if (quiet) return;
        m_quiet_until_ms = NowMs() + 1000;
        m_log(strLine);
    };
    if (!m_redis.Connected() && !m_redis.Connect(error)) {
        ++m_errors;
        say("redis: writing the dead-token ledger: " + OneLine(error, 200) + "; trying again");
        return false;
    }
    std::vector<std::vector<std::string>> calls;
    calls.reserve(m_batch.size());
    for (const SOp& op : m_batch)
        calls.push_back(op.bRemove ? std::vector<std::string>{"HDEL", op.strKey, op.strToken}
                                   : std::vector<std::string>{"HSET", op.strKey, op.strToken, op.strValue});
    std::vector<CReply> replies;
    const bool reached = Pipeline(m_redis, calls, replies);
    std::vector<SOp> again;
    for (size_t i = 0; i < calls.size(); ++i) {
        const redisReply* r = replies[i].get();
        if (r && r->type != REDIS_REPLY_ERROR) {
            if (!m_batch[i].bRemove) ++m_recorded;
            continue;
        }
        if (r && error.empty()) error = ReplyText(r);
        // An answer lost or an error that passes: kept for the next try
        // (HSET and HDEL bear a repeat).
        if (!r || worker::IsTransientError(ReplyText(r))) again.push_back(std::move(m_batch[i]));
    }
    if (!reached) {
        if (error.empty()) error = m_redis.Error();
        m_redis.Close();
    }
    if (!error.empty()) ++m_errors;
    if (!error.empty())
        say("redis: writing the dead-token ledger failed (" + OneLine(error, 200) + ")" +
            (again.empty() ? "; those entries are not recorded" : "; trying again"));
    m_batch.swap(again);
    return m_batch.empty();
}

}  // namespace qelpush

// Consumer upkeep, on the reader (main) thread: the group made on every
// stream at start and made again when it is lost, the result streams'
// types checked, and quiet consumers removed.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "worker_core.h"

namespace qelpush {
namespace worker {

// A NOGROUP answer: the group was destroyed (or Redis lost it) while this
// worker ran. PrepareStreams makes it again (and says so).
bool CWorker::LostGroup(const redisReply* pReply) {
    if (ReplyText(pReply).compare(0, 7, "NOGROUP") != 0) return false;
    m_streams_ready = false;
    return true;
}

namespace {

// An entry ID's two numbers; 0-0 for a text that is none.
std::pair<unsigned long long, unsigned long long> IdNumbers(const std::string& strId) {
    char* end = nullptr;
    unsigned long long ms = std::strtoull(strId.c_str(), &end, 10), seq = 0;
    if (end && *end == '-') seq = std::strtoull(end + 1, nullptr, 10);
    return {ms, seq};
}

// The group made on a stream where it is missing: at ARGV[2] (at start 0,
// later the last entry this worker saw), or at 0 when the stream is gone
// too (all it holds then came after). One script, so that an entry added
// in between is on one side of the start. KEYS: the stream; ARGV: the
// group, the start. Answers "made" and the start, or "there" and the
// group's last delivered ID; an error as Redis gave it.
const char* const kGroupScript =
    "local start = ARGV[2]\n"
    "if redis.call('EXISTS', KEYS[1]) == 0 then start = '0' end\n"
    "local made = redis.pcall('XGROUP', 'CREATE', KEYS[1], ARGV[1], start, 'MKSTREAM')\n"
    "if type(made) ~= 'table' or not made.err then return {'made', start} end\n"
    "if string.sub(made.err, 1, 9) ~= 'BUSYGROUP' then return made end\n"
    "for _, g in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do\n"
    "  local name, last\n"
    "  for i = 1, #g - 1, 2 do\n"
    "    if g[i] == 'name' then name = g[i + 1] elseif g[i] == 'last-delivered-id' then last = g[i + 1] end\n"
    "  end\n"
    "  if name == ARGV[1] then return {'there', last or ''} end\n"
    "end\n"
    "return {'there', ''}\n";

}  // namespace

void CWorker::SawEntry(const std::string& strStream, const std::string& strId) {
    std::string& last = m_last_seen[strStream];
    if (last.empty() || IdNumbers(last) < IdNumbers(strId)) last = strId;
}

// The group on every stream (created with the stream when missing), and
// the result streams of the right type. False on a connection failure.
//
// At start the group is made at 0: the entries added before the first
// worker are the group's too. Made again later (destroyed, or lost with a
// Redis that came back empty or a master whose replica lacked it), it starts
// at the last entry this worker saw on that stream (read, or the group's
// last delivered one when it last found the group): never at 0, which would
// hand out the history and the entries held here again, nor at the end,
// which would skip for ever what was added since the loss. A Redis that came
// back empty makes its IDs from the time, later than any seen before. Of
// several workers making it at once, one makes it; the others find it.
bool CWorker::PrepareStreams() {
    if (m_o.shards > 0) {
        std::string error;
        EShardCount count = RecordShardCount(m_reader, m_o.prefix, m_o.shards, "worker", error);
        if (count == EShardCount::kOther) {
            Log("redis: %s; stopping", OneLine(error, 400).c_str());
            m_usage_fatal = true;
            Fatal();
            return false;
        }
        if (count == EShardCount::kFailed) {
            ++m_redis_errors;
            if (!Quiet(m_quiet_until_ms)) Log("redis: shard count: %s", OneLine(error, 300).c_str());
            return false;
        }
    }
    for (const auto& s : m_o.streams) {
        auto seen = m_last_seen.find(s);
        std::string start = !m_group_made || seen == m_last_seen.end() ? "0" : seen->second;
        CReply r = m_reader.Command({"EVAL", kGroupScript, "1", s, m_o.group, start});
        if (!r) {
            RedisError("XGROUP CREATE", m_reader);
            return false;
        }
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
            ReplyError("XGROUP CREATE", s, r.get());
            return false;
        }
        std::string how = ReplyText(r->element[0]), at = ReplyText(r->element[1]);
        if (!at.empty()) SawEntry(s, at);
        if (how == "made" && m_group_made)
            Log("redis: group %s was gone from %s: made again at %s (%s)", OneLine(m_o.group, 200).c_str(),
                OneLine(s, 200).c_str(), OneLine(at, 64).c_str(),
                at == "0" ? "the stream was gone too: all it holds is new"
                          : "the last entry this worker saw there; every later one is delivered");
    }
    // A result written to a key of another type would be lost with its
    // acknowledgement (a transaction has no rollback): refuse to start.
    std::vector<std::string> keys = {m_o.results, m_o.dead};
    if (!m_results_of.empty()) {
        keys.clear();
        for (const auto& s : m_o.streams) keys.insert(keys.end(), {ResultsOf(s), DeadOf(s)});
    }
    for (const std::string* key = keys.data(); key != keys.data() + keys.size(); ++key) {
        CReply r = m_reader.Command({"TYPE", *key});
        if (!r) {
            RedisError("TYPE", m_reader);
            return false;
        }
        std::string type = ReplyText(r.get());
        if (type != "stream" && type != "none") {
            Log("redis: %s is a %s, not a stream: stopping", OneLine(*key, 200).c_str(), OneLine(type, 20).c_str());
            m_fatal = true;
            g_stop = true;
            return false;
        }
    }
    m_streams_ready = true;
    m_group_made = true;
    m_own_cursor.assign(m_o.streams.size(), "0");
    m_recovering = true;
    return true;
}

// Consumers that have held nothing for long (workers gone after their
// entries were taken over) are removed, so the group's list stays small.
// A live worker touches the group every fraction of a second, and one that
// holds entries is never removed (that would drop its pending list).
void CWorker::TidyConsumers() {
    long long quiet_ms = static_cast<long long>(std::max(600.0, 10 * m_o.claim_idle) * 1000);
    for (const auto& stream : m_o.streams) {
        CReply r = m_reader.Command({"XINFO", "CONSUMERS", stream, m_o.group});
        if (!r) {
            RedisError("XINFO CONSUMERS", m_reader);
            return;
        }
        for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
            const redisReply* c = r->element[i];
            std::string name;
            long long pending = -1, idle = -1;
            for (size_t j = 0; c && c->type == REDIS_REPLY_ARRAY && j + 1 < c->elements; j += 2) {
                std::string key = ReplyText(c->element[j]);
                const redisReply* v = c->element[j + 1];
                if (key == "name") name = ReplyText(v);
                else if (key == "pending" && v->type == REDIS_REPLY_INTEGER) pending = v->integer;
                else if (key == "idle" && v->type == REDIS_REPLY_INTEGER) idle = v->integer;
            }
            if (name.empty() || name == m_o.consumer || pending != 0 || idle < quiet_ms) continue;
            if (!m_reader.Command({"XGROUP", "DELCONSUMER", stream, m_o.group, name})) {
                RedisError("XGROUP DELCONSUMER", m_reader);
                return;
            }
        }
    }
}

// This consumer out of the group on every stream where it holds nothing.
void CWorker::LeaveGroup() {
    for (const auto& stream : m_o.streams) {
        CReply p = m_reader.Command({"XPENDING", stream, m_o.group, "-", "+", "1", m_o.consumer});
        if (p && p->type == REDIS_REPLY_ARRAY && p->elements == 0)
            m_reader.Command({"XGROUP", "DELCONSUMER", stream, m_o.group, m_o.consumer});
    }
}

}  // namespace worker
}  // namespace qelpush

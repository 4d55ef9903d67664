// Consumer upkeep, on the reader (main) thread: the group made on every
// stream at start and made again when it is lost, the result streams'
// types checked, and quiet consumers removed.
#include <algorithm>
#include <vector>

#include "worker_core.h"

namespace qelpush {
namespace worker {

// A NOGROUP answer: the group was destroyed (or Redis lost it) while this
// worker ran. It is made again at the streams' ends: made at 0 it would hand
// out every entry still in a stream, history and the ones held here alike.
bool CWorker::LostGroup(const redisReply* pReply) {
    if (ReplyText(pReply).compare(0, 7, "NOGROUP") != 0) return false;
    if (m_streams_ready)
        Log("redis: group %s is gone (%s); made again at the end of its streams, for entries added from now on",
            OneLine(m_o.group, 200).c_str(), OneLine(ReplyText(pReply), 200).c_str());
    m_streams_ready = false;
    return true;
}

// The group on every stream (created with the stream when missing), and
// the result streams of the right type. False on a connection failure.
bool CWorker::PrepareStreams() {
    for (const auto& s : m_o.streams) {
        // At start from the beginning: the entries added before the first
        // worker are the group's too.
        CReply r = m_reader.Command({"XGROUP", "CREATE", s, m_o.group, m_group_made ? "$" : "0", "MKSTREAM"});
        if (!r) {
            RedisError("XGROUP CREATE", m_reader);
            return false;
        }
        if (r->type == REDIS_REPLY_ERROR && ReplyText(r.get()).compare(0, 9, "BUSYGROUP") != 0) {
            ReplyError("XGROUP CREATE", s, r.get());
            return false;
        }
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

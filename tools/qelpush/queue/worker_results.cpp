// Result writing, on the writer thread: the script that adds a result (and
// the dead stream's entry) and only then acknowledges the request, called in
// pipelined batches; what cannot be written stays pending.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "worker_core.h"

namespace qelpush {
namespace worker {

constexpr size_t kWriteBatch = 256;

namespace {

size_t OutcomeIndex(const std::string& s) {
    for (size_t i = 0; i < kOutcomeCount; ++i)
        if (s == kOutcomes[i]) return i;
    return kOutcomeCount - 1;
}

}  // namespace

void CWorker::WriterLoop() {
    for (;;) {
        std::vector<SResult> batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_result_cond.wait(lock, [&] { return m_writer_stop || !m_results.empty(); });
            if (m_results.empty() || m_writer_give_up) return;
            while (!m_results.empty() && batch.size() < kWriteBatch) {
                batch.push_back(std::move(m_results.front()));
                m_results.pop_front();
            }
        }
        // Kept until written: Redis may be away for a while. Past the drain
        // time the entries stay pending for the other workers.
        while (!WriteBatch(batch))
            if (m_writer_give_up) return;
    }
}

// Adds a result (and maybe a dead entry), and only once they are in
// acknowledges (and deletes) the request: an error of an XADD ends the
// script before the acknowledgement. KEYS: the result stream, the request
// stream, the dead stream; ARGV: the group, the entry, "1" to delete it, the
// maximal length, this consumer, the count R of results (a multicast's: one
// per token), then for each the count N of its field texts and those N
// texts, then the dead entry's (none: no dead entry).
// Only while the entry is still this consumer's: one that another consumer
// claimed (this worker paused or stalled past --claim-idle) gets its result
// from that one, and this script answers 0. Pending for none, it was either
// acknowledged by that one (and deleted, unless --keep-requests) or its
// group was lost and made again; a group or stream gone (XPENDING's error)
// leaves nothing holding the request: the result is written, and the
// acknowledgement's error is no error.
const char* const kWriteScript =
    "local p = redis.pcall('XPENDING', KEYS[2], ARGV[1], ARGV[2], ARGV[2], 1)\n"
    "if not p.err then\n"
    "  if p[1] then\n"
    "    if p[1][2] ~= ARGV[5] then return 0 end\n"
    "  elseif ARGV[3] == '1' and #redis.call('XRANGE', KEYS[2], ARGV[2], ARGV[2]) == 0 then\n"
    "    return 0\n"
    "  end\n"
    "end\n"
    "local pos, id = 7, nil\n"
    "for _ = 1, tonumber(ARGV[6]) do\n"
    "  local n = tonumber(ARGV[pos])\n"
    "  id = redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[4], '*', unpack(ARGV, pos + 1, pos + n))\n"
    "  pos = pos + 1 + n\n"
    "end\n"
    "if #ARGV >= pos then redis.call('XADD', KEYS[3], 'MAXLEN', '~', ARGV[4], '*', unpack(ARGV, pos)) end\n"
    "redis.pcall('XACK', KEYS[2], ARGV[1], ARGV[2])\n"
    "if ARGV[3] == '1' then redis.pcall('XDEL', KEYS[2], ARGV[2]) end\n"
    "return id\n";

// On every master (one node without a cluster): the script's SHA is the
// same everywhere.
bool CWorker::LoadScript() {
    std::vector<CRedis*> nodes = m_writer.Masters();
    if (nodes.empty()) {
        RedisError("SCRIPT LOAD", m_writer);
        return false;
    }
    for (CRedis* node : nodes) {
        CReply r = node->Command({"SCRIPT", "LOAD", kWriteScript});
        if (!r) {
            m_writer.NodeFailed(node);
            RedisError("SCRIPT LOAD", m_writer);
            return false;
        }
        if (r->type != REDIS_REPLY_STRING) {
            ReplyError("SCRIPT LOAD", "", r.get());
            return false;
        }
        m_script_sha = ReplyText(r.get());
    }
    return true;
}

// One script call per result, pipelined (in a cluster, one pipeline per
// master, the results of its shards); every reply checked. A result
// written leaves the batch; one refused for a passing reason stays for the
// next try; one refused for good leaves its request pending (one line per
// batch) and stops the worker. False while some are left to write.
bool CWorker::WriteBatch(std::vector<SResult>& vecBatch) {
    if (!Connect(m_write_link, m_writer_give_up)) {
        m_script_sha.clear();
        m_write_failing = true;
        return false;
    }
    if (m_script_sha.empty() && !LoadScript()) {
        if (m_fatal) GiveUp(vecBatch);
        else {
            m_write_failing = true;
            // A lost connection waits in Connect.
            if (m_writer.Connected()) WaitBackoff(m_write_link, m_writer_give_up);
        }
        return m_fatal;
    }
    std::vector<std::vector<std::string>> calls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another consumer's since a pause: its result is that one's to write.
        auto taken = std::remove_if(vecBatch.begin(), vecBatch.end(), [&](const SResult& r) {
            if (!m_slots[r.nSlot].bTaken) return false;
            ReleaseSlot(r.nSlot);
            return true;
        });
        vecBatch.erase(taken, vecBatch.end());
        calls.resize(vecBatch.size());
        for (size_t i = 0; i < vecBatch.size(); ++i) {
            const SResult& r = vecBatch[i];
            const SSlot& s = m_slots[r.nSlot];
            const std::string &results = ResultsOf(s.strStream), &dead = DeadOf(s.strStream);
            std::vector<std::string>& args = calls[i];
            args = {"EVALSHA",  m_script_sha, "3",        r.bDead ? dead : results,       s.strStream,
                    dead,       m_o.group,    s.strEntry, m_o.keep_requests ? "0" : "1", std::to_string(m_o.results_maxlen),
                    m_o.consumer, "1"};
            auto common = [&] {
                args.insert(args.end(), {"entry", s.strEntry, "stream", s.strStream, "id", s.strId, "service",
                                         s.strService, "app", s.strApp});
            };
            if (r.bTokens) {
                // A multicast: one result per token, then one acknowledgement.
                args.back() = std::to_string(s.vecTokens.size());
                const STokenResult* failed = nullptr;
                for (const STokenResult& t : s.vecTokens) {
                    const size_t count_at = args.size();
                    args.emplace_back();
                    common();
                    args.insert(args.end(), {"outcome", t.strOutcome, "token", t.strToken, "status", t.strStatus,
                                             "attempts", t.strAttempts, "reason", t.strReason, "consumer",
                                             m_o.consumer, "time", t.strTime});
                    args[count_at] = std::to_string(args.size() - count_at - 1);
                    if (!failed && t.strOutcome == "failed") failed = &t;
                }
                if (failed) {
                    common();
                    args.insert(args.end(), {"msg", s.strMsg, "deliveries", std::to_string(s.nDeliveries), "outcome",
                                             "failed", "token", failed->strToken, "status", failed->strStatus,
                                             "attempts", failed->strAttempts, "reason", failed->strReason, "consumer",
                                             m_o.consumer, "time", failed->strTime});
                }
                continue;
            }
            args.emplace_back();
            const size_t first = args.size();
            common();
            if (r.bDead) {
                args.insert(args.end(), {"msg", s.strMsg, "deliveries", std::to_string(s.nDeliveries)});
            } else {
                args.insert(args.end(), {"outcome", r.strOutcome});
                if (!r.strToken.empty()) args.insert(args.end(), {"token", r.strToken});
                args.insert(args.end(), {"status", r.strStatus});
                if (!r.strAttempts.empty()) args.insert(args.end(), {"attempts", r.strAttempts});
            }
            args.insert(args.end(), {"reason", r.strReason, "consumer", m_o.consumer, "time", r.strTime});
            args[first - 1] = std::to_string(args.size() - first);
            if (r.bAlsoDead) {
                common();
                args.insert(args.end(), {"msg", s.strMsg, "deliveries", std::to_string(s.nDeliveries), "outcome",
                                         r.strOutcome, "status", r.strStatus, "attempts", r.strAttempts, "reason",
                                         r.strReason, "consumer", m_o.consumer, "time", r.strTime});
            }
        }
    }
    struct SPipe {
        CRedis* pNode;
        std::vector<size_t> vecItems;
    };
    std::vector<SPipe> pipes;
    std::vector<SResult> again, refused;
    std::string first_error;
    bool lost = false;
    for (size_t i = 0; i < vecBatch.size(); ++i) {
        CRedis* node = m_writer.NodeFor(calls[i][3]);
        if (!node) {
            if (!lost) RedisError("writing results", m_writer);
            lost = true;
            continue;  // kept below
        }
        auto it = std::find_if(pipes.begin(), pipes.end(), [&](const SPipe& p) { return p.pNode == node; });
        if (it == pipes.end()) it = pipes.insert(pipes.end(), SPipe{node, {}});
        it->vecItems.push_back(i);
        node->Append(calls[i]);
    }
    std::vector<bool> placed(vecBatch.size(), false);
    auto take = [&](size_t i, CReply reply) {
        SResult& r = vecBatch[i];
        if (reply->type == REDIS_REPLY_STRING) {
            if (r.bDead || r.bAlsoDead) ++m_dead;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (r.bTokens)
                for (const STokenResult& t : m_slots[r.nSlot].vecTokens) ++m_outcomes[OutcomeIndex(t.strOutcome)];
            else if (!r.bDead) ++m_outcomes[OutcomeIndex(r.strOutcome)];
            ReleaseSlot(r.nSlot);
            return;
        }
        if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
            // Another consumer's now: no second result (counted once, here
            // or when a pause check found it).
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_slots[r.nSlot].bTaken) ++m_taken_over;
            ReleaseSlot(r.nSlot);
            return;
        }
        std::string error = reply->type == REDIS_REPLY_ERROR ? ReplyText(reply.get()) : "an answer that is no entry ID";
        if (first_error.empty()) first_error = error;
        if (error.compare(0, 8, "NOSCRIPT") == 0) m_script_sha.clear();  // Redis restarted or flushed its scripts
        if (reply->type == REDIS_REPLY_ERROR && IsTransientError(error)) again.push_back(std::move(r));
        else refused.push_back(std::move(r));
    };
    std::vector<std::pair<size_t, CReply>> redirected;
    for (const SPipe& p : pipes) {
        bool gone = false;
        for (size_t i : p.vecItems) {
            placed[i] = true;
            CReply reply = gone ? nullptr : p.pNode->GetReply();
            if (!reply) {
                // Applied or not, the answer is lost: written again later (a
                // result may then come twice, never none).
                if (!gone) {
                    m_writer.NodeFailed(p.pNode);
                    RedisError("writing results", m_writer);
                }
                gone = lost = true;
                again.push_back(std::move(vecBatch[i]));
                continue;
            }
            if (IsRedirect(reply.get())) redirected.emplace_back(i, std::move(reply));
            else take(i, std::move(reply));
        }
    }
    for (auto& d : redirected) {
        CReply reply = m_writer.Follow(std::move(d.second), calls[d.first]);
        if (!reply) {
            RedisError("writing results", m_writer);
            lost = true;
            again.push_back(std::move(vecBatch[d.first]));
            continue;
        }
        take(d.first, std::move(reply));
    }
    for (size_t i = 0; i < vecBatch.size(); ++i)
        if (!placed[i]) again.push_back(std::move(vecBatch[i]));  // its node could not be reached
    if (!first_error.empty()) {
        ++m_redis_errors;
        if (!refused.empty() || !Quiet(m_write_quiet_until_ms))
            Log("redis: writing %zu results failed (%s); %s", again.size() + refused.size(),
                OneLine(first_error, 200).c_str(),
                refused.empty() ? "trying again" : "their requests stay pending; stopping");
    }
    if (!refused.empty()) {
        Fatal();
        GiveUp(refused);
    }
    vecBatch.swap(again);
    if (vecBatch.empty()) {
        m_write_link.fBackoff = 0;
        if (m_write_failing.exchange(false)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_room_cond.notify_all();  // the reader waits for writes to work
        }
        return true;
    }
    m_write_failing = true;
    // The reads' wait before the next try: Redis refuses for a while (a full
    // memory, a failover; a cluster node in its wait answers at once). A lost
    // connection to one node waits in Connect.
    if (!lost || m_writer.IsCluster()) WaitBackoff(m_write_link, m_writer_give_up);
    return false;
}

// Results that cannot be written: their requests stay pending, unacknowledged,
// for a later claim.
void CWorker::GiveUp(std::vector<SResult>& vecBatch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SResult& r : vecBatch) ReleaseSlot(r.nSlot);
    vecBatch.clear();
}

}  // namespace worker
}  // namespace qelpush

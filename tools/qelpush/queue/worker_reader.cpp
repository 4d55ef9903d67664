// Reading and claiming, on the reader (main) thread: new entries
// (XREADGROUP), this consumer's own pending history, idle entries of other
// consumers (XAUTOCLAIM), and the held ones kept from looking idle; each
// entry read takes a slot and is queued for the dispatchers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "worker_core.h"
#include "worker_json.h"

namespace qelpush {
namespace worker {

void CWorker::Queue(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
                    const std::vector<long>& vecDeliveries) {
    std::vector<SRawEntry> raw;
    raw.reserve(vecEntries.size());
    for (size_t i = 0; i < vecEntries.size(); ++i) {
        const redisReply* e = vecEntries[i];
        if (!e || e->type != REDIS_REPLY_ARRAY || e->elements != 2 || !e->element[0] ||
            e->element[0]->type != REDIS_REPLY_STRING)
            continue;
        SRawEntry r;
        r.strStream = strStream;
        r.strEntry = ReplyText(e->element[0]);
        r.nDeliveries = vecDeliveries[i];
        const redisReply* fields = e->element[1];
        if (fields && fields->type == REDIS_REPLY_ARRAY)
            for (size_t j = 0; j + 1 < fields->elements; j += 2)
                if (ReplyText(fields->element[j]) == "msg") {
                    // An oversized msg is refused without a copy (the dead
                    // stream gets it cut).
                    const redisReply* v = fields->element[j + 1];
                    r.bHasMsg = true;
                    r.bTooBig = v && v->type == REDIS_REPLY_STRING && v->len > kMaxMultiMsgBytes;
                    if (!r.bTooBig) r.strMsg = ReplyText(v);
                    else r.strMsg.assign(v->str, 1024);
                    break;
                }
        raw.push_back(std::move(r));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SRawEntry& r : raw) {
        // Never read beyond the room; an entry without one stays pending.
        if (m_free.empty()) break;
        // Handed out again while this worker still works on it (a group made
        // again behind its last entry): the copy at work answers for it.
        if (m_held.count(HeldKey(r.strStream, r.strEntry))) continue;
        r.nSlot = m_free.back();
        m_free.pop_back();
        SSlot& s = m_slots[r.nSlot];
        s.bUsed = true;
        s.bSent = false;
        ++s.nGen;
        s.strStream = r.strStream;
        s.strEntry = r.strEntry;
        s.nDeliveries = r.nDeliveries;
        s.tTouched = Clock::now();
        m_held[HeldKey(s.strStream, s.strEntry)] = r.nSlot;
        m_dispatch.push_back(std::move(r));
    }
    m_dispatch_cond.notify_all();
}

void CWorker::ReadNew(size_t nRoom) {
    if (m_reader.IsCluster()) return ReadNewCluster(nRoom);
    // COUNT is per stream: never more than the room in all. With less room
    // than streams, a few streams in turn.
    const size_t k = m_o.streams.size();
    // At most 100 per stream: a reply holds whole entries, however large.
    size_t per = std::min<size_t>(100, std::max<size_t>(1, nRoom / k));
    size_t read = std::min(k, nRoom);
    std::vector<std::string> args = {"XREADGROUP", "GROUP", m_o.group, m_o.consumer, "COUNT", std::to_string(per),
                                     "BLOCK", "200", "STREAMS"};
    for (size_t i = 0; i < read; ++i) args.push_back(m_o.streams[(m_next_stream + i) % k]);
    m_next_stream = (m_next_stream + read) % k;
    for (size_t i = 0; i < read; ++i) args.push_back(">");
    CReply r = m_reader.Command(args);
    if (!r) {
        RedisError("XREADGROUP", m_reader);
        return;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        if (LostGroup(r.get())) return;
        ReplyError("XREADGROUP", "", r.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
    }
    TakeRead(r.get());
}

// An XREADGROUP answer's entries queued; how many.
size_t CWorker::TakeRead(const redisReply* r) {
    if (r->type != REDIS_REPLY_ARRAY) return 0;  // nil: nothing new within the block time
    size_t n = 0;
    for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* stream = r->element[i];
        if (!stream || stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
        std::string name = ReplyText(stream->element[0]);
        const redisReply* entries = stream->element[1];
        if (!entries || entries->type != REDIS_REPLY_ARRAY) continue;
        std::vector<const redisReply*> got(entries->element, entries->element + entries->elements);
        // In ID order: the last one is the latest this worker saw there.
        const redisReply* last = got.empty() ? nullptr : got.back();
        if (last && last->type == REDIS_REPLY_ARRAY && last->elements == 2 && last->element[0])
            SawEntry(name, ReplyText(last->element[0]));
        m_read += got.size();
        n += got.size();
        Queue(name, got, std::vector<long>(got.size(), 1));
    }
    return n;
}

// In a cluster a read never spans slots: each shard's stream is read on its
// own, the reads of one node in one pipeline, every node at once. When none
// had anything new, one stream of each node waits for entries (BLOCK).
void CWorker::ReadNewCluster(size_t nRoom) {
    const size_t k = m_o.streams.size();
    size_t per = std::min<size_t>(100, std::max<size_t>(1, nRoom / k));
    size_t count = std::min(k, nRoom);
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i) order.push_back((m_next_stream + i) % k);
    m_next_stream = (m_next_stream + count) % k;
    if (ReadRound(order, per, false)) {
        m_block_ms = kMinBlockMs;
        return;
    }
    if (g_stop) return;
    // Under load entries come to the streams not waited on as well: a short
    // wait; the longer, the longer all is quiet.
    if (ReadRound(order, per, true)) m_block_ms = kMinBlockMs;
    else m_block_ms = std::min(kMaxBlockMs, m_block_ms * 2);
}

size_t CWorker::ReadRound(const std::vector<size_t>& vecStreams, size_t nPer, bool bBlock) {
    struct SNodeReads {
        CRedis* pNode;
        std::vector<std::vector<std::string>> vecCalls;
    };
    std::vector<SNodeReads> reads;
    bool failed = false;
    for (size_t i : vecStreams) {
        const std::string& stream = m_o.streams[i];
        CRedis* node = m_reader.NodeFor(stream);
        if (!node) {
            RedisError("XREADGROUP", m_reader);
            failed = true;
            continue;
        }
        auto it = std::find_if(reads.begin(), reads.end(), [&](const SNodeReads& r) { return r.pNode == node; });
        if (it == reads.end()) it = reads.insert(reads.end(), SNodeReads{node, {}});
        else if (bBlock) continue;  // one waiting read per node
        std::vector<std::string> call = {"XREADGROUP", "GROUP", m_o.group, m_o.consumer, "COUNT", std::to_string(nPer)};
        if (bBlock) call.insert(call.end(), {"BLOCK", std::to_string(m_block_ms)});
        call.insert(call.end(), {"STREAMS", stream, ">"});
        it->vecCalls.push_back(std::move(call));
    }
    for (SNodeReads& r : reads) {
        for (const auto& call : r.vecCalls) r.pNode->Append(call);
        if (!r.pNode->Flush()) {
            m_reader.NodeFailed(r.pNode);
            RedisError("XREADGROUP", m_reader);
            r.pNode = nullptr;
            failed = true;
        }
    }
    size_t got = 0;
    auto take = [&](const std::vector<std::string>& vecCall, CReply reply) {
        if (reply->type == REDIS_REPLY_ERROR) {
            failed = true;
            if (!LostGroup(reply.get())) ReplyError("XREADGROUP", vecCall[vecCall.size() - 2], reply.get());
            return;
        }
        got += TakeRead(reply.get());
    };
    std::vector<std::pair<const std::vector<std::string>*, CReply>> redirected;
    for (SNodeReads& r : reads) {
        for (size_t i = 0; r.pNode && i < r.vecCalls.size(); ++i) {
            CReply reply = r.pNode->GetReply();
            if (!reply) {
                m_reader.NodeFailed(r.pNode);
                RedisError("XREADGROUP", m_reader);
                failed = true;
                break;  // the rest of this pipeline is lost with it
            }
            if (IsRedirect(reply.get())) redirected.emplace_back(&r.vecCalls[i], std::move(reply));
            else take(r.vecCalls[i], std::move(reply));
        }
    }
    for (auto& d : redirected) {
        CReply reply = m_reader.Follow(std::move(d.second), *d.first);
        if (!reply) {
            RedisError("XREADGROUP", m_reader);
            failed = true;
            continue;
        }
        take(*d.first, std::move(reply));
    }
    if (failed && !got && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
}

// How often each of these entries (of this consumer, in order) was
// delivered. False on a connection failure.
bool CWorker::DeliveryCounts(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
                             std::vector<long>& vecCounts) {
    std::map<std::string, long> counts;
    CReply p = m_reader.Command({"XPENDING", strStream, m_o.group, ReplyText(vecEntries.front()->element[0]),
                                 ReplyText(vecEntries.back()->element[0]), std::to_string(vecEntries.size() * 2 + 10),
                                 m_o.consumer});
    if (!p) {
        RedisError("XPENDING", m_reader);
        return false;
    }
    for (size_t i = 0; p->type == REDIS_REPLY_ARRAY && i < p->elements; ++i) {
        const redisReply* e = p->element[i];
        if (e && e->type == REDIS_REPLY_ARRAY && e->elements == 4 && e->element[3]->type == REDIS_REPLY_INTEGER)
            counts[ReplyText(e->element[0])] = static_cast<long>(e->element[3]->integer);
    }
    vecCounts.clear();
    for (const redisReply* e : vecEntries) {
        auto c = counts.find(ReplyText(e->element[0]));
        vecCounts.push_back(c == counts.end() ? 1 : c->second);
    }
    return true;
}

// Pending entries taken up again (recovered or claimed), each with its
// delivery count; nRoom goes down by as many. False on a connection failure.
bool CWorker::QueueWithCounts(const std::string& strStream, const std::vector<const redisReply*>& vecEntries,
                              size_t& nRoom) {
    if (vecEntries.empty()) return true;
    std::vector<long> deliveries;
    if (!DeliveryCounts(strStream, vecEntries, deliveries)) return false;
    Queue(strStream, vecEntries, deliveries);
    nRoom = nRoom > vecEntries.size() ? nRoom - vecEntries.size() : 0;
    return true;
}

// Entries read again (this consumer's history, idle ones claimed) may be
// the oversized ones that made a reply too large to read: this script keeps
// only each entry's first "msg", cut inside Redis to one byte over the
// limit, so none crosses the network whole and each is still refused as
// too large. KEYS: the stream; ARGV: that length, then "own" and
// XREADGROUP's group, consumer, count and cursor, or "claim" and
// XAUTOCLAIM's group, consumer, idle time, start and count.
// Entries cut to kMaxMultiMsgBytes + 1: this many fit in one reply.
constexpr size_t kReadAgainCount = 50;
static_assert(kReadAgainCount * (kMaxMultiMsgBytes + 64) < kMaxReplyBytes, "a reply of entries read again fits");

const char* const kReadScript =
    "local r, entries\n"
    "if ARGV[2] == 'claim' then\n"
    "  r = redis.call('XAUTOCLAIM', KEYS[1], ARGV[3], ARGV[4], ARGV[5], ARGV[6], 'COUNT', ARGV[7])\n"
    "  entries = r[2]\n"
    "else\n"
    "  r = redis.call('XREADGROUP', 'GROUP', ARGV[3], ARGV[4], 'COUNT', ARGV[5], 'STREAMS', KEYS[1], ARGV[6])\n"
    "  if not r then return r end\n"
    "  entries = r[1][2]\n"
    "end\n"
    "local limit = tonumber(ARGV[1])\n"
    "for _, e in ipairs(entries) do\n"
    "  local f = e[2]\n"
    "  if f then\n"
    "    e[2] = {}\n"
    "    for i = 1, #f - 1, 2 do\n"
    "      if f[i] == 'msg' then e[2] = {'msg', string.sub(f[i + 1], 1, limit)} break end\n"
    "    end\n"
    "  end\n"
    "end\n"
    "return r\n";

// kReadScript on strStream with vecArgs (from "own" or "claim" on); loaded
// first, and again when Redis lost it (a restart, SCRIPT FLUSH, a replica
// promoted): on every master of a cluster, each keeps its own scripts.
CReply CWorker::ReadAgain(const std::string& strStream, const std::vector<std::string>& vecArgs) {
    for (int attempt = 0;; ++attempt) {
        if (m_read_sha.empty()) {
            for (CRedis* node : m_reader.Masters()) {
                CReply l = node->Command({"SCRIPT", "LOAD", kReadScript});
                if (!l) m_reader.NodeFailed(node);
                if (!l || l->type != REDIS_REPLY_STRING) return l;
                m_read_sha = ReplyText(l.get());
            }
            if (m_read_sha.empty()) return nullptr;  // no master to be reached (Error() says why)
        }
        std::vector<std::string> args = {"EVALSHA", m_read_sha, "1", strStream, std::to_string(kMaxMultiMsgBytes + 1)};
        args.insert(args.end(), vecArgs.begin(), vecArgs.end());
        CReply r = m_reader.Command(args);
        if (r && r->type == REDIS_REPLY_ERROR && ReplyText(r.get()).compare(0, 8, "NOSCRIPT") == 0 && attempt == 0) {
            m_read_sha.clear();
            continue;
        }
        return r;
    }
}

// This consumer's own pending entries that it does not hold: read before a
// lost connection could bring them (or before a restart under the same
// name). Read from the group's history, a part at a time; true while
// there may be more.
bool CWorker::RecoverOwn(size_t nRoom) {
    bool more = false;
    for (size_t k = 0; k < m_o.streams.size(); ++k) {
        std::string& cursor = m_own_cursor[k];
        if (cursor.empty()) continue;
        if (nRoom == 0 || g_stop) {
            more = true;
            continue;
        }
        const std::string& stream = m_o.streams[k];
        CReply r = ReadAgain(stream, {"own", m_o.group, m_o.consumer, std::to_string(std::min(nRoom, kReadAgainCount)),
                                      cursor});
        if (!r) {
            RedisError("XREADGROUP", m_reader);
            return true;
        }
        const redisReply* entries = nullptr;
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 && r->element[0]->type == REDIS_REPLY_ARRAY &&
            r->element[0]->elements == 2)
            entries = r->element[0]->element[1];
        if (!entries || entries->type != REDIS_REPLY_ARRAY || entries->elements == 0) {
            cursor.clear();  // none left (or the group is gone: made again at the next read)
            continue;
        }
        std::vector<const redisReply*> got;
        std::vector<std::string> gone;
        for (size_t i = 0; i < entries->elements; ++i) {
            const redisReply* e = entries->element[i];
            if (!e || e->type != REDIS_REPLY_ARRAY || e->elements != 2) continue;
            cursor = ReplyText(e->element[0]);
            if (!e->element[1] || e->element[1]->type != REDIS_REPLY_ARRAY) gone.push_back(cursor);  // deleted
            else if (!Holds(stream, cursor)) got.push_back(e);
        }
        if (!gone.empty()) {
            // Nothing left to deliver: only the pending list still names them.
            std::vector<std::string> ack = {"XACK", stream, m_o.group};
            ack.insert(ack.end(), gone.begin(), gone.end());
            if (!m_reader.Command(ack)) {
                RedisError("XACK", m_reader);
                return true;
            }
        }
        if (!QueueWithCounts(stream, got, nRoom)) return true;
        more = true;
    }
    return more;
}

// Entries that other (dead) workers left idle: claimed and delivered here;
// those delivered too often go to the dead stream.
void CWorker::Claim(size_t nRoom) {
    long long idle_ms = static_cast<long long>(m_o.claim_idle * 1000);
    for (const auto& stream : m_o.streams) {
        std::string start = "0-0";
        while (nRoom > 0 && !g_stop) {
            size_t want = std::min(nRoom, kReadAgainCount);
            CReply r = ReadAgain(stream, {"claim", m_o.group, m_o.consumer, std::to_string(idle_ms), start,
                                          std::to_string(want)});
            if (!r) {
                RedisError("XAUTOCLAIM", m_reader);
                return;
            }
            if (r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
                if (LostGroup(r.get())) return;
                if (r->type == REDIS_REPLY_ERROR) ReplyError("XAUTOCLAIM", stream, r.get());
                break;
            }
            const redisReply* entries = r->element[1];
            std::vector<const redisReply*> got;
            for (size_t i = 0; entries && entries->type == REDIS_REPLY_ARRAY && i < entries->elements; ++i) {
                const redisReply* e = entries->element[i];
                if (!e || e->type != REDIS_REPLY_ARRAY || e->elements != 2) continue;  // deleted meanwhile
                if (Holds(stream, ReplyText(e->element[0]))) continue;  // ours, still at work
                got.push_back(e);
            }
            m_claimed += got.size();
            if (!QueueWithCounts(stream, got, nRoom)) return;
            start = ReplyText(r->element[0]);
            if (start == "0-0" || start.empty()) break;
        }
    }
}

// Entries of a service whose provider did not initialise here: idle at once
// for the other workers' next claim, their delivery count as before it.
void CWorker::HandBack() {
    std::vector<SHandBack> back;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        back.swap(m_hand_back);
    }
    long long idle_ms = static_cast<long long>(m_o.claim_idle * 1000);
    for (const SHandBack& b : back) {
        CReply r = m_reader.Command({"XCLAIM", b.strStream, m_o.group, m_o.consumer, "0", b.strEntry, "IDLE",
                                     std::to_string(idle_ms), "RETRYCOUNT",
                                     std::to_string(std::max(0L, b.nDeliveries - 1)), "JUSTID"});
        if (!r) {
            RedisError("XCLAIM", m_reader);
            return;
        }
    }
}

namespace {

// A stream ID's two numbers, for order.
std::pair<unsigned long long, unsigned long long> IdNumbers(const std::string& strId) {
    char* end = nullptr;
    unsigned long long ms = std::strtoull(strId.c_str(), &end, 10);
    unsigned long long seq = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : 0;
    return {ms, seq};
}

}  // namespace

// After a gap in the reader's loop long enough for the held entries to look
// idle (the process stopped, the host asleep, a long stall), another worker
// may have claimed some: those no longer in this consumer's pending list are
// given up, the unsent ones never sent, and no result is written for any of
// them (that one writes it). Before KeepHeld, which would take them back.
// False when Redis could not be asked about some: the next pass asks again.
bool CWorker::CheckStillOwn(Clock::duration dPaused) {
    std::map<std::string, std::vector<std::string>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SSlot& s : m_slots)
            if (s.bUsed && !s.bTaken) held[s.strStream].push_back(s.strEntry);
    }
    std::map<std::string, std::set<std::string>> own_of;  // the streams asked, this consumer's entries there
    size_t all = 0;
    bool failed = false;
    for (const auto& h : held) {
        const std::vector<std::string>& ids = h.second;
        all += ids.size();
        auto [low, high] = std::minmax_element(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
            return IdNumbers(a) < IdNumbers(b);
        });
        CReply p = m_reader.Command({"XPENDING", h.first, m_o.group, *low, *high, std::to_string(ids.size() * 2 + 10),
                                     m_o.consumer});
        if (!p) {
            // The other streams are still asked: their entries are not taken back.
            RedisError("XPENDING", m_reader);
            failed = true;
            continue;
        }
        if (p->type != REDIS_REPLY_ARRAY) continue;  // the group gone: nobody else holds them
        std::set<std::string>& own = own_of[h.first];
        for (size_t i = 0; i < p->elements; ++i) {
            const redisReply* e = p->element[i];
            if (e && e->type == REDIS_REPLY_ARRAY && e->elements == 4) own.insert(ReplyText(e->element[0]));
        }
    }
    size_t taken = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (SSlot& s : m_slots) {
            if (!s.bUsed || s.bTaken) continue;
            auto own = own_of.find(s.strStream);
            if (own == own_of.end() || own->second.count(s.strEntry)) continue;
            s.bTaken = true;
            ++taken;
        }
    }
    m_taken_over += taken;
    if (taken)
        Log("paused for %.1f s (over half of --claim-idle): %zu of the %zu entries held are another consumer's now; "
            "given up here, unsent or without a result",
            std::chrono::duration<double>(dPaused).count(), taken, all);
    return !failed;
}

// An entry this worker still works on (a slow service, a hold-back) must not
// look idle to the others: claimed again by this consumer, its idle time
// starts anew (JUSTID: the delivery count stays).
void CWorker::KeepHeld() {
    auto age = std::chrono::duration<double>(m_o.claim_idle / 3);
    Clock::time_point now = Clock::now();
    std::map<std::string, std::vector<std::string>> by_stream;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (SSlot& s : m_slots) {
            // Never one another consumer claimed: that would take it back.
            if (!s.bUsed || s.bTaken || now - s.tTouched < age) continue;
            by_stream[s.strStream].push_back(s.strEntry);
            s.tTouched = now;
        }
    }
    for (const auto& b : by_stream) {
        for (size_t i = 0; i < b.second.size(); i += 200) {
            std::vector<std::string> args = {"XCLAIM", b.first, m_o.group, m_o.consumer, "0"};
            args.insert(args.end(), b.second.begin() + static_cast<long>(i),
                        b.second.begin() + static_cast<long>(std::min(i + 200, b.second.size())));
            args.push_back("JUSTID");
            CReply r = m_reader.Command(args);
            if (!r) {
                RedisError("XCLAIM", m_reader);
                return;
            }
        }
    }
}

}  // namespace worker
}  // namespace qelpush

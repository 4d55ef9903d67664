#include "redis_cluster.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace qelpush {

using Clock = std::chrono::steady_clock;

unsigned KeySlot(const std::string& strKey) {
    size_t from = 0, len = strKey.size();
    size_t open = strKey.find('{');
    if (open != std::string::npos) {
        size_t close = strKey.find('}', open + 1);
        if (close != std::string::npos && close > open + 1) from = open + 1, len = close - open - 1;
    }
    uint16_t crc = 0;
    for (size_t i = from; i < from + len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(strKey[i]) << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc % kClusterSlots;
}

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

long long Integer(const redisReply* p) {
    if (!p) return -1;
    if (p->type == REDIS_REPLY_INTEGER) return p->integer;
    if (p->type == REDIS_REPLY_STRING) return std::atoll(std::string(p->str, p->len).c_str());
    return -1;
}

bool SetRange(CSlotMap& m, long long a, long long b, const std::string& strNode) {
    if (a < 0 || b < a || b >= static_cast<long long>(kClusterSlots)) return false;
    for (long long s = a; s <= b; ++s) m[static_cast<size_t>(s)] = strNode;
    return true;
}

// A node's answers come from the network: a name longer than a host name
// can be is none ("").
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxNodes = 1024;

std::string NodeName(std::string strHost, long long nPort, const std::string& strFallback) {
    if (strHost.empty() || strHost == "?") strHost = strFallback;
    if (strHost.size() > kMaxHostBytes || nPort <= 0 || nPort > 65535) return std::string();
    for (char ch : strHost)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::string();
    return strHost + ":" + std::to_string(nPort);
}

}  // namespace

std::string CommandKey(const std::vector<std::string>& v) {
    if (v.size() < 2) return std::string();
    std::string cmd = Upper(v[0]);
    if (cmd == "XREADGROUP" || cmd == "XREAD") {
        for (size_t i = 1; i + 1 < v.size(); ++i)
            if (Upper(v[i]) == "STREAMS") return v[i + 1];
        return std::string();
    }
    if (cmd == "EVALSHA" || cmd == "EVAL") return v.size() > 3 && v[2] != "0" ? v[3] : std::string();
    if (cmd == "XGROUP" || cmd == "XINFO") return v.size() > 2 ? v[2] : std::string();
    if (cmd == "SCRIPT" || cmd == "WAIT" || cmd == "CLUSTER" || cmd == "PING" || cmd == "INFO") return std::string();
    return v[1];
}

std::vector<std::string> SplitRedisUrls(const std::string& strUrls) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = strUrls.find(",redis://", start);
        out.push_back(strUrls.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// [["slots", [a, b, ...], "nodes", [[field, value, ...], ...]], ...]
bool ParseClusterShards(const redisReply* p, const std::string& strHost, CSlotMap& m) {
    if (!p || p->type != REDIS_REPLY_ARRAY) return false;
    m.assign(kClusterSlots, std::string());
    for (size_t i = 0; i < p->elements; ++i) {
        const redisReply* shard = p->element[i];
        if (!shard || shard->type != REDIS_REPLY_ARRAY) return false;
        const redisReply *slots = nullptr, *nodes = nullptr;
        for (size_t j = 0; j + 1 < shard->elements; j += 2) {
            std::string key = ReplyText(shard->element[j]);
            if (key == "slots") slots = shard->element[j + 1];
            else if (key == "nodes") nodes = shard->element[j + 1];
        }
        if (!slots || !nodes || slots->type != REDIS_REPLY_ARRAY || nodes->type != REDIS_REPLY_ARRAY) return false;
        std::string master;
        for (size_t j = 0; j < nodes->elements && master.empty(); ++j) {
            const redisReply* n = nodes->element[j];
            if (!n || n->type != REDIS_REPLY_ARRAY) continue;
            std::string ip, role;
            long long port = -1;
            for (size_t k = 0; k + 1 < n->elements; k += 2) {
                std::string key = ReplyText(n->element[k]);
                if (key == "ip") ip = ReplyText(n->element[k + 1]);
                else if (key == "port") port = Integer(n->element[k + 1]);
                else if (key == "role") role = ReplyText(n->element[k + 1]);
            }
            if (role == "master") master = NodeName(ip, port, strHost);
        }
        if (master.empty()) continue;  // a shard without slots, or its master unknown
        for (size_t j = 0; j + 1 < slots->elements; j += 2)
            if (!SetRange(m, Integer(slots->element[j]), Integer(slots->element[j + 1]), master)) return false;
    }
    return true;
}

// [[a, b, [host, port, id, ...], replicas...], ...]
bool ParseClusterSlots(const redisReply* p, const std::string& strHost, CSlotMap& m) {
    if (!p || p->type != REDIS_REPLY_ARRAY) return false;
    m.assign(kClusterSlots, std::string());
    for (size_t i = 0; i < p->elements; ++i) {
        const redisReply* r = p->element[i];
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return false;
        const redisReply* master = r->element[2];
        if (!master || master->type != REDIS_REPLY_ARRAY || master->elements < 2) return false;
        std::string name = NodeName(ReplyText(master->element[0]), Integer(master->element[1]), strHost);
        if (name.empty() || !SetRange(m, Integer(r->element[0]), Integer(r->element[1]), name)) return false;
    }
    return true;
}

bool FindClusterMode(const std::vector<SRedisUrl>& vecSeeds, bool bAsked, bool& bCluster, std::string& strError) {
    bCluster = bAsked;
    if (!bAsked) {
        CRedis c;
        std::string error;
        if (!c.Connect(vecSeeds.front(), 2000, error)) return true;
        CReply r = c.Command({"CLUSTER", "INFO"});
        bCluster = r && r->type == REDIS_REPLY_STRING;
        return true;
    }
    CRedisNodes probe;
    probe.Setup(vecSeeds, true, 2000, nullptr);
    std::string error;
    if (probe.Connect(error) || error.find("is not a cluster node") == std::string::npos) return true;
    strError = error;
    return false;
}

bool IsRedirect(const redisReply* p) {
    if (!p || p->type != REDIS_REPLY_ERROR) return false;
    std::string text = ReplyText(p);
    return text.compare(0, 6, "MOVED ") == 0 || text.compare(0, 4, "ASK ") == 0;
}

void CRedisNodes::Setup(const std::vector<SRedisUrl>& vecSeeds, bool bCluster, int nTimeoutMs,
                        SRedirectCounts* pCounts) {
    m_seeds = vecSeeds;
    m_cluster = bCluster;
    m_timeout_ms = nTimeoutMs;
    m_counts = pCounts;
}

bool CRedisNodes::Connect(std::string& strError) {
    if (!m_cluster) return m_single.Connect(m_seeds.front(), m_timeout_ms, strError);
    return Refresh(strError);
}

bool CRedisNodes::Connected() const { return m_cluster ? m_known : m_single.Connected(); }

void CRedisNodes::Close() {
    m_single.Close();
    for (auto& n : m_nodes) n->redis.Close();
    m_known = false;
}

std::string CRedisNodes::MapText() const {
    std::vector<std::pair<std::string, std::string>> ranges;  // node, its slot ranges
    for (size_t s = 0; s < m_map.size();) {
        size_t e = s;
        while (e + 1 < m_map.size() && m_map[e + 1] == m_map[s]) ++e;
        if (!m_map[s].empty()) {
            auto it = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first == m_map[s]; });
            if (it == ranges.end()) it = ranges.insert(ranges.end(), {m_map[s], std::string()});
            it->second += " " + std::to_string(s) + (e > s ? "-" + std::to_string(e) : std::string());
        }
        s = e + 1;
    }
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    for (const auto& r : ranges) out += (out.empty() ? "" : ", ") + r.first + r.second;
    return out;
}

CRedisNodes::SNode* CRedisNodes::Node(const std::string& strName) {
    for (auto& n : m_nodes)
        if (n->strName == strName) return n.get();
    size_t colon = strName.rfind(':');
    if (colon == std::string::npos || m_nodes.size() >= kMaxNodes) return nullptr;
    auto n = std::make_unique<SNode>();
    n->strName = strName;
    n->stUrl = m_seeds.front();  // the same user, password and database on every node
    n->stUrl.host = strName.substr(0, colon);
    if (n->stUrl.host.size() > 2 && n->stUrl.host.front() == '[') n->stUrl.host = n->stUrl.host.substr(1, n->stUrl.host.size() - 2);
    n->stUrl.port = std::atoi(strName.c_str() + colon + 1);
    m_nodes.push_back(std::move(n));
    return m_nodes.back().get();
}

// The seeds first, then every node met since: one that answers gives the map.
bool CRedisNodes::Refresh(std::string& strError) {
    m_next_refresh = Clock::now() + std::chrono::milliseconds(100);
    std::vector<SRedisUrl> tries = m_seeds;
    for (auto& n : m_nodes) tries.push_back(n->stUrl);
    std::string last = "no node";
    for (const SRedisUrl& u : tries) {
        CRedis c;
        std::string error;
        if (!c.Connect(u, std::min(m_timeout_ms, 2000), error)) {
            last = u.Shown() + ": " + error;
            continue;
        }
        CReply r = c.Command({"CLUSTER", "SHARDS"});
        CSlotMap map;
        bool ok = r && ParseClusterShards(r.get(), u.host, map);
        if (r && !ok) {
            if (r->type == REDIS_REPLY_ERROR && ReplyText(r.get()).find("cluster support disabled") != std::string::npos) {
                last = u.Shown() + " is not a cluster node (cluster support disabled)";
                continue;
            }
            // Older servers know only CLUSTER SLOTS.
            r = c.Command({"CLUSTER", "SLOTS"});
            ok = r && ParseClusterSlots(r.get(), u.host, map);
        }
        if (!ok) {
            last = u.Shown() + ": " + (r ? "CLUSTER SHARDS/SLOTS: " + ReplyText(r.get()) : c.Error());
            continue;
        }
        if (map != m_map) ++m_map_changes;
        m_map.swap(map);
        m_known = true;
        // While a master of the map is failing, its replica may take over at
        // any moment: the map is read again at each use, 10 times a second at most.
        m_stale = std::any_of(m_nodes.begin(), m_nodes.end(), [&](const std::unique_ptr<SNode>& n) {
            return n->bFailed && std::find(m_map.begin(), m_map.end(), n->strName) != m_map.end();
        });
        return true;
    }
    strError = last;
    m_stale = true;
    return false;
}

bool CRedisNodes::Open(SNode& n) {
    m_waiting = false;
    if (n.redis.Connected()) return true;
    if (n.bFailed && Clock::now() < n.tRetry) {
        m_waiting = true;
        m_error = n.strName + ": not reachable a moment ago";
        return false;
    }
    std::string error;
    if (n.redis.Connect(n.stUrl, m_timeout_ms, error)) {
        if (n.bFailed) ++m_reconnects;
        n.bFailed = false;
        n.fBackoff = 0;
        return true;
    }
    m_error = n.strName + ": " + error;
    Lost(n);
    return false;
}

// A node's connection failed: a wait that doubles up to 2 s before the next
// attempt, and the map read again (its replica may be the master now).
void CRedisNodes::Lost(SNode& n) {
    n.redis.Close();
    if (!n.bFailed) n.fBackoff = 0;
    n.bFailed = true;
    n.fBackoff = n.fBackoff <= 0 ? 0.1 : std::min(2.0, n.fBackoff * 2);
    n.tRetry = Clock::now() + std::chrono::milliseconds(static_cast<long>(n.fBackoff * 1000));
    m_stale = true;
}

CRedisNodes::SNode* CRedisNodes::NodeOfSlot(unsigned nSlot) {
    if (m_stale && Clock::now() >= m_next_refresh) {
        std::string error;
        Refresh(error);
    }
    if (m_map.empty() || m_map[nSlot].empty()) {
        m_waiting = false;
        m_error = "no master serves slot " + std::to_string(nSlot);
        m_stale = true;
        return nullptr;
    }
    return Node(m_map[nSlot]);
}

CRedis* CRedisNodes::NodeFor(const std::string& strKey) {
    if (!m_cluster) return &m_single;
    SNode* n = NodeOfSlot(KeySlot(strKey));
    if (!n || !Open(*n)) return nullptr;
    return &n->redis;
}

std::vector<CRedis*> CRedisNodes::Masters() {
    if (!m_cluster) return {&m_single};
    std::vector<std::string> names(m_map.begin(), m_map.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<CRedis*> out;
    for (const auto& name : names) {
        SNode* n = name.empty() ? nullptr : Node(name);
        if (n && Open(*n)) out.push_back(&n->redis);
    }
    return out;
}

CRedisNodes::SNode* CRedisNodes::Owner(CRedis* p) {
    for (auto& n : m_nodes)
        if (&n->redis == p) return n.get();
    return nullptr;
}

void CRedisNodes::NodeFailed(CRedis* p) {
    if (!m_cluster) return;
    SNode* n = Owner(p);
    if (n) {
        m_error = n->strName + ": " + n->redis.Error();
        Lost(*n);
    }
}

CReply CRedisNodes::Command(const std::vector<std::string>& vecArgs) {
    if (!m_cluster) {
        m_last = &m_single;
        return m_single.Command(vecArgs);
    }
    SNode* n = NodeOfSlot(KeySlot(CommandKey(vecArgs)));
    if (!n || !Open(*n)) return nullptr;
    CReply r = n->redis.Command(vecArgs);
    if (!r) {
        m_error = n->strName + ": " + n->redis.Error();
        Lost(*n);
        return nullptr;
    }
    m_last = &n->redis;
    return Redirected(std::move(r), vecArgs, 0);
}

CReply CRedisNodes::Follow(CReply stReply, const std::vector<std::string>& vecArgs) {
    if (!m_cluster) return stReply;
    return Redirected(std::move(stReply), vecArgs, 0);
}

// "MOVED 3999 127.0.0.1:6381": the slot has a new master (the map is read
// again; meanwhile that slot goes there). "ASK 3999 127.0.0.1:6381": this key
// is already at the node the slot moves to: ASKING there, then the command.
CReply CRedisNodes::Redirected(CReply r, const std::vector<std::string>& vecArgs, int nHops) {
    for (; r && r->type == REDIS_REPLY_ERROR && nHops < 5; ++nHops) {
        std::string text = ReplyText(r.get());
        bool moved = text.compare(0, 6, "MOVED ") == 0, ask = text.compare(0, 4, "ASK ") == 0;
        if (!moved && !ask) break;
        size_t sp1 = text.find(' '), sp2 = text.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) break;
        long slot = std::atol(text.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        std::string where = text.substr(sp2 + 1);
        size_t colon = where.rfind(':');
        if (slot < 0 || slot >= static_cast<long>(kClusterSlots) || colon == std::string::npos) break;
        // ":port": a node that does not know its own address
        where = NodeName(where.substr(0, colon), std::atol(where.c_str() + colon + 1), m_seeds.front().host);
        SNode* n = where.empty() ? nullptr : Node(where);
        if (!n) break;
        if (moved) {
            if (m_counts) ++m_counts->nMoved;
            if (m_map.size() == kClusterSlots) m_map[static_cast<size_t>(slot)] = where;
            m_stale = true;
            m_next_refresh = Clock::now();
        } else if (m_counts) {
            ++m_counts->nAsk;
        }
        if (!Open(*n)) return nullptr;
        if (ask) n->redis.Append({"ASKING"});
        n->redis.Append(vecArgs);
        CReply first = n->redis.GetReply();
        if (ask && first) first = n->redis.GetReply();
        if (!first) {
            m_error = n->strName + ": " + n->redis.Error();
            Lost(*n);
            return nullptr;
        }
        r = std::move(first);
        m_last = &n->redis;
    }
    return r;
}

EShardCount RecordShardCount(CRedisNodes& redis, const std::string& strPrefix, int nShards, const char* pWho,
                             std::string& strError) {
    const std::string key = strPrefix + ":shards", count = std::to_string(nShards);
    CReply r = redis.Command({"SET", key, count, "NX"});
    if (r && r->type == REDIS_REPLY_STATUS) return EShardCount::kSame;  // recorded now
    if (r && r->type == REDIS_REPLY_NIL) r = redis.Command({"GET", key});  // there already
    if (!r) {
        strError = redis.Error();
        return EShardCount::kFailed;
    }
    std::string text = ReplyText(r.get());
    if (r->type == REDIS_REPLY_STRING && text == count) return EShardCount::kSame;
    // Redis's answer is outside input: only a count of its own is shown.
    bool number = r->type == REDIS_REPLY_STRING && !text.empty() && text.size() <= 5 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (r->type == REDIS_REPLY_ERROR && text.compare(0, 9, "WRONGTYPE") != 0) {
        strError = key + ": " + text;
        return EShardCount::kFailed;
    }
    strError = key + ": the streams are for " + (number ? "--shards " + text : "a count that is none") + ", this " +
               pWho + " has --shards " + count + ": start every worker and enqueue with one --shards";
    return EShardCount::kOther;
}

}  // namespace qelpush

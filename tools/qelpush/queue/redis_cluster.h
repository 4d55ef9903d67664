// One Redis node, or the masters of a Redis Cluster, behind one interface
// for the worker and `enqueue`. Debian's hiredis has no cluster client: the
// slot map, one connection per master in use, MOVED and ASK are ours.
#ifndef QELPUSH_REDIS_CLUSTER_H
#define QELPUSH_REDIS_CLUSTER_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis_client.h"

namespace qelpush {

constexpr unsigned kClusterSlots = 16384;

// The cluster's hash slot of a key: CRC16 (XMODEM) of the key, or of its hash
// tag (the text between the first '{' and the next '}', when not empty).
unsigned KeySlot(const std::string& strKey);

// The key a command acts on, for routing; "" for none (any node).
std::string CommandKey(const std::vector<std::string>& vecArgs);

// "redis://a,redis://b" (repeated --redis, QELPUSH_REDIS_URL): each URL. A
// comma not followed by "redis://" belongs to its URL (a password may hold one).
std::vector<std::string> SplitRedisUrls(const std::string& strUrls);

// A slot map: for each slot, "host:port" of its master ("" when none serves it).
using CSlotMap = std::vector<std::string>;
// CLUSTER SHARDS and CLUSTER SLOTS answers; strHost stands in for a node
// that does not know its own address. False when the answer is not one.
bool ParseClusterShards(const redisReply* pReply, const std::string& strHost, CSlotMap& vecMap);
bool ParseClusterSlots(const redisReply* pReply, const std::string& strHost, CSlotMap& vecMap);

// Whether to speak to a cluster: bAsked (--cluster) wants one, and a seed
// that answers as no cluster node is an error (false); otherwise the first
// seed's CLUSTER INFO says (one node when it cannot be reached).
bool FindClusterMode(const std::vector<SRedisUrl>& vecSeeds, bool bAsked, bool& bCluster, std::string& strError);

// A MOVED or ASK answer. Followed only once every pipeline's answers are
// read: the node it names may have answers of its own still to come.
bool IsRedirect(const redisReply* pReply);

// Shared by the links of one process: what /metrics shows.
struct SRedirectCounts {
    std::atomic<unsigned long long> nMoved{0}, nAsk{0};
};

class CRedisNodes {
public:
    // vecSeeds: at least one; bCluster: commands go to the master of their key's slot.
    void Setup(const std::vector<SRedisUrl>& vecSeeds, bool bCluster, int nTimeoutMs, SRedirectCounts* pCounts);
    bool IsCluster() const { return m_cluster; }

    // One node: connects. A cluster: reads the slot map from the first node
    // that answers; connections to the masters open when first used.
    bool Connect(std::string& strError);
    // One node: connected. A cluster: a slot map is known.
    bool Connected() const;
    void Close();

    // One command, routed by its key; MOVED and ASK followed. Null when the
    // connection failed (Error() says why).
    CReply Command(const std::vector<std::string>& vecArgs);
    // A MOVED or ASK answer to vecArgs followed (the command sent where it
    // says); any other answer as it is.
    CReply Follow(CReply stReply, const std::vector<std::string>& vecArgs);
    // The connection to the master that serves strKey, connected; null when
    // that fails or the node is waiting out a failure (Waiting() then).
    CRedis* NodeFor(const std::string& strKey);
    // Every master's connection that is up or can be made now.
    std::vector<CRedis*> Masters();
    // A pipeline's connection failed: the map is read again soon.
    void NodeFailed(CRedis* pNode);

    // The connection that gave the last answer of Command.
    CRedis* LastNode() const { return m_last; }

    // One node only: pipelining.
    void Append(const std::vector<std::string>& vecArgs) { m_single.Append(vecArgs); }
    CReply GetReply() { return m_single.GetReply(); }

    const std::string& Error() const { return m_cluster ? m_error : m_single.Error(); }
    // The last failure was a node still in its wait after failing: no news.
    bool Waiting() const { return m_waiting; }
    // Grows with every connection to a master made after one failed: what
    // was read on the lost one may be pending without an answer.
    unsigned long Reconnects() const { return m_reconnects; }
    // Grows whenever a slot map read differs from the one before.
    unsigned long MapChanges() const { return m_map_changes; }
    // The masters of the map, "host:port slots a-b ..., ...", for a log line.
    std::string MapText() const;

private:
    struct SNode {
        std::string strName;  // host:port
        SRedisUrl stUrl;
        CRedis redis;
        bool bFailed = false;
        double fBackoff = 0;
        std::chrono::steady_clock::time_point tRetry;
    };
    bool Refresh(std::string& strError);
    SNode* Node(const std::string& strName);
    SNode* NodeOfSlot(unsigned nSlot);
    bool Open(SNode& stNode);
    void Lost(SNode& stNode);
    SNode* Owner(CRedis* pNode);
    CReply Redirected(CReply stReply, const std::vector<std::string>& vecArgs, int nHops);

    bool m_cluster = false;
    int m_timeout_ms = 5000;
    SRedirectCounts* m_counts = nullptr;
    std::vector<SRedisUrl> m_seeds;
    CRedis m_single;
    std::vector<std::unique_ptr<SNode>> m_nodes;
    CSlotMap m_map;
    bool m_known = false, m_stale = false;
    std::chrono::steady_clock::time_point m_next_refresh;
    std::string m_error;
    bool m_waiting = false;
    CRedis* m_last = nullptr;
    unsigned long m_reconnects = 0, m_map_changes = 0;
};

// --shards K kept beside the streams, in "<prefix>:shards" (set once, when
// a worker or enqueue first uses it): a worker with fewer shards than
// enqueue would leave the others unread. kOther: Redis holds another count
// (strError names both; pWho: "worker", "enqueue"); kFailed: it could not
// be asked (strError says why).
enum class EShardCount { kSame, kOther, kFailed };
EShardCount RecordShardCount(CRedisNodes& redis, const std::string& strPrefix, int nShards, const char* pWho,
                             std::string& strError);

}  // namespace qelpush

#endif

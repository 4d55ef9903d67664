// `qelpush enqueue`: JSON objects from standard input added to a stream,
// one entry per line, in pipelined batches. One thread.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "cli/plugin.h"
#include "cli/setup.h"
#include "redis_client.h"
#include "redis_cluster.h"
#include "worker.h"
#include "worker_json.h"

namespace qelpush {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// An answer that passes in a cluster: a failover, a slot on the move.
bool IsPassingClusterError(const std::string& s) {
    for (const char* p : {"TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "READONLY", "LOADING", "MOVED", "ASK "})
        if (s.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

// The shard of a request: crc32 of its token (or FCM topic) modulo K, so
// one device's messages keep their order.
std::string ShardStream(const SEnqueueOptions& o, const rapidjson::Document& stDoc) {
    std::string key;
    for (const char* name : {"token", "topic_target"}) {
        auto it = stDoc.FindMember(name);
        if (it != stDoc.MemberEnd() && it->value.IsString()) {
            key.assign(it->value.GetString(), it->value.GetStringLength());
            break;
        }
    }
    // A multicast goes with its first device.
    auto tokens = stDoc.FindMember("tokens");
    if (key.empty() && tokens != stDoc.MemberEnd() && tokens->value.IsArray() && !tokens->value.Empty() &&
        tokens->value[0].IsString())
        key.assign(tokens->value[0].GetString(), tokens->value[0].GetStringLength());
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
    return o.prefix + ":{" + std::to_string(crc % static_cast<uLong>(o.shards)) + "}:send";
}

}  // namespace

int RunEnqueue(SEnqueueOptions o) {
    if (o.redis.empty() && std::getenv("QELPUSH_REDIS_URL")) o.redis = std::getenv("QELPUSH_REDIS_URL");
    if (o.redis.empty()) o.redis = kDefaultRedisUrl;
    std::vector<SRedisUrl> seeds;
    std::string error;
    for (const std::string& u : SplitRedisUrls(o.redis)) {
        SRedisUrl url;
        if (!ParseRedisUrl(u, url, error)) {
            std::fprintf(stderr, "qelpush enqueue: Redis URL %s %s\n", OneLine(MaskUserinfo(u)).c_str(), error.c_str());
            return 2;
        }
        seeds.push_back(url);
    }
    const SRedisUrl& url = seeds.front();
    if (o.shards < 0 || o.shards > 16384 || o.wait_replicas < 0 || o.prefix.empty() ||
        o.prefix.find_first_of("{}") != std::string::npos) {
        std::fprintf(stderr, "qelpush enqueue: --shards must be 0 to 16384, --wait-replicas 0 or more, --prefix a "
                             "text without { or }\n");
        return 2;
    }
    if (o.shards > 0 && o.stream != "qelpush:send") {
        std::fprintf(stderr, "qelpush enqueue: --shards names its streams from --prefix: no --stream\n");
        return 2;
    }
    if (!FindClusterMode(seeds, o.cluster, o.cluster, error)) {
        std::fprintf(stderr, "qelpush enqueue: --cluster: redis %s\n", OneLine(error).c_str());
        return 2;
    }
    if (o.cluster && url.db != 0) {
        std::fprintf(stderr, "qelpush enqueue: a cluster has database 0 only\n");
        return 2;
    }
    if (seeds.size() > 1 && !o.cluster) {
        std::fprintf(stderr, "qelpush enqueue: several Redis URLs are the seeds of a cluster, and %s is none\n",
                     url.Shown().c_str());
        return 2;
    }
    CRedisNodes redis;
    redis.Setup(seeds, o.cluster, 5000, nullptr);
    if (!redis.Connect(error)) {
        std::fprintf(stderr, "qelpush enqueue: redis %s: %s\n", url.Shown().c_str(), OneLine(error).c_str());
        return 1;
    }
    if (o.shards > 0) {
        EShardCount count = RecordShardCount(redis, o.prefix, o.shards, "enqueue", error);
        if (count != EShardCount::kSame) {
            std::fprintf(stderr, "qelpush enqueue: redis %s: %s\n", o.cluster ? "cluster" : url.Shown().c_str(),
                         OneLine(error, 400).c_str());
            return count == EShardCount::kOther ? 2 : 1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;  // no SA_RESTART: a signal ends the wait for input
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    size_t added = 0, refused = 0, line_no = 0;
    struct SHeld {
        std::string strStream, strMsg, strId;
        bool bDone = false;
    };
    std::vector<SHeld> batch;
    Clock::time_point first_held;
    // In a cluster a failover or a moved slot passes: the entries whose node
    // failed (or answered that it cannot take them now) are sent again for
    // this long. One whose answer was lost may then be added twice.
    const auto kRetryFor = std::chrono::seconds(30);
    // Sends what is held and prints the new IDs at once: a reader of the
    // output sees each batch as it lands.
    auto flush = [&]() -> bool {
        if (batch.empty()) return true;
        Clock::time_point give_up = Clock::now() + kRetryFor;
        std::vector<CRedis*> used;
        std::string last;  // in a cluster, why entries wait
        for (;;) {
            struct SPipe {
                CRedis* pNode;
                std::vector<size_t> vecItems;
            };
            std::vector<SPipe> pipes;
            std::vector<size_t> redirected;
            bool retry = false;
            for (size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].bDone) continue;
                CRedis* node = redis.NodeFor(batch[i].strStream);
                if (!node) {
                    if (!redis.Waiting()) last = redis.Error();
                    retry = true;
                    continue;
                }
                auto it = std::find_if(pipes.begin(), pipes.end(), [&](const SPipe& p) { return p.pNode == node; });
                if (it == pipes.end()) it = pipes.insert(pipes.end(), SPipe{node, {}});
                it->vecItems.push_back(i);
                node->Append({"XADD", batch[i].strStream, "*", "msg", batch[i].strMsg});
            }
            for (const SPipe& p : pipes) {
                bool gone = false;
                for (size_t i : p.vecItems) {
                    SHeld& h = batch[i];
                    CReply r = gone ? nullptr : p.pNode->GetReply();
                    if (r && IsRedirect(r.get())) {
                        redirected.push_back(i);  // once every pipeline is read
                        retry = true;
                        continue;
                    }
                    if (!r) {
                        if (!redis.IsCluster()) {
                            for (const SHeld& d : batch)
                                if (!d.strId.empty()) std::printf("%s\n", d.strId.c_str()), ++added;
                            std::fflush(stdout);
                            std::fprintf(stderr, "qelpush enqueue: redis %s: %s (after %zu added)\n",
                                         url.Shown().c_str(), OneLine(redis.Error()).c_str(), added);
                            return false;
                        }
                        if (!gone) {
                            redis.NodeFailed(p.pNode);
                            last = redis.Error();
                        }
                        gone = retry = true;
                        continue;
                    }
                    if (r->type != REDIS_REPLY_STRING) {
                        std::string text = ReplyText(r.get());
                        if (redis.IsCluster() && IsPassingClusterError(text)) {
                            last = text;
                            retry = true;
                            continue;
                        }
                        std::fprintf(stderr, "qelpush enqueue: XADD: %s\n", OneLine(text).c_str());
                        ++refused;
                        h.bDone = true;
                        continue;
                    }
                    h.strId = OneLine(ReplyText(r.get()), 64);
                    h.bDone = true;
                    if (std::find(used.begin(), used.end(), p.pNode) == used.end()) used.push_back(p.pNode);
                }
            }
            for (size_t i : redirected) {
                SHeld& h = batch[i];
                CReply r = redis.Command({"XADD", h.strStream, "*", "msg", h.strMsg});
                if (r && r->type == REDIS_REPLY_STRING) {
                    h.strId = OneLine(ReplyText(r.get()), 64);
                    h.bDone = true;
                    if (std::find(used.begin(), used.end(), redis.LastNode()) == used.end())
                        used.push_back(redis.LastNode());
                } else if (!r || IsPassingClusterError(ReplyText(r.get()))) {
                    last = r ? ReplyText(r.get()) : redis.Error();
                } else {
                    std::fprintf(stderr, "qelpush enqueue: XADD: %s\n", OneLine(ReplyText(r.get())).c_str());
                    ++refused;
                    h.bDone = true;
                }
            }
            retry = std::any_of(batch.begin(), batch.end(), [](const SHeld& h) { return !h.bDone; });
            if (!retry) break;
            if (Clock::now() >= give_up) {
                std::fflush(stdout);
                std::fprintf(stderr, "qelpush enqueue: redis cluster: %s for %lld s (after %zu added)\n",
                             OneLine(last).c_str(),
                             static_cast<long long>(kRetryFor.count()), added);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // What must not be lost with a master: on this many replicas before
        // its ID is printed.
        for (CRedis* node : used) {
            if (o.wait_replicas == 0) break;
            CReply r = node->Command({"WAIT", std::to_string(o.wait_replicas), "5000"});
            long long got = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
            if (got < o.wait_replicas) {
                std::fflush(stdout);
                std::fprintf(stderr,
                             "qelpush enqueue: WAIT: %s of %d replicas have the batch within 5 s; its IDs are not "
                             "printed (after %zu added)\n",
                             got < 0 ? "none" : std::to_string(got).c_str(), o.wait_replicas, added);
                return false;
            }
        }
        for (const SHeld& h : batch) {
            if (h.strId.empty()) continue;
            std::printf("%s\n", h.strId.c_str());
            ++added;
        }
        std::fflush(stdout);
        batch.clear();
        return true;
    };
    auto take = [&](std::string& strLine) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        if (strLine.find_first_not_of(" \t") == std::string::npos) return;
        rapidjson::Document doc;
        const bool object = ParseJson(doc, strLine.data(), strLine.size()).empty() && doc.IsObject();
        // Only a multicast may be larger.
        if (strLine.size() > kMaxMsgBytes && !(object && doc.HasMember("tokens"))) {
            std::fprintf(stderr, "qelpush enqueue: line %zu is over %zu bytes (%zu with \"tokens\"); skipped\n",
                         line_no, kMaxMsgBytes, kMaxMultiMsgBytes);
            ++refused;
            return;
        }
        if (!object) {
            std::fprintf(stderr, "qelpush enqueue: line %zu is not a JSON object; skipped\n", line_no);
            ++refused;
            return;
        }
        if (batch.empty()) first_held = Clock::now();
        SHeld h;
        h.strStream = o.shards > 0 ? ShardStream(o, doc) : o.stream;
        h.strMsg = std::move(strLine);
        batch.push_back(std::move(h));
    };
    std::string line;
    bool overlong = false;  // the current line passed kMaxMultiMsgBytes: dropped to its end
    bool end = false;
    char buffer[65536];
    while (!end && !g_stop) {
        // Held lines go after 100 ms at most, however slowly input comes.
        int wait = 200;
        if (!batch.empty()) {
            auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_held).count();
            wait = static_cast<int>(std::max<long long>(0, 100 - held));
        }
        pollfd in{0, POLLIN, 0};
        int ready = poll(&in, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (!flush()) return 1;
            continue;
        }
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            int e = errno;
            bool sent = flush();
            std::fprintf(stderr, "qelpush enqueue: reading line %zu failed: %s\n", line_no + 1, std::strerror(e));
            (void)sent;
            return 1;
        }
        if (n == 0) end = true;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c != '\n') {
                if (overlong) continue;
                if (line.size() >= kMaxMultiMsgBytes) {
                    overlong = true;
                    line.clear();
                    std::fprintf(stderr, "qelpush enqueue: line %zu is over %zu bytes; skipped\n", line_no + 1,
                                 kMaxMultiMsgBytes);
                    ++refused;
                    continue;
                }
                line += c;
                continue;
            }
            ++line_no;
            if (!overlong) take(line);
            line.clear();
            overlong = false;
        }
        if (end && !line.empty() && !overlong) {
            ++line_no;  // the last line, without its newline
            take(line);
        }
        // A batch whenever input has no more waiting, or at 1000 lines.
        pollfd more{0, POLLIN, 0};
        if (end || batch.size() >= 1000 || poll(&more, 1, 0) == 0)
            if (!flush()) return 1;
    }
    if (!flush()) return 1;
    if (g_stop && !line.empty())
        std::fprintf(stderr, "qelpush enqueue: stopped by a signal; line %zu, not yet complete, not added\n",
                     line_no + 1);
    std::string where = o.shards > 0 ? o.prefix + ":{0.." + std::to_string(o.shards - 1) + "}:send" : o.stream;
    std::fprintf(stderr, "qelpush enqueue: %zu added to %s%s\n", added, OneLine(where, 200).c_str(),
                 refused ? (", " + std::to_string(refused) + " refused").c_str() : "");
    return refused ? 1 : 0;
}

}  // namespace qelpush

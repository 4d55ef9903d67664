// qelpush worker and enqueue on a real Redis Cluster: 3 masters and 3
// replicas of Debian's redis-server, made with `redis-cli --cluster create`
// for each test; a master killed, a slot moved while the workers run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "fake_services.h"
#include "queue/redis_client.h"
#include "queue/redis_cluster.h"
#include "redis_server.h"
#include "worker_process.h"

extern char** environ;

using qelfakes::CFakeServices;
using qelfakes::SReply;
using qelpush::CRedis;
using qelpush::CRedisNodes;
using qelpush::CReply;
using qelpush::ReplyText;
using qeltest::CWorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

int Spawn(const std::vector<std::string>& vecArgs, const std::string& strLog) {
    std::vector<char*> argv;
    for (auto& a : vecArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool Connect(CRedis& c, int nPort) {
    qelpush::SRedisUrl u;
    u.port = nPort;
    std::string error;
    return c.Connect(u, 2000, error);
}

std::string Text(CRedis& c, const std::vector<std::string>& vecCommand) {
    CReply r = c.Command(vecCommand);
    return r ? ReplyText(r.get()) : std::string();
}

// Six redis-server processes in cluster mode on free loopback ports, made
// one cluster of 3 masters with a replica each. Every process is stopped
// with the object.
class CCluster {
public:
    static constexpr size_t kNodes = 6;
    ~CCluster() {
        for (size_t i = 0; i < m_pids.size(); ++i) Kill(i);
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // nNodeTimeoutMs: how long a master may not answer before its replica takes over.
    bool Start(int nNodeTimeoutMs, std::string& strError) {
        char dir[] = "/tmp/qelpush-cluster-XXXXXX";
        if (!mkdtemp(dir)) return false;
        m_dir = dir;
        m_log = m_dir + "/create.log";
        for (size_t i = 0; i < kNodes; ++i) {
            int port = qelfakes::FreeLoopbackPort(), bus = qelfakes::FreeLoopbackPort();
            std::string d = m_dir + "/" + std::to_string(port);
            std::system(("mkdir -p '" + d + "'").c_str());
            m_ports.push_back(port);
            m_pids.push_back(Spawn({"redis-server", "--port", std::to_string(port), "--cluster-port",
                                    std::to_string(bus), "--bind", "127.0.0.1", "--dir", d, "--cluster-enabled", "yes",
                                    "--cluster-config-file", "nodes.conf", "--cluster-node-timeout",
                                    std::to_string(nNodeTimeoutMs),
                                    "--save", "", "--appendonly", "no", "--repl-diskless-sync-delay", "0",
                                    "--logfile", d + "/redis.log"},
                                   m_log));
        }
        for (size_t i = 0; i < kNodes; ++i) {
            CRedis c;
            bool up = false;
            for (int t = 0; t < 100 && !up; ++t) {
                up = Connect(c, m_ports[i]) && Text(c, {"PING"}) == "PONG";
                if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!up) {
                strError = "redis-server on " + std::to_string(m_ports[i]) + " did not answer";
                return false;
            }
        }
        std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
        for (int p : m_ports) create.push_back("127.0.0.1:" + std::to_string(p));
        create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
        int status = 0;
        pid_t pid = Spawn(create, m_log);
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            strError = "redis-cli --cluster create failed: " + qelfakes::ReadFile(m_log);
            return false;
        }
        if (!WaitHealthy(20)) {
            strError = "the cluster did not become ok with every replica in sync";
            return false;
        }
        return true;
    }
    // Every live node sees cluster_state:ok, and each replica's link to its master is up.
    bool WaitHealthy(double fSeconds) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
        while (Clock::now() < end) {
            bool ok = true;
            for (size_t i = 0; i < kNodes && ok; ++i) {
                if (m_pids[i] <= 0) continue;
                CRedis c;
                if (!Connect(c, m_ports[i])) {
                    ok = false;
                    break;
                }
                std::string info = Text(c, {"CLUSTER", "INFO"}), repl = Text(c, {"INFO", "replication"});
                ok = info.find("cluster_state:ok") != std::string::npos &&
                     (repl.find("role:slave") == std::string::npos ||
                      repl.find("master_link_status:up") != std::string::npos);
            }
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void Kill(size_t i) {
        if (m_pids[i] <= 0) return;
        kill(m_pids[i], SIGKILL);
        waitpid(m_pids[i], nullptr, 0);
        m_pids[i] = -1;
    }
    int Port(size_t i) const { return m_ports[i]; }
    std::string Url(size_t i) const { return "redis://127.0.0.1:" + std::to_string(m_ports[i]) + "/0"; }
    // Index of the node that is the master of nSlot now (from a live node's view); -1 when none.
    int MasterOf(unsigned nSlot, std::string* pId = nullptr) {
        for (size_t i = 0; i < kNodes; ++i) {
            if (m_pids[i] <= 0) continue;
            CRedis c;
            if (!Connect(c, m_ports[i])) continue;
            std::istringstream in(Text(c, {"CLUSTER", "NODES"}));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string id, addr, flags, master, ping, pong, epoch, link, range;
                f >> id >> addr >> flags >> master >> ping >> pong >> epoch >> link;
                if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
                while (f >> range) {
                    if (range[0] == '[') continue;
                    unsigned a = 0, b = 0;
                    int n = std::sscanf(range.c_str(), "%u-%u", &a, &b);
                    if (n == 1) b = a;
                    if (n >= 1 && nSlot >= a && nSlot <= b) {
                        int port = std::atoi(addr.substr(addr.find(':') + 1).c_str());
                        for (size_t j = 0; j < kNodes; ++j)
                            if (m_ports[j] == port) {
                                if (pId) *pId = id;
                                return static_cast<int>(j);
                            }
                    }
                }
            }
            return -1;
        }
        return -1;
    }
    std::string Log() const { return qelfakes::ReadFile(m_log); }

private:
    std::string m_dir, m_log;
    std::vector<int> m_ports;
    std::vector<pid_t> m_pids;
};

using qeltest::CFields;
using qeltest::HttpGet;
using qeltest::Sample;


std::string Shard(int k, const char* pWhat) { return "qelpush:{" + std::to_string(k) + "}:" + pWhat; }

class WorkerClusterTest : public ::testing::Test {
protected:
    static constexpr int kShards = 4;

    // Long enough that a loaded machine makes no failover of its own.
    virtual int NodeTimeoutMs() const { return 5000; }

    void SetUp() override {
        fakes.Reset();
        std::string error;
        ASSERT_TRUE(cluster.Start(NodeTimeoutMs(), error)) << error << "\n" << cluster.Log();
        client.Setup({Seed(0), Seed(1), Seed(2)}, true, 5000, nullptr);
        ASSERT_TRUE(client.Connect(error)) << error;
    }

    qelpush::SRedisUrl Seed(size_t i) const {
        qelpush::SRedisUrl u;
        u.port = cluster.Port(i);
        return u;
    }

    std::vector<std::string> Args(const std::string& strConsumer, const std::vector<std::string>& vecMore) {
        static int s_configs = 0;
        std::string path = ::testing::TempDir() + "/qelpush-cluster-config-" + std::to_string(getpid()) + "-" +
                           std::to_string(++s_configs) + ".json";
        std::ofstream(path) << "{\"fcm\":{\"server_key\":\"test-server-key\"}}";
        m_configs.push_back(path);
        std::vector<std::string> a = {"--config", path, "--consumer", strConsumer, "--cacert", fakes.CaFile(),
                                      "--endpoint", "fcm=" + fakes.Service("fcm").BaseUrl(), "--shards",
                                      std::to_string(kShards)};
        a.insert(a.end(), vecMore.begin(), vecMore.end());
        return a;
    }
    void TearDown() override {
        for (const auto& p : m_configs) std::remove(p.c_str());
    }

    static std::vector<std::string> Requests(size_t n, size_t nFirst = 0) {
        std::vector<std::string> lines;
        for (size_t i = nFirst; i < nFirst + n; ++i)
            lines.push_back("{\"service\":\"fcm\",\"token\":\"tok-" + std::to_string(i) + "\",\"body\":\"message " +
                            std::to_string(i) + "\",\"id\":" + std::to_string(i) + "}");
        return lines;
    }
    static int ShardOfToken(const std::string& strToken) {
        return static_cast<int>(crc32(0L, reinterpret_cast<const Bytef*>(strToken.data()),
                                      static_cast<uInt>(strToken.size())) %
                                kShards);
    }

    // `qelpush enqueue --shards 4` with vecMore; the entry IDs it printed; its exit code in *pExit.
    std::vector<std::string> Enqueue(const std::vector<std::string>& vecLines, const std::string& strMore = "",
                                     int* pExit = nullptr) {
        return qeltest::RunEnqueue(vecLines,
                                   "--redis '" + cluster.Url(0) + "' --redis '" + cluster.Url(1) + "' --redis '" +
                                       cluster.Url(2) + "' --shards " + std::to_string(kShards) + " " + strMore,
                                   pExit);
    }

    std::vector<CFields> Range(const std::string& strStream) {
        return qeltest::Entries(client.Command({"XRANGE", strStream, "-", "+"}).get());
    }

    // Every shard's results: "results stream|request stream|entry" -> how often.
    std::map<std::string, int> Results() {
        std::map<std::string, int> seen;
        for (int k = 0; k < kShards; ++k)
            for (auto& f : Range(Shard(k, "results"))) ++seen[Shard(k, "results") + "|" + f["stream"] + "|" + f["entry"]];
        return seen;
    }
    size_t Distinct(const std::map<std::string, int>& mapSeen) {
        std::set<std::string> entries;
        for (const auto& s : mapSeen) entries.insert(s.first.substr(s.first.find('|') + 1));
        return entries.size();
    }
    std::map<std::string, int> WaitResults(size_t nEntries, double fSeconds) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
        for (;;) {
            auto seen = Results();
            if (Distinct(seen) >= nEntries || Clock::now() >= end) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    long long PendingOf(const std::string& strStream) {
        return qeltest::PendingCount(client.Command({"XPENDING", strStream, "qelpush"}).get());
    }
    // Each result on its request's shard; every shard's pending list empty.
    void ExpectResultsOnTheirShards(const std::map<std::string, int>& mapSeen) {
        for (const auto& s : mapSeen) {
            std::string results = s.first.substr(0, s.first.find('|'));
            std::string stream = s.first.substr(results.size() + 1, s.first.find('|', results.size() + 1) - results.size() - 1);
            EXPECT_EQ(stream.substr(0, stream.size() - 4) + "results", results) << s.first;
        }
        for (int k = 0; k < kShards; ++k) EXPECT_EQ(PendingOf(Shard(k, "send")), 0) << k;
    }

    CFakeServices& fakes = CFakeServices::Get();
    CCluster cluster;
    CRedisNodes client;
    std::vector<std::string> m_configs;
};

// The slot of a key, as the cluster itself computes it.
TEST_F(WorkerClusterTest, KeySlotIsTheClustersAndBothMapAnswersAgree) {
    CRedis node;
    ASSERT_TRUE(Connect(node, cluster.Port(0)));
    const std::vector<std::string> keys = {"",
                                           "a",
                                           "123456789",
                                           "qelpush:send",
                                           "qelpush:{0}:send",
                                           "qelpush:{3}:dead",
                                           "{user1000}.following",
                                           "foo{}{bar}",  // an empty tag: the whole key
                                           "foo{{bar}}zap",
                                           "foo{bar}{zap}",
                                           "{",
                                           "}{",
                                           std::string("bin\0\xff\x80key", 10)};
    for (const auto& k : keys) {
        CReply r = node.Command({"CLUSTER", "KEYSLOT", k});
        ASSERT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << k;
        EXPECT_EQ(qelpush::KeySlot(k), static_cast<unsigned>(r->integer)) << k;
    }
    qelpush::CSlotMap shards, slots;
    CReply a = node.Command({"CLUSTER", "SHARDS"}), b = node.Command({"CLUSTER", "SLOTS"});
    ASSERT_TRUE(qelpush::ParseClusterShards(a.get(), "127.0.0.1", shards));
    ASSERT_TRUE(qelpush::ParseClusterSlots(b.get(), "127.0.0.1", slots));
    EXPECT_EQ(shards, slots);
    for (unsigned s : {0u, 5460u, 5461u, 16383u})
        EXPECT_EQ(shards[s], "127.0.0.1:" + std::to_string(cluster.Port(static_cast<size_t>(cluster.MasterOf(s)))))
            << s;
}

TEST_F(WorkerClusterTest, FourShardsThreeWorkersGiveEachRequestOneResultOnItsShard) {
    const size_t n = 3000;
    int metrics_port = qelfakes::FreeLoopbackPort();
    std::vector<std::unique_ptr<CWorkerProcess>> workers;
    // --cluster with two seeds; a cluster found by itself; the seeds from the
    // environment, and only shards 2 and 3.
    workers.push_back(std::make_unique<CWorkerProcess>(
        Args("w0", {"--cluster", "--redis", cluster.Url(3), "--redis", cluster.Url(0), "--in-flight", "200",
                    "--metrics", "127.0.0.1:" + std::to_string(metrics_port)})));
    workers.push_back(std::make_unique<CWorkerProcess>(Args("w1", {"--redis", cluster.Url(1), "--in-flight", "200"})));
    workers.push_back(std::make_unique<CWorkerProcess>(
        Args("w2", {"--cluster", "--in-flight", "200", "--shard-range", "2-3"}),
        std::vector<std::string>{"QELPUSH_REDIS_URL=" + cluster.Url(2) + "," + cluster.Url(4)}));

    auto lines = Requests(n);
    ASSERT_EQ(Enqueue(lines).size(), n);
    auto seen = WaitResults(n, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a duplicate to show
    seen = Results();
    ASSERT_EQ(Distinct(seen), n) << workers[0]->Output();
    for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
    ExpectResultsOnTheirShards(seen);

    // crc32(token) % 4 picked each request's shard; the workers shared them.
    std::set<std::string> consumers;
    std::map<int, size_t> per_shard;
    for (int k = 0; k < kShards; ++k)
        for (auto& f : Range(Shard(k, "results"))) {
            consumers.insert(f["consumer"]);
            if (k < 2) {
                EXPECT_NE(f["consumer"], "w2") << "w2 reads shards 2 and 3 only";
            }
            ++per_shard[k];
            EXPECT_EQ(ShardOfToken("tok-" + f["id"]), k) << f["id"];
            EXPECT_TRUE(f["outcome"] == "delivered" || f["outcome"] == "failed") << f["reason"];
        }
    EXPECT_EQ(consumers.size(), 3u);
    for (int k = 0; k < kShards; ++k) EXPECT_GT(per_shard[k], n / 8) << k;

    std::string text = HttpGet("http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics");
    for (int k = 0; k < kShards; ++k)
        EXPECT_EQ(Sample(text, "qelpush_worker_shard_pending{shard=\"" + std::to_string(k) + "\"}"), 0) << text;
    EXPECT_EQ(Sample(text, "qelpush_worker_redirects_total{kind=\"moved\"}"), 0) << text;
    for (auto& w : workers) w->Signal(SIGTERM);
    for (auto& w : workers) EXPECT_EQ(w->Wait(15), 0) << w->Output();
    EXPECT_NE(workers[1]->Output().find("at redis cluster"), std::string::npos) << "found from CLUSTER INFO";

    // The count is kept beside the streams, on the master of its own slot:
    // another one would leave shards unread, and stops a worker or enqueue.
    CReply count = client.Command({"GET", "qelpush:shards"});
    EXPECT_EQ(count ? ReplyText(count.get()) : "", std::to_string(kShards));
    auto args = Args("w3", {"--cluster", "--redis", cluster.Url(0)});
    *(std::find(args.begin(), args.end(), "--shards") + 1) = "2";
    CWorkerProcess fewer(args);
    EXPECT_EQ(fewer.Wait(15), 2) << fewer.Output();
    EXPECT_NE(fewer.Output().find("for --shards 4, this worker has --shards 2"), std::string::npos) << fewer.Output();
    int exit_code = -1;
    EXPECT_TRUE(qeltest::RunEnqueue(Requests(1), "--redis '" + cluster.Url(1) + "' --shards 8", &exit_code).empty());
    EXPECT_EQ(exit_code, 2);
}

// The dead-token ledger in a cluster: the key of the app's slot, written and
// checked through the masters, read by `qelpush tokens` from any seed.
TEST_F(WorkerClusterTest, DeadTokenLedgerLivesInTheAppsSlot) {
    fakes.Fcm().Script({SReply::Status(200, R"({"success":0,"failure":1,"results":[{"error":"NotRegistered"}]})")});
    CWorkerProcess w(Args("w", {"--cluster", "--redis", cluster.Url(0)}));
    ASSERT_EQ(Enqueue({"{\"service\":\"fcm\",\"token\":\"gone-1\",\"id\":\"a\"}"}).size(), 1u);
    ASSERT_EQ(Distinct(WaitResults(1, 20)), 1u) << w.Output();
    const std::string key = "qelpush:tokens:dead:{default}:fcm";
    CReply entry;
    for (int i = 0; i < 200; ++i) {
        entry = client.Command({"HGET", key, "gone-1"});
        if (entry && entry->type == REDIS_REPLY_STRING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(entry && entry->type == REDIS_REPLY_STRING) << w.Output();
    ASSERT_EQ(Enqueue({"{\"service\":\"fcm\",\"tokens\":[\"gone-1\",\"fine-1\"],\"id\":\"b\"}"}).size(), 1u);
    std::map<std::string, std::string> outcomes;
    for (int i = 0; i < 200 && outcomes.size() < 2; ++i) {
        outcomes.clear();
        for (int k = 0; k < kShards; ++k)
            for (auto& f : Range(Shard(k, "results")))
                if (f["id"] == "b") outcomes[f["token"]] = f["outcome"];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(outcomes["gone-1"], "invalid_token") << w.Output();
    EXPECT_EQ(outcomes["fine-1"], "delivered");
    EXPECT_EQ(fakes.Fcm().Requests().size(), 2u) << "the known one not sent";
    std::string cmd = std::string("'") + QELPUSH_CLI + "' tokens export --service fcm --redis '" + cluster.Url(1) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    ASSERT_TRUE(p && pclose(p) == 0);
    EXPECT_EQ(out.find("{\"token\":\"gone-1\",\"since\":"), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// A short node timeout: the failover takes a second or two.
class WorkerClusterFailoverTest : public WorkerClusterTest {
protected:
    int NodeTimeoutMs() const override { return 1000; }
};

TEST_F(WorkerClusterFailoverTest, KilledMasterIsReplacedByItsReplicaAndEveryRequestGetsAResult) {
    const size_t n = 3000;
    SReply slow;
    slow.delayMs = 20;
    fakes.Service("fcm").Script({}, slow);
    const int in_flight = 200;
    std::vector<std::unique_ptr<CWorkerProcess>> workers;
    for (int i = 0; i < 2; ++i)
        workers.push_back(std::make_unique<CWorkerProcess>(
            Args("w" + std::to_string(i), {"--cluster", "--redis", cluster.Url(0), "--redis", cluster.Url(1),
                                           "--redis", cluster.Url(2), "--in-flight", std::to_string(in_flight),
                                           "--claim-idle", "2"})));
    // On a replica before their IDs are printed: the failover cannot lose them.
    ASSERT_EQ(Enqueue(Requests(n / 2), "--wait-replicas 1").size(), n / 2);
    WaitResults(n / 6, 60);

    // The master of shard 0 dies; its replica takes over within the node timeout.
    int victim = cluster.MasterOf(qelpush::KeySlot(Shard(0, "send")));
    ASSERT_GE(victim, 0);
    cluster.Kill(static_cast<size_t>(victim));
    // enqueue carries on through the failover (the new master has no replica to wait for).
    int exit_code = -1;
    EXPECT_EQ(Enqueue(Requests(n / 2, n / 2), "", &exit_code).size(), n / 2);
    EXPECT_EQ(exit_code, 0);
    ASSERT_TRUE(cluster.WaitHealthy(20));
    int promoted = cluster.MasterOf(qelpush::KeySlot(Shard(0, "send")));
    EXPECT_GE(promoted, 0);
    EXPECT_NE(promoted, victim);
    client.Close();
    std::string error;
    ASSERT_TRUE(client.Connect(error)) << error;

    // Acknowledgements the dead master had not passed on: those requests come again.
    auto seen = WaitResults(n, 90);
    ASSERT_EQ(Distinct(seen), n) << workers[0]->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen = Results();
    size_t repeats = 0;
    for (const auto& s : seen) repeats += static_cast<size_t>(s.second - 1);
    EXPECT_LE(repeats, static_cast<size_t>(2 * in_flight)) << "repeats are at most what was in flight";
    ExpectResultsOnTheirShards(seen);
    for (auto& w : workers) {
        std::string log = w->Output();
        EXPECT_NE(log.find("slot map read", log.find("slot map read") + 1), std::string::npos)
            << "the map read again after the failover:\n" << log;
        size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
        EXPECT_LT(lines, 80u) << "no endless error loop:\n" << log;
    }
    // The new master has no replica left: --wait-replicas 1 cannot be met, and the ID is not printed.
    size_t i = 0;
    while (ShardOfToken("tok-" + std::to_string(i)) != 0) ++i;
    EXPECT_TRUE(Enqueue(Requests(1, i), "--wait-replicas 1", &exit_code).empty());
    EXPECT_EQ(exit_code, 1);
    for (auto& w : workers) w->Signal(SIGTERM);
    for (auto& w : workers) EXPECT_EQ(w->Wait(15), 0) << w->Output();
}

TEST_F(WorkerClusterTest, SlotMovedWhileRunningFollowsAskAndMovedAndLosesNothing) {
    const size_t n = 3000;
    SReply slow;
    slow.delayMs = 20;
    fakes.Service("fcm").Script({}, slow);
    std::vector<int> metrics;
    std::vector<std::unique_ptr<CWorkerProcess>> workers;
    for (int i = 0; i < 2; ++i) {
        metrics.push_back(qelfakes::FreeLoopbackPort());
        workers.push_back(std::make_unique<CWorkerProcess>(
            Args("w" + std::to_string(i), {"--cluster", "--redis", cluster.Url(0), "--in-flight", "200", "--metrics",
                                           "127.0.0.1:" + std::to_string(metrics.back())})));
    }
    ASSERT_EQ(Enqueue(Requests(n)).size(), n);
    WaitResults(n / 5, 60);

    // What `redis-cli --cluster reshard` does for one slot, with a pause while
    // the keys are already at the target: ASK there, then MOVED.
    const unsigned slot = qelpush::KeySlot(Shard(1, "send"));
    std::string from_id, to_id;
    int from = cluster.MasterOf(slot, &from_id);
    ASSERT_GE(from, 0);
    int to = -1;
    for (unsigned other : {0u, 8000u, 16000u})
        if ((to = cluster.MasterOf(other, &to_id)) != from) break;
    ASSERT_GE(to, 0);
    ASSERT_NE(from, to);
    CRedis src, dst;
    ASSERT_TRUE(Connect(src, cluster.Port(static_cast<size_t>(from))));
    ASSERT_TRUE(Connect(dst, cluster.Port(static_cast<size_t>(to))));
    const std::string s = std::to_string(slot);
    EXPECT_EQ(Text(dst, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id}), "OK");
    EXPECT_EQ(Text(src, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}), "OK");
    CReply keys = src.Command({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    ASSERT_TRUE(keys && keys->type == REDIS_REPLY_ARRAY && keys->elements > 0);
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(cluster.Port(static_cast<size_t>(to))),
                                        "", "0", "5000", "KEYS"};
    for (size_t i = 0; i < keys->elements; ++i) migrate.push_back(ReplyText(keys->element[i]));
    EXPECT_EQ(Text(src, migrate), "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (size_t i = 0; i < CCluster::kNodes; ++i) {
        CRedis c;
        if (Connect(c, cluster.Port(i))) Text(c, {"CLUSTER", "SETSLOT", s, "NODE", to_id});
    }
    EXPECT_EQ(cluster.MasterOf(slot), to);

    auto seen = WaitResults(n, 90);
    ASSERT_EQ(Distinct(seen), n) << workers[0]->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen = Results();
    for (const auto& r : seen) EXPECT_EQ(r.second, 1) << r.first;
    ExpectResultsOnTheirShards(seen);
    double moved = 0, ask = 0;
    for (int port : metrics) {
        std::string text = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics");
        moved += Sample(text, "qelpush_worker_redirects_total{kind=\"moved\"}");
        ask += Sample(text, "qelpush_worker_redirects_total{kind=\"ask\"}");
    }
    EXPECT_GT(ask, 0);
    EXPECT_GT(moved, 0);
    for (auto& w : workers) w->Signal(SIGTERM);
    for (auto& w : workers) EXPECT_EQ(w->Wait(15), 0) << w->Output();
}

// No cluster needed: one plain redis-server.
TEST(WorkerClusterSeed, ASeedThatIsNoClusterNodeIsAClearErrorExit2) {
    qeltest::CRedisServer redis;
    ASSERT_TRUE(redis.Start());
    std::string config = ::testing::TempDir() + "/qelpush-cluster-seed-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << "{\"fcm\":{\"server_key\":\"k\"}}";
    struct SCase {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<SCase> cases = {
        {{"--cluster", "--redis", redis.Url(), "--shards", "4"}, "is not a cluster node"},
        {{"--redis", redis.Url(), "--redis", redis.Url()}, "several Redis URLs are the seeds of a cluster"},
        {{"--redis", redis.Url(), "--shards", "4", "--stream", "x"}, "no --stream"},
        {{"--redis", redis.Url(), "--shards", "4", "--shard-range", "2-4"}, "--shard-range must be A-B"},
        // enqueue below made the streams for 4 shards: 2 would leave two unread.
        {{"--redis", redis.Url(), "--shards", "2"}, "qelpush:shards: the streams are for --shards 4, this worker has --shards 2"},
        {{"--redis", redis.Url(), "--shards", "4", "--prefix", "other"}, ""},
    };
    // enqueue's standard error and exit code with a '{}' line on its input.
    auto enqueue = [](const std::string& strArgs, int& nExit) {
        std::string cmd = std::string("echo '{}' | '") + QELPUSH_CLI + "' enqueue " + strArgs + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        int status = p ? pclose(p) : -1;
        nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    };
    int exit_code = -1;
    std::string out = enqueue("--redis '" + redis.Url() + "' --shards 4", exit_code);
    EXPECT_EQ(exit_code, 0) << out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--config", config};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CWorkerProcess w(args);
        if (c.error.empty()) {
            // Another prefix: another set of streams, with a count of its own.
            for (int i = 0; i < 100 && w.Output().find("consumer ") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            w.Signal(SIGTERM);
            EXPECT_EQ(w.Wait(15), 0) << w.Output();
            continue;
        }
        EXPECT_EQ(w.Wait(15), 2) << w.Output();
        EXPECT_NE(w.Output().find(c.error), std::string::npos) << w.Output();
    }
    struct SEnqueueCase {
        std::string args, error;
        int exit;
    };
    const std::vector<SEnqueueCase> enqueue_cases = {
        {"--cluster --redis '" + redis.Url() + "'", "is not a cluster node", 2},
        {"--redis '" + redis.Url() + "' --shards 3", "qelpush:shards: the streams are for --shards 4, this enqueue has --shards 3", 2},
        {"--redis '" + redis.Url() + "' --shards 4 --prefix other", "1 added", 0},
    };
    for (const auto& c : enqueue_cases) {
        SCOPED_TRACE(c.args);
        out = enqueue(c.args, exit_code);
        EXPECT_EQ(exit_code, c.exit) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
    qelpush::SRedisUrl url;
    std::string error;
    ASSERT_TRUE(qelpush::ParseRedisUrl(redis.Url(), url, error));
    CRedis c;
    ASSERT_TRUE(c.Connect(url, 2000, error));
    EXPECT_EQ(Text(c, {"GET", "qelpush:shards"}), "4");
    EXPECT_EQ(Text(c, {"GET", "other:shards"}), "4");
    CReply len = c.Command({"XLEN", "qelpush:{0}:send"});
    EXPECT_EQ(len && len->type == REDIS_REPLY_INTEGER ? len->integer : -1, 1) << "nothing added by the refused enqueue";
    std::remove(config.c_str());
}

}  // namespace

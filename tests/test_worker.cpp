// qelpush worker and enqueue against a real redis-server and the fakes:
// workers started, killed and stopped as processes, Redis restarted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "fake_services.h"
#include "plugin_test.h"
#include "queue/redis_client.h"
#include "redis_server.h"
#include "worker_process.h"

extern char** environ;

using qelfakes::CFakeServices;
using qelfakes::SReply;
using qelpush::CRedis;
using qelpush::CReply;
using qelpush::ReplyText;
using qeltest::CWorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

// A result entry's fields.
using qeltest::CFields;
using qeltest::HttpGet;
using qeltest::Sample;

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes.Reset();
        ASSERT_TRUE(redis.Start()) << "redis-server did not start";
        Reconnect();
    }

    // The test's own connection, made again after a restart.
    void Reconnect() {
        std::string error;
        qelpush::SRedisUrl url;
        ASSERT_TRUE(qelpush::ParseRedisUrl(redis.Url(), url, error));
        ASSERT_TRUE(client.Connect(url, 5000, error)) << error;
    }

    // Lines of a worker's log that hold strText.
    static size_t LinesWith(const std::string& strLog, const std::string& strText) {
        size_t n = 0;
        for (size_t at = strLog.find(strText); at != std::string::npos; at = strLog.find(strText, at + 1)) ++n;
        return n;
    }

    // Every service but those in vecLeaveOut, aimed at the fakes.
    std::string Config(const std::set<std::string>& setLeaveOut = {}) {
        std::vector<std::pair<std::string, std::string>> services = {
            {"apns", "{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
                         "\",\"topic\":\"com.example.app\"}"},
            {"fcm", m_fcm_config},
            {"huawei", "{\"app_id\":\"100200300\",\"app_secret\":\"test-app-secret\"}"},
            {"umeng", "{\"app_key\":\"test-app-key\",\"master_secret\":\"test-master-secret\"}"},
            {"umeng-hd", "{\"app_key\":\"test-hd-key\",\"master_secret\":\"test-hd-secret\"}"}};
        std::string json = "{";
        for (const auto& s : services)
            if (!setLeaveOut.count(s.first)) json += (json.size() > 1 ? "," : "") + ("\"" + s.first + "\":" + s.second);
        json += "}";
        // A file of its own for each worker: one started before may still be reading its file.
        static int s_configs = 0;
        std::string path = ::testing::TempDir() + "/qelpush-worker-config-" + std::to_string(getpid()) + "-" +
                           std::to_string(++s_configs) + ".json";
        std::ofstream(path) << json;
        return path;
    }

    // A worker's arguments: the config, Redis, the fakes, and vecMore.
    std::vector<std::string> Args(const std::string& strConsumer, const std::vector<std::string>& vecMore = {},
                                  const std::set<std::string>& setLeaveOut = {}) {
        std::vector<std::string> a = {"--config", Config(setLeaveOut), "--redis", redis.Url(), "--consumer",
                                      strConsumer, "--cacert", fakes.CaFile()};
        for (const char* s : {"apns", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"})
            a.insert(a.end(), {"--endpoint", std::string(s) + "=" + fakes.Service(s).BaseUrl()});
        a.insert(a.end(), vecMore.begin(), vecMore.end());
        return a;
    }

    // `qelpush enqueue`: the lines on its stdin; the entry IDs it printed.
    std::vector<std::string> Enqueue(const std::vector<std::string>& vecLines, const std::string& strStream,
                                     const std::string& strUrl = "") {
        return qeltest::RunEnqueue(vecLines, "--redis '" + (strUrl.empty() ? redis.Url() : strUrl) + "' --stream '" +
                                                 strStream + "'");
    }

    // n requests, the services in turn, each with its index as id.
    static std::vector<std::string> Requests(size_t n, size_t nFirst = 0) {
        static const char* const kServices[] = {"apns", "fcm", "huawei", "umeng", "umeng-hd"};
        std::vector<std::string> lines;
        for (size_t i = nFirst; i < nFirst + n; ++i) {
            char token[32];
            std::snprintf(token, sizeof token, "a1b2c3d4%08zx", i);
            lines.push_back(std::string("{\"service\":\"") + kServices[i % 5] + "\",\"token\":\"" + token +
                            "\",\"body\":\"message " + std::to_string(i) + "\",\"id\":" + std::to_string(i) + "}");
        }
        return lines;
    }

    // A file of the test's own, written whole.
    static std::string WriteFile(const std::string& strName, const std::string& strText) {
        std::string path = ::testing::TempDir() + "/qelpush-worker-" + std::to_string(getpid()) + "-" + strName;
        std::ofstream(path, std::ios::trunc) << strText;
        return path;
    }

    // Args() with the config file strConfig.
    std::vector<std::string> ArgsWith(const std::string& strConsumer, const std::string& strConfig,
                                      const std::vector<std::string>& vecMore = {}) {
        auto args = Args(strConsumer, vecMore);
        *(std::find(args.begin(), args.end(), "--config") + 1) = strConfig;
        return args;
    }

    long long Integer(const std::vector<std::string>& vecCommand) {
        CReply r = client.Command(vecCommand);
        return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    }

    std::vector<CFields> Range(const std::string& strStream) {
        return qeltest::Entries(client.Command({"XRANGE", strStream, "-", "+"}).get());
    }

    // Waits until the results name nEntries distinct requests.
    std::map<std::string, int> WaitResults(size_t nEntries, double fSeconds) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
        std::map<std::string, int> seen;
        for (;;) {
            seen.clear();
            for (const auto& f : Range("qelpush:results")) ++seen[f.at("stream") + " " + f.at("entry")];
            if (seen.size() >= nEntries || Clock::now() >= end) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    long long PendingOf(const std::string& strStream) {
        return qeltest::PendingCount(client.Command({"XPENDING", strStream, "qelpush"}).get());
    }

    size_t PushRequestsAtFakes() {
        size_t n = 0;
        for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) n += fakes.Service(s).Requests().size();
        return n;
    }

    CFakeServices& fakes = CFakeServices::Get();
    qeltest::CRedisServer redis;
    CRedis client;
    std::string m_fcm_config = "{\"server_key\":\"test-server-key\"}";
};


TEST_F(WorkerTest, ThreeWorkersOnTwoStreamsGiveEachRequestOneResult) {
    const size_t n = 3000;
    int metrics_port = qelfakes::FreeLoopbackPort();
    std::vector<std::unique_ptr<CWorkerProcess>> workers;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> more = {"--stream", "qelpush:send:0", "--stream", "qelpush:send:1", "--in-flight",
                                         "200"};
        if (i == 0) more.insert(more.end(), {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
        workers.push_back(std::make_unique<CWorkerProcess>(Args("w" + std::to_string(i), more)));
    }
    auto all = Requests(n);
    std::vector<std::string> first(all.begin(), all.begin() + n / 2), second(all.begin() + n / 2, all.end());
    ASSERT_EQ(Enqueue(first, "qelpush:send:0").size(), n / 2);
    ASSERT_EQ(Enqueue(second, "qelpush:send:1").size(), n / 2);

    auto seen = WaitResults(n, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a duplicate to show
    auto results = Range("qelpush:results");
    ASSERT_EQ(results.size(), n) << workers[0]->Output();
    std::map<std::string, int> per_entry;
    std::map<std::string, size_t> delivered, requested, failures;
    std::set<std::string> consumers;
    for (const auto& r : results) {
        ++per_entry[r.at("stream") + " " + r.at("entry")];
        consumers.insert(r.at("consumer"));
        // A transfer the node fake breaks now and then under load is a failure, never a lost result.
        if (r.at("outcome") == "delivered") {
            EXPECT_EQ(r.at("status"), "200");
            ++delivered[r.at("service")];
        } else {
            EXPECT_EQ(r.at("outcome"), "failed") << r.at("reason");
            EXPECT_EQ(r.at("status"), "0") << r.at("reason");
            ++failures[r.at("service") + ": " + r.at("reason")];
        }
        ++requested[r.at("service")];
        EXPECT_FALSE(r.at("time").empty());
    }
    EXPECT_EQ(per_entry.size(), n);
    for (const auto& e : per_entry) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(consumers.size(), 3u) << "the work is shared";
    size_t all_delivered = 0;
    for (const auto& d : delivered) all_delivered += d.second;
    std::string why;
    for (const auto& f : failures) why += "\n  " + std::to_string(f.second) + " x " + f.first;
    EXPECT_GE(all_delivered, n * 99 / 100) << "failures:" << why;
    EXPECT_EQ(requested["apns"] + requested["fcm"] + requested["huawei"] + requested["umeng"] + requested["umeng-hd"], n);
    // The fakes saw each delivered message once, and nothing beyond the requests.
    size_t at_fakes = PushRequestsAtFakes();
    EXPECT_GE(at_fakes, all_delivered);
    EXPECT_LE(at_fakes, n);
    for (const char* s : {"qelpush:send:0", "qelpush:send:1"}) {
        EXPECT_EQ(PendingOf(s), 0) << s;
        EXPECT_EQ(Integer({"XLEN", s}), 0) << s << ": acknowledged requests are deleted";
    }

    std::string text = HttpGet("http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics");
    EXPECT_GT(Sample(text, "qelpush_worker_entries_read_total"), 0) << text;
    EXPECT_EQ(Sample(text, "qelpush_worker_pending"), 0);
    EXPECT_NE(text.find("qelpush_messages_accepted_total{app=\"default\",service=\"apns\"}"), std::string::npos)
        << "the plug-in's own counters are served too";

    for (auto& w : workers) w->Signal(SIGTERM);
    for (auto& w : workers) EXPECT_EQ(w->Wait(15), 0) << w->Output();
    CReply c = client.Command({"XINFO", "CONSUMERS", "qelpush:send:0", "qelpush"});
    EXPECT_TRUE(c && c->type == REDIS_REPLY_ARRAY && c->elements == 0) << "workers that stop holding nothing leave the group";
}

TEST_F(WorkerTest, KilledWorkerLosesNothingAndOnlyItsEntriesGoTwice) {
    const size_t n = 3000;
    SReply slow;
    slow.delayMs = 30;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    std::vector<std::unique_ptr<CWorkerProcess>> workers;
    for (int i = 0; i < 3; ++i)
        workers.push_back(std::make_unique<CWorkerProcess>(
            Args("w" + std::to_string(i), {"--claim-idle", "2", "--in-flight", "300"})));
    ASSERT_EQ(Enqueue(Requests(n), "qelpush:send").size(), n);
    WaitResults(n / 4, 60);

    workers[0]->Signal(SIGKILL);
    ASSERT_EQ(workers[0]->Wait(5), -1);
    // What the dead worker held: read, perhaps sent, never acknowledged.
    std::set<std::string> held;
    CReply p = client.Command({"XPENDING", "qelpush:send", "qelpush", "-", "+", "100000", "w0"});
    for (size_t i = 0; p && p->type == REDIS_REPLY_ARRAY && i < p->elements; ++i)
        held.insert(ReplyText(p->element[i]->element[0]));

    auto seen = WaitResults(n, 90);
    ASSERT_EQ(seen.size(), n) << workers[1]->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::map<std::string, std::set<std::string>> consumers_of;
    for (const auto& r : Range("qelpush:results")) consumers_of[r.at("entry")].insert(r.at("consumer"));
    size_t claimed_by_others = 0;
    for (const auto& e : consumers_of) {
        if (held.count(e.first)) {
            EXPECT_EQ(e.second.count("w0"), 0u) << "a dead worker writes nothing";
            ++claimed_by_others;
        }
        EXPECT_EQ(e.second.size(), 1u) << e.first << ": a result and its acknowledgement are never apart";
    }
    EXPECT_EQ(claimed_by_others, held.size()) << "every entry it held was claimed and delivered";
    // Sent twice at most: the entries the dead worker held.
    size_t at_fakes = PushRequestsAtFakes();
    EXPECT_GE(at_fakes, n * 99 / 100);
    EXPECT_LE(at_fakes, n + held.size());
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
}

// Another consumer took over (claimed, and for some finished) the entries a
// worker holds while their answers are still on the way: the worker writes
// no result for any of them, and counts them.
TEST_F(WorkerTest, ResultOfAnEntryAnotherConsumerTookIsNotWritten) {
    const size_t n = 10;
    SReply slow;
    slow.delayMs = 1500;
    fakes.Apns().Script({}, slow);
    int metrics_port = qelfakes::FreeLoopbackPort();
    // A long --claim-idle: no pause check and no keeping of its own entries meanwhile.
    CWorkerProcess w(Args("w", {"--claim-idle", "60", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)}));
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) lines.push_back("{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f6\",\"id\":" + std::to_string(i) + "}");
    auto ids = Enqueue(lines, "qelpush:send");
    ASSERT_EQ(ids.size(), n);
    ASSERT_EQ(fakes.Apns().Requests(n, 10000).size(), n) << w.Output();
    // Claimed by another consumer; the first half also finished there.
    std::vector<std::string> claim = {"XCLAIM", "qelpush:send", "qelpush", "other", "0"};
    claim.insert(claim.end(), ids.begin(), ids.end());
    claim.push_back("JUSTID");
    CReply c = client.Command(claim);
    ASSERT_TRUE(c && c->type == REDIS_REPLY_ARRAY && c->elements == n);
    for (size_t i = 0; i < n / 2; ++i) {
        ASSERT_EQ(Integer({"XACK", "qelpush:send", "qelpush", ids[i]}), 1);
        ASSERT_EQ(Integer({"XDEL", "qelpush:send", ids[i]}), 1);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
    double taken = -1;
    for (int i = 0; i < 100 && (taken = Sample(HttpGet(url), "qelpush_worker_taken_over_total")) < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(taken, n) << w.Output();
    EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 0) << "the other consumer writes their results";
    CReply p = client.Command({"XPENDING", "qelpush:send", "qelpush", "-", "+", "100", "other"});
    ASSERT_TRUE(p && p->type == REDIS_REPLY_ARRAY);
    EXPECT_EQ(p->elements, n - n / 2) << "the other's entries stay its own";
    EXPECT_EQ(PendingOf("qelpush:send"), static_cast<long long>(n - n / 2));
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// A worker stopped (SIGSTOP) past --claim-idle while its requests wait on
// their answers: the other worker claims and delivers them, and the first,
// continued, writes no second result, whether the answers reached it while
// it was stopped (its result script finds the entries another's) or come
// later (its loop notices the pause and gives them up first, which holds
// with --keep-requests too, where an entry another finished looks like one
// of a lost group).
TEST_F(WorkerTest, WorkerPausedPastClaimIdleWritesNoSecondResult) {
    const size_t n = 50;
    struct SCase {
        const char* name;
        int answer_ms;  // the paused worker's answers, after their send
        bool keep_requests;
    };
    for (const SCase& c : {SCase{"answers while stopped", 1000, false}, SCase{"answers after it continued", 30000, true}}) {
        SCOPED_TRACE(c.name);
        client.Command({"FLUSHALL"});
        fakes.Reset();
        SReply slow;
        slow.delayMs = c.answer_ms;
        fakes.Apns().Script(std::vector<SReply>(n, slow), SReply{});  // the rest (the other worker's) at once
        std::vector<std::string> more = {"--claim-idle", "1", "--drain", "1"};
        if (c.keep_requests) more.push_back("--keep-requests");
        int metrics_port = qelfakes::FreeLoopbackPort();
        std::vector<std::string> more_a = more;
        more_a.insert(more_a.end(), {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
        CWorkerProcess a(Args("a", more_a));
        std::vector<std::string> lines;
        for (size_t i = 0; i < n; ++i)
            lines.push_back("{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f6\",\"id\":" + std::to_string(i) + "}");
        ASSERT_EQ(Enqueue(lines, "qelpush:send").size(), n);
        ASSERT_EQ(fakes.Apns().Requests(n, 10000).size(), n) << a.Output();
        a.Signal(SIGSTOP);
        CWorkerProcess b(Args("b", more));
        auto seen = WaitResults(n, 30);
        ASSERT_EQ(seen.size(), n) << b.Output();
        a.Signal(SIGCONT);

        // Each entry a held: its result written before the stop, or given up.
        std::string url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
        auto by_a = [&] {
            size_t k = 0;
            for (const auto& r : Range("qelpush:results")) k += r.at("consumer") == "a";
            return k;
        };
        size_t taken = 0;
        for (int i = 0; i < 150; ++i) {
            taken = static_cast<size_t>(std::max(0.0, Sample(HttpGet(url), "qelpush_worker_taken_over_total")));
            if (taken + by_a() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(taken + by_a(), n) << a.Output();
        a.Signal(SIGTERM);
        EXPECT_EQ(a.Wait(15), 0) << a.Output();
        std::string out = a.Output();
        if (c.keep_requests) {
            EXPECT_EQ(taken, n);
            EXPECT_NE(out.find("50 of the 50 entries held are another consumer's now"), std::string::npos) << out;
        }
        seen = WaitResults(n, 0);
        EXPECT_EQ(seen.size(), n);
        for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first << ": one result per request";
        EXPECT_EQ(Range("qelpush:results").size(), n);
        EXPECT_EQ(PendingOf("qelpush:send"), 0);
        b.Signal(SIGTERM);
        EXPECT_EQ(b.Wait(15), 0) << b.Output();
    }
}

TEST_F(WorkerTest, RedisRestartLosesNothing) {
    const size_t n = 3000;
    SReply slow;
    slow.delayMs = 20;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    CWorkerProcess a(Args("a", {"--in-flight", "300"})), b(Args("b", {"--in-flight", "300"}));
    ASSERT_EQ(Enqueue(Requests(n), "qelpush:send").size(), n);
    WaitResults(n / 5, 60);

    redis.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reports keep coming meanwhile
    ASSERT_TRUE(redis.Start());
    Reconnect();

    auto seen = WaitResults(n, 90);
    EXPECT_EQ(seen.size(), n) << a.Output();
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    EXPECT_EQ(Integer({"XLEN", "qelpush:send"}), 0);
    std::string log = a.Output();
    EXPECT_NE(log.find("cannot connect"), std::string::npos) << log;
    EXPECT_NE(log.find("connected again"), std::string::npos) << log;
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(15), 0);
    EXPECT_EQ(b.Wait(15), 0);
}

// A Redis without persistence comes back empty: the group is made again at
// the last entry each worker read, so the requests added before the workers
// are back are delivered, each once. The workers are stopped (SIGSTOP) so
// that they cannot be back before the requests are in.
TEST_F(WorkerTest, RedisBackEmptyDeliversTheRequestsAddedBeforeTheWorkersAreBack) {
    CWorkerProcess a(Args("a")), b(Args("b"));
    ASSERT_EQ(Enqueue(Requests(20), "qelpush:send").size(), 20u);
    ASSERT_EQ(WaitResults(20, 20).size(), 20u) << a.Output();
    a.Signal(SIGSTOP);
    b.Signal(SIGSTOP);
    redis.Stop();
    ASSERT_TRUE(redis.StartEmpty());
    Reconnect();
    ASSERT_EQ(Integer({"EXISTS", "qelpush:send"}), 0) << "nothing kept";
    ASSERT_EQ(Enqueue(Requests(30, 20), "qelpush:send").size(), 30u);
    a.Signal(SIGCONT);
    b.Signal(SIGCONT);
    auto seen = WaitResults(30, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a duplicate to show
    seen = WaitResults(30, 0);
    EXPECT_EQ(seen.size(), 30u) << a.Output() << b.Output();
    for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    std::string logs = a.Output() + b.Output();
    EXPECT_EQ(LinesWith(logs, "was gone from qelpush:send: made again at "), 1u) << "the one that made it says where:\n" << logs;
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(15), 0);
    EXPECT_EQ(b.Wait(15), 0);
}

// Redis refusing every write (a full memory, noeviction) while results wait:
// the worker waits near idle, with one line a second at most, and writes
// every result once Redis takes them again.
TEST_F(WorkerTest, RefusedResultWritesWaitQuietlyAndAreWrittenOnceRedisTakesThem) {
    // The reports come after Redis began to refuse.
    SReply slow;
    slow.delayMs = 1000;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    CWorkerProcess w(Args("w"));
    ASSERT_EQ(Enqueue(Requests(20), "qelpush:send").size(), 20u);
    for (int i = 0; i < 100 && PendingOf("qelpush:send") < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(PendingOf("qelpush:send"), 20) << w.Output();
    ASSERT_TRUE(client.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
    ASSERT_TRUE(client.Command({"CONFIG", "SET", "maxmemory", "1"}));
    const std::string refused = "results failed (OOM";
    for (int i = 0; i < 250 && LinesWith(w.Output(), refused) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(LinesWith(w.Output(), refused), 0u) << w.Output();
    Clock::time_point t0 = Clock::now();
    double cpu0 = w.CpuSeconds();
    size_t lines0 = LinesWith(w.Output(), refused);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double cpu = w.CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t lines = LinesWith(w.Output(), refused) - lines0;
    EXPECT_LT(cpu, 0.3 * wall) << "CPU seconds in " << wall << " s of refused writes";
    EXPECT_LE(static_cast<double>(lines), wall + 1) << w.Output();
    EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 0);
    ASSERT_TRUE(client.Command({"CONFIG", "SET", "maxmemory", "0"}));
    auto seen = WaitResults(20, 15);
    EXPECT_EQ(seen.size(), 20u) << w.Output();
    for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

TEST_F(WorkerTest, BadEntriesAreInvalidRequestsAndAnswersTheirOutcomes) {
    struct SCase {
        std::vector<std::string> fields;
        std::string outcome, reason, status;
        bool claimed = false;  // delivered first to a consumer gone since, long idle
    };
    const std::string big(70000, 'x');
    // Over the largest reply the worker reads: never read whole.
    const std::string huge(17u << 20, 'x');
    std::string many_tokens = "[\"t\"";
    for (int i = 0; i < 1000; ++i) many_tokens += ",\"t\"";
    many_tokens += "]";
    const std::vector<SCase> cases = {
        {{"foo", "bar"}, "invalid_request", "no field \"msg\"", ""},
        {{"msg", "not json"}, "invalid_request", "msg is not JSON", ""},
        {{"msg", "[1,2]"}, "invalid_request", "msg is not a JSON object", ""},
        {{"msg", "{\"service\":\"nope\",\"token\":\"t\"}"}, "invalid_request", "unknown service \"nope\"", ""},
        {{"msg", "{\"service\":\"fcm\"}"}, "invalid_request", "no \"token\"", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"colour\":\"red\"}"}, "invalid_request",
         "unknown member \"colour\"", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"body\":5}"}, "invalid_request", "\"body\" is not a text", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\\u0000x\"}"}, "invalid_request", "NUL", ""},
        {{"msg", "{\"service\":\"apns-sandbox\",\"token\":\"ab\"}"}, "invalid_request", "--sandbox", ""},
        {{"msg", "{\"service\":\"huawei\",\"token\":\"t\"}"}, "invalid_request", "not in this worker's config", ""},
        {{"msg", "{\"service\":\"apns\",\"token\":\"not-hex\",\"body\":\"b\"}"}, "invalid_request",
         "refused by the plug-in", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"body\":\"" + big + "\"}"}, "invalid_request",
         "over 65536 bytes", ""},
        // Too large to read: the read fails and the entry comes again from
        // this consumer's history, or from a claim, cut inside Redis.
        {{"msg", huge}, "invalid_request", "over 65536 bytes", ""},
        {{"msg", huge, "other", huge}, "invalid_request", "over 65536 bytes", "", true},
        // Would crash a recursive parser, and every worker that claims it.
        {{"msg", std::string(65000, '[') + std::string(36, ']')}, "invalid_request", "nested deeper than 32", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"body\":\"\xff\xfe\"}"}, "invalid_request",
         "Invalid encoding", ""},
        {{"msg", std::string("{\"service\":\"fcm\",\"token\":\"t\"}\0{}", 33)}, "invalid_request", "NUL", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"bo\\u0000dy\":\"x\"}"}, "invalid_request", "NUL", ""},
        {{"msg", "{\"service\":\"apns\",\"token\":\"ab\",\"collapse_id\":\"a\\u0001\"}"}, "invalid_request",
         "control character", ""},
        // Rich members: checked here, or refused by PushServer_SendJson.
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"payload\":{}}"}, "invalid_request",
         "\"payload\" is for apns and umeng", ""},
        {{"msg", "{\"service\":\"apns\",\"token\":\"ab\",\"data\":{\"k\":1}}"}, "invalid_request",
         "\"data\" holds a value that is not a text", ""},
        {{"msg", "{\"service\":\"umeng\",\"token\":\"t\",\"description\":\"d\",\"subtitle\":\"s\"}"},
         "invalid_request", "\"subtitle\" is not taken with rich members", ""},
        {{"msg", "{\"service\":\"apns\",\"token\":\"ab\",\"push_type\":\"voip\"}"}, "invalid_request",
         "refused by the plug-in", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"data\":{\"k\":\"v\"}}"}, "invalid_request",
         "refused by the plug-in: a type the plug-in does not deliver", ""},
        // Multicasts: a list of 1 to 1000 texts, in place of "token".
        {{"msg", "{\"service\":\"fcm\",\"tokens\":[]}"}, "invalid_request", "\"tokens\" is empty", ""},
        {{"msg", "{\"service\":\"fcm\",\"tokens\":" + many_tokens + "}"}, "invalid_request",
         "\"tokens\" holds over 1000 tokens", ""},
        {{"msg", "{\"service\":\"fcm\",\"tokens\":[\"t\",7]}"}, "invalid_request",
         "\"tokens\" holds a value that is not a text", ""},
        {{"msg", "{\"service\":\"fcm\",\"tokens\":\"t\"}"}, "invalid_request", "\"tokens\" is not an array", ""},
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"tokens\":[\"u\"]}"}, "invalid_request",
         "members \"tokens\" and \"token\" both given", ""},
        {{"msg", "{\"service\":\"fcm\",\"tokens\":[\"t\"],\"registered_at\":\"today\"}"}, "invalid_request",
         "\"registered_at\" is not a time", ""},
        // The larger limit is a multicast's only.
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t\",\"body\":\"" + std::string(100000, 'x') + "\"}"},
         "invalid_request", "over 65536 bytes", ""},
        // Answers of the services, scripted below in this order.
        // The plug-in's report: outcome, the service's reason and status.
        {{"msg", "{\"service\":\"fcm\",\"token\":\"t1\",\"id\":\"x-1\"}"}, "failed", "HTTP 401", "401"},
        {{"msg", "{\"service\":\"umeng\",\"token\":\"t2\"}"}, "rejected", "2000", "400"},
        {{"msg", "{\"service\":\"apns\",\"token\":\"abcd\"}"}, "invalid_token", "Unregistered", "410"},
    };
    fakes.Fcm().Script({SReply::Status(401, "<HTML>Unauthorized</HTML>")});
    fakes.Umeng().Script({SReply::Status(400, "{\"ret\":\"FAIL\",\"data\":{\"error_code\":\"2000\",\"error_msg\":\"bad\"}}")});
    fakes.Apns().Script({SReply::Status(410, "{\"reason\":\"Unregistered\"}")});
    CWorkerProcess w(Args("w", {}, {"huawei"}));
    // One at a time, so each scripted answer meets its case.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        std::vector<std::string> cmd = {"XADD", "qelpush:send", "*"};
        if (c.claimed)
            cmd = {"EVAL",
                   "local id = redis.call('XADD', KEYS[1], '*', unpack(ARGV))\n"
                   "redis.call('XREADGROUP', 'GROUP', 'qelpush', 'gone', 'STREAMS', KEYS[1], '>')\n"
                   "redis.call('XCLAIM', KEYS[1], 'qelpush', 'gone', 0, id, 'IDLE', 3600000, 'JUSTID')\n"
                   "return id",
                   "1", "qelpush:send"};
        cmd.insert(cmd.end(), c.fields.begin(), c.fields.end());
        CReply r = client.Command(cmd);
        ASSERT_TRUE(r && r->type == REDIS_REPLY_STRING);
        ids.push_back(ReplyText(r.get()));
        ASSERT_EQ(WaitResults(ids.size(), 20).size(), ids.size()) << c.reason << "\n" << w.Output();
    }
    std::map<std::string, CFields> by_entry;
    auto results = Range("qelpush:results");
    ASSERT_EQ(results.size(), cases.size()) << w.Output();
    for (const auto& r : results) by_entry[r.at("entry")] = r;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reason);
        const CFields& r = by_entry[ids[i]];
        EXPECT_EQ(r.count("outcome") ? r.at("outcome") : "", cases[i].outcome);
        EXPECT_NE(r.count("reason") ? r.at("reason").find(cases[i].reason) : std::string::npos, std::string::npos)
            << (r.count("reason") ? r.at("reason") : "no reason");
        EXPECT_EQ(r.count("status") ? r.at("status") : "-", cases[i].status);
    }
    const size_t answers = cases.size() - 3;
    EXPECT_EQ(by_entry[ids[answers]]["id"], "x-1") << "the caller's id comes back";
    EXPECT_EQ(by_entry[ids[answers + 2]]["token"], "abcd") << "an invalid token is named";
    EXPECT_EQ(by_entry[ids[answers + 2]].count("token") + by_entry[ids[answers + 1]].count("token"), 1u);
    EXPECT_EQ(PendingOf("qelpush:send"), 0) << "acknowledged, never retried";
    EXPECT_EQ(PushRequestsAtFakes(), 3u) << "no bad entry reached a service";
    std::string log = w.Output();
    for (const char* secret : {"test-server-key", "test-master-secret", "PRIVATE KEY"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
}

// Requests with rich members go through PushServer_SendJson: what reaches
// each service is the request's payload or message with its options on it.
// Entries there before the worker starts come in one read: the single
// records of each app and type go to the plug-in in one batch, and a record
// the plug-in refuses in the middle of it settles its own entry alone.
TEST_F(WorkerTest, BatchWithARefusedRecordGivesEachEntryItsOwnResult) {
    struct SCase {
        std::string service, token, outcome;
    };
    const std::vector<SCase> cases = {
        {"apns", "a1b2c3d4000000a1", "delivered"},
        {"fcm", "fcm-token-1", "delivered"},
        {"apns", "a1b2c3d4000000a2", "delivered"},
        {"apns", "not-hex", "invalid_request"},
        {"fcm", "fcm-token-2", "delivered"},
        {"apns", "a1b2c3d4000000a3", "delivered"},
        {"umeng", "umeng-token-1", "delivered"},
        {"apns", "zz", "invalid_request"},
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < cases.size(); ++i)
        lines.push_back("{\"service\":\"" + cases[i].service + "\",\"token\":\"" + cases[i].token +
                        "\",\"body\":\"m\",\"id\":\"c" + std::to_string(i) + "\"}");
    auto ids = Enqueue(lines, "qelpush:send");
    ASSERT_EQ(ids.size(), cases.size());
    CWorkerProcess w(Args("w"));
    ASSERT_EQ(WaitResults(cases.size(), 30).size(), cases.size()) << w.Output();
    auto results = Range("qelpush:results");
    ASSERT_EQ(results.size(), cases.size()) << w.Output();
    std::map<std::string, CFields> by_entry;
    for (const auto& r : results) by_entry[r.at("entry")] = r;
    std::multiset<std::string> apns_paths;
    for (const auto& q : fakes.Apns().Requests()) apns_paths.insert(q.path);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].token);
        CFields& r = by_entry[ids[i]];
        EXPECT_EQ(r["id"], "c" + std::to_string(i));
        EXPECT_EQ(r["outcome"], cases[i].outcome) << r["reason"];
        if (cases[i].outcome == "invalid_request")
            EXPECT_NE(r["reason"].find("refused by the plug-in"), std::string::npos) << r["reason"];
        else
            EXPECT_EQ(r["status"], "200");
        if (cases[i].service == "apns") {
            EXPECT_EQ(apns_paths.count("/3/device/" + cases[i].token), cases[i].outcome == "delivered" ? 1u : 0u);
        }
    }
    EXPECT_EQ(fakes.Apns().Requests().size(), 3u);
    EXPECT_EQ(fakes.Fcm().Requests().size(), 2u);
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

TEST_F(WorkerTest, RichRequestsReachTheServicesWithEveryOption) {
    const std::string sa = ::testing::TempDir() + "/qelpush-worker-sa-" + std::to_string(getpid()) + ".json";
    m_fcm_config = "{\"service_account\":\"" + sa + "\"}";
    std::ofstream(sa)
        << qeltest::ServiceAccountText("service_account", qelfakes::ReadFile(fakes.RsaKeyFile()));
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct SCase {
        const char* fake;
        std::string msg;
        std::string path;     // "": not checked
        Headers headers;      // each present with this value
        std::string body;     // the whole body, or with parts: each part in it
        std::vector<std::string> parts;
    };
    const std::vector<SCase> cases = {
        {"apns", R"({"service":"apns","token":"a1b2c3d4","push_type":"background","data":{"chat":"c-42"}})",
         "/3/device/a1b2c3d4", {{"apns-push-type", "background"}, {"apns-priority", "5"}},
         R"({"aps":{"content-available":1},"chat":"c-42"})", {}},
        {"apns",
         R"({"service":"apns","token":"a1b2","payload":{"aps":{"sound":"s"},"link":"app://c/42"},"title":"T",)"
         R"("body":"B","priority":1,"expiration":1700000000,"apns_id":"123e4567-e89b-12d3-a456-426614174000"})",
         "/3/device/a1b2",
         {{"apns-priority", "1"}, {"apns-expiration", "1700000000"}, {"apns-id", "123e4567-e89b-12d3-a456-426614174000"}},
         R"({"aps":{"sound":"s","alert":{"title":"T","body":"B"}},"link":"app://c/42"})", {}},
        {"fcm", R"({"service":"fcm","token":"fcm-t","message":{"data":{"k":"v"}},"android_priority":"high","ttl":60})",
         "/v1/projects/demo-project/messages:send", {},
         R"({"message":{"data":{"k":"v"},"android":{"priority":"high","ttl":"60s"},"token":"fcm-t"}})", {}},
        {"fcm", R"({"service":"fcm","topic_target":"news","data":{"a":"1"}})", "", {},
         R"({"message":{"data":{"a":"1"},"topic":"news"}})", {}},
        {"huawei-push", R"({"service":"huawei","token":"hw-t","data":{"k":"v"},"android_priority":"HIGH"})", "", {},
         R"({"validate_only":false,"message":{"data":"{\"k\":\"v\"}","android":{"urgency":"HIGH"},"token":["hw-t"]}})",
         {}},
        {"umeng",
         R"({"service":"umeng","token":"um-t","payload":{"display_type":"message","body":{"custom":"x"}},)"
         R"("policy":{"expire_time":"2030-01-01 00:00:00"},"description":"d"})",
         "", {}, "",
         {R"("payload":{"display_type":"message","body":{"custom":"x"}})",
          R"("policy":{"expire_time":"2030-01-01 00:00:00"})", R"("description":"d")", R"("device_tokens":"um-t")",
          R"("appkey":"test-app-key")"}},
    };
    CWorkerProcess w(Args("w"));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].msg);
        fakes.Reset();
        CReply r = client.Command({"XADD", "qelpush:send", "*", "msg", cases[i].msg});
        ASSERT_TRUE(r && r->type == REDIS_REPLY_STRING);
        auto seen = WaitResults(i + 1, 20);
        ASSERT_EQ(seen.size(), i + 1) << w.Output();
        auto got = fakes.Service(cases[i].fake).Requests();
        ASSERT_EQ(got.size(), 1u);
        const auto& q = got[0];
        if (!cases[i].path.empty()) {
            EXPECT_EQ(q.path, cases[i].path);
        }
        for (const auto& h : cases[i].headers) {
            auto it = std::find_if(q.headers.begin(), q.headers.end(), [&](const auto& g) { return g.first == h.first; });
            EXPECT_TRUE(it != q.headers.end() && it->second == h.second) << h.first;
        }
        if (!cases[i].body.empty()) {
            EXPECT_EQ(q.body, cases[i].body);
        }
        for (const auto& part : cases[i].parts) EXPECT_NE(q.body.find(part), std::string::npos) << part << " in " << q.body;
    }
    for (const auto& r : Range("qelpush:results")) EXPECT_EQ(r.at("outcome"), "delivered") << r.at("reason");
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
}

// "service": "webpush" with the browser's subscription: app 0's Web Push from
// the config's "webpush", an app's from its own; the fake decrypts each.
TEST_F(WorkerTest, WebPushRequestsReachTheBrowsersPushService) {
    std::string key = ::testing::TempDir() + "/qelpush-worker-" + std::to_string(getpid()) + "-vapid.pem";
    std::remove(key.c_str());
    std::string made;
    {
        FILE* p = popen(("'" + std::string(QELPUSH_CLI) + "' webpush-keys --out '" + key + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) made.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << made;
    }
    std::string config = WriteFile("webpush-config.json",
                                   "{\"webpush\":{\"vapid_key_file\":\"" + key + "\",\"subject\":\"mailto:a@b.c\"},"
                                   "\"apps\":{\"web\":{\"webpush\":{\"vapid_key_file\":\"" + key +
                                   "\",\"subject\":\"https://example.com/contact\"}}}}");
    CWorkerProcess w(ArgsWith("w", config, {"--endpoint", "webpush-allow=127.0.0.0/8,::1/128"}));
    std::string sub = fakes.NewSubscription();
    const std::vector<std::string> msgs = {
        R"({"service":"webpush","subscription":)" + sub + R"(,"body":"text body","ttl":5,"urgency":"high","topic":"tp"})",
        R"({"service":"webpush","app":"web","subscription":)" + sub + R"(,"payload":{"a":[1,"b"]}})",
        R"({"service":"webpush","token":"x","subscription":)" + sub + "}",
        R"({"service":"webpush","body":"no subscription"})",
        R"({"service":"apns","token":"a1b2","subscription":)" + sub + "}",
    };
    for (const auto& m : msgs) {
        CReply r = client.Command({"XADD", "qelpush:send", "*", "msg", m});
        ASSERT_TRUE(r && r->type == REDIS_REPLY_STRING);
    }
    auto seen = WaitResults(msgs.size(), 20);
    ASSERT_EQ(seen.size(), msgs.size()) << w.Output();
    std::vector<std::string> outcomes;
    for (const auto& r : Range("qelpush:results")) outcomes.push_back(r.at("outcome"));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "delivered"), 2) << w.Output();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "invalid_request"), 3) << w.Output();
    auto got = fakes.WebPush().Requests(2, 5000);
    ASSERT_EQ(got.size(), 2u);
    std::multiset<std::string> plains, subjects;
    for (const auto& q : got) {
        EXPECT_TRUE(q.vapidVerified) << q.vapidWhy;
        plains.insert(q.webpushPlain);
        subjects.insert(q.vapidSub);
    }
    EXPECT_EQ(plains, (std::multiset<std::string>{"text body", R"({"a":[1,"b"]})"}));
    EXPECT_EQ(subjects, (std::multiset<std::string>{"mailto:a@b.c", "https://example.com/contact"}));
    EXPECT_EQ(w.Output().find(qelfakes::ReadFile(key).substr(30, 40)), std::string::npos);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
}

// Retryable answers: retried by the plug-in (the worker's default policy),
// one result for the final outcome; a final failure also leaves the request
// with its msg in the dead stream, or with --keep-failed stays pending.
TEST_F(WorkerTest, RetryableFailuresAreRetriedAndAFinalFailureKeepsItsMessage) {
    struct SCase {
        const char* name;
        std::vector<SReply> answers;
        std::vector<std::string> args;
        std::string outcome;  // "": no result, left pending
        size_t requests;
        const char* service = "fcm";
    };
    const std::vector<SCase> cases = {
        {"503 then 200", {SReply::Status(503, ""), SReply::Status(200, "{\"success\":1,\"results\":[{}]}")},
         {}, "delivered", 2},
        {"503 twice, one retry", {SReply::Status(503, ""), SReply::Status(503, "")}, {"--retries", "1"}, "failed", 2},
        {"503, no retries", {SReply::Status(503, "")}, {"--retries", "0"}, "failed", 1},
        {"503, --keep-failed", {SReply::Status(503, "")}, {"--retries", "0", "--keep-failed"}, "", 1},
        // The plug-in's own APNs requeue and the retries count together.
        {"APNs 500 to everything", std::vector<SReply>(5, SReply::Status(500, "{\"reason\":\"InternalServerError\"}")),
         {}, "failed", 3, "apns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Command({"FLUSHALL"});
        fakes.Reset();
        qelfakes::CFakeService& service = fakes.Service(c.service);
        service.Script(c.answers);
        const std::string msg = std::string("{\"service\":\"") + c.service +
                                "\",\"token\":\"ab12\",\"body\":\"keep me\"}";
        CWorkerProcess w(Args("w", c.args));
        ASSERT_EQ(Enqueue({msg}, "qelpush:send").size(), 1u);
        for (int i = 0; i < 200 && service.Requests().size() < c.requests; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto seen = WaitResults(c.outcome.empty() ? 0 : 1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(service.Requests().size(), c.requests);
        auto results = Range("qelpush:results");
        auto dead = Range("qelpush:dead");
        if (c.outcome.empty()) {
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(PendingOf("qelpush:send"), 1) << w.Output();
        } else {
            ASSERT_EQ(results.size(), 1u) << w.Output();
            EXPECT_EQ(results[0]["outcome"], c.outcome);
            EXPECT_EQ(results[0]["attempts"], std::to_string(c.requests));
            EXPECT_EQ(PendingOf("qelpush:send"), 0);
            ASSERT_EQ(dead.size(), c.outcome == "failed" ? 1u : 0u);
            if (!dead.empty()) {
                EXPECT_EQ(dead[0]["msg"], msg);
                EXPECT_EQ(dead[0]["status"], c.answers.back().status == 500 ? "500" : "503");
                EXPECT_EQ(dead[0]["entry"], results[0]["entry"]);
            }
        }
        w.Signal(SIGTERM);
        EXPECT_EQ(w.Wait(15), 0);
    }
}

TEST_F(WorkerTest, SigtermUnderLoadDrainsAndLeavesTheRestPending) {
    const size_t n = 3000;
    SReply slow;
    slow.delayMs = 200;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    CWorkerProcess w(Args("w", {"--in-flight", "500", "--drain", "10"}));
    ASSERT_EQ(Enqueue(Requests(n), "qelpush:send").size(), n);
    WaitResults(500, 60);

    Clock::time_point t0 = Clock::now();
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(12), 0) << w.Output();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(11)) << "within the drain time";
    // Each request has a result, or is still in the stream for another worker.
    size_t resulted = WaitResults(0, 0).size();
    long long left = Integer({"XLEN", "qelpush:send"});
    EXPECT_EQ(resulted + static_cast<size_t>(left), n);
    EXPECT_GT(left, 0) << "stopped before the end";
    EXPECT_EQ(PushRequestsAtFakes(), resulted) << "what was sent was reported and written before the exit";

    fakes.Reset();
    CWorkerProcess next(Args("next", {"--claim-idle", "0.5"}));
    auto seen = WaitResults(n, 60);
    EXPECT_EQ(seen.size(), n) << next.Output();
    for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
}

TEST_F(WorkerTest, EntryDeliveredTooOftenGoesToTheDeadStream) {
    SReply hang;
    hang.delayMs = 10000;
    fakes.Fcm().Script({}, hang);
    auto first = std::make_unique<CWorkerProcess>(Args("first", {"--claim-idle", "0.3"}));
    auto lines = Requests(5);
    for (auto& l : lines) l = "{\"service\":\"fcm\",\"token\":\"t\",\"body\":\"poison\"}";
    auto ids = Enqueue(lines, "qelpush:send");
    ASSERT_EQ(ids.size(), 5u);
    for (int i = 0; i < 100 && PendingOf("qelpush:send") < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->Signal(SIGKILL);
    first->Wait(5);

    CWorkerProcess second(Args("second", {"--claim-idle", "0.3", "--max-deliveries", "1"}));
    for (int i = 0; i < 100 && Integer({"XLEN", "qelpush:dead"}) < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto dead = Range("qelpush:dead");
    ASSERT_EQ(dead.size(), 5u) << second.Output();
    std::set<std::string> entries;
    for (const auto& d : dead) {
        entries.insert(d.at("entry"));
        EXPECT_EQ(d.at("msg"), lines[0]);
        EXPECT_EQ(d.at("deliveries"), "2");
        EXPECT_NE(d.at("reason").find("2 times"), std::string::npos) << d.at("reason");
    }
    EXPECT_EQ(entries, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 0);
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
}

TEST_F(WorkerTest, ResultStreamOfAnotherTypeStopsTheWorkerBeforeItReads) {
    ASSERT_TRUE(client.Command({"SET", "qelpush:results", "not a stream"}));
    ASSERT_EQ(Enqueue(Requests(1), "qelpush:send").size(), 1u);
    CWorkerProcess w(Args("w"));
    EXPECT_EQ(w.Wait(10), 1);
    EXPECT_NE(w.Output().find("qelpush:results is a string, not a stream"), std::string::npos) << w.Output();
    EXPECT_EQ(Integer({"XLEN", "qelpush:send"}), 1) << "nothing read, nothing sent";
    EXPECT_EQ(PushRequestsAtFakes(), 0u);
}

// Redis refusing results for good, before the start or while the worker
// runs: no request is acknowledged without its result, the worker stops
// (exit 1) and the password of its URL never shows.
TEST_F(WorkerTest, ResultsRedisRefusesForGoodLeaveTheRequestsPending) {
    struct SCase {
        const char* name;
        std::vector<std::vector<std::string>> before, running;
        const char* logged;
        bool dead;  // the 5 requests read by a consumer gone since: the dead stream's
    };
    const std::vector<SCase> cases = {
        {"results stream at the last possible ID",
         {{"XADD", "qelpush:results", "18446744073709551615-18446744073709551615", "f", "v"}},
         {},
         "exhausted the last possible ID",
         false},
        {"results replaced by a string while running",
         {},
         {{"DEL", "qelpush:results"}, {"SET", "qelpush:results", "x"}},
         "WRONGTYPE",
         false},
        {"dead stream replaced by a string while running",
         {},
         {{"DEL", "qelpush:dead"}, {"SET", "qelpush:dead", "x"}},
         "WRONGTYPE",
         true},
    };
    const std::string secret = "S3CRET/PW";
    const std::string url = "redis://:" + secret + "@127.0.0.1:" + std::to_string(redis.Port()) + "/0";
    ASSERT_TRUE(client.Command({"CONFIG", "SET", "requirepass", secret}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Command({"FLUSHALL"});
        for (const auto& cmd : c.before) ASSERT_TRUE(client.Command(cmd));
        if (c.dead) {
            ASSERT_TRUE(client.Command({"XGROUP", "CREATE", "qelpush:send", "qelpush", "0", "MKSTREAM"}));
            for (const auto& line : Requests(5, 100))
                ASSERT_TRUE(client.Command({"XADD", "qelpush:send", "*", "msg", line}));
            ASSERT_TRUE(client.Command({"XREADGROUP", "GROUP", "qelpush", "gone", "STREAMS", "qelpush:send", ">"}));
        }
        auto args = Args("w", {"--max-deliveries", "1", "--claim-idle", "2"});
        *(std::find(args.begin(), args.end(), "--redis") + 1) = url;
        CWorkerProcess w(args);
        if (!c.running.empty()) {
            // Working first: one result written.
            ASSERT_EQ(Enqueue(Requests(1), "qelpush:send", url).size(), 1u);
            ASSERT_EQ(WaitResults(1, 20).size(), 1u) << w.Output();
            for (const auto& cmd : c.running) ASSERT_TRUE(client.Command(cmd));
        }
        long long results = c.dead ? 0 : Integer({"XLEN", "qelpush:results"});
        if (!c.dead) {
            ASSERT_EQ(Enqueue(Requests(5, 100), "qelpush:send", url).size(), 5u);
        }
        EXPECT_EQ(w.Wait(20), 1) << w.Output();
        std::string out = w.Output();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(out.find("S3CRET"), std::string::npos) << out;
        EXPECT_EQ(PendingOf("qelpush:send"), 5) << "not one acknowledged without its result";
        if (!c.dead) {
            EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), results) << "nothing written after the refusal";
        }
    }
}

// The group destroyed while a worker holds entries (with --keep-requests, so
// the stream keeps its history), and requests added before the worker reads
// again (it is stopped meanwhile): the group is made again at the last entry
// it read, so those are delivered and neither the history nor the held
// entries go twice.
TEST_F(WorkerTest, DestroyedGroupIsMadeAgainAtTheLastEntryReadAndNothingGoesTwice) {
    CWorkerProcess w(Args("w", {"--keep-requests"}));
    ASSERT_EQ(Enqueue(Requests(20), "qelpush:send").size(), 20u);
    ASSERT_EQ(WaitResults(20, 20).size(), 20u) << w.Output();
    SReply slow;
    slow.delayMs = 700;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    auto held = Enqueue(Requests(10, 20), "qelpush:send");
    ASSERT_EQ(held.size(), 10u);
    for (int i = 0; i < 100 && PendingOf("qelpush:send") < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(PendingOf("qelpush:send"), 10);
    w.Signal(SIGSTOP);
    ASSERT_EQ(Integer({"XGROUP", "DESTROY", "qelpush:send", "qelpush"}), 1);
    ASSERT_EQ(Enqueue(Requests(5, 30), "qelpush:send").size(), 5u);
    w.Signal(SIGCONT);
    ASSERT_EQ(WaitResults(35, 20).size(), 35u) << w.Output();
    ASSERT_EQ(Enqueue(Requests(5, 35), "qelpush:send").size(), 5u);
    auto seen = WaitResults(40, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a wrong second send
    seen = WaitResults(40, 0);
    EXPECT_EQ(seen.size(), 40u) << w.Output();
    for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(PushRequestsAtFakes(), 40u) << "neither the history nor the held entries went again";
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    std::string out = w.Output();
    EXPECT_EQ(LinesWith(out, "was gone"), 1u) << out;
    EXPECT_EQ(LinesWith(out, "was gone from qelpush:send: made again at " + held.back()), 1u) << out;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
}

// The group made again behind the entries a worker holds (as another worker
// that saw less would make it): they are handed to it again, and the copy
// at work answers for them; none goes to the service twice.
TEST_F(WorkerTest, EntriesHandedOutAgainWhileHeldAreNotSentTwice) {
    CWorkerProcess w(Args("w"));
    SReply slow;
    slow.delayMs = 1500;
    for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) fakes.Service(s).Script({}, slow);
    ASSERT_EQ(Enqueue(Requests(10), "qelpush:send").size(), 10u);
    for (int i = 0; i < 100 && PendingOf("qelpush:send") < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(PendingOf("qelpush:send"), 10);
    w.Signal(SIGSTOP);
    ASSERT_EQ(Integer({"XGROUP", "DESTROY", "qelpush:send", "qelpush"}), 1);
    CReply made = client.Command({"XGROUP", "CREATE", "qelpush:send", "qelpush", "0"});
    ASSERT_TRUE(made && made->type == REDIS_REPLY_STATUS);
    w.Signal(SIGCONT);
    auto seen = WaitResults(10, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a wrong second send
    seen = WaitResults(10, 0);
    EXPECT_EQ(seen.size(), 10u) << w.Output();
    for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(PushRequestsAtFakes(), 10u) << "a held entry went again:\n" << w.Output();
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
}

// A Umeng app key with a '"': the plug-in refuses that provider. Serving it
// would turn every umeng request of the shared stream into a result.
TEST_F(WorkerTest, ProviderThatFailedToInitialiseIsNotServed) {
    std::string config = ::testing::TempDir() + "/qelpush-worker-bad-umeng-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << "{\"fcm\":{\"server_key\":\"k\"},"
                             "\"umeng\":{\"app_key\":\"bad\\\"key\",\"master_secret\":\"test-master-secret\"}}";
    auto args = Args("w");
    *(std::find(args.begin(), args.end(), "--config") + 1) = config;
    const std::vector<std::string> lines = {"{\"service\":\"umeng\",\"token\":\"t1\"}",
                                            "{\"service\":\"fcm\",\"token\":\"t2\"}"};
    ASSERT_EQ(Enqueue(lines, "qelpush:send").size(), 2u);
    {
        CWorkerProcess w(args);
        EXPECT_EQ(w.Wait(10), 2);
        EXPECT_NE(w.Output().find("could not initialise umeng"), std::string::npos) << w.Output();
        EXPECT_EQ(PendingOf("qelpush:send"), -1) << "nothing read";
    }
    args.push_back("--skip-failed-services");
    CWorkerProcess w(args);
    ASSERT_EQ(WaitResults(1, 20).size(), 1u) << w.Output();
    auto results = Range("qelpush:results");
    EXPECT_EQ(results[0]["service"], "fcm");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 1) << w.Output();
    EXPECT_EQ(PendingOf("qelpush:send"), 1) << "the umeng request left for a worker that can send it";
    EXPECT_EQ(fakes.Umeng().Requests().size(), 0u);
    // A worker with a working Umeng takes it over at its first claim.
    CWorkerProcess healthy(Args("healthy", {"--claim-idle", "30"}));
    auto seen = WaitResults(2, 10);
    EXPECT_EQ(seen.size(), 2u) << healthy.Output();
    EXPECT_EQ(fakes.Umeng().Requests().size(), 1u);
    EXPECT_EQ(w.Output().find("test-master-secret"), std::string::npos);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0);
    std::remove(config.c_str());
}

// A request's "app" picks the credentials it goes with; every result names
// its app; a name the worker does not serve sends nothing.
TEST_F(WorkerTest, RequestsPickTheirAppAndEveryResultNamesIt) {
    std::string config = WriteFile(
        "apps.json",
        "{\"umeng\":{\"app_key\":\"top-key\",\"master_secret\":\"top-secret\"},"
        "\"apps\":{\"b\":{\"umeng\":{\"app_key\":\"b-key\",\"master_secret\":\"b-secret\"},"
        "\"huawei\":{\"app_id\":\"2000002\",\"app_secret\":\"b-hw-secret\"}},"
        "\"sbx\":{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" +
            fakes.ApnsKeyFile() + "\",\"topic\":\"com.example.sbx\",\"sandbox\":true}}}}");
    CWorkerProcess w(ArgsWith("w", config));
    struct SCase {
        std::string msg, app, outcome, reason;
        const char* appkey;  // Umeng: the app key its request carried
    };
    const std::vector<SCase> cases = {
        {R"({"service":"umeng","token":"t-top"})", "default", "delivered", "", "top-key"},
        {R"({"service":"umeng","token":"t-default","app":"default"})", "default", "delivered", "", "top-key"},
        {R"({"service":"umeng","token":"t-b","app":"b"})", "b", "delivered", "", "b-key"},
        {R"({"service":"umeng","token":"t-b-rich","app":"b","description":"d","body":"x"})", "b", "delivered", "",
         "b-key"},
        {R"({"service":"huawei","token":"t-hw","app":"b"})", "b", "delivered", "", nullptr},
        {R"({"service":"huawei","token":"t-hw0"})", "default", "invalid_request",
         "service \"huawei\" is not in this worker's config", nullptr},
        {R"({"service":"fcm","token":"t-fcm","app":"b"})", "b", "invalid_request",
         "service \"fcm\" is not in app b's config", nullptr},
        {R"({"service":"umeng","token":"t-nope","app":"nope\u0001\n"})", "nope\x01\n", "invalid_request",
         "no app nope??", nullptr},
        {R"({"service":"umeng","token":"t-num","app":5})", "", "invalid_request", "member \"app\" is not a text",
         nullptr},
        {R"({"service":"apns","token":"a1b2","app":"sbx"})", "sbx", "invalid_request",
         "app sbx sends APNs to the sandbox (\"apns-sandbox\")", nullptr},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.msg);
    // enqueue hands "app" on as it stands.
    auto ids = Enqueue(lines, "qelpush:send");
    ASSERT_EQ(ids.size(), cases.size());
    ASSERT_EQ(WaitResults(cases.size(), 30).size(), cases.size()) << w.Output();
    std::map<std::string, CFields> by_entry;
    for (const auto& r : Range("qelpush:results")) by_entry[r.at("entry")] = r;
    auto umeng = fakes.Umeng().Requests();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].msg);
        CFields& r = by_entry[ids[i]];
        EXPECT_EQ(r["outcome"], cases[i].outcome) << r["reason"];
        EXPECT_EQ(r.count("app"), 1u) << "every result names its app";
        EXPECT_EQ(r["app"], cases[i].app);
        EXPECT_NE(r["reason"].find(cases[i].reason), std::string::npos) << r["reason"];
        if (!cases[i].appkey) continue;
        // Its token's one request, with its app's key.
        const std::string token = cases[i].msg.substr(cases[i].msg.find("\"token\":") + 8);
        std::vector<std::string> bodies;
        for (const auto& u : umeng)
            if (u.body.find(token.substr(0, token.find('"', 1) + 1)) != std::string::npos) bodies.push_back(u.body);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_NE(bodies[0].find(std::string("\"appkey\":\"") + cases[i].appkey + "\""), std::string::npos) << bodies[0];
    }
    EXPECT_EQ(umeng.size(), 4u);
    EXPECT_EQ(fakes.HuaweiPush().Requests().size(), 1u);
    auto oauth = fakes.HuaweiOauth().Requests();
    ASSERT_EQ(oauth.size(), 1u);
    EXPECT_NE(oauth[0].body.find("client_id=2000002"), std::string::npos) << oauth[0].body;
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    for (const char* secret : {"top-secret", "b-secret", "b-hw-secret"})
        EXPECT_EQ(w.Output().find(secret), std::string::npos) << secret;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// An app the config file gives wrong, or that the plug-in refuses, ends the
// worker at start: exit 2, one line naming the app and the member, nothing read.
TEST_F(WorkerTest, AppRefusedAtStartEndsTheWorkerNamingIt) {
    ASSERT_EQ(Enqueue(Requests(1), "qelpush:send").size(), 1u);
    struct {
        std::string apps;
        const char* line;
    } cases[] = {
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key_file\":\"/nonexistent/AuthKey.p8\"}}}",
         "qelpush worker: config file: app \"a\": apns.key_file cannot be read: /nonexistent/AuthKey.p8"},
        {"{\"a\":{\"umeng\":{\"app_key\":\"k\",\"master_secret\":\"SECRET-1\",\"mode\":\"x\"}}}",
         "qelpush worker: config file: app \"a\": umeng.mode is an unknown member"},
        {"{\"a b\":{}}", "qelpush worker: config file: app name \"a b\" is not"},
        {"{\"a\":{\"umeng\":{\"app_key\":\"k\",\"master_secret\":\"SECRET-2\"},\"limits\":{\"max_alive\":0}}}",
         "qelpush worker: config file: app \"a\": the plug-in refused it: limits.max_alive is not a whole number"},
    };
    for (const auto& c : cases) {
        std::string config = WriteFile("refused.json", "{\"fcm\":{\"server_key\":\"SECRET-0\"},\"apps\":" + c.apps + "}");
        CWorkerProcess w(ArgsWith("w", config));
        EXPECT_EQ(w.Wait(20), 2) << c.apps << "\n" << w.Output();
        std::string out = w.Output();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.apps << "\n" << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
        EXPECT_EQ(PendingOf("qelpush:send"), -1) << "nothing read";
    }
}

// SIGHUP while requests flow: an app added, one whose key file changed
// under an unchanged config text updated, one removed, the top level's
// Umeng key changed; then a reading with no change, a broken file and one
// with a bad app, each left whole. One line per SIGHUP; every request one
// result; nothing sent twice (counted at the fakes); the removed app's
// requests not sent once its line is out.
TEST_F(WorkerTest, SighupUnderLoadChangesTheAppsWithoutDroppingOrRepeatingARequest) {
    SReply slow;
    slow.delayMs = 40;
    for (const char* s : {"fcm", "umeng"}) fakes.Service(s).Script({}, slow);
    SReply slow_huawei = SReply::Status(200, "{\"code\":\"80000000\",\"msg\":\"Success\",\"requestId\":\"r\"}");
    slow_huawei.delayMs = 40;
    fakes.HuaweiPush().Script({}, slow_huawei);
    const std::string pem = qelfakes::ReadFile(fakes.RsaKeyFile());
    auto account = [&](const std::string& strEmail) { return qeltest::ServiceAccountText("service_account", pem, "demo-project", strEmail); };
    std::string key_file = WriteFile("upd-sa.json", account("upd-1@demo-project.iam.gserviceaccount.com"));
    auto config_text = [&](const std::string& strTopKey, const std::string& strApps) {
        return "{\"umeng\":{\"app_key\":\"" + strTopKey + "\",\"master_secret\":\"top-secret\"},\"apps\":{" + strApps +
               "}}";
    };
    const std::string keep = "\"keep\":{\"umeng_hd\":{\"app_key\":\"keep-key\",\"master_secret\":\"keep-secret\"}}";
    const std::string upd = "\"upd\":{\"fcm\":{\"service_account\":\"" + key_file + "\"}}";
    const std::string gone = "\"gone\":{\"umeng\":{\"app_key\":\"gone-key\",\"master_secret\":\"gone-secret\"}}";
    const std::string added = "\"added\":{\"huawei\":{\"app_id\":\"3000003\",\"app_secret\":\"added-secret\"}}";
    std::string config = WriteFile("hup.json", config_text("top-key-1", keep + "," + upd + "," + gone));
    CWorkerProcess w(ArgsWith("w", config, {"--in-flight", "20", "--retries", "0"}));
    ASSERT_TRUE(w.WaitOutput("consumer w of group", 1, 20)) << w.Output();

    // Each batch: the apps in turn, each request with a token of its own.
    const std::vector<std::pair<std::string, std::string>> apps = {
        {"", "umeng"}, {"keep", "umeng-hd"}, {"upd", "fcm"}, {"gone", "umeng"}, {"added", "huawei"}};
    struct SSent {
        std::string app;  // "" for none
        int batch;
    };
    std::map<std::string, SSent> sent;  // token -> what it was
    auto batch = [&](int nBatch, size_t n) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < n; ++i) {
            char token[32];
            std::snprintf(token, sizeof token, "b%d-%05zu", nBatch, i);
            const auto& a = apps[i % apps.size()];
            sent[token] = {a.first, nBatch};
            lines.push_back("{\"service\":\"" + a.second + "\",\"token\":\"" + token + "\",\"body\":\"m\",\"id\":\"" +
                            token + "\"" + (a.first.empty() ? "" : ",\"app\":\"" + a.first + "\"") + "}");
        }
        ASSERT_EQ(Enqueue(lines, "qelpush:send").size(), n);
    };
    auto hup = [&](size_t nLines) {
        w.Signal(SIGHUP);
        EXPECT_TRUE(w.WaitOutput("SIGHUP: ", nLines, 30)) << w.Output();
    };
    const size_t n = 150;
    batch(1, n);
    WaitResults(20, 30);
    // The key file's text changes, the config's names it as before.
    WriteFile("upd-sa.json", account("upd-2@demo-project.iam.gserviceaccount.com"));
    WriteFile("hup.json", config_text("top-key-2", keep + "," + upd + "," + added));
    w.Signal(SIGHUP);
    batch(2, n);  // while the change is made
    ASSERT_TRUE(w.WaitOutput("SIGHUP: ", 1, 30)) << w.Output();
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: apps added: added; updated: default, upd; removed: gone\n"), 1u)
        << w.Output();
    batch(3, n);
    ASSERT_EQ(WaitResults(3 * n, 60).size(), 3 * n) << w.Output();

    hup(2);
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: no change\n"), 1u) << w.Output();
    WriteFile("hup.json", "{\"apps\": {\"keep\": ");
    hup(3);
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: the config file was not taken, nothing changed: config file "), 1u)
        << w.Output();
    WriteFile("hup.json", config_text("top-key-3",
                                      upd + ",\"bad\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key_file\":"
                                            "\"/nonexistent/AuthKey.p8\"}}"));
    hup(4);
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: the config file was not taken, nothing changed: config file: app "
                                    "\"bad\": apns.key_file cannot be read"),
              1u)
        << w.Output();
    // One the plug-in refuses keeps what it had (its old key); the rest goes on.
    const std::string keep_refused =
        "\"keep\":{\"umeng_hd\":{\"app_key\":\"keep-key-2\",\"master_secret\":\"keep-secret\"},"
        "\"limits\":{\"max_alive\":0}}";
    WriteFile("hup.json", config_text("top-key-2", keep_refused + "," + upd + "," + added));
    hup(5);
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: apps added: none; updated: none; removed: none; refused by the "
                                    "plug-in, kept as they were: keep (limits.max_alive is not a whole number"),
              1u)
        << w.Output();
    batch(4, n);
    ASSERT_EQ(WaitResults(4 * n, 60).size(), 4 * n) << w.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a repeat to show
    EXPECT_EQ(LinesWith(w.Output(), "SIGHUP: "), 5u) << "one line per SIGHUP\n" << w.Output();

    // What reached the fakes, by token.
    std::map<std::string, std::vector<std::string>> bodies;
    for (const char* f : {"fcm", "huawei-push", "umeng"})
        for (const auto& r : fakes.Service(f).Requests())
            for (const auto& t : sent)
                if (r.body.find("\"" + t.first + "\"") != std::string::npos) bodies[t.first].push_back(r.body);
    auto results = Range("qelpush:results");
    ASSERT_EQ(results.size(), 4 * n) << "one result per request";
    std::map<std::string, size_t> delivered;  // by app
    for (const auto& r : results) {
        const std::string token = r.at("id");
        ASSERT_TRUE(sent.count(token)) << token;
        const SSent& s = sent[token];
        SCOPED_TRACE(token + " app " + s.app);
        EXPECT_EQ(r.at("app"), s.app.empty() ? "default" : s.app);
        // Before its line an app added or removed may or may not be there; after it, it is (or is not).
        const bool settled = s.batch >= 3;
        if (r.at("outcome") == "delivered") {
            EXPECT_FALSE(s.app == "gone" && settled) << "removed before it was read";
            EXPECT_EQ(bodies[token].size(), 1u) << "sent once";
            ++delivered[s.app];
        } else {
            EXPECT_EQ(r.at("outcome"), "invalid_request");
            EXPECT_TRUE(s.app == "gone" || (s.app == "added" && !settled)) << r.at("reason");
            EXPECT_EQ(r.at("reason"), "no app " + s.app);
            EXPECT_EQ(bodies[token].size(), 0u) << "not sent";
        }
        // The top level's new Umeng key from its line on; the refused update's old one.
        if ((s.app.empty() || s.app == "keep") && settled) {
            ASSERT_EQ(bodies[token].size(), 1u);
            const std::string key = s.app.empty() ? "top-key-2" : "keep-key";
            EXPECT_NE(bodies[token][0].find("\"appkey\":\"" + key + "\""), std::string::npos) << bodies[token][0];
        }
    }
    for (const char* a : {"", "keep", "upd", "added"}) EXPECT_GE(delivered[a], 2 * n / 5) << a;
    // The changed key file's account asked for its own access token.
    size_t new_account = 0;
    for (const auto& r : fakes.GoogleOauth().Requests())
        new_account += r.jwtClaimsText.find("upd-2@") != std::string::npos;
    EXPECT_GE(new_account, 1u);
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    std::string log = w.Output();
    for (const char* secret : {"top-secret", "keep-secret", "gone-secret", "added-secret", "PRIVATE KEY"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// enqueue fed through a pipe that stays open: each batch lands and its IDs
// show while input waits; bad and oversized lines go at once; SIGTERM ends
// it with every complete line added.
TEST_F(WorkerTest, EnqueueSendsWhatArrivedAtOnceAndStopsCleanAtSigterm) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string err_file = ::testing::TempDir() + "/qelpush-enqueue-err-" + std::to_string(getpid());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The URL from the environment: no password on a command line.
    std::string env_url = "QELPUSH_REDIS_URL=" + redis.Url();
    std::vector<char*> env = {const_cast<char*>(env_url.c_str()), nullptr};
    std::vector<char*> argv = {const_cast<char*>(QELPUSH_CLI), const_cast<char*>("enqueue"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QELPUSH_CLI, &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    std::string printed;
    auto send = [&](const std::string& strText) {
        ASSERT_EQ(write(in[1], strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    };
    // The IDs printed within a few seconds, until nLines of them.
    auto ids = [&](size_t nLines) {
        Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n')) < nLines && Clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            printed.append(buf, static_cast<size_t>(n));
        }
        return static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n'));
    };
    auto lines = Requests(6);
    send(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(ids(3), 3u) << "sent and shown while input stays open";
    EXPECT_EQ(Integer({"XLEN", "qelpush:send"}), 3);
    send(std::string(70000, '[') + "\n" + lines[3] + "\n" + std::string(60000, '[') + "\n");
    EXPECT_EQ(ids(4), 4u);
    send(lines[4] + "\n" + lines[5] + "\n{\"service\":");
    EXPECT_EQ(ids(6), 6u);
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by its own exit";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "two lines refused";
    close(in[1]);
    close(out[0]);
    EXPECT_EQ(Integer({"XLEN", "qelpush:send"}), 6);
    std::ifstream f(err_file);
    std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("line 4 is over 65536 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("line 6 is not a JSON object"), std::string::npos) << err;
    EXPECT_NE(err.find("6 added"), std::string::npos) << err;
    std::remove(err_file.c_str());
}

// A hanging service: /metrics answers beside idle half-requests, on the
// address asked for (":PORT" is loopback), the drain bounds the stop, and a
// second SIGTERM ends the worker at once; what it held stays pending.
TEST_F(WorkerTest, DrainBoundsTheStopAndASecondSignalEndsIt) {
    SReply hang;
    hang.delayMs = 20000;
    fakes.Fcm().Script({}, hang);
    std::vector<std::string> lines(3, "{\"service\":\"fcm\",\"token\":\"t\"}");
    struct SCase {
        double drain;
        std::string listen, host;  // --metrics without its port; where /metrics answers
    };
    for (const SCase& c : std::vector<SCase>{{1.0, "", "127.0.0.1"}, {30.0, "[::1]", "[::1]"}}) {
        const double drain = c.drain;
        SCOPED_TRACE(drain);
        client.Command({"FLUSHALL"});
        const size_t sent_before = fakes.Fcm().Requests().size();
        int port = qelfakes::FreeLoopbackPort();
        CWorkerProcess w(
            Args("w", {"--drain", std::to_string(drain), "--metrics", c.listen + ":" + std::to_string(port)}));
        ASSERT_EQ(Enqueue(lines, "qelpush:send").size(), 3u);
        for (int i = 0; i < 100 && PendingOf("qelpush:send") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(PendingOf("qelpush:send"), 3) << w.Output();
        // Read is not yet sent: the stop must find all three in flight.
        for (int i = 0; i < 100 && fakes.Fcm().Requests().size() < sent_before + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(fakes.Fcm().Requests().size(), sent_before + 3) << w.Output();
        // Ten clients that connect and send nothing: none may hold up a scrape.
        std::vector<int> idle;
        for (int i = 0; i < 10 && drain == 1.0; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            idle.push_back(fd);
        }
        Clock::time_point t0 = Clock::now();
        std::string url = "http://" + c.host + ":" + std::to_string(port) + "/metrics";
        EXPECT_NE(HttpGet(url).find("qelpush_worker_pending 3"), std::string::npos) << url << "\n" << w.Output();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        for (int fd : idle) close(fd);
        t0 = Clock::now();
        w.Signal(SIGTERM);
        if (drain == 30.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            w.Signal(SIGTERM);
        }
        EXPECT_EQ(w.Wait(10), drain == 1.0 ? 0 : 1) << w.Output();
        // The plug-in's own grace for the hanging transfers would be 20 s.
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(drain == 1.0 ? 6000 : 2000)) << w.Output();
        EXPECT_EQ(PendingOf("qelpush:send"), 3) << "left for the other workers";
        EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 0);
    }
}

TEST(WorkerRedisUrl, ParsedAndItsPasswordNeverShown) {
    struct SCase {
        std::string url;
        bool ok;
        std::string host, user, password;
        int port, db;
    };
    const std::vector<SCase> cases = {
        {"redis://127.0.0.1", true, "127.0.0.1", "", "", 6379, 0},
        {"redis://h:7000/3", true, "h", "", "", 7000, 3},
        {"redis://:s3cret@h:7000", true, "h", "", "s3cret", 7000, 0},
        {"redis://s3cret@h", true, "h", "", "s3cret", 6379, 0},
        {"redis://alice:p%40ss@h/1", true, "h", "alice", "p@ss", 6379, 1},
        {"redis://:s3cret/x@y@h:7000/4", true, "h", "", "s3cret/x@y", 7000, 4},
        {"redis://[::1]:7001/2", true, "::1", "", "", 7001, 2},
        {"http://h:1", false, "", "", "", 0, 0},
        {"redis://h:70000", false, "", "", "", 0, 0},
        {"redis://h/x", false, "", "", "", 0, 0},
        {"redis://", false, "", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        qelpush::SRedisUrl u;
        std::string error;
        ASSERT_EQ(qelpush::ParseRedisUrl(c.url, u, error), c.ok) << error;
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.db, c.db);
        EXPECT_EQ(u.Shown().find("s3cret"), std::string::npos);
    }
    // Refused at start: the whole userinfo masked, whatever it holds.
    std::string config0 = ::testing::TempDir() + "/qelpush-worker-url0-" + std::to_string(getpid()) + ".json";
    std::ofstream(config0) << "{\"fcm\":{\"server_key\":\"k\"}}";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--redis", "redis://s3cret/x@h:70000"},
                                               {"--redis", "redis://u:s3cret@@h/db"},
                                               {"--endpoint", "nope=https://u:s3cret/x@y@h"},
                                               {"--endpoint", "fcm=https://s3cret@h:99999"}}) {
        std::vector<std::string> a = {"--config", config0};
        a.insert(a.end(), args.begin(), args.end());
        CWorkerProcess w(a);
        EXPECT_EQ(w.Wait(10), 2) << args[1];
        EXPECT_EQ(w.Output().find("s3cret"), std::string::npos) << w.Output();
        EXPECT_NE(w.Output().find("***@"), std::string::npos) << w.Output();
    }
    {
        CWorkerProcess w({"--config", config0, "--stream", "s", "--results", "s"});
        EXPECT_EQ(w.Wait(10), 2);
        EXPECT_NE(w.Output().find("would read its own results"), std::string::npos) << w.Output();
    }
    // Redis away, a password in the URL: the worker retries and never shows it.
    int port = qelfakes::FreeLoopbackPort();
    std::string config = ::testing::TempDir() + "/qelpush-worker-url-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << "{\"fcm\":{\"server_key\":\"k\"}}";
    CWorkerProcess w({"--config", config, "--redis", "redis://user:s3cret@127.0.0.1:" + std::to_string(port)});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(10), 0);
    std::string out = w.Output();
    EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}


// The dead-token ledger and multicasts. The ledger's entries as the worker
// writes them: {"since": ms, "reason": text, "at": ms}.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Iso(long long nMs) {
    std::time_t s = static_cast<std::time_t>(nMs / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char at[40], out[48];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(out, sizeof out, "%s.%03lldZ", at, nMs % 1000);
    return out;
}

std::string Entry(long long nSince, const std::string& strReason, long long nAt) {
    return "{\"since\":" + std::to_string(nSince) + ",\"reason\":\"" + strReason + "\",\"at\":" + std::to_string(nAt) +
           "}";
}

// `qelpush tokens ARGS`: its standard output, one line an item, and its exit code.
std::vector<std::string> Tokens(const std::string& strArgs, int* pExit) {
    std::string cmd = std::string("'") + QELPUSH_CLI + "' tokens " + strArgs + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    *pExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class LedgerTest : public WorkerTest {
protected:
    const std::string kApnsKey = "qelpush:tokens:dead:default:apns";

    // The results of the request with this id, once there are nCount.
    std::vector<CFields> ResultsOf(const std::string& strId, size_t nCount, double fSeconds = 20) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
        for (;;) {
            std::vector<CFields> got;
            for (const auto& f : Range("qelpush:results"))
                if (f.count("id") && f.at("id") == strId) got.push_back(f);
            if (got.size() >= nCount || Clock::now() >= end) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The ledger's value of a token, once it is there (the ledger's thread writes it after the result).
    std::string WaitEntry(const std::string& strKey, const std::string& strToken, double fSeconds = 10) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
        for (;;) {
            CReply r = client.Command({"HGET", strKey, strToken});
            if ((r && r->type == REDIS_REPLY_STRING) || Clock::now() >= end) return r ? ReplyText(r.get()) : "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static long long Member(const std::string& strJson, const char* pName) {
        rapidjson::Document d;
        d.Parse(strJson.c_str());
        if (!d.IsObject() || !d.HasMember(pName) || !d[pName].IsInt64()) return -1;
        return d[pName].GetInt64();
    }
    size_t ApnsRequestsFor(const std::string& strToken) {
        size_t n = 0;
        for (const auto& r : fakes.Apns().Requests())
            if (r.path == "/3/device/" + strToken) ++n;
        return n;
    }
};

// A token the service called gone is not sent again: each later request for
// it is answered from the ledger, unless the app registered it after then.
TEST_F(LedgerTest, InvalidTokenIsAnsweredFromTheLedgerUntilRegisteredAgain) {
    fakes.Apns().Script({SReply::Status(410, "{\"reason\":\"Unregistered\",\"timestamp\":1600000000000}")});
    CWorkerProcess w(Args("w"));
    auto send = [&](const std::string& strId, const std::string& strMore) {
        Enqueue({"{\"service\":\"apns\",\"token\":\"abcd01\",\"body\":\"b\",\"id\":\"" + strId + "\"" + strMore + "}"},
                "qelpush:send");
    };
    const long long t0 = NowMs();
    send("first", "");
    auto first = ResultsOf("first", 1);
    ASSERT_EQ(first.size(), 1u) << w.Output();
    EXPECT_EQ(first[0]["outcome"], "invalid_token");
    std::string value = WaitEntry(kApnsKey, "abcd01");
    ASSERT_FALSE(value.empty()) << w.Output();
    const long long since = Member(value, "since"), at = Member(value, "at");
    EXPECT_GE(at, t0);
    EXPECT_LE(at, NowMs());
    EXPECT_GT(since, 0);
    EXPECT_NE(value.find("\"reason\":\"Unregistered\""), std::string::npos) << value;

    struct SCase {
        std::string id, more, outcome;
        size_t sent;  // requests for the token at the fake so far
    };
    const std::vector<SCase> cases = {
        {"again", "", "invalid_token", 1},
        {"earlier", ",\"registered_at\":" + std::to_string(since - 1), "invalid_token", 1},
        {"same", ",\"registered_at\":" + std::to_string(since), "invalid_token", 1},
        {"later", ",\"registered_at\":" + std::to_string(since + 1), "delivered", 2},
        {"after", "", "delivered", 3},  // out of the ledger since
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        send(c.id, c.more);
        auto r = ResultsOf(c.id, 1);
        ASSERT_EQ(r.size(), 1u) << w.Output();
        EXPECT_EQ(r[0]["outcome"], c.outcome);
        if (c.outcome == "invalid_token") {
            EXPECT_EQ(r[0]["reason"], "known invalid since " + Iso(since));
            EXPECT_EQ(r[0]["token"], "abcd01");
            EXPECT_EQ(r[0]["status"], "0");
        }
        EXPECT_EQ(ApnsRequestsFor("abcd01"), c.sent);
        if (c.id == "later") {
            EXPECT_EQ(Integer({"HEXISTS", kApnsKey, "abcd01"}), 0) << "registered again: removed";
        }
    }
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// APNs says since when the token is invalid: that is the entry's "since".
// (Needs a plug-in that fills the report's nTokenInvalidSinceMs.)
TEST_F(LedgerTest, ApnsEntrySinceIsThe410sTimestamp) {
    fakes.Apns().Script({SReply::Status(410, "{\"reason\":\"Unregistered\",\"timestamp\":1600000000000}")});
    CWorkerProcess w(Args("w"));
    Enqueue({"{\"service\":\"apns\",\"token\":\"abcd02\",\"body\":\"b\",\"id\":\"one\"}"}, "qelpush:send");
    ASSERT_EQ(ResultsOf("one", 1).size(), 1u) << w.Output();
    std::string value = WaitEntry(kApnsKey, "abcd02");
    EXPECT_EQ(Member(value, "since"), 1600000000000LL) << value;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// Entries recorded longer ago than --dead-token-days go at the start; the
// others, and the ledgers of apps this worker does not serve, stay.
TEST_F(LedgerTest, OldEntriesAreRemovedAtStart) {
    const long long now = NowMs(), day = 24LL * 3600 * 1000;
    const std::string fcm = "qelpush:tokens:dead:default:fcm", other = "qelpush:tokens:dead:elsewhere:fcm";
    for (const auto& k : {kApnsKey, fcm, other}) {
        ASSERT_EQ(Integer({"HSET", k, "old", Entry(now - 300 * day, "Unregistered", now - 271 * day)}), 1);
        ASSERT_EQ(Integer({"HSET", k, "recent", Entry(now - 300 * day, "Unregistered", now - 269 * day)}), 1);
    }
    CWorkerProcess w(Args("w"));
    ASSERT_TRUE(w.WaitOutput("dead-token ledger: 2 entries recorded over 270 days ago removed", 1, 20)) << w.Output();
    for (const auto& k : {kApnsKey, fcm}) {
        EXPECT_EQ(Integer({"HEXISTS", k, "old"}), 0) << k;
        EXPECT_EQ(Integer({"HEXISTS", k, "recent"}), 1) << k;
    }
    EXPECT_EQ(Integer({"HLEN", other}), 2);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// `qelpush tokens`: list (UTC times) and export (ms) give the entries back
// as JSON lines, whatever their tokens hold; remove and clear edit the ledger.
TEST_F(LedgerTest, TokensCommandListsExportsRemovesAndClears) {
    const std::string key = "qelpush:tokens:dead:shop:fcm";
    const std::string evil = "ev\"il\n{\"token\":\"x\"}";
    ASSERT_EQ(Integer({"HSET", key, "tok-1", Entry(1600000000000, "UNREGISTERED", 1700000000000)}), 1);
    ASSERT_EQ(Integer({"HSET", key, evil, Entry(1600000000001, "UNREGISTERED", 1700000000001)}), 1);
    ASSERT_EQ(Integer({"HSET", key, "junk", "not an entry"}), 1);
    const std::string base = "--redis '" + redis.Url() + "' --app shop --service fcm";
    int rc = -1;
    auto lines = Tokens("export " + base, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 2u) << "one line an entry; the value not in the ledger's form skipped";
    std::map<std::string, std::pair<long long, long long>> exported;
    for (const auto& l : lines) {
        rapidjson::Document d;
        d.Parse(l.c_str());
        ASSERT_TRUE(d.IsObject()) << l;
        EXPECT_STREQ(d["reason"].GetString(), "UNREGISTERED");
        exported[d["token"].GetString()] = {d["since"].GetInt64(), d["at"].GetInt64()};
    }
    EXPECT_EQ(exported["tok-1"], std::make_pair(1600000000000LL, 1700000000000LL));
    EXPECT_EQ(exported[evil], std::make_pair(1600000000001LL, 1700000000001LL));

    lines = Tokens("list " + base + " --token tok-1", &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"token\":\"tok-1\",\"since\":\"2020-09-13T12:26:40.000Z\",\"reason\":\"UNREGISTERED\","
                        "\"at\":\"2023-11-14T22:13:20.000Z\"}");

    Tokens("remove " + base + " --token tok-1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Integer({"HEXISTS", key, "tok-1"}), 0);
    Tokens("remove " + base + " --token tok-1", &rc);
    EXPECT_EQ(rc, 1) << "not in the ledger";
    Tokens("list " + base + " --token tok-1", &rc);
    EXPECT_EQ(rc, 1);
    Tokens("clear " + base, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Integer({"EXISTS", key}), 0);
    EXPECT_TRUE(Tokens("export " + base, &rc).empty());
    EXPECT_EQ(rc, 0);
    for (const char* bad : {"remove --service fcm", "list --service nope", "list --service fcm --app 'a b'"}) {
        Tokens(std::string(bad) + " --redis '" + redis.Url() + "'", &rc);
        EXPECT_EQ(rc, 2) << bad;
    }
}

// A multicast: one result per token, each naming it, and one acknowledgement
// once the last is written; each token checked against the ledger on its own.
TEST_F(LedgerTest, MulticastGivesOneResultPerTokenAndOneAcknowledgement) {
    ASSERT_EQ(Integer({"HSET", kApnsKey, "dead01", Entry(1600000000000, "Unregistered", NowMs())}), 1);
    CWorkerProcess w(Args("w"));
    auto ids = Enqueue({"{\"service\":\"apns\",\"tokens\":[\"aa01\",\"dead01\",\"aa02\",\"aa03\"],\"body\":\"b\",\"id\":\"m\"}",
                        "{\"service\":\"apns\",\"tokens\":[\"bb01\",\"bb02\"],\"push_type\":\"background\","
                        "\"data\":{\"k\":\"v\"},\"id\":\"rich\"}"},
                       "qelpush:send");
    ASSERT_EQ(ids.size(), 2u);
    auto results = ResultsOf("m", 4);
    auto rich = ResultsOf("rich", 2);
    ASSERT_EQ(results.size(), 4u) << w.Output();
    ASSERT_EQ(rich.size(), 2u) << w.Output();
    std::map<std::string, CFields> by_token;
    for (const auto& r : results) {
        EXPECT_EQ(r.at("entry"), ids[0]);
        by_token[r.at("token")] = r;
    }
    for (const char* t : {"aa01", "aa02", "aa03"}) {
        EXPECT_EQ(by_token[t]["outcome"], "delivered") << t;
        EXPECT_EQ(ApnsRequestsFor(t), 1u) << t;
    }
    EXPECT_EQ(by_token["dead01"]["outcome"], "invalid_token");
    EXPECT_EQ(by_token["dead01"]["reason"], "known invalid since 2020-09-13T12:26:40.000Z");
    EXPECT_EQ(ApnsRequestsFor("dead01"), 0u);
    for (const char* t : {"bb01", "bb02"}) {
        ASSERT_EQ(ApnsRequestsFor(t), 1u) << t;
        for (const auto& r : fakes.Apns().Requests())
            if (r.path == std::string("/3/device/") + t) {
                EXPECT_NE(r.body.find("\"k\":\"v\""), std::string::npos) << r.body;
                EXPECT_EQ(r.Header("apns-push-type"), "background");
            } else {
                continue;
            }
    }
    for (const auto& r : rich) EXPECT_EQ(r.at("outcome"), "delivered") << r.at("token");
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    EXPECT_EQ(Integer({"XLEN", "qelpush:send"}), 0) << "acknowledged and deleted, once each";
    EXPECT_EQ(Integer({"XLEN", "qelpush:results"}), 6);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

// A rich Huawei multicast is one plug-in message and one request for the
// tokens the ledger does not know; the answer's failed token is that token's
// result, and it enters the ledger.
TEST_F(LedgerTest, HuaweiMulticastIsOneRequest) {
    const std::string key = "qelpush:tokens:dead:default:huawei";
    ASSERT_EQ(Integer({"HSET", key, "hw-dead", Entry(1600000000000, "80300007", NowMs())}), 1);
    fakes.HuaweiPush().Script({SReply::FailTokens({"hw-2"})});
    CWorkerProcess w(Args("w"));
    Enqueue({"{\"service\":\"huawei\",\"tokens\":[\"hw-1\",\"hw-dead\",\"hw-2\",\"hw-3\"],"
             "\"android_priority\":\"HIGH\",\"body\":\"b\",\"id\":\"hm\"}"},
            "qelpush:send");
    auto results = ResultsOf("hm", 4);
    ASSERT_EQ(results.size(), 4u) << w.Output();
    std::map<std::string, std::string> outcome;
    for (const auto& r : results) outcome[r.at("token")] = r.at("outcome");
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                           {"hw-1", "delivered"}, {"hw-2", "invalid_token"}, {"hw-3", "delivered"}, {"hw-dead", "invalid_token"}}));
    auto sent = fakes.HuaweiPush().Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"token\":[\"hw-1\",\"hw-2\",\"hw-3\"]"), std::string::npos) << sent[0].body;
    EXPECT_NE(WaitEntry(key, "hw-2"), "");
    EXPECT_EQ(PendingOf("qelpush:send"), 0);
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(15), 0) << w.Output();
}

}  // namespace

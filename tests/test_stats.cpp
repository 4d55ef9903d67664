// PushServer_GetStats: the counters after a scripted run against the fakes,
// the text through a Prometheus parser, the snprintf contract, and readers
// racing senders.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test.h"

using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::SReply;

namespace {

// The tests read the counters as text, turn it into a map from sample name to value, and compare
// the map taken before some traffic with the one taken after it. Differences are used because the
// counters live on through UnInit and a new init, so earlier tests may have moved them. Answers
// are scripted on the local fakes first and messages are then sent one at a time, so that each
// answer falls to a known message. An outside parser checks the format of the text, and the
// remaining tests cover readiness, buffer sizes and reads that race with sends.
std::string StatsText() {
    // The measuring call returns the length without the terminator, which is why the buffer gets n
    // + 1 bytes.
    int n = PushServer_GetStats(nullptr, 0);
    EXPECT_GT(n, 0);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    // This holds only while the text keeps its length between the two calls: a counter going from
    // 9 to 10 in between would make it one character longer.
    EXPECT_EQ(PushServer_GetStats(&text[0], n + 1), n);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Sample "name{labels}" -> value, as written.
using CSamples = std::map<std::string, double>;
CSamples Parse(const std::string& strText) {
    CSamples samples;
    std::istringstream in(strText);
    std::string line;
    while (std::getline(in, line)) {
        // Lines starting with # describe a family and carry no value, so std::stod must not see
        // them.
        if (line.empty() || line[0] == '#') continue;
        // The split is at the last blank, so a blank inside a label value stays in the key: a{b="c
        // d"} 2 gives the key a{b="c d"} and the value 2.
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// What each sample grew by from before to after (absent before: from 0).
CSamples Delta(const CSamples& before, const CSamples& after) {
    CSamples d;
    // Only samples in after are visited, so one that has disappeared since before does not show up
    // in the result.
    for (const auto& s : after) {
        auto it = before.find(s.first);
        double grown = s.second - (it == before.end() ? 0 : it->second);
        // Unchanged samples are left out. That lets a test compare the whole map with its expected
        // list and so also prove that no other sample moved.
        if (grown != 0) d[s.first] = grown;
    }
    return d;
}

class StatsTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
    }
    // Configures all five services, so that a test can send to any of them. The key text goes into
    // m_key first, because the init data takes only a pointer to it.
    void InitAll() {
        m_key = qelfakes::ReadFile(qelfakes::CFakeServices::Get().ApnsKeyFile());
        InitDataV20 d = BaseInit();
        d.pFcmProjectName = "fcm-key";
        d.pAPNSTeamID = "TEAM123456";
        d.pAPNSKeyID = "KEYID12345";
        d.pAPNSAuthKey = m_key.c_str();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "huawei-secret";
        d.pUMengAppKey = "umeng-key";
        d.pUMengAppMasterSecret = "umeng-secret";
        d.pUMengHDAppKey = "umeng-hd-key";
        d.pUMengHDAppMasterSecret = "umeng-hd-secret";
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    // Sends one message and waits for its reports (nReports in all so far).
    // A transfer to the fakes now and then takes 5 s (the provider tests see
    // it too): the wait allows more.
    void SendAndWait(int nType, const void* pMsg, size_t nReports) {
        // A result above 0 means the message was accepted; its outcome comes later through the
        // report callback, hence the wait.
        ASSERT_GT(PushServer_SendMsg(nType, pMsg, 1), 0) << nType;
        ASSERT_TRUE(CReports::Get().WaitFor(nReports, 30000)) << nType;
    }
    // Being a member, the key text stays valid behind pAPNSAuthKey for the whole test, not just
    // inside InitAll.
    std::string m_key;
};

TEST_F(StatsTest, ScriptedRunCountsEachOutcomeOnce) {
    auto& fakes = qelfakes::CFakeServices::Get();
    CSamples before = Parse(StatsText());

    // Before any init.
    HUAWEI_INFO huawei = {"ht", "hello", "lk"};
    EXPECT_EQ(PushServer_SendMsg(MPU_HUAWEI, &huawei, 1), -1);
    EXPECT_EQ(PushServer_SendMsg(9, &huawei, 1), -1);  // no service: counted nowhere

    InitAll();
    fakes.Apns().Script({SReply::Status(200), SReply::Status(410, "{\"reason\":\"Unregistered\"}"),
                         SReply::Status(403, "{\"reason\":\"InvalidProviderToken\"}")});
    fakes.Fcm().Script({SReply::Status(200, "{\"success\":1,\"failure\":0}"), SReply::Action("close"),
                        SReply::Action("close")});
    fakes.HuaweiOauth().Script({SReply::Status(400, "{\"error\":1101,\"error_description\":\"bad\"}")});
    fakes.Umeng().Script({SReply::Status(400, "{\"ret\":\"FAIL\"}")});

    FCM_INFO fcm = {"ft", "hello", "lk"};
    SendAndWait(MPU_FCM, &fcm, 1);  // delivered
    SendAndWait(MPU_FCM, &fcm, 2);  // transfer fails: not delivered
    FCM_INFO fcm_no_token = {nullptr, "hello", "lk"};
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm_no_token, 1), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, nullptr, 1), -1);

    // The first token request is refused: that message leaves unreported.
    ASSERT_GT(PushServer_SendMsg(MPU_HUAWEI, &huawei, 1), 0);
    ASSERT_TRUE(m_log->WaitFor("Get Access Token Failed", 1, 30000));
    SendAndWait(MPU_HUAWEI, &huawei, 3);

    UMENG_INFO umeng = {"ut", "{}", "hello"};
    SendAndWait(MPU_UMENG, &umeng, 4);     // 400
    SendAndWait(MPU_UMENG_HD, &umeng, 5);  // 200

    APNS_TOKEN_INFO apns = {"a1b2c3", "com.example.app", "hello", nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO apns_bad = {"not-hex", "com.example.app", "hello", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(PushServer_SendMsg(MPU_APNS_TOKEN, &apns_bad, 1), -1);
    SendAndWait(MPU_APNS_TOKEN, &apns, 6);
    SendAndWait(MPU_APNS_TOKEN, &apns, 8);  // 410: token report and outcome report
    SendAndWait(MPU_APNS_TOKEN, &apns, 9);  // 403: the hold-back
    // Logged once the hold-back is set, after the reports.
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms", 1, 30000));
    // The last answer's task ends after its log line: the pool empty first.
    for (int i = 0; i < 1000 && Parse(StatsText())["qelpush_queued_tasks"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // While APNs holds back, its messages park in the provider: they hold
    // no task of the pool, and the queue takes them all. A busy machine's
    // pool may trail the host's calls past its 1000 tasks: a refused one is
    // offered again once the tasks went down, which only parking lets them.
    int queued = 0, full = 0;
    for (int i = 0; i < 1100; ++i) {
        for (int wait = 0; PushServer_SendMsg(MPU_APNS_TOKEN, &apns, 2) <= 0; ++wait, ++full) {
            ASSERT_LT(wait, 1000) << "the queue stayed full: parked messages hold its tasks";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++queued;
    }
    EXPECT_EQ(queued, 1100);
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms", 1101, 30000));
    for (int i = 0; i < 1000 && Parse(StatsText())["qelpush_queued_tasks"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CSamples held = Parse(StatsText());
    EXPECT_EQ(held["qelpush_queued_tasks"], 0);
    EXPECT_EQ(held["qelpush_in_flight{app=\"default\",service=\"apns\"}"], 0);

    // UnInit drops the held sends unreported; the counters stay.
    PushServer_UnInit();
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, &CReports::Callback), 0);
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm, 1), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_GCM, &fcm, 1), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_IPHONE, &apns, 1), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_IPAD, &apns, 1), -1);
    PushServer_UnInit();
    EXPECT_EQ(CReports::Get().All().size(), 9u);

    CSamples after = Parse(StatsText());
    CSamples delta = Delta(before, after);
    // Connections depend on which engine thread took a transfer (and on
    // libcurl's retry after a close); Umeng opens one per transfer.
    for (const char* service : {"apns", "fcm", "huawei"}) {
        std::string key = std::string("qelpush_connections_opened_total{app=\"default\",service=\"") + service + "\"}";
        EXPECT_GE(delta[key], 1) << service;
        EXPECT_LE(delta[key], 3) << service;
        delta.erase(key);
    }
    // The delivery times: one per outcome report; only the count is certain.
    std::map<std::string, double> reports_per_service = {
        {"apns", 3}, {"fcm", 2}, {"huawei", 1}, {"umeng", 1}, {"umeng_hd", 1}};
    for (auto it = delta.begin(); it != delta.end();) {
        if (it->first.rfind("qelpush_delivery_seconds_bucket", 0) == 0 ||
            it->first.rfind("qelpush_delivery_seconds_sum", 0) == 0)
            it = delta.erase(it);
        else
            ++it;
    }
    for (const auto& r : reports_per_service) {
        std::string key = "qelpush_delivery_seconds_count{app=\"default\",service=\"" + r.first + "\"}";
        EXPECT_EQ(delta[key], r.second) << key;
        delta.erase(key);
    }
    CSamples expected = {
        {"qelpush_messages_accepted_total{app=\"default\",service=\"apns\"}", 3 + queued},
        {"qelpush_messages_accepted_total{app=\"default\",service=\"fcm\"}", 2},
        {"qelpush_messages_accepted_total{app=\"default\",service=\"huawei\"}", 2},
        {"qelpush_messages_accepted_total{app=\"default\",service=\"umeng\"}", 1},
        {"qelpush_messages_accepted_total{app=\"default\",service=\"umeng_hd\"}", 1},
        {"qelpush_messages_refused_total{app=\"default\",service=\"huawei\",reason=\"not_initialised\"}", 1},
        {"qelpush_messages_refused_total{app=\"default\",service=\"fcm\",reason=\"invalid\"}", 2},
        {"qelpush_messages_refused_total{app=\"default\",service=\"apns\",reason=\"invalid\"}", 1},
        {"qelpush_messages_refused_total{app=\"default\",service=\"fcm\",reason=\"no_provider\"}", 1},
        {"qelpush_messages_refused_total{app=\"default\",service=\"fcm\",reason=\"unsupported\"}", 1},
        {"qelpush_messages_refused_total{app=\"default\",service=\"apns\",reason=\"unsupported\"}", 2},
        {"qelpush_reports_total{app=\"default\",service=\"apns\",outcome=\"delivered\"}", 1},
        {"qelpush_reports_total{app=\"default\",service=\"apns\",outcome=\"not_delivered\"}", 2},
        {"qelpush_reports_total{app=\"default\",service=\"fcm\",outcome=\"delivered\"}", 1},
        {"qelpush_reports_total{app=\"default\",service=\"fcm\",outcome=\"not_delivered\"}", 1},
        {"qelpush_reports_total{app=\"default\",service=\"huawei\",outcome=\"delivered\"}", 1},
        {"qelpush_reports_total{app=\"default\",service=\"umeng\",outcome=\"not_delivered\"}", 1},
        {"qelpush_reports_total{app=\"default\",service=\"umeng_hd\",outcome=\"delivered\"}", 1},
        {"qelpush_invalid_tokens_total{app=\"default\",service=\"apns\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"apns\",status=\"200\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"apns\",status=\"410\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"apns\",status=\"403\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"fcm\",status=\"200\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"fcm\",status=\"0\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"huawei\",status=\"200\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"umeng\",status=\"400\"}", 1},
        {"qelpush_responses_total{app=\"default\",service=\"umeng_hd\",status=\"200\"}", 1},
        {"qelpush_transfer_errors_total{app=\"default\",service=\"fcm\"}", 1},
        {"qelpush_connections_opened_total{app=\"default\",service=\"umeng\"}", 1},
        {"qelpush_connections_opened_total{app=\"default\",service=\"umeng_hd\"}", 1},
        {"qelpush_token_fetches_total{app=\"default\",service=\"apns\",outcome=\"ok\"}", 1},
        {"qelpush_token_fetches_total{app=\"default\",service=\"huawei\",outcome=\"ok\"}", 1},
        {"qelpush_token_fetches_total{app=\"default\",service=\"huawei\",outcome=\"failed\"}", 1},
    };
    if (full) expected["qelpush_messages_refused_total{app=\"default\",service=\"apns\",reason=\"queue_full\"}"] = full;
    EXPECT_EQ(delta, expected);
    EXPECT_EQ(after["qelpush_queued_tasks"], 0);
    for (const char* service : {"apns", "fcm", "huawei", "umeng", "umeng_hd"})
        EXPECT_EQ(after[std::string("qelpush_in_flight{app=\"default\",service=\"") + service + "\"}"], 0) << service;
}

// What the parser made of the text: "family type samples" per line.
std::string RunParser(const std::string& strText) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qelpush-stats-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::string();
    EXPECT_EQ(write(fd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    close(fd);
    // Debian's interpreter: the one python3-prometheus-client installs for.
    std::string cmd = std::string("/usr/bin/python3 -c '\n"
                                  "import sys\n"
                                  "from prometheus_client.parser import text_string_to_metric_families\n"
                                  "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                                  "    print(f.name, f.type, len(f.samples))\n"
                                  "' ") +
                      path + " 2>&1";
    std::string out;
    // The command sends its error output to the same pipe, so a Python traceback ends up in out
    // and is shown with a failure.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        // A text the parser rejects raises an exception in the script, which then exits with a
        // status other than 0.
        EXPECT_EQ(pclose(p), 0) << out;
    }
    // Removed only after pclose, because the script opens the file by its path.
    unlink(path);
    return out;
}

TEST_F(StatsTest, TextParsesAsPrometheusExposition) {
    // Some traffic first, so that status samples and buckets are there too.
    InitAll();
    FCM_INFO fcm = {"ft", "hello", "lk"};
    SendAndWait(MPU_FCM, &fcm, 1);
    std::string out = RunParser(StatsText());
    const char* expected[] = {
        "qelpush_messages_accepted counter 6\n",     "qelpush_messages_refused counter 42\n",
        "qelpush_reports counter 12\n",              "qelpush_invalid_tokens counter 6\n",
        "qelpush_transfer_errors counter 6\n",       "qelpush_in_flight gauge 6\n",
        "qelpush_queued_tasks gauge 1\n",            "qelpush_delivery_seconds histogram 90\n",
        "qelpush_connections_opened counter 6\n",    "qelpush_token_fetches counter 12\n",
        "qelpush_provider_ready gauge 5\n",
    };
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << " in\n" << out;
    EXPECT_NE(out.find("qelpush_responses counter "), std::string::npos) << out;
}

// Only configured services appear; one whose initialisation failed is 0,
// and UnInit forgets them all.
TEST_F(StatsTest, ProviderReadinessPerConfiguredService) {
    m_key = qelfakes::ReadFile(qelfakes::CFakeServices::Get().ApnsKeyFile());
    InitDataV20 d = BaseInit();
    d.pAPNSTeamID = "TEAM123456";
    d.pAPNSKeyID = "KEYID12345";
    d.pAPNSAuthKey = m_key.c_str();
    d.pUMengAppKey = "umeng\"key";
    d.pUMengAppMasterSecret = "umeng-secret";
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    CSamples s = Parse(StatsText());
    EXPECT_EQ(s["qelpush_provider_ready{app=\"default\",service=\"apns\"}"], 1);
    EXPECT_EQ(s.count("qelpush_provider_ready{app=\"default\",service=\"umeng\"}"), 1u);
    EXPECT_EQ(s["qelpush_provider_ready{app=\"default\",service=\"umeng\"}"], 0);
    for (const char* absent : {"fcm", "huawei", "umeng_hd"})
        EXPECT_EQ(s.count(std::string("qelpush_provider_ready{app=\"default\",service=\"") + absent + "\"}"), 0u) << absent;
    PushServer_UnInit();
    EXPECT_EQ(StatsText().find("qelpush_provider_ready{"), std::string::npos);
}

TEST(StatsBuffer, SnprintfContract) {
    // No init at all: the text is there, the pool counts nothing.
    int n = PushServer_GetStats(nullptr, 0);
    ASSERT_GT(n, 0);
    // Filled with x, so that the terminator found at index n must have been written by the call.
    std::string full(static_cast<size_t>(n) + 1, 'x');
    ASSERT_EQ(PushServer_GetStats(&full[0], n + 1), n);
    EXPECT_EQ(full[static_cast<size_t>(n)], '\0');
    full.resize(static_cast<size_t>(n));
    // The leading line break ties the match to the start of a line, so a description line cannot
    // satisfy it.
    EXPECT_NE(full.find("\nqelpush_queued_tasks 0\n"), std::string::npos);
    EXPECT_EQ(full.back(), '\n');

    // Each size leaves room for one character less than its bytes: size n loses the last
    // character, size 1 holds the terminator alone, and 64 holds 63 characters.
    struct {
        int size;
        size_t written;
    } cases[] = {{n, static_cast<size_t>(n) - 1}, {1, 0}, {64, 63}};
    for (const auto& c : cases) {
        // Eight spare bytes follow the size that is passed on; the first of them must still be x
        // afterwards.
        std::vector<char> buf(static_cast<size_t>(c.size) + 8, 'x');
        EXPECT_EQ(PushServer_GetStats(buf.data(), c.size), n) << c.size;
        // Building the string from a bare pointer stops at the terminator, so this checks both the
        // cut text and that it was terminated.
        EXPECT_EQ(std::string(buf.data()), full.substr(0, c.written)) << c.size;
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'x') << "wrote past the size given";
    }
    // A null buffer with a size, or a negative size, only measures.
    EXPECT_EQ(PushServer_GetStats(nullptr, 100), n);
    char one = 'x';
    EXPECT_EQ(PushServer_GetStats(&one, -1), n);
    EXPECT_EQ(one, 'x');
}

TEST_F(StatsTest, ReadersRaceSixteenSenders) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "fcm-key", false, &CReports::Callback), 0);
    CSamples before = Parse(StatsText());
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0}, refused{0}, reads{0};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (!done.load()) {
            int n = PushServer_GetStats(buf.data(), static_cast<int>(buf.size()));
            if (n > 0 && n < static_cast<int>(buf.size())) ++reads;
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 16; ++t)
        senders.emplace_back([&] {
            FCM_INFO msg = {"tok", "race", "lk"};
            for (int i = 0; i < 100; ++i) (PushServer_SendMsg(MPU_FCM, &msg, i) > 0 ? accepted : refused)++;
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(CReports::Get().WaitFor(static_cast<size_t>(accepted.load()), 60000));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    CSamples delta = Delta(before, Parse(StatsText()));
    EXPECT_EQ(delta["qelpush_messages_accepted_total{app=\"default\",service=\"fcm\"}"], accepted.load());
    EXPECT_EQ(delta["qelpush_messages_refused_total{app=\"default\",service=\"fcm\",reason=\"queue_full\"}"], refused.load());
    EXPECT_EQ(delta["qelpush_reports_total{app=\"default\",service=\"fcm\",outcome=\"delivered\"}"], accepted.load());
    EXPECT_EQ(delta["qelpush_delivery_seconds_count{app=\"default\",service=\"fcm\"}"], accepted.load());
}

}  // namespace

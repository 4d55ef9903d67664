// APNs broadcast channels and the widgets push type, against the fakes'
// channel-management and broadcast hosts (channels kept per bundle ID,
// provider tokens verified).
#include <atomic>
#include <string>
#include <vector>

#include "plugin_test.h"

using qelfakes::CFakeServices;
using qelfakes::SRequest;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::SOutcome;

namespace {

constexpr const char* kBundle = "com.example.app";

// A report callback that, once asked, calls a channel export from the pool
// worker the report runs on.
std::atomic<bool> g_call_from_worker{false};
std::atomic<int> g_worker_rc{0}, g_worker_refusal{0};
void CallingCallback(const PushServer_Report* pReport) {
    if (g_call_from_worker.exchange(false)) {
        char buf[256];
        g_worker_rc = PushServer_ApnsListChannels(0, kBundle, buf, sizeof buf);
        g_worker_refusal = PushServer_LastRefusal();
    }
    COutcomes::Callback(pReport);
}

class ApnsBroadcastTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetEndpoint("apns-channels", F().ApnsChannels().BaseUrl().c_str());
        PushServer_SetEndpoint("apns-broadcast", F().ApnsBroadcast().BaseUrl().c_str());
        PushServer_SetReportCallback(&CallingCallback);
        InitApnsTeamA();
    }
    static CFakeServices& F() { return CFakeServices::Get(); }
    static std::string Broadcast(const std::string& strChannel, const std::string& strExtra = std::string()) {
        return "{\"channel_id\":" + qeltest::JsonQuoted(strChannel) + ",\"topic\":\"" + kBundle + "\"" + strExtra +
               ",\"payload\":{\"aps\":{\"event\":\"update\",\"content-state\":{\"score\":\"2-1\"},"
               "\"timestamp\":1700000000}}}";
    }
    static std::vector<std::string> List() {
        char buf[4096];
        int n = PushServer_ApnsListChannels(0, kBundle, buf, sizeof buf);
        EXPECT_GE(n, 2);
        std::vector<std::string> out;
        std::string text(buf);
        for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
            size_t end = text.find('"', at + 1);
            out.push_back(text.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        return out;
    }
};

TEST_F(ApnsBroadcastTest, ChannelLivesFromCreationToDeletionAndItsBroadcastsFollow) {
    char id[65];
    char reason[128];
    ASSERT_EQ(PushServer_ApnsCreateChannel(0, kBundle, 1, id, sizeof id, reason, sizeof reason), 0) << reason;
    ASSERT_GT(std::string(id).size(), 0u);
    EXPECT_EQ(List(), std::vector<std::string>{id});

    int sent = PushServer_SendAppJson(0, MPU_APNS_TOKEN, Broadcast(id, ",\"priority\":5,\"expiration\":1700003600").c_str(), 7);
    ASSERT_GT(sent, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    SOutcome first = COutcomes::Get().All().at(0);
    EXPECT_EQ(first.nOutcome, PUSH_OUTCOME_DELIVERED);
    EXPECT_FALSE(first.bHasToken);

    ASSERT_EQ(PushServer_ApnsDeleteChannel(0, kBundle, id, reason, sizeof reason), 0) << reason;
    EXPECT_TRUE(List().empty());
    // Deleting it again: the service's reason comes back.
    EXPECT_EQ(PushServer_ApnsDeleteChannel(0, kBundle, id, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "ChannelNotRegistered");
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);

    ASSERT_GT(PushServer_SendAppJson(0, MPU_APNS_TOKEN, Broadcast(id).c_str(), 8), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(2));
    SOutcome gone = COutcomes::Get().All().at(1);
    EXPECT_EQ(gone.nOutcome, PUSH_OUTCOME_REJECTED);
    EXPECT_EQ(gone.nHttpStatus, 410);
    EXPECT_EQ(gone.strReason, "ChannelNotRegistered");
    EXPECT_FALSE(gone.bHasToken);

    // What went on the wire: paths, methods, headers and bodies, every token verified.
    std::vector<SRequest> manage = F().ApnsChannels().Requests(5, 5000);
    ASSERT_EQ(manage.size(), 5u);
    struct {
        const char *pMethod, *pPath;
        bool bChannelHeader;
    } expected[] = {{"POST", "/1/apps/com.example.app/channels", false},
                    {"GET", "/1/apps/com.example.app/all-channels", false},
                    {"DELETE", "/1/apps/com.example.app/channels", true},
                    {"GET", "/1/apps/com.example.app/all-channels", false},
                    {"DELETE", "/1/apps/com.example.app/channels", true}};
    for (size_t i = 0; i < manage.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(manage[i].method, expected[i].pMethod);
        EXPECT_EQ(manage[i].path, expected[i].pPath);
        EXPECT_EQ(manage[i].httpVersion, "2.0");
        EXPECT_TRUE(manage[i].jwtVerified);
        EXPECT_EQ(manage[i].Header("apns-channel-id"), expected[i].bChannelHeader ? id : "");
    }
    EXPECT_EQ(manage[0].body, "{\"message-storage-policy\":1,\"push-type\":\"LiveActivity\"}");
    EXPECT_EQ(manage[2].body, "");

    std::vector<SRequest> sends = F().ApnsBroadcast().Requests(2, 5000);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].path, "/4/broadcasts/apps/com.example.app");
    EXPECT_TRUE(sends[0].jwtVerified);
    EXPECT_EQ(sends[0].Header("apns-channel-id"), id);
    EXPECT_EQ(sends[0].Header("apns-push-type"), "liveactivity");
    EXPECT_EQ(sends[0].Header("apns-priority"), "5");
    EXPECT_EQ(sends[0].Header("apns-expiration"), "1700003600");
    EXPECT_EQ(sends[0].HeaderCount("apns-topic"), 0);
    EXPECT_EQ(sends[0].body,
              "{\"aps\":{\"event\":\"update\",\"content-state\":{\"score\":\"2-1\"},\"timestamp\":1700000000}}");
    EXPECT_EQ(sends[1].Header("apns-priority"), "10");
    EXPECT_EQ(sends[1].Header("apns-expiration"), "0");
    EXPECT_EQ(F().Apns().Requests().size(), 0u);  // nothing to the device endpoint
}

TEST_F(ApnsBroadcastTest, BadArgumentsAreRefusedBeforeTheWire) {
    char id[65];
    char reason[128];
    struct {
        const char* pBundle;
        int nPolicy;
        const char* pChannel;  // for a delete
    } cases[] = {
        {"com.example.app/../x", 0, nullptr},
        {"com.example.app\r\napns-topic: x", 0, nullptr},
        {"", 0, nullptr},
        {nullptr, 0, nullptr},
        {kBundle, 2, nullptr},
        {kBundle, 0, "not base64!"},
        {kBundle, 0, "abc"},
        {kBundle, 0, "YWJj\r\nx: y"},
        {kBundle, 0, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"},  // over 64 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pBundle ? c.pBundle : "(null)");
        int rc = c.pChannel ? PushServer_ApnsDeleteChannel(0, c.pBundle, c.pChannel, reason, sizeof reason)
                            : PushServer_ApnsCreateChannel(0, c.pBundle, c.nPolicy, id, sizeof id, reason, sizeof reason);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    }
    char buf[64];
    EXPECT_EQ(PushServer_ApnsListChannels(0, "com.example app", buf, sizeof buf), -1);
    // Broadcast messages refused at the door.
    const std::string json[] = {
        Broadcast("not base64!"),
        "{\"channel_id\":\"YWJj\",\"token\":\"a1b2\",\"topic\":\"com.example.app\",\"payload\":{}}",
        Broadcast("YWJjZA==", ",\"push_type\":\"alert\""),
        Broadcast("YWJjZA==", ",\"priority\":1"),
        Broadcast("YWJjZA==", ",\"collapse_id\":\"x\""),
        "{\"channel_id\":\"YWJjZA==\",\"topic\":\"com.example.app/x\",\"payload\":{}}",
        "{\"channel_id\":\"YWJjZA==\",\"topic\":\"com.example.app\"}",
    };
    for (const std::string& j : json) {
        SCOPED_TRACE(j);
        EXPECT_EQ(PushServer_SendAppJson(0, MPU_APNS_TOKEN, j.c_str(), 0), -1);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    }
    EXPECT_EQ(F().ApnsChannels().Requests().size(), 0u);
    EXPECT_EQ(F().ApnsBroadcast().Requests().size(), 0u);
}

TEST_F(ApnsBroadcastTest, AnAppWithoutApnsOrAPoolWorkerIsRefused) {
    char id[65];
    char buf[64];
    int app = PushServer_AddApp("noapns", "{\"huawei\":{\"app_id\":\"1\",\"app_secret\":\"s\"}}");
    ASSERT_GT(app, 0);
    EXPECT_EQ(PushServer_ApnsCreateChannel(app, kBundle, 0, id, sizeof id, nullptr, 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_PROVIDER);
    EXPECT_EQ(PushServer_ApnsListChannels(app + 100, kBundle, buf, sizeof buf), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_APP);

    // From the worker a report runs on: refused at once, never waiting there.
    g_call_from_worker = true;
    APNS_TOKEN_INFO m = {"a1b2c3", kBundle, "hello", nullptr, nullptr, nullptr, nullptr};
    ASSERT_GT(PushServer_SendMsg(MPU_APNS_TOKEN, &m, 0), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(g_worker_rc.load(), -1);
    EXPECT_EQ(g_worker_refusal.load(), PUSH_REFUSED_UNSUPPORTED);
    EXPECT_EQ(F().ApnsChannels().Requests().size(), 0u);
}

TEST_F(ApnsBroadcastTest, ListWritesLikeGetStats) {
    char id[3][65];
    for (auto& c : id) ASSERT_EQ(PushServer_ApnsCreateChannel(0, kBundle, 0, c, sizeof c, nullptr, 0), 0);
    int whole = PushServer_ApnsListChannels(0, kBundle, nullptr, 0);
    ASSERT_GT(whole, 10);
    char small[8];
    EXPECT_EQ(PushServer_ApnsListChannels(0, kBundle, small, sizeof small), whole);
    EXPECT_EQ(std::string(small).size(), sizeof small - 1);
    EXPECT_EQ(List().size(), 3u);
    for (auto& c : id) EXPECT_EQ(PushServer_ApnsDeleteChannel(0, kBundle, c, nullptr, 0), 0);
}

// APNs has been seen answering a create with 200 and a list as a bare
// array; both forms are taken, and an entry of another form never reaches
// the host.
TEST_F(ApnsBroadcastTest, AnswersInEitherShapeAreTaken) {
    qelfakes::SReply made = qelfakes::SReply::Status(200);
    made.headers["apns-channel-id"] = "dHN0LXNyY2gtY2hubA==";
    F().ApnsChannels().Script({made, qelfakes::SReply::Status(200, "[\"dHN0LXNyY2gtY2hubA==\",\"YWJjZA==\"]"),
                               qelfakes::SReply::Status(200, "[\"dHN0\",\"bad id\\r\\n\"]")});
    char id[65];
    ASSERT_EQ(PushServer_ApnsCreateChannel(0, kBundle, 0, id, sizeof id, nullptr, 0), 0);
    EXPECT_STREQ(id, "dHN0LXNyY2gtY2hubA==");
    char buf[256];
    int n = PushServer_ApnsListChannels(0, kBundle, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "[\"dHN0LXNyY2gtY2hubA==\",\"YWJjZA==\"]");
    EXPECT_EQ(PushServer_ApnsListChannels(0, kBundle, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST_F(ApnsBroadcastTest, WidgetsPushTypeTakesOnlyItsTopic) {
    const std::string good = "{\"token\":\"a1b2c3\",\"topic\":\"com.example.app.push-type.widgets\","
                             "\"push_type\":\"widgets\",\"payload\":{\"aps\":{\"content-changed\":true}}}";
    ASSERT_GT(PushServer_SendJson(MPU_APNS_TOKEN, good.c_str(), 1), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(COutcomes::Get().All().at(0).nOutcome, PUSH_OUTCOME_DELIVERED);
    std::vector<SRequest> r = F().Apns().Requests(1, 5000);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Header("apns-push-type"), "widgets");
    EXPECT_EQ(r[0].Header("apns-topic"), "com.example.app.push-type.widgets");
    EXPECT_EQ(r[0].body, "{\"aps\":{\"content-changed\":true}}");
    for (const char* topic : {"com.example.app", "com.example.app.push-type.liveactivity", ".push-type.widgets"}) {
        SCOPED_TRACE(topic);
        std::string bad = "{\"token\":\"a1b2c3\",\"topic\":\"" + std::string(topic) +
                          "\",\"push_type\":\"widgets\",\"payload\":{\"aps\":{\"content-changed\":true}}}";
        EXPECT_EQ(PushServer_SendJson(MPU_APNS_TOKEN, bad.c_str(), 2), -1);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    }
    EXPECT_EQ(F().Apns().Requests().size(), 1u);
}

}  // namespace

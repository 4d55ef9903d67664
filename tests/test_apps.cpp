// Apps: several sets of credentials in one process, against the fakes'
// two APNs teams and their certificate-checking endpoint.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/push_settings.h"
#include "plugin_test.h"

using namespace Qel::Push_Server;
using qelfakes::CFakeServices;
using qelfakes::SReply;
using qelfakes::SRequest;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::SOutcome;

namespace {

std::string TokenApns(const qelfakes::SApnsTeam& team) {
    return "{\"team_id\":" + qeltest::JsonQuoted(team.teamId) + ",\"key_id\":" + qeltest::JsonQuoted(team.keyId) +
           ",\"key\":" + qeltest::JsonQuoted(qelfakes::ReadFile(team.keyFile)) + "}";
}

std::string Base64(const std::string& strBytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < strBytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(strBytes[i]) << 16) | (static_cast<unsigned char>(strBytes[i + 1]) << 8) |
                     static_cast<unsigned char>(strBytes[i + 2]);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
    }
    if (i + 1 == strBytes.size()) {
        unsigned n = static_cast<unsigned char>(strBytes[i]) << 16;
        out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == strBytes.size()) {
        unsigned n = (static_cast<unsigned char>(strBytes[i]) << 16) | (static_cast<unsigned char>(strBytes[i + 1]) << 8);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
    }
    return out;
}

class AppsTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
    }
    // App 0 with team A's key, as a host's Init gives it.
    void InitApp0() { InitApnsTeamA(); }
    static CFakeServices& F() { return CFakeServices::Get(); }
    static int Send(int nApp, const std::string& strBody, const char* pTopic = "com.example.app", intptr_t nUser = 0) {
        APNS_TOKEN_INFO m = {"a1b2c3", pTopic, strBody.c_str(), nullptr, nullptr, nullptr, nullptr};
        return PushServer_SendAppMsg(nApp, MPU_APNS_TOKEN, &m, nUser);
    }
    static std::map<int, SOutcome> ById() {
        std::map<int, SOutcome> out;
        for (const SOutcome& o : COutcomes::Get().All()) out[o.nMsgID] = o;
        return out;
    }
    // The alert bodies the fake saw, each once per request.
    static std::multiset<std::string> Bodies(qelfakes::CFakeService& fake) {
        std::multiset<std::string> out;
        for (const SRequest& r : fake.Requests()) {
            size_t at = r.body.find("\"body\":\"");
            if (at == std::string::npos) continue;
            at += 8;
            out.insert(r.body.substr(at, r.body.find('"', at) - at));
        }
        return out;
    }
};

TEST_F(AppsTest, ConfigurationsRefusedNameTheMemberAndNeverItsValue) {
    InitApp0();
    const std::string key = TokenApns(F().ApnsTeamA());
    const std::string secret = "s3cr3t-never-logged";
    struct {
        const char* pName;
        std::string strConfig;
        const char* pLine;  // the level-5 line's telling part
    } cases[] = {
        {"a", "{", "its configuration is not JSON"},
        {"a", "[]", "its configuration is not an object"},
        {"a", "{\"apns\":{},\"sms\":{}}", "sms is not a member"},
        {"a", "{\"apns\":" + key.substr(0, key.size() - 1) + ",\"topic\":\"x\"}}", "apns.topic is not a member"},
        {"a", "{\"huawei\":{\"app_id\":\"1\",\"app_id\":\"2\",\"app_secret\":\"" + secret + "\"}}", "huawei.app_id is given twice"},
        {"a", "{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key\":\"k\",\"p12\":\"" + secret + "\"}}", "apns holds members of two"},
        {"a", "{\"apns\":{\"team_id\":\"T\",\"key\":\"" + secret + "\"}}", "apns.key_id is missing"},
        {"a", "{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key\":\"" + secret + "\"}}", "apns.key is not a PEM EC"},
        {"a", "{\"apns\":{\"p12\":\"" + secret + "!\",\"password\":\"" + secret + "\"}}", "apns.p12 is not valid base64"},
        {"a", "{\"fcm\":{\"service_account\":{\"type\":\"user\"}}}", "fcm.service_account.type is not"},
        {"a", "{\"fcm\":{\"service_account\":{\"type\":\"service_account\",\"project_id\":\"p\",\"client_email\":\"e\",\"token_uri\":\"u\"}}}",
         "fcm.service_account.private_key is missing"},
        {"a", "{\"umeng\":{\"app_key\":\"k\\\"x\",\"master_secret\":\"" + secret + "\"}}", "umeng.app_key is not valid inside"},
        {"a", "{\"umeng_hd\":{\"app_key\":\"k\",\"master_secret\":\"" + secret + "\",\"production\":1}}", "umeng_hd.production is not true or false"},
        {"a", "{\"limits\":{\"max_alive\":0}}", "limits.max_alive is not a whole number"},
        {"a", "{\"limits\":{\"max_alive_bytes\":1000}}", "limits.max_alive_bytes is not a whole number"},
        {"a", "{\"huawei\":{\"app_id\":\"1\",\"app_secret\":\"a\\u0001b\"}}", "huawei.app_secret holds a control character"},
        {"a", "{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\\nX\",\"key\":\"" + secret + "\"}}", "apns.key_id holds a control character"},
        {"", "{}", "its name is empty"},
        {"default", "{}", "its name is \"default\""},
        {"a/b", "{}", "its name holds a character"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "{}", "longer than 64 bytes"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_AddApp(c.pName, c.strConfig.c_str()), -1) << c.pLine;
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID) << c.pLine;
        EXPECT_EQ(m_log->Count(c.pLine, 5), 1) << c.pLine << "\n" << m_log->Dump();
        qeltest::ExpectNoSecret(*m_log, secret);
    }
    EXPECT_EQ(PushServer_FindApp("a"), -1);

    // A taken name, and a refused update that leaves the app as it was.
    int a = PushServer_AddApp("a", ("{\"apns\":" + key + "}").c_str());
    ASSERT_GT(a, 0);
    EXPECT_EQ(PushServer_AddApp("a", "{}"), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    EXPECT_EQ(PushServer_UpdateApp(a, "{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key\":\"nope\"}}"), -1);
    ASSERT_GT(Send(a, "still"), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(COutcomes::Get().All()[0].nOutcome, PUSH_OUTCOME_DELIVERED);
    // Before Init and after UnInit nothing is taken.
    PushServer_UnInit();
    EXPECT_EQ(PushServer_AddApp("b", "{}"), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NOT_INITIALISED);
}

TEST_F(AppsTest, EachAppSendsWithItsOwnTeamOnConnectionsOfItsOwn) {
    InitApp0();
    int a = PushServer_AddApp("brand-a", ("{\"apns\":" + TokenApns(F().ApnsTeamA()) + "}").c_str());
    int b = PushServer_AddApp("brand.b", ("{\"apns\":" + TokenApns(F().ApnsTeamB()) + ",\"limits\":{\"max_alive\":500,\"max_alive_bytes\":4194304}}").c_str());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    EXPECT_EQ(PushServer_FindApp("brand-a"), a);
    EXPECT_EQ(PushServer_FindApp("brand.b"), b);
    EXPECT_EQ(PushServer_FindApp("default"), -1);

    // Three senders interleave the two teams and app 0.
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int app : {0, a, b})
        senders.emplace_back([app] {
            for (int i = 0; i < kEach; ++i)
                while (Send(app, "m" + std::to_string(app) + "-" + std::to_string(i), "com.example.app", app) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(COutcomes::Get().WaitFor(3 * kEach, 30000));
    std::map<int, int> delivered;
    for (const SOutcome& o : COutcomes::Get().All()) {
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
        EXPECT_EQ(o.nApp, o.nUserData);
        ++delivered[o.nApp];
    }
    EXPECT_EQ(delivered, (std::map<int, int>{{0, kEach}, {a, kEach}, {b, kEach}}));
    std::vector<SRequest> teamA = F().Apns().Requests(), teamB = F().ApnsB().Requests();
    EXPECT_EQ(teamA.size(), 2u * kEach);
    EXPECT_EQ(teamB.size(), 1u * kEach);
    std::set<int> connA, connB;
    for (const SRequest& r : teamA) {
        EXPECT_FALSE(r.refusedForSharing);
        connA.insert(r.connection);
    }
    for (const SRequest& r : teamB) {
        EXPECT_FALSE(r.refusedForSharing);
        connB.insert(r.connection);
    }
    for (int c : connB) EXPECT_EQ(connA.count(c), 0u) << "team B's token on team A's connection";

    // Counters name the app; a refusal names why.
    std::string stats(1 << 20, '\0');
    stats.resize(static_cast<size_t>(PushServer_GetStats(&stats[0], static_cast<int>(stats.size()))));
    EXPECT_NE(stats.find("qelpush_messages_accepted_total{app=\"brand.b\",service=\"apns\"} 150\n"), std::string::npos);
    EXPECT_NE(stats.find("qelpush_reports_total{app=\"brand-a\",service=\"apns\",outcome=\"delivered\"} 150\n"),
              std::string::npos);
    EXPECT_NE(stats.find("qelpush_provider_ready{app=\"brand-a\",service=\"apns\"} 1\n"), std::string::npos);
    EXPECT_EQ(stats.find("{app=\"brand-a\",service=\"fcm\""), std::string::npos) << "a service it never set up";
    FCM_INFO fcm = {"t", "b", "l"};
    struct {
        int nApp, nType, nRefusal;
    } refusals[] = {{b + 1, MPU_APNS_TOKEN, PUSH_REFUSED_NO_APP},
                    {-3, MPU_APNS_TOKEN, PUSH_REFUSED_NO_APP},
                    {a, MPU_FCM, PUSH_REFUSED_NO_PROVIDER},
                    {a, MPU_IPHONE, PUSH_REFUSED_UNSUPPORTED}};
    for (const auto& r : refusals) {
        EXPECT_EQ(PushServer_SendAppMsg(r.nApp, r.nType, &fcm, 0), -1);
        EXPECT_EQ(PushServer_LastRefusal(), r.nRefusal) << r.nApp << " " << r.nType;
    }
}

TEST_F(AppsTest, KeyChangedUnderLoadDropsNothingAndSendsNothingTwice) {
    InitApp0();
    int app = PushServer_AddApp("rotating", ("{\"apns\":" + TokenApns(F().ApnsTeamA()) + "}").c_str());
    ASSERT_GT(app, 0);
    constexpr int kMessages = 2000;
    std::atomic<int> sent{0};
    std::atomic<int> after_update{-1};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            // The second half once the update returned: a sender faster than
            // the update would otherwise leave nothing for the new key.
            if (i == kMessages / 2)
                while (after_update.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (Send(app, "r" + std::to_string(i)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sent = i + 1;
        }
    });
    while (sent.load() < kMessages / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(PushServer_UpdateApp(app, ("{\"apns\":" + TokenApns(F().ApnsTeamB()) + "}").c_str()), 0);
    after_update = sent.load();  // messages from here on were accepted after the call returned
    sender.join();
    ASSERT_TRUE(COutcomes::Get().WaitFor(kMessages, 60000));
    for (const SOutcome& o : COutcomes::Get().All()) EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
    std::multiset<std::string> old_key = Bodies(F().Apns()), new_key = Bodies(F().ApnsB());
    EXPECT_GT(old_key.size(), 0u);
    EXPECT_GT(new_key.size(), 0u);
    EXPECT_EQ(old_key.size() + new_key.size(), static_cast<size_t>(kMessages)) << "a message went twice, or none";
    for (int i = 0; i < kMessages; ++i) {
        std::string body = "r" + std::to_string(i);
        EXPECT_EQ(old_key.count(body) + new_key.count(body), 1u) << body;
        if (i >= after_update.load()) {
            EXPECT_EQ(old_key.count(body), 0u) << body << " went with the old key";
        }
    }
    for (const SRequest& r : F().ApnsB().Requests()) EXPECT_FALSE(r.refusedForSharing);

    // App 0's credentials change the same way.
    ASSERT_EQ(PushServer_UpdateApp(0, ("{\"apns\":" + TokenApns(F().ApnsTeamB()) + "}").c_str()), 0);
    ASSERT_GT(Send(0, "app0-after"), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(kMessages + 1, 10000));
    EXPECT_EQ(Bodies(F().ApnsB()).count("app0-after"), 1u);
}

TEST_F(AppsTest, RemovalEndsWhatIsParkedAndInFlightAndRefusesTheAppEver) {
    InitApp0();
    const std::string config = "{\"apns\":" + TokenApns(F().ApnsTeamA()) + "}";
    int app = PushServer_AddApp("leaving", config.c_str());
    ASSERT_GT(app, 0);
    // Two hang in flight, the third's 403 holds the next two back.
    F().Apns().Script({SReply::Action("hang"), SReply::Action("hang"), SReply::Status(403, "{\"reason\":\"Forbidden\"}")});
    int hang1 = Send(app, "h1"), hang2 = Send(app, "h2");
    ASSERT_EQ(F().Apns().Requests(2, 10000).size(), 2u);
    int forbidden = Send(app, "f");
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    int held1 = Send(app, "p1"), held2 = Send(app, "p2");
    ASSERT_GT(held2, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they park
    // A sender races the removal: whatever it got an ID for is reported once.
    std::atomic<bool> removed{false};
    std::vector<int> raced;
    std::thread racer([&] {
        while (!removed.load()) {
            int id = Send(app, "race");
            if (id > 0) raced.push_back(id);
            else EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_APP);
        }
    });
    EXPECT_EQ(PushServer_RemoveApp(app, 200), 0);
    removed = true;
    racer.join();
    ASSERT_TRUE(COutcomes::Get().WaitFor(5 + raced.size(), 10000));
    std::map<int, SOutcome> out = ById();
    EXPECT_EQ(out.size(), 5 + raced.size()) << "one report each";
    EXPECT_EQ(out[forbidden].nHttpStatus, 403);
    for (int id : {hang1, hang2}) {
        EXPECT_EQ(out[id].nOutcome, PUSH_OUTCOME_FAILED);
        EXPECT_NE(out[id].strReason.find("its app was removed while its request was in flight"), std::string::npos)
            << out[id].strReason;
    }
    for (int id : {held1, held2}) EXPECT_EQ(out[id].nOutcome, PUSH_OUTCOME_DROPPED) << out[id].strReason;
    for (const auto& o : out) EXPECT_EQ(o.second.nApp, app);

    // Its ID is refused ever after; its name is free again, under a new ID.
    EXPECT_EQ(Send(app, "late"), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_APP);
    EXPECT_EQ(PushServer_UpdateApp(app, config.c_str()), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_APP);
    EXPECT_EQ(PushServer_RemoveApp(app, 0), -1);
    EXPECT_EQ(PushServer_RemoveApp(0, 0), -1);
    EXPECT_EQ(PushServer_FindApp("leaving"), -1);
    int again = PushServer_AddApp("leaving", config.c_str());
    EXPECT_GT(again, app);

    // Within its grace a message ends as it would have.
    COutcomes::Get().Clear();
    SReply slow;
    slow.delayMs = 300;
    F().Apns().Script({slow});
    int id = Send(again, "slow");
    ASSERT_GT(id, 0);
    EXPECT_EQ(PushServer_RemoveApp(again, 5000), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(COutcomes::Get().All()[0].nOutcome, PUSH_OUTCOME_DELIVERED);

    // UnInit removes every app: after the next Init their IDs are no apps.
    int kept = PushServer_AddApp("kept", config.c_str());
    ASSERT_GT(kept, 0);
    PushServer_UnInit();
    InitApp0();
    EXPECT_EQ(PushServer_FindApp("kept"), -1);
    EXPECT_EQ(Send(kept, "gone"), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NO_APP);
    EXPECT_GT(PushServer_AddApp("kept", config.c_str()), kept) << "an ID is never used twice";
}

TEST_F(AppsTest, OneAppsTroubleLeavesAnotherAppsMessagesAlone) {
    InitApp0();
    int a = PushServer_AddApp("troubled", ("{\"apns\":" + TokenApns(F().ApnsTeamA()) + ",\"limits\":{\"max_alive\":20}}").c_str());
    int b = PushServer_AddApp("fine", ("{\"apns\":" + TokenApns(F().ApnsTeamB()) + "}").c_str());
    ASSERT_GT(b, 0);
    // A's credentials are refused: its next messages are held back.
    F().Apns().Script({SReply::Status(403, "{\"reason\":\"InvalidProviderToken\"}")}, SReply::Action("hang"));
    ASSERT_GT(Send(a, "refused"), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    // A floods until its bound of 20 alive says no (the refused one may
    // still count: its report comes just before it is gone).
    int flood = 0;
    while (Send(a, "flood") > 0) ++flood;
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_QUEUE_FULL);
    EXPECT_TRUE(flood == 20 || flood == 19) << flood;
    // B is neither held back nor bounded by A.
    for (int i = 0; i < 50; ++i) ASSERT_GT(Send(b, "b" + std::to_string(i)), 0) << i;
    ASSERT_TRUE(COutcomes::Get().WaitFor(51, 10000));
    for (const SOutcome& o : COutcomes::Get().All()) {
        if (o.nApp == b) {
            EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED);
        } else {
            EXPECT_EQ(o.nHttpStatus, 403) << "only A's first has an answer";
        }
    }
    EXPECT_EQ(PushServer_RemoveApp(a, 0), 0);  // its hanging ones end now
    ASSERT_TRUE(COutcomes::Get().WaitFor(static_cast<size_t>(51 + flood), 10000));
    EXPECT_EQ(COutcomes::Get().All().size(), static_cast<size_t>(51 + flood));
}

TEST_F(AppsTest, OneAppsOutageSpendsOnlyItsOwnRetryBudget) {
    InitApp0();
    ASSERT_EQ(PushServer_SetRetryPolicy(3, 10, 60000), 0);
    int a = PushServer_AddApp("outage", ("{\"apns\":" + TokenApns(F().ApnsTeamA()) + "}").c_str());
    int b = PushServer_AddApp("steady", ("{\"apns\":" + TokenApns(F().ApnsTeamB()) + "}").c_str());
    ASSERT_GT(b, 0);
    SReply busy = SReply::Status(503, "{\"reason\":\"ServiceUnavailable\"}");
    busy.headers["retry-after"] = "0";
    F().Apns().Script({}, busy);
    F().ApnsB().Script({busy});
    // A's 30 messages would retry 60 times: its budget stops them at 10.
    for (int i = 0; i < 30; ++i) ASSERT_GT(Send(a, "a" + std::to_string(i)), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(30, 20000));
    EXPECT_EQ(F().Apns().Requests().size(), 40u);
    int steady = Send(b, "b");
    ASSERT_TRUE(COutcomes::Get().WaitFor(31, 20000));
    SOutcome o = ById()[steady];
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
    EXPECT_EQ(o.nAttempts, 2);
}

TEST_F(AppsTest, CertificateAppsPresentTheirCertificateAndTakeItsTopic) {
    InitApp0();
    PushServer_SetEndpoint("apns", F().ApnsCert().BaseUrl().c_str());
    const qelfakes::SClientCert& good = F().ClientCert();
    const qelfakes::SClientCert& other = F().UntrustedClientCert();
    auto pem = [](const qelfakes::SClientCert& cert, const qelfakes::SClientCert& key) {
        return "{\"apns\":{\"certificate\":" + qeltest::JsonQuoted(qelfakes::ReadFile(cert.certFile)) +
               ",\"private_key\":" + qeltest::JsonQuoted(qelfakes::ReadFile(key.keyFile)) + "}}";
    };
    std::string password = qelfakes::ReadFile(good.p12PasswordFile);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    std::string p12 = "{\"apns\":{\"p12\":\"" + Base64(qelfakes::ReadFile(good.p12File)) + "\",\"password\":" +
                      qeltest::JsonQuoted(password) + "}}";

    EXPECT_EQ(PushServer_AddApp("mismatched", pem(good, other).c_str()), -1);
    EXPECT_EQ(m_log->Count("apns.certificate does not match private_key", 5), 1) << m_log->Dump();
    struct {
        const char* pName;
        std::string strConfig;
        bool bTrusted;
    } cases[] = {{"pem", pem(good, good), true}, {"p12", p12, true}, {"untrusted", pem(other, other), false}};
    for (const auto& c : cases) {
        COutcomes::Get().Clear();
        F().Reset();
        int app = PushServer_AddApp(c.pName, c.strConfig.c_str());
        ASSERT_GT(app, 0) << c.pName << m_log->Dump();
        APNS_TOKEN_INFO m = {"a1b2c3", nullptr, "no topic", nullptr, nullptr, nullptr, nullptr};
        ASSERT_GT(PushServer_SendAppMsg(app, MPU_APNS_TOKEN, &m, 0), 0) << c.pName;
        EXPECT_EQ(PushServer_SendAppMsg(app, MPU_IPHONE, &m, 0), -1);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_UNSUPPORTED);
        ASSERT_TRUE(COutcomes::Get().WaitFor(1)) << c.pName;
        SOutcome o = COutcomes::Get().All()[0];
        if (!c.bTrusted) {
            EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
            // The fake, like Node, closes without an alert; a TLS 1.3 server that sends one is named by it.
            EXPECT_NE(o.strReason.find("client certificate"), std::string::npos) << o.strReason;
            EXPECT_EQ(F().ApnsCert().Requests().size(), 0u);
            continue;
        }
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << c.pName << " " << o.strReason;
        std::vector<SRequest> got = F().ApnsCert().Requests(1, 5000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].certUid, good.uid);
        EXPECT_EQ(got[0].Header("apns-topic"), good.uid);
        EXPECT_EQ(got[0].HeaderCount("authorization"), 0);
    }
}

TEST_F(AppsTest, HundredAppsEachDeliverTheirFirstMessage) {
    InitApp0();
    const std::string configs[2] = {"{\"apns\":" + TokenApns(F().ApnsTeamA()) + "}",
                                    "{\"apns\":" + TokenApns(F().ApnsTeamB()) + "}"};
    std::vector<int> apps;
    for (int i = 0; i < 100; ++i) {
        apps.push_back(PushServer_AddApp(("app" + std::to_string(i)).c_str(), configs[i % 2].c_str()));
        ASSERT_GT(apps.back(), 0);
    }
    for (int app : apps) ASSERT_GT(Send(app, "first", "com.example.app", app), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(apps.size(), 20000));
    std::set<int> seen;
    for (const SOutcome& o : COutcomes::Get().All()) {
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
        EXPECT_EQ(o.nApp, o.nUserData);
        seen.insert(o.nApp);
    }
    EXPECT_EQ(seen.size(), apps.size());
}

}  // namespace

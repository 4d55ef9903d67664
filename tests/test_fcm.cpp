// FCM legacy HTTP against the local fake, direct and through a real proxy.
#include <atomic>
#include <thread>

#include "forward_proxy.h"
#include "net/push_settings.h"
#include "plugin_test.h"
#include "providers/push_fcm_mgr.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::SReply;

namespace {

const char kServerKey[] = "AAAA-fcm-server-key-SECRET";

class FcmTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, kServerKey, false, &CReports::Callback), 0);
    }
    void TearDown() override {
        PushServer_UnInit();
        qeltest::ExpectNoSecret(*m_log, "SECRET");
        CPluginTest::TearDown();
    }
    int Send(const char* pBody, const char* pToken = "reg-token", const char* pLocKey = "lk") {
        FCM_INFO m = {pToken, pBody, pLocKey};
        return PushServer_SendMsg(MPU_FCM, &m, 9);
    }
    qelfakes::CFakeService& Fcm() { return qelfakes::CFakeServices::Get().Fcm(); }
};

TEST_F(FcmTest, RequestBodyForEachBodyForm) {
    struct {
        const char* body;
        const char* request;
    } cases[] = {
        {"hello \"world\"", R"({"data":{"body":"hello \"world\"","loc-key":"lk"},"registration_ids":["reg-token"]})"},
        {R"({"body":"hi","other_params":"{\"title\":\"T\"}"})",
         R"({"data":{"body":"hi","loc-key":"lk","title":"T"},"registration_ids":["reg-token"]})"},
        {R"({"body":"hi","other_params":"{\"title\":\"\"}"})",
         R"({"data":{"body":"hi","loc-key":"lk"},"registration_ids":["reg-token"]})"},
        {R"({"body":"hi","other_params":"{}"})",
         R"({"data":{"body":"hi","loc-key":"lk"},"registration_ids":["reg-token"]})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(Send(c.body), 0);
        auto reqs = Fcm().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().body, c.request);
        EXPECT_EQ(reqs.back().path, "/fcm/send");
        EXPECT_EQ(reqs.back().Header("Authorization"), std::string("key=") + kServerKey);
        EXPECT_EQ(reqs.back().Header("Content-type"), "application/json");
    }
    ASSERT_TRUE(CReports::Get().WaitFor(n));
}

TEST_F(FcmTest, BodyFormsThatAreNotJsonSendNothing) {
    struct {
        const char* body;
        const char* line;
    } cases[] = {
        {"other_params but not json", "str_body is error!"},
        {R"({"body":"hi","other_params":"not json"})", "str_other_params is error!"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        ASSERT_GT(Send(c.body), 0);
        ASSERT_TRUE(m_log->WaitFor(c.line));
        EXPECT_EQ(m_log->Count(c.line, 5), 1);
    }
    PushServer_UnInit();
    EXPECT_TRUE(Fcm().Requests().empty());
    EXPECT_TRUE(CReports::Get().All().empty());
}

TEST_F(FcmTest, AnswersAreJudged) {
    SReply html = SReply::Status(200, "<html><body>oops</body></html>");
    SReply unauthorized = SReply::Status(401, "<HTML><TITLE>Unauthorized</TITLE></HTML>");
    SReply unauthorized_json = SReply::Status(401, "{}");
    SReply close = SReply::Action("close");
    struct {
        SReply reply;
        bool success;
        const char* line;
        int level;
    } cases[] = {
        {SReply::Status(200, R"({"multicast_id":1,"success":1,"failure":0})"), true, "push success!msg id is", 3},
        {SReply::Status(200, R"({"success":0,"failure":1,"results":[{"error":"NotRegistered"}]})"), false,
         "the response msg is:{\"success\":0,\"failure\":1", 5},
        {SReply::Status(200, R"({"multicast_id":1})"), true, "push success!msg id is", 3},
        {html, false, "parse back  fail!msg id is", 5},
        {unauthorized, false, "msg:<HTML><TITLE>Unauthorized", 5},
        {unauthorized_json, false, "push success!msg id is", 3},
        {close, false, "post msg to FCM fail! msg id is", 5},
    };
    Fcm().Script(qeltest::RepliesOf(cases));
    size_t n = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        int id = Send("hello");
        ASSERT_TRUE(CReports::Get().WaitFor(++n)) << c.line;
        auto rep = CReports::Get().All().back();
        EXPECT_EQ(rep.nMsgID, id);
        EXPECT_EQ(rep.bSuccess, c.success) << c.line;
        EXPECT_EQ(rep.nUserData, 9);
        EXPECT_EQ(m_log->Count(c.line, c.level), 1) << c.line << "\n" << m_log->Dump();
    }
    // No answer also shows the request that was lost.
    EXPECT_TRUE(m_log->Contains("PushData:\n {\"data\":{\"body\":\"hello\"", 5));
}

// A broken or hostile service nesting its answer 200,000 deep used to
// overflow the parser's stack and take the host process down. Now it is an
// answer like any other: JSON, status 200, no "failure".
TEST_F(FcmTest, DeeplyNestedAnswerDoesNotCrash) {
    STransferLimits limits = GetTransferLimits();
    limits.nMaxResponseBytes = 1 << 20;  // room for the whole nesting
    SetTransferLimitsForTest(limits);
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    Fcm().Script({SReply::Status(200, "{\"failure\":1,\"x\":" + deep + "}"), SReply::Status(200, deep)});
    ASSERT_GT(Send("hello"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_FALSE(CReports::Get().All()[0].bSuccess);
    ASSERT_GT(Send("hello"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    EXPECT_TRUE(CReports::Get().All()[1].bSuccess);
}

TEST_F(FcmTest, ProxyFromSetProxyOnAndReplaced) {
    qeltest::CForwardProxy first, second;
    ASSERT_GT(Send("direct"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_EQ(first.ConnectsTo(Fcm().Port()), 0);
    ASSERT_EQ(PushServer_SetProxy("127.0.0.1", first.Port()), 0);
    EXPECT_TRUE(m_log->Contains("SetProxy : 127.0.0.1:" + std::to_string(first.Port()), 3));
    ASSERT_GT(Send("via first"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    EXPECT_EQ(first.ConnectsTo(Fcm().Port()), 1);
    ASSERT_EQ(PushServer_SetProxy("127.0.0.1", second.Port()), 0);
    ASSERT_GT(Send("via second"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(3));
    EXPECT_EQ(first.ConnectsTo(Fcm().Port()), 1);
    EXPECT_EQ(second.ConnectsTo(Fcm().Port()), 1);
    for (const auto& r : CReports::Get().All()) EXPECT_TRUE(r.bSuccess);
}

TEST_F(FcmTest, OverLongProxyIsRefusedAndThePreviousStays) {
    qeltest::CForwardProxy proxy;
    ASSERT_EQ(PushServer_SetProxy("127.0.0.1", proxy.Port()), 0);
    std::string host(127, 'h');  // with ":port" beyond 127 characters
    m_log->Clear();
    EXPECT_EQ(PushServer_SetProxy(host.c_str(), 8080), -1);
    EXPECT_EQ(m_log->Count("longer than 127 characters", 5), 1);
    EXPECT_FALSE(m_log->Contains("SetProxy : "));
    ASSERT_GT(Send("still via proxy"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_TRUE(CReports::Get().All()[0].bSuccess);
    EXPECT_EQ(proxy.ConnectsTo(Fcm().Port()), 1);
}

// The server key and the proxy become header and connection settings:
// a control character in either is refused, the password of a proxy URL
// never reaches the log.
TEST_F(FcmTest, ServerKeyAndProxyCannotAddHeaders) {
    PushServer_UnInit();
    for (const char* key : {"AAAA-SECRET\r\nX-Evil: 1", "AAAA-SECRET\nX-Evil: 1", "AAAA-SECRET\x7f"}) {
        m_log->Clear();
        EXPECT_EQ(PushServer_Init(nullptr, nullptr, nullptr, key, false, &CReports::Callback), -1);
        EXPECT_EQ(m_log->Count("FCM server key refused: it holds a control character", 5), 1);
        PushServer_UnInit();
    }
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, kServerKey, false, &CReports::Callback), 0);
    m_log->Clear();
    EXPECT_EQ(PushServer_SetProxy("127.0.0.1\r\nX-Evil: 1", 8080), -1);
    EXPECT_EQ(m_log->Count("SetProxy refused: the proxy holds a control character", 5), 1);
    qeltest::CForwardProxy proxy;
    std::string url = "http://push-user:pr0xy-pa55@127.0.0.1";
    ASSERT_EQ(PushServer_SetProxy(url.c_str(), proxy.Port()), 0);
    EXPECT_TRUE(m_log->Contains("SetProxy : http://***@127.0.0.1:"));
    qeltest::ExpectNoSecret(*m_log, "pr0xy-pa55");
    ASSERT_GT(Send("via proxy"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto reqs = Fcm().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].HeaderCount("X-Evil"), 0);
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string("key=") + kServerKey);
    qeltest::ExpectNoSecret(*m_log, "pr0xy-pa55");
}

// Device tokens and texts are JSON-escaped: quotes and line breaks stay
// inside their own member.
TEST_F(FcmTest, TokensAndTextsStayInsideTheirMembers) {
    const char* token = "reg\",\"to\":\"/topics/all\r\n";
    ASSERT_GT(Send("hi \"there\"\n", token, "lk\"x"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto reqs = Fcm().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              R"({"data":{"body":"hi \"there\"\n","loc-key":"lk\"x"},"registration_ids":["reg\",\"to\":\"/topics/all\r\n"]})");
}

TEST_F(FcmTest, SetProxyWhileSendsRun) {
    qeltest::CForwardProxy proxy;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i)
            PushServer_SetProxy(i % 2 ? "127.0.0.1" : "localhost", proxy.Port());
    });
    for (int i = 0; i < 20; ++i) ASSERT_GT(Send("race"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(20, 30000));
    stop = true;
    setter.join();
    for (const auto& r : CReports::Get().All()) EXPECT_TRUE(r.bSuccess);
}

TEST_F(FcmTest, UninitedProviderDropsAQueuedMessage) {
    CFCMgr mgr("k");
    ASSERT_EQ(mgr.Init(), 0);
    mgr.UnInit();
    m_log->Clear();
    _MSG_STRUCT_ msg = {};
    msg.MSG_TYPE.stFCMInfo.pBody = "b";
    mgr.SendMsgToMPU(msg);
    EXPECT_EQ(m_log->Count("[CFCMgr::SendMsgToMPU]CFCMgr has been uninted!", 3), 1);
    EXPECT_EQ(m_log->Lines().size(), 1u);
    EXPECT_NE(msg.MSG_TYPE.stFCMInfo.pBody, nullptr) << "blocks of a dropped message are left alone";
}

TEST_F(FcmTest, UnInitWithSendsInTransferAndQueued) {
    SReply slow = SReply::Status(200, R"({"failure":0})");
    slow.delayMs = 300;
    Fcm().Script({}, slow);
    for (int i = 0; i < 60; ++i) ASSERT_GT(Send("queued"), 0);
    ASSERT_GE(Fcm().Requests(1, 10000).size(), 1u);
    PushServer_UnInit();
    size_t reports = CReports::Get().All().size();
    EXPECT_LE(reports, 60u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(CReports::Get().All().size(), reports) << "a report came after UnInit returned";
}

}  // namespace

// Huawei: the OAuth access token and messages:send, against the local fakes.
#include <atomic>
#include <thread>
#include <vector>

#include "plugin_test.h"
#include "providers/push_huawei_mgr.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::SReply;

namespace {

const char kAppId[] = "1000001";
const char kSecret[] = "s+e&c=r%t~._-SECRET";

class HuaweiTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
    }
    void Init() {
        InitDataV20 d = BaseInit();
        d.pHuaWeiAppID = kAppId;
        d.pHuaWeiAppSecret = kSecret;
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    void TearDown() override {
        PushServer_UnInit();
        qeltest::ExpectNoSecret(*m_log, "SECRET");
        qeltest::ExpectNoSecret(*m_log, "s%2Be");
        qeltest::ExpectNoSecret(*m_log, "fake-access-token");
        CPluginTest::TearDown();
    }
    int Send(const char* pBody = "hello", const char* pToken = "t1", const char* pLocKey = "k1", intptr_t nUser = 3) {
        HUAWEI_INFO m = {pToken, pBody, pLocKey};
        return PushServer_SendMsg(MPU_HUAWEI, &m, nUser);
    }
    qelfakes::CFakeService& Oauth() { return qelfakes::CFakeServices::Get().HuaweiOauth(); }
    qelfakes::CFakeService& Push() { return qelfakes::CFakeServices::Get().HuaweiPush(); }
};

SReply TokenReply(const std::string& strToken, int nExpiresIn) {
    return SReply::Status(200, "{\"access_token\":\"" + strToken + "\",\"expires_in\":" + std::to_string(nExpiresIn) +
                                   ",\"token_type\":\"Bearer\"}");
}

TEST_F(HuaweiTest, FirstSendFetchesATokenThenSends) {
    Init();
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto tok = Oauth().Requests();
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0].path, "/oauth2/v2/token");
    EXPECT_EQ(tok[0].body, "grant_type=client_credentials&client_secret=s%2Be%26c%3Dr%25t~._-SECRET&client_id=1000001");
    // As given over HTTP/1.1; HTTP/2 writes every name in lower case.
    std::string name = tok[0].httpVersion == "2.0" ? "content-type" : "Content-type";
    bool exact = false;
    for (const auto& h : tok[0].headers) exact |= h.first == name && h.second == "application/x-www-form-urlencoded";
    EXPECT_TRUE(exact);
    EXPECT_EQ(tok[0].HeaderCount("Content-type"), 1);
    EXPECT_EQ(tok[0].HeaderCount("Authorization"), 0);

    auto push = Push().Requests();
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(push[0].path, "/v1/1000001/messages:send");
    EXPECT_EQ(push[0].Header("Authorization"), "Bearer fake-access-token-1");
    EXPECT_EQ(push[0].body,
              R"({"message":{"data":"{\"body\":\"hello\",\"loc-key\":\"k1\"}","token":["t1"]},"validate_only":false})");
    EXPECT_TRUE(CReports::Get().All()[0].bSuccess);
    EXPECT_TRUE(m_log->Contains("send to get access token to HuaWei success", 3));
    EXPECT_TRUE(m_log->Contains("start expires timer", 3));
    EXPECT_TRUE(m_log->Contains("get access_token from huawei success,expires_in:3600", 3));
    EXPECT_FALSE(m_log->Contains("AccessToken has expired"));
}

TEST_F(HuaweiTest, RequestForEachBodyForm) {
    Init();
    struct {
        const char* body;
        const char* loc;
        const char* request;
    } cases[] = {
        {R"({"body":"hi","other_params":"{\"title\":\"T\"}"})", "k1",
         R"({"message":{"data":"{\"body\":\"hi\",\"loc-key\":\"k1\",\"title\":\"T\"}","token":["t1"]},"validate_only":false})"},
        {R"({"body":"hi","other_params":"{\"title\":\"\"}"})", "k1",
         R"({"message":{"data":"{\"body\":\"hi\",\"loc-key\":\"k1\"}","token":["t1"]},"validate_only":false})"},
        {"plain", nullptr,
         R"({"message":{"data":"{\"body\":\"plain\",\"loc-key\":\"\"}","token":["t1"]},"validate_only":false})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(Send(c.body, "t1", c.loc), 0);
        auto reqs = Push().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().body, c.request);
    }
    // A body naming other_params that is not JSON: no send, no report.
    m_log->Clear();
    ASSERT_GT(Send("other_params, not json"), 0);
    ASSERT_TRUE(m_log->WaitFor("str_body is error!"));
    ASSERT_TRUE(CReports::Get().WaitFor(n));
    PushServer_UnInit();
    EXPECT_EQ(Push().Requests().size(), n);
    EXPECT_EQ(CReports::Get().All().size(), n);
}

TEST_F(HuaweiTest, ConcurrentSendsShareOneTokenRequest) {
    Init();
    SReply slow = TokenReply("fake-access-token-shared", 3600);
    slow.delayMs = 200;
    Oauth().Script({slow});
    for (int i = 0; i < 8; ++i) ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(8));
    EXPECT_EQ(Oauth().Requests().size(), 1u);
    for (const auto& r : Push().Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer fake-access-token-shared");
}

TEST_F(HuaweiTest, ExpiredTokenIsRenewedByTheNextSend) {
    Init();
    Oauth().Script({TokenReply("fake-access-token-short", 1)});
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    ASSERT_TRUE(m_log->WaitFor("m_is_accesstoken_expiresed is true", 1, 5000));
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    EXPECT_EQ(Oauth().Requests().size(), 2u);
    EXPECT_EQ(m_log->Count("AccessToken has expired", 3), 1);
    auto push = Push().Requests();
    EXPECT_EQ(push[0].Header("Authorization"), "Bearer fake-access-token-short");
    EXPECT_EQ(push[1].Header("Authorization"), "Bearer fake-access-token-2");
}

TEST_F(HuaweiTest, OddTokenAnswers) {
    struct {
        SReply reply;
        bool sent;
        const char* line;
    } cases[] = {
        // No usable token or lifetime: a failed fetch, never an empty or
        // never-renewed bearer.
        {TokenReply("fake-access-token-forever", 0), false, "no usable token or lifetime"},
        {TokenReply("fake-access-token-past", -5), false, "no usable token or lifetime"},
        {SReply::Status(200, R"({"token_type":"Bearer","expires_in":3600})"), false, "no usable token or lifetime"},
        {SReply::Status(200, R"({"access_token":"tok\r\nX-Evil: 1","expires_in":3600})"), false,
         "no usable token or lifetime"},
        {TokenReply("fake-access-token-long", 2147483), true, "expires_in:2147483"},
        {SReply::Status(400, R"({"error":1101,"sub_error":12304,"error_description":"invalid client_secret"})"), false,
         "get access_token from huawei success,httpcode:400,error code:1101,sub_error:12304,error_description:invalid client_secret"},
        {SReply::Status(200, "<html>maintenance</html>"), false, "parse back msg:<html>maintenance</html> fail,httpcode:200"},
    };
    for (const auto& c : cases) {
        Init();
        CReports::Get().Clear();
        m_log->Clear();
        Oauth().Script({c.reply});
        ASSERT_GT(Send(), 0);
        ASSERT_TRUE(m_log->WaitFor(c.line)) << m_log->Dump();
        if (c.sent) {
            ASSERT_TRUE(CReports::Get().WaitFor(1));
            ASSERT_GT(Send(), 0);
            ASSERT_TRUE(CReports::Get().WaitFor(2));
            EXPECT_EQ(Oauth().Requests().size(), 1u) << "the token was fetched again";
            EXPECT_EQ(Push().Requests().size(), 2u);
        } else {
            ASSERT_TRUE(m_log->WaitFor("Get Access Token Failed"));
            ASSERT_GT(Send(), 0);  // the next send tries again
            ASSERT_TRUE(CReports::Get().WaitFor(1));
            EXPECT_EQ(Oauth().Requests().size(), 2u);
            EXPECT_EQ(Push().Requests().size(), 1u);
        }
        PushServer_UnInit();
        qelfakes::CFakeServices::Get().Reset();
    }
}

// Exposes the pools to check that a message that could not be sent gives its blocks back.
class CHuaWeiProbe : public CHuaWeiMgr {
public:
    using CHuaWeiMgr::CHuaWeiMgr;
    int Outstanding() { return m_large_mem_pool->GetOutstandingCount(); }
};

TEST_F(HuaweiTest, UnreachableTokenEndpoint) {
    ASSERT_EQ(PushServer_SetEndpoint("huawei-oauth", "https://127.0.0.1:1"), 0);
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);  // the worker pool
    CHuaWeiProbe mgr(kAppId, kSecret);
    mgr.SetResultCallback(&CReports::Callback);
    ASSERT_EQ(mgr.Init(), 0);
    HUAWEI_INFO m = {"t1", "hello", "k1"};
    ASSERT_GT(mgr.CopyMemToSend(MPU_HUAWEI, &m, 0, 0), 0);
    ASSERT_TRUE(m_log->WaitFor("Get Access Token Failed"));
    PushServer_UnInit();
    EXPECT_EQ(mgr.Outstanding(), 0);
    EXPECT_TRUE(CReports::Get().All().empty());
    EXPECT_TRUE(m_log->Contains("get access token to HuaWei fail : curlErrorCode - 7", 5));
    EXPECT_TRUE(m_log->Contains("PushData:\n grant_type=client_credentials&client_id=1000001[", 5));
    mgr.UnInit();
}

TEST_F(HuaweiTest, SendAnswersAreJudged) {
    Init();
    struct {
        SReply reply;
        bool success;
        const char* line;
    } cases[] = {
        {SReply::Status(200, R"({"code":"80000000","msg":"Success","requestId":"r1"})"), true,
         "push to huawei success,httpcode:200,code:80000000,msg:Success,requsetld:r1,push_msg is [{"},
        {SReply::Status(200, R"({"code":"80100000","msg":"Some tokens failed","requestId":"r2"})"), false,
         "push to huawei fail,httpcode:200,code:80100000"},
        {SReply::Status(400, R"({"code":"80100001","msg":"param error","requestId":"r3"})"), false,
         "push to huawei fail,httpcode:400,code:80100001"},
        {SReply::Status(401, R"({"code":"80200003","msg":"OAuth token expired","requestId":"r4"})"), false,
         "push to huawei fail,httpcode:401,code:80200003"},
        {SReply::Status(503, "Service Unavailable"), false, "parse back msg:Service Unavailable fail,httpcode:503"},
        {SReply::Action("close"), false, "push to HuaWei fail : curlErrorCode - "},
    };
    Push().Script(qeltest::RepliesOf(cases));
    size_t n = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        int id = Send("hello", "t1", "k1", 500 + static_cast<intptr_t>(n));
        ASSERT_TRUE(CReports::Get().WaitFor(++n)) << c.line;
        auto rep = CReports::Get().All().back();
        EXPECT_EQ(rep.nMsgID, id);
        EXPECT_EQ(rep.bSuccess, c.success) << c.line;
        EXPECT_EQ(rep.nUserData, 500 + static_cast<long long>(n - 1));
        EXPECT_TRUE(m_log->Contains(c.line)) << c.line << "\n" << m_log->Dump();
    }
    EXPECT_TRUE(m_log->Contains("PushData:\n {\"message\":", 5));
    // The expired token (80200003 with a 401) is dropped: the next send
    // fetches one new token, and the last uses it too.
    EXPECT_EQ(Oauth().Requests().size(), 2u);
}

// An expired token (80200003, whatever the status) or a 401 drops the held
// token: the messages after it share one new fetch, and none goes out with
// an empty bearer.
TEST_F(HuaweiTest, RefusedTokenIsFetchedAgainOnceForTheMessagesAfterIt) {
    for (SReply refusal : {SReply::Status(200, R"({"code":"80200003","msg":"OAuth token expired","requestId":"r"})"),
                           SReply::Status(401, "Unauthorized")}) {
        Init();
        qelfakes::CFakeServices::Get().Reset();
        Push().Script({refusal});
        ASSERT_GT(Send(), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(1));
        EXPECT_FALSE(CReports::Get().All()[0].bSuccess);
        for (int i = 0; i < 5; ++i) ASSERT_GT(Send(), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(6));
        EXPECT_EQ(Oauth().Requests().size(), 2u) << refusal.body;
        auto pushes = Push().Requests();
        ASSERT_EQ(pushes.size(), 6u);
        EXPECT_EQ(pushes[0].Header("Authorization"), "Bearer fake-access-token-1");
        for (size_t i = 1; i < pushes.size(); ++i) EXPECT_EQ(pushes[i].Header("Authorization"), "Bearer fake-access-token-2");
        PushServer_UnInit();
        CReports::Get().Clear();
    }
}

// The app ID is a path segment of every send: it stays one.
TEST_F(HuaweiTest, AppIdIsOnePathSegment) {
    InitDataV20 d = BaseInit();
    d.pHuaWeiAppID = "100/../x?y=1#z%";
    d.pHuaWeiAppSecret = kSecret;
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto pushes = Push().Requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].path, "/v1/100%2F..%2Fx%3Fy%3D1%23z%25/messages:send");
    EXPECT_EQ(pushes[0].query, "");
}

// A repeated initialisation replaces the provider while its sends are under
// way; the old one must live until the worker pool has stopped.
TEST_F(HuaweiTest, ProviderReplacedWhileItsSendsRun) {
    Init();
    SReply slow = SReply::Status(200, R"({"code":"80000000","msg":"Success","requestId":"r"})");
    slow.delayMs = 300;
    Push().Script({}, slow);
    for (int i = 0; i < 20; ++i) ASSERT_GT(Send(), 0);
    ASSERT_GE(Push().Requests(1, 10000).size(), 1u);
    Init();  // registers a new Huawei provider in place of the busy one
    for (int i = 0; i < 5; ++i) ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(25, 20000));
    PushServer_UnInit();
    for (const auto& r : CReports::Get().All()) EXPECT_TRUE(r.bSuccess);
    EXPECT_EQ(Oauth().Requests().size(), 2u);  // one token per provider
}

TEST_F(HuaweiTest, UninitedProviderDropsAQueuedMessage) {
    CHuaWeiMgr mgr(kAppId, kSecret);
    ASSERT_EQ(mgr.Init(), 0);
    mgr.UnInit();
    _MSG_STRUCT_ msg = {};
    mgr.SendMsgToMPU(msg);
    EXPECT_EQ(m_log->Count("[CHuaWeiMgr::SendMsgToMPU]CHuaWeiMgr is uinited!", 3), 1);
    EXPECT_EQ(m_log->Lines().size(), 1u);
}

}  // namespace

// FCM HTTP v1 with a service-account key, against fakes of the Google token
// endpoint (which checks the RS256 assertion itself) and of v1 send.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "forward_proxy.h"
#include "plugin_test.h"
#include "proto.h"
#include "zut.h"

using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

using qeltest::ServiceAccountText;

class FcmV1Test : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        m_pem = qelfakes::ReadFile(CFakeServices::Get().RsaKeyFile());
    }
    void Init() {
        m_key = ServiceAccountText("service_account", m_pem);
        ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, m_key.c_str(), false, &CReports::Callback), 0)
            << m_log->Dump();
    }
    void TearDown() override {
        PushServer_UnInit();
        // Neither the private key nor an access token reaches the log.
        qeltest::ExpectNoSecret(*m_log, "PRIVATE KEY");
        qeltest::ExpectNoSecret(*m_log, m_pem.substr(40, 40));
        qeltest::ExpectNoSecret(*m_log, "fake-google-token");
        CPluginTest::TearDown();
    }
    int Send(const char* pBody = "hello", const char* pToken = "device-token") {
        FCM_INFO m = {pToken, pBody, "lk"};
        return PushServer_SendMsg(MPU_FCM, &m, 21);
    }
    qelfakes::CFakeService& Oauth() { return CFakeServices::Get().GoogleOauth(); }
    qelfakes::CFakeService& Fcm() { return CFakeServices::Get().Fcm(); }
    std::string m_pem, m_key;
};

TEST_F(FcmV1Test, TokenGrantIsASignedAssertion) {
    Init();
    long long now = static_cast<long long>(std::time(nullptr));
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto tok = Oauth().Requests();
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0].path, "/token");
    EXPECT_EQ(tok[0].Header("Content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(tok[0].body.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0), 0u)
        << tok[0].body;
    EXPECT_TRUE(tok[0].jwtVerified) << "the RS256 signature does not verify";
    EXPECT_EQ(tok[0].jwtHeaderText, "{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
    proto::CRapidJsonProto claims;
    ASSERT_TRUE(claims.set_str(tok[0].jwtClaimsText)) << tok[0].jwtClaimsText;
    EXPECT_EQ(claims.get_v("/iss", ""), "push@demo-project.iam.gserviceaccount.com");
    EXPECT_EQ(claims.get_v("/scope", ""), "https://www.googleapis.com/auth/firebase.messaging");
    EXPECT_EQ(claims.get_v("/aud", ""), qeltest::kGoogleTokenUri);
    long long iat = claims.get_int_v("/iat", -1);
    EXPECT_GE(iat, now - 1);
    EXPECT_LE(iat, now + 2);
    EXPECT_EQ(claims.get_int_v("/exp", -1), iat + 3600);
}

// Past 2038 the assertion's times still count on.
TEST_F(FcmV1Test, AssertionTimesAreNotCutTo32Bits) {
    ZUT_SetFixedTimeForTest(4102444800LL);  // 2100-01-01
    Init();
    ASSERT_GT(Send(), 0);
    auto tok = Oauth().Requests(1, 10000);
    ZUT_SetFixedTimeForTest(0);
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_NE(tok[0].jwtClaimsText.find("\"iat\":4102444800,\"exp\":4102448400"), std::string::npos)
        << tok[0].jwtClaimsText;
}

TEST_F(FcmV1Test, RequestForEachBodyForm) {
    Init();
    struct {
        const char* body;
        const char* request;
    } cases[] = {
        {"hello", R"({"message":{"token":"device-token","data":{"body":"hello","loc-key":"lk"}}})"},
        {R"({"body":"hi","other_params":"{\"title\":\"T\"}"})",
         R"({"message":{"token":"device-token","data":{"body":"hi","loc-key":"lk","title":"T"}}})"},
        {R"({"body":"hi","other_params":"{\"title\":\"\"}"})",
         R"({"message":{"token":"device-token","data":{"body":"hi","loc-key":"lk"}}})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(Send(c.body), 0);
        auto reqs = Fcm().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().path, "/v1/projects/demo-project/messages:send");
        EXPECT_EQ(reqs.back().body, c.request);
        EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer fake-google-token-1");
    }
    ASSERT_TRUE(CReports::Get().WaitFor(n));
    for (const auto& r : CReports::Get().All()) EXPECT_TRUE(r.bSuccess);
    EXPECT_EQ(Oauth().Requests().size(), 1u);
}

TEST_F(FcmV1Test, ConcurrentSendsShareOneToken) {
    Init();
    SReply slow = SReply::Status(200, R"({"access_token":"fake-google-token-shared","expires_in":3599})");
    slow.delayMs = 200;
    Oauth().Script({slow});
    for (int i = 0; i < 8; ++i) ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(8));
    EXPECT_EQ(Oauth().Requests().size(), 1u);
    for (const auto& r : Fcm().Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer fake-google-token-shared");
}

TEST_F(FcmV1Test, TokenIsRenewedNearItsExpiryAndAfterA401) {
    Init();
    // 3 s: due for renewal after half of it, 1.5 s.
    Oauth().Script({SReply::Status(200, R"({"access_token":"fake-google-token-short","expires_in":3})")});
    Fcm().Script({SReply::Status(200, "{}"), SReply::Status(200, "{}"),
                  SReply::Status(401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})")});
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_GT(Send(), 0);  // goes with the old token, which it renews meanwhile
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    ASSERT_TRUE(m_log->WaitFor("get access token from Google success,expires_in:3599"));
    ASSERT_GT(Send(), 0);  // the new one, refused with a 401
    ASSERT_TRUE(CReports::Get().WaitFor(3));
    ASSERT_GT(Send(), 0);  // the 401 dropped it
    ASSERT_TRUE(CReports::Get().WaitFor(4));
    EXPECT_EQ(Oauth().Requests().size(), 3u);
    auto sends = Fcm().Requests();
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0].Header("Authorization"), "Bearer fake-google-token-short");
    EXPECT_EQ(sends[1].Header("Authorization"), "Bearer fake-google-token-short");
    EXPECT_EQ(sends[2].Header("Authorization"), "Bearer fake-google-token-2");
    EXPECT_EQ(sends[3].Header("Authorization"), "Bearer fake-google-token-3");
    EXPECT_FALSE(CReports::Get().All()[2].bSuccess);
}

// While the old token serves, a renewal that failed is not tried again by
// each message after it.
TEST_F(FcmV1Test, FailedRenewalIsNotRetriedByEachMessage) {
    Init();
    Oauth().Script({SReply::Status(200, R"({"access_token":"fake-google-token-short","expires_in":3})"),
                    SReply::Status(500, R"({"error":"internal_failure"})")});
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_GT(Send(), 0);  // starts the renewal, which fails
    ASSERT_TRUE(m_log->WaitFor("get access token from Google fail,httpcode:500"));
    for (size_t n = 3; n <= 6; ++n) {
        ASSERT_GT(Send(), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(n));
    }
    EXPECT_EQ(Oauth().Requests().size(), 2u);
    for (const auto& r : CReports::Get().All()) EXPECT_TRUE(r.bSuccess);
    for (const auto& s : Fcm().Requests()) EXPECT_EQ(s.Header("Authorization"), "Bearer fake-google-token-short");
}

// Whatever lifetime a token endpoint gives, messages sent one after another
// are delivered with few fetches: a fresh token serves the messages that
// waited for it, a token is renewed no sooner than half its lifetime after
// its fetch, and a lifetime that is no positive integer is no token at all.
// FCM v1 and Huawei share the path.
TEST_F(FcmV1Test, AnyTokenLifetimeDeliversWithFewFetches) {
    InitDataV20 d = BaseInit();
    m_key = ServiceAccountText("service_account", m_pem);
    d.pFcmProjectName = m_key.c_str();
    d.pHuaWeiAppID = "1000001";
    d.pHuaWeiAppSecret = "HWSECRET";
    PushServer_SetReportCallback(&qeltest::COutcomes::Callback);
    struct {
        const char* lifetime;  // the answer's "expires_in" member, as written; null for none
        int seconds;           // 0: no usable token
    } cases[] = {
        {"120", 120}, {"2", 2}, {"1", 1}, {"3599", 3599}, {"2592000", 2592000}, {"2147483647", 2147483647},
        {"0", 0}, {"-1", 0}, {nullptr, 0}, {"\"120\"", 0}, {"1.5", 0}, {"99999999999", 0}, {"1e9", 0},
    };
    const int kMessages = 5;
    CFakeServices& fakes = CFakeServices::Get();
    for (int type : {MPU_FCM, MPU_HUAWEI}) {
        bool fcm = type == MPU_FCM;
        for (const auto& c : cases) {
            // Each case from no token.
            PushServer_UnInit();
            fakes.Reset();
            qeltest::COutcomes::Get().Clear();
            ASSERT_EQ(PushServer_Init_V20(&d), 0) << m_log->Dump();
            std::string answer = std::string("{\"access_token\":\"") + (fcm ? "fake-google-token" : "fake-access-token") +
                                 "-x\",\"token_type\":\"Bearer\"" +
                                 (c.lifetime ? std::string(",\"expires_in\":") + c.lifetime : std::string()) + "}";
            auto& oauth = fcm ? fakes.GoogleOauth() : fakes.HuaweiOauth();
            oauth.Script({}, SReply::Status(200, answer));
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kMessages; ++i) {
                FCM_INFO f = {"device-token", "hello", "lk"};
                HUAWEI_INFO h = {"t1", "hello", "k1"};
                ASSERT_GT(fcm ? PushServer_SendMsg(MPU_FCM, &f, i) : PushServer_SendMsg(MPU_HUAWEI, &h, i), 0);
            }
            ASSERT_TRUE(qeltest::COutcomes::Get().WaitFor(kMessages))
                << type << " " << (c.lifetime ? c.lifetime : "none") << ": " << oauth.Requests().size()
                << " token requests";
            auto elapsed = std::chrono::steady_clock::now() - start;
            size_t fetches = oauth.Requests().size();
            std::string what = std::to_string(type) + " expires_in " + (c.lifetime ? c.lifetime : "none");
            for (const auto& o : qeltest::COutcomes::Get().All())
                EXPECT_EQ(o.nOutcome, c.seconds ? PUSH_OUTCOME_DELIVERED : PUSH_OUTCOME_DROPPED) << what;
            if (!c.seconds) {
                // Each failed fetch ends the waits of the messages it held.
                EXPECT_GE(fetches, 1u) << what;
                EXPECT_LE(fetches, static_cast<size_t>(kMessages)) << what;
                EXPECT_EQ((fcm ? fakes.Fcm() : fakes.HuaweiPush()).Requests().size(), 0u) << what;
                continue;
            }
            // One fetch, and one more for each half lifetime the sends took.
            auto halves = elapsed / (std::chrono::milliseconds(500) * c.seconds);
            EXPECT_LE(fetches, 1u + static_cast<size_t>(halves)) << what;
            EXPECT_GE(fetches, 1u) << what;
        }
    }
}

TEST_F(FcmV1Test, AnswersAreJudged) {
    Init();
    auto error = [](int code, const char* status, const char* error_code) {
        std::string details = error_code ? std::string(R"(,"details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":")") +
                                               error_code + "\"}]"
                                         : "";
        return SReply::Status(code, "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"m\",\"status\":\"" +
                                        status + "\"" + details + "}}");
    };
    struct {
        SReply reply;
        bool success;
        bool token_report;
        const char* line;
    } cases[] = {
        {SReply::Status(200, R"({"name":"projects/demo-project/messages/1"})"), true, false, "push success!msg id is"},
        {error(400, "INVALID_ARGUMENT", "INVALID_ARGUMENT"), false, false, "httpcode:400,status:INVALID_ARGUMENT,errorCode:INVALID_ARGUMENT"},
        {error(404, "NOT_FOUND", "UNREGISTERED"), false, true, "httpcode:404,status:NOT_FOUND,errorCode:UNREGISTERED"},
        {error(429, "RESOURCE_EXHAUSTED", "QUOTA_EXCEEDED"), false, false, "httpcode:429"},
        {error(503, "UNAVAILABLE", "UNAVAILABLE"), false, false, "httpcode:503"},
        {SReply::Action("close"), false, false, "post msg to FCM fail! msg id is"},
    };
    Fcm().Script(qeltest::RepliesOf(cases));
    size_t n = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        CReports::Get().Clear();
        int id = Send("hello", "tok-v1");
        ASSERT_TRUE(CReports::Get().WaitFor(c.token_report ? 2 : 1)) << c.line;
        auto reps = CReports::Get().All();
        if (c.token_report) {
            EXPECT_EQ(reps[0].nMsgID, 0);
            EXPECT_EQ(reps[0].strInvalidToken, "tok-v1");
        }
        EXPECT_EQ(reps.back().nMsgID, id);
        EXPECT_EQ(reps.back().bSuccess, c.success) << c.line;
        EXPECT_EQ(reps.size(), c.token_report ? 2u : 1u);
        EXPECT_TRUE(m_log->Contains(c.line)) << c.line << "\n" << m_log->Dump();
        ++n;
    }
}

TEST_F(FcmV1Test, FailedGrantSendsNothing) {
    Init();
    Oauth().Script({SReply::Status(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})")});
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(m_log->WaitFor("Get Access Token Failed"));
    EXPECT_TRUE(m_log->Contains("httpcode:400,error:invalid_grant,error_description:Invalid JWT Signature.", 5));
    PushServer_UnInit();
    EXPECT_TRUE(Fcm().Requests().empty());
    EXPECT_TRUE(CReports::Get().All().empty());
}

// A grant answer without a usable token or lifetime is a failed fetch: no
// send ever goes out with an empty, broken or never-renewed bearer, and the
// next message fetches again.
TEST_F(FcmV1Test, GrantAnswersWithoutAUsableTokenOrLifetimeAreFailedFetches) {
    const char* answers[] = {
        R"({"access_token":"fake-google-token-a","expires_in":0})",
        R"({"access_token":"fake-google-token-b","expires_in":-30})",
        R"({"access_token":"fake-google-token-c"})",
        R"({"access_token":"","expires_in":3599})",
        R"({"access_token":"fake-google-token-d\r\nX-Evil: 1","expires_in":3599})",
    };
    for (const char* answer : answers) {
        Init();
        CFakeServices::Get().Reset();
        m_log->Clear();
        Oauth().Script({SReply::Status(200, answer)});
        ASSERT_GT(Send(), 0);
        ASSERT_TRUE(m_log->WaitFor("Get Access Token Failed")) << answer;
        EXPECT_EQ(m_log->Count("get access token from Google fail", 5), 1) << answer;
        EXPECT_TRUE(Fcm().Requests().empty()) << answer;
        ASSERT_GT(Send(), 0);  // fetches again, gets the fake's good token
        ASSERT_TRUE(CReports::Get().WaitFor(1));
        EXPECT_EQ(Oauth().Requests().size(), 2u);
        auto sends = Fcm().Requests();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].Header("Authorization").rfind("Bearer fake-google-token-", 0), 0u);
        EXPECT_EQ(sends[0].HeaderCount("X-Evil"), 0);
        PushServer_UnInit();
        CReports::Get().Clear();
    }
}

// The project ID is a path segment: whatever it holds, it stays one.
TEST_F(FcmV1Test, ProjectIdIsOnePathSegment) {
    m_key = ServiceAccountText("service_account", m_pem, "demo/../x?y=1#z%");
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, m_key.c_str(), false, &CReports::Callback), 0);
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    auto sends = Fcm().Requests();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].path, "/v1/projects/demo%2F..%2Fx%3Fy%3D1%23z%25/messages:send");
    EXPECT_EQ(sends[0].query, "");
}

TEST_F(FcmV1Test, ProxyCarriesTheGrantAndTheSend) {
    Init();
    qeltest::CForwardProxy proxy;
    ASSERT_EQ(PushServer_SetProxy("127.0.0.1", proxy.Port()), 0);
    ASSERT_GT(Send(), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_TRUE(CReports::Get().All()[0].bSuccess);
    EXPECT_EQ(proxy.ConnectsTo(Oauth().Port()), 1) << proxy.Log();
    EXPECT_EQ(proxy.ConnectsTo(Fcm().Port()), 1);
}

TEST_F(FcmV1Test, BadKeysFailTheInitialisation) {
    struct {
        std::string key;
        const char* line;
    } cases[] = {
        {"{ not json", "FCM service account key is not JSON"},
        {ServiceAccountText("user", m_pem), "\"type\" is not \"service_account\""},
        {ServiceAccountText("service_account", m_pem, ""), "lacks \"project_id\""},
        {ServiceAccountText("service_account", ""), "lacks \"private_key\""},
        {ServiceAccountText("service_account", m_pem, "p", ""), "lacks \"client_email\""},
        {ServiceAccountText("service_account", m_pem, "p", "e", ""), "lacks \"token_uri\""},
        {ServiceAccountText("service_account", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "\"private_key\" is not an RSA private key"},
        {ServiceAccountText("service_account", qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile())),
         "\"private_key\" is not an RSA private key"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_Init(nullptr, nullptr, nullptr, c.key.c_str(), false, nullptr), -1);
        EXPECT_EQ(m_log->Count(c.line, 5), 1) << c.line << "\n" << m_log->Dump();
        EXPECT_TRUE(m_log->Contains("init fcm fail", 5));
        PushServer_UnInit();
    }
}

}  // namespace

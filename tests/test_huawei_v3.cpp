// Huawei Push Kit v3: an app with a service account signs its own PS256 JWT
// and sends messages:send v3, against the fake that verifies it with the
// account's public key and checks push-type against the body.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <rapidjson/document.h>

#include <chrono>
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
using qeltest::CReports;
using qeltest::SOutcome;

namespace {

const char kPath[] = "/v3/fake-project-101/messages:send";

class HuaweiV3Test : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
        m_account = qelfakes::ReadFile(F().HuaweiServiceAccountFile());
        InitDataV20 d = BaseInit();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "v1-SECRET";
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    void TearDown() override {
        PushServer_UnInit();
        // Neither the key nor a JWT (its signature part) reaches a line.
        qeltest::ExpectNoSecret(*m_log, "PRIVATE KEY");
        qeltest::ExpectNoSecret(*m_log, PemBody().substr(0, 40));
        for (const SRequest& r : Push().Requests())
            if (r.jwtRaw.size() > 20) qeltest::ExpectNoSecret(*m_log, r.jwtRaw.substr(r.jwtRaw.rfind('.') + 1));
        CPluginTest::TearDown();
    }
    static CFakeServices& F() { return CFakeServices::Get(); }
    static qelfakes::CFakeService& Push() { return F().HuaweiPush(); }
    std::string PemBody() const {
        size_t at = m_account.find("KEY-----\\n");
        return at == std::string::npos ? std::string("no key") : m_account.substr(at + 10, 60);
    }
    // The service account as an object; bText: as the key file's text in a string.
    std::string Config(bool bText = false) const {
        std::string sa = m_account;
        if (bText) {
            std::string q = "\"";
            for (char c : sa) {
                if (c == '"' || c == '\\') q += '\\';
                if (c == '\n') { q += "\\n"; continue; }
                q += c;
            }
            sa = q + "\"";
        }
        return "{\"huawei\":{\"service_account\":" + sa + "}}";
    }
    int AddApp(bool bText = false) {
        int app = PushServer_AddApp("hmos", Config(bText).c_str());
        EXPECT_GT(app, 0);
        return app;
    }
    std::string m_account;
};

rapidjson::Document Json(const std::string& strText) {
    rapidjson::Document d;
    d.Parse(strText.c_str());
    return d;
}

TEST_F(HuaweiV3Test, EveryPushTypeGoesWithItsBodyHeaderAndOneReusedJwt) {
    int app = AddApp(true);
    struct {
        int nType;
        std::string strMessage, strBody;
    } cases[] = {
        {0, R"({"token":"t0","push_type":0,"payload":{"notification":{"category":"IM","title":"Hi","body":"there","clickAction":{"actionType":0}}},"push_options":{"ttl":86400,"testMessage":true}})",
         R"({"payload":{"notification":{"category":"IM","title":"Hi","body":"there","clickAction":{"actionType":0}}},"target":{"token":["t0"]},"pushOptions":{"ttl":86400,"testMessage":true}})"},
        {1, R"({"push_type":1,"token":"t1","payload":{"formId":12,"version":1e2,"moduleName":"entry","abilityName":"Card","formData":{"k":"v"}}})",
         R"({"payload":{"formId":12,"version":1e2,"moduleName":"entry","abilityName":"Card","formData":{"k":"v"}},"target":{"token":["t1"]}})"},
        {2, R"({"token":"t2","push_type":2,"payload":{"notification":{"category":"PLAY_VOICE","title":"T","body":"B"},"extraData":"x"}})",
         R"({"payload":{"notification":{"category":"PLAY_VOICE","title":"T","body":"B"},"extraData":"x"},"target":{"token":["t2"]}})"},
        {6, R"({"token":"t6","push_type":6,"payload":{"extraData":"{\"k\":1}"},"push_options":{}})",
         R"({"payload":{"extraData":"{\"k\":1}"},"target":{"token":["t6"]},"pushOptions":{}})"},
        {7, R"({"token":"t7","push_type":7,"payload":{"activityId":1,"operation":0,"event":"TAXI","status":"DRIVING","activityData":{}}})",
         R"({"payload":{"activityId":1,"operation":0,"event":"TAXI","status":"DRIVING","activityData":{}},"target":{"token":["t7"]}})"},
        {10, R"({"token":"t10","push_type":10,"payload":{"extraData":"call \u00e9"}})",
         "{\"payload\":{\"extraData\":\"call \xc3\xa9\"},\"target\":{\"token\":[\"t10\"]}}"},
    };
    for (const auto& c : cases) ASSERT_GT(PushServer_SendAppJson(app, MPU_HUAWEI, c.strMessage.c_str(), c.nType), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(6));
    auto requests = Push().Requests();
    ASSERT_EQ(requests.size(), 6u);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& c : cases) {
        const SRequest* r = nullptr;
        for (const auto& q : requests)
            if (q.Header("push-type") == std::to_string(c.nType)) r = &q;
        ASSERT_TRUE(r) << c.nType;
        EXPECT_EQ(r->path, kPath);
        EXPECT_EQ(r->body, c.strBody) << c.nType;
        EXPECT_EQ(r->HeaderCount("push-type"), 1);
        EXPECT_EQ(r->Header("content-type"), "application/json");
        EXPECT_EQ(r->Header("authorization"), "Bearer " + r->jwtRaw);
        EXPECT_TRUE(r->jwtVerified) << r->jwtClaimsText;
        EXPECT_EQ(r->jwtRaw, requests[0].jwtRaw) << "one JWT for every message within its lifetime";
        EXPECT_EQ(r->jwtHeaderText, R"({"kid":"fake-hw-kid-1","typ":"JWT","alg":"PS256"})");
        auto claims = Json(r->jwtClaimsText);
        ASSERT_TRUE(claims.IsObject());
        EXPECT_STREQ(claims["iss"].GetString(), "fake-sub-account-7");
        EXPECT_STREQ(claims["aud"].GetString(), "https://oauth-login.cloud.huawei.com/oauth2/v3/token");
        EXPECT_EQ(claims["exp"].GetInt64() - claims["iat"].GetInt64(), 3600);
        EXPECT_LE(std::llabs(claims["iat"].GetInt64() - now), 60);
    }
    for (const SOutcome& o : COutcomes::Get().All()) EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
    EXPECT_TRUE(F().HuaweiOauth().Requests().empty()) << "no token request at all";
}

TEST_F(HuaweiV3Test, App0TakesTheServiceAccountAndSendsRecordsAsAlerts) {
    ASSERT_EQ(PushServer_UpdateApp(0, Config().c_str()), 0);
    struct {
        const char *pBody, *pLocKey, *pExpected;
    } cases[] = {
        {R"({"body":"hello","other_params":"{\"title\":\"Greeting\"}"})", "k1",
         R"({"payload":{"notification":{"category":"MARKETING","title":"Greeting","body":"hello","clickAction":{"actionType":0,"data":{"loc-key":"k1"}}}},"target":{"token":["tok-r"]}})"},
        // No title: the text stands as the title Huawei requires.
        {"plain \"text\"", "",
         R"({"payload":{"notification":{"category":"MARKETING","title":"plain \"text\"","body":"plain \"text\"","clickAction":{"actionType":0,"data":{"loc-key":""}}}},"target":{"token":["tok-r"]}})"},
    };
    for (const auto& c : cases) {
        COutcomes::Get().Clear();
        Push().Script({});
        HUAWEI_INFO m = {"tok-r", c.pBody, c.pLocKey};
        ASSERT_GT(PushServer_SendMsg(MPU_HUAWEI, &m, 1), 0);
        ASSERT_TRUE(COutcomes::Get().WaitFor(1));
        auto r = Push().Requests();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().path, kPath);
        EXPECT_EQ(r.back().Header("push-type"), "0");
        EXPECT_EQ(r.back().body, c.pExpected);
        EXPECT_TRUE(r.back().jwtVerified);
        EXPECT_EQ(COutcomes::Get().All()[0].nOutcome, PUSH_OUTCOME_DELIVERED);
    }
    EXPECT_TRUE(F().HuaweiOauth().Requests().empty());
}

TEST_F(HuaweiV3Test, TheJwtIsSignedAnewFiveMinutesBeforeItsEndOrOnceRefused) {
    STransferLimits limits;
    limits.nHuaweiJwtSeconds = 301;  // renewed 1 s after it was signed
    SetTransferLimitsForTest(limits);
    int app = AddApp();
    const std::string msg = R"({"token":"t","push_type":6,"payload":{"extraData":"x"}})";
    auto send = [&](size_t nReports) {
        ASSERT_GT(PushServer_SendAppJson(app, MPU_HUAWEI, msg.c_str(), 0), 0);
        ASSERT_TRUE(COutcomes::Get().WaitFor(nReports));
    };
    send(1);
    send(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send(3);
    // A JWT the service refuses is not sent again, even within its lifetime.
    limits.nHuaweiJwtSeconds = 3600;
    SetTransferLimitsForTest(limits);
    Push().Script({SReply::Status(401, R"({"code":"80200005","msg":"Jwt token expired","requestId":"r"})")});
    send(4);
    send(5);
    send(6);
    auto r = Push().Requests();
    ASSERT_EQ(r.size(), 6u);
    for (const auto& q : r) EXPECT_TRUE(q.jwtVerified);
    EXPECT_EQ(r[0].jwtRaw, r[1].jwtRaw);
    EXPECT_NE(r[2].jwtRaw, r[1].jwtRaw);
    auto claims = Json(r[2].jwtClaimsText);
    EXPECT_EQ(claims["exp"].GetInt64() - claims["iat"].GetInt64(), 301);
    EXPECT_NE(r[4].jwtRaw, r[3].jwtRaw) << "the refused JWT was used again";
    EXPECT_EQ(r[5].jwtRaw, r[4].jwtRaw);
    EXPECT_EQ(COutcomes::Get().All()[3].nOutcome, PUSH_OUTCOME_REJECTED);
    EXPECT_EQ(COutcomes::Get().All()[3].strReason, "80200005");
}

TEST_F(HuaweiV3Test, AnswersAreJudgedByTheirCode) {
    ASSERT_EQ(PushServer_SetRetryPolicy(2, 10, 30000), 0);
    int app = AddApp();
    struct {
        const char* pToken;
        std::vector<SReply> replies;
        int nOutcome;
        const char* pReason;
        int nAttempts;
    } cases[] = {
        {"ok", {SReply::Status(200, R"({"code":"80000000","msg":"Success","requestId":"1"})")}, PUSH_OUTCOME_DELIVERED, "", 1},
        {"bad-a", {SReply::Status(200, R"({"code":"80100000","msg":"{\"illegalTokens\":{\"tokenFormatError\":[\"x\",\"bad-a\"]},\"success\":0,\"failure\":1}","requestId":"2"})")},
         PUSH_OUTCOME_TOKEN_INVALID, "80100000", 1},
        // The failed one the answer names is another token: this one went.
        {"went", {SReply::Status(200, R"({"code":"80100000","msg":"{\"illegalTokens\":{\"noRight\":[\"other\"]},\"success\":1,\"failure\":1}","requestId":"3"})")},
         PUSH_OUTCOME_DELIVERED, "", 1},
        {"bad-b", {SReply::Status(400, R"({"code":"80300007","msg":"All the tokens are invalid","requestId":"4"})")},
         PUSH_OUTCOME_TOKEN_INVALID, "80300007", 1},
        // Traffic control: tried again, then delivered.
        {"busy", {SReply::Status(503, R"({"code":"80000001","msg":"flow control","requestId":"5"})"),
                  SReply::Status(200, R"({"code":"80000000","msg":"Success","requestId":"6"})")},
         PUSH_OUTCOME_DELIVERED, "", 2},
        {"busy2", {SReply::Status(503, "<html>busy</html>"), SReply::Status(503, "<html>busy</html>")},
         PUSH_OUTCOME_FAILED, "HTTP 503", 2},
        // A success code wins whatever the status says.
        {"odd", {SReply::Status(400, R"({"code":"80000000","msg":"Success","requestId":"7"})")}, PUSH_OUTCOME_DELIVERED, "", 1},
        {"big", {SReply::Status(400, R"({"code":"80100003","msg":"Illegal payload","requestId":"8"})")},
         PUSH_OUTCOME_REJECTED, "80100003", 1},
        {"what", {SReply::Status(200, R"({"code":"80300010","msg":"the number of tokens is too big","requestId":"9"})")},
         PUSH_OUTCOME_REJECTED, "80300010", 1},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        Push().Script(c.replies);
        std::string msg = std::string(R"({"token":")") + c.pToken + R"(","push_type":6,"payload":{"extraData":"x"}})";
        ASSERT_GT(PushServer_SendAppJson(app, MPU_HUAWEI, msg.c_str(), static_cast<intptr_t>(n)), 0);
        ++n;
        ASSERT_TRUE(COutcomes::Get().WaitFor(n)) << c.pToken;
        ASSERT_TRUE(CReports::Get().WaitFor(n)) << c.pToken;
        SOutcome o = COutcomes::Get().All().back();
        EXPECT_EQ(o.nOutcome, c.nOutcome) << c.pToken << " " << o.strReason;
        EXPECT_EQ(o.strReason, c.pReason) << c.pToken;
        EXPECT_EQ(o.nAttempts, c.nAttempts) << c.pToken;
        auto report = CReports::Get().All().back();
        EXPECT_EQ(report.bSuccess, c.nOutcome == PUSH_OUTCOME_DELIVERED) << c.pToken;
        bool invalid = c.nOutcome == PUSH_OUTCOME_TOKEN_INVALID;
        EXPECT_EQ(o.strInvalidToken, invalid ? c.pToken : "") << c.pToken;
        EXPECT_EQ(report.strInvalidToken, invalid ? c.pToken : "") << c.pToken;
    }
}

TEST_F(HuaweiV3Test, MessagesNotOfTheV3FormAreRefusedBeforeTheWire) {
    int app = AddApp();
    struct {
        const char *pMessage, *pLine;
    } cases[] = {
        {R"({"token":"t","message":{"data":"x"}})", "member message is unknown"},
        {R"({"token":"t","payload":{"extraData":"x"}})", "member push_type is required"},
        {R"({"token":"t","push_type":3,"payload":{}})", "member push_type is not 0, 1, 2, 6, 7 or 10"},
        {R"({"token":"t","push_type":"0","payload":{}})", "member push_type is not 0, 1, 2, 6, 7 or 10"},
        {R"({"token":"t","push_type":0.0,"payload":{}})", "member push_type is not 0, 1, 2, 6, 7 or 10"},
        {R"({"token":"t","push_type":6})", "member payload is required"},
        {R"({"token":"t","push_type":6,"payload":[]})", "member payload is not an object"},
        {R"({"token":"t","push_type":0,"payload":{"extraData":"x"}})", "member payload.notification is required"},
        {R"({"token":"t","push_type":6,"payload":{"notification":{}}})", "member payload.notification is not taken"},
        {R"({"token":"t","push_type":6,"payload":{},"push_options":1})", "member push_options is not an object"},
        {R"({"push_type":6,"payload":{}})", "member token is required"},
        {R"({"token":"t","push_type":6,"payload":{},"pushOptions":{}})", "member pushOptions is unknown"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_SendAppJson(app, MPU_HUAWEI, c.pMessage, 0), -1) << c.pMessage;
        EXPECT_TRUE(m_log->Contains(c.pLine, 5)) << c.pMessage;
    }
    // App 0 keeps v1: the v3 form is not its.
    EXPECT_EQ(PushServer_SendJson(MPU_HUAWEI, R"({"token":"t","push_type":6,"payload":{}})", 0), -1);
    EXPECT_TRUE(Push().Requests().empty());
}

// An RSA key of nBits as PKCS #8 PEM.
std::string RsaPem(int nBits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(nBits));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string pem(p, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

std::string Escaped(const std::string& strPem) {
    std::string out;
    for (char c : strPem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

TEST_F(HuaweiV3Test, AServiceAccountThatDoesNotLoadRefusesTheAppNamingTheMember) {
    const std::string ec = Escaped(qelfakes::ReadFile(F().ApnsKeyFile()));
    const std::string small = Escaped(RsaPem(1024));
    auto sa = [](const std::string& strRest) {
        return "{\"huawei\":{\"service_account\":{\"project_id\":\"p\",\"key_id\":\"k\",\"sub_account\":\"s\"" + strRest + "}}}";
    };
    struct {
        std::string strConfig;
        const char* pLine;
    } cases[] = {
        {"{\"huawei\":{}}", "huawei has no credential"},
        {"{\"huawei\":{\"service_account\":7}}", "huawei.service_account is not an object or a key file's text"},
        {"{\"huawei\":{\"service_account\":\"{not json\"}}", "huawei.service_account is a text that is not"},
        {"{\"huawei\":{\"app_id\":\"1\",\"service_account\":{}}}", "huawei.app_secret is missing"},
        {"{\"huawei\":{\"service_account\":{\"project_id\":\"p\",\"key_id\":\"k\",\"private_key\":\"x\"}}}",
         "huawei.service_account.sub_account is missing"},
        {sa(""), "huawei.service_account.private_key is missing"},
        {sa(",\"private_key\":\"-----BEGIN PRIVATE KEY-----\\nnot a key\\n-----END PRIVATE KEY-----\\n\""),
         "huawei.service_account.private_key is not an RSA private key in PEM"},
        {sa(",\"private_key\":\"" + ec + "\""), "huawei.service_account.private_key is not an RSA private key in PEM"},
        {sa(",\"private_key\":\"" + small + "\""), "huawei.service_account.private_key is an RSA key shorter than 2048"},
        {sa(",\"private_key\":\"x\",\"key_id\":\"k\""), "huawei.service_account.key_id is given twice"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_AddApp("hmos", c.strConfig.c_str()), -1) << c.pLine;
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
        EXPECT_EQ(m_log->Count("app hmos refused: " + std::string(c.pLine), 5), 1) << c.pLine;
        qeltest::ExpectNoSecret(*m_log, small.substr(40, 40));
        qeltest::ExpectNoSecret(*m_log, ec.substr(40, 30));
    }
    // App 0's update refused the same way: its v1 credentials stay.
    EXPECT_EQ(PushServer_UpdateApp(0, sa(",\"private_key\":\"" + ec + "\"").c_str()), -1);
    EXPECT_EQ(PushServer_FindApp("hmos"), -1);
    // Both forms beside each other: v3 for every message.
    int app = PushServer_AddApp("both", ("{\"huawei\":{\"app_id\":\"1\",\"app_secret\":\"v1-SECRET\",\"service_account\":" +
                                         m_account + "}}").c_str());
    ASSERT_GT(app, 0);
    HUAWEI_INFO m = {"tok", "hi", "k"};
    ASSERT_GT(PushServer_SendAppMsg(app, MPU_HUAWEI, &m, 0), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    ASSERT_EQ(Push().Requests().size(), 1u);
    EXPECT_EQ(Push().Requests()[0].path, kPath);
}

}  // namespace

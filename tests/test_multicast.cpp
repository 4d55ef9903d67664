// Multicast: PushServer_SendJson with "tokens" for Huawei (v1 and v3) and
// Umeng, one request for all of them and one report per token, against the
// local fakes; and what is refused at the call.
#include <rapidjson/document.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "message/push_json_message.h"
#include "plugin_test.h"
#include "zut.h"

using qelfakes::CFakeServices;
using qelfakes::SReply;
using qelfakes::SRequest;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::CReports;
using qeltest::SOutcome;

namespace {

class MulticastTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        ZUT_SetFixedTimeForTest(1700000000);
        PushServer_SetReportCallback(&COutcomes::Callback);
        InitDataV20 d = BaseInit();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "HWSECRET";
        d.pUMengAppKey = "umengkey01";
        d.pUMengAppMasterSecret = "UMSECRET";
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    void TearDown() override {
        PushServer_UnInit();
        ZUT_SetFixedTimeForTest(0);
        CPluginTest::TearDown();
    }
    static CFakeServices& F() { return CFakeServices::Get(); }
};

// Tokens as long as Huawei's (about 130 bytes): 1000 of them take the text
// far past a single message's 8192 bytes.
std::vector<std::string> Tokens(const std::string& strPrefix, size_t n, size_t nLength = 12) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string t = strPrefix + std::to_string(i) + "-";
        out.push_back(t + std::string(nLength > t.size() ? nLength - t.size() : 0, 'x'));
    }
    return out;
}

std::string TokensJson(const std::vector<std::string>& vecTokens) {
    std::string out = "[";
    for (const auto& t : vecTokens) out += (out.size() > 1 ? "," : "") + qeltest::JsonQuoted(t);
    return out + "]";
}

// One counter's value in PushServer_GetStats, 0 when it has none yet (the
// counters live as long as the process: tests compare before and after).
long long Counter(const std::string& strSample) {
    std::string text(1 << 16, '\0');
    text.resize(static_cast<size_t>(PushServer_GetStats(&text[0], static_cast<int>(text.size()))));
    size_t at = text.find("\n" + strSample + " ");
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + strSample.size() + 2));
}
const char kDelivered[] = "qelpush_reports_total{app=\"default\",service=\"huawei\",outcome=\"delivered\"}";
const char kInvalid[] = "qelpush_invalid_tokens_total{app=\"default\",service=\"huawei\"}";
const char kAccepted[] = "qelpush_messages_accepted_total{app=\"default\",service=\"huawei\"}";

rapidjson::Document Json(const std::string& strText) {
    rapidjson::Document d;
    d.Parse(strText.c_str());
    return d;
}

std::vector<std::string> Strings(const rapidjson::Value& v) {
    std::vector<std::string> out;
    if (v.IsArray())
        for (const auto& e : v.GetArray()) out.push_back(e.IsString() ? e.GetString() : "(not a string)");
    return out;
}

// Every token once, in order, with the message's ID and user data; the
// ones in failed TOKEN_INVALID with the service's code, the rest as given.
void ExpectOneReportPerToken(const std::vector<std::string>& vecTokens, int nMsgID, const std::set<std::string>& failed,
                             int nOthers, const std::string& strFailedReason) {
    std::vector<SOutcome> all = COutcomes::Get().All();
    ASSERT_EQ(all.size(), vecTokens.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const SOutcome& o = all[i];
        SCOPED_TRACE(vecTokens[i]);
        EXPECT_EQ(o.nMsgID, nMsgID);
        EXPECT_EQ(o.nUserData, 7);
        EXPECT_EQ(o.strToken, vecTokens[i]);
        bool bad = failed.count(vecTokens[i]) != 0;
        EXPECT_EQ(o.nOutcome, bad ? PUSH_OUTCOME_TOKEN_INVALID : nOthers);
        EXPECT_EQ(o.bHasToken, bad);
        if (bad) {
            EXPECT_EQ(o.strInvalidToken, vecTokens[i]);
            EXPECT_EQ(o.strReason, strFailedReason);
        }
        EXPECT_EQ(o.nTokenInvalidSinceMs, 0);
        EXPECT_EQ(o.nAttempts, 1);
    }
}

TEST_F(MulticastTest, HuaweiThousandTokensInOneRequestTwoFailed) {
    auto tokens = Tokens("hw-", 1000, 130);
    std::set<std::string> failed = {tokens[17], tokens[998]};
    F().HuaweiPush().Script({SReply::FailTokens({tokens[17], tokens[998], "not-in-the-list"})});
    long long delivered0 = Counter(kDelivered), invalid0 = Counter(kInvalid), accepted0 = Counter(kAccepted);
    std::string json = R"({"tokens":)" + TokensJson(tokens) + R"(,"message":{"data":"hi"}})";
    ASSERT_GT(json.size(), 100000u);
    int id = PushServer_SendJson(MPU_HUAWEI, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1000, 20000)) << m_log->Dump();
    auto reqs = F().HuaweiPush().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    rapidjson::Document body = Json(reqs[0].body);
    ASSERT_TRUE(body.IsObject());
    EXPECT_EQ(Strings(body["message"]["token"]), tokens);
    EXPECT_STREQ(body["message"]["data"].GetString(), "hi");
    ExpectOneReportPerToken(tokens, id, failed, PUSH_OUTCOME_DELIVERED, "80100000");
    size_t delivered = 0;
    for (const auto& o : COutcomes::Get().All()) delivered += o.nOutcome == PUSH_OUTCOME_DELIVERED;
    EXPECT_EQ(delivered, 998u);

    // The result callback: once per token, with its token and the message's ID.
    ASSERT_TRUE(CReports::Get().WaitFor(1000));
    auto calls = CReports::Get().All();
    ASSERT_EQ(calls.size(), 1000u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].nMsgID, id);
        EXPECT_EQ(calls[i].strInvalidToken, tokens[i]);
        EXPECT_EQ(calls[i].bSuccess, failed.count(tokens[i]) == 0);
    }
    // The counters count tokens, the message once.
    EXPECT_EQ(Counter(kDelivered) - delivered0, 998);
    EXPECT_EQ(Counter(kInvalid) - invalid0, 2);
    EXPECT_EQ(Counter(kAccepted) - accepted0, 1);
}

// Without a report callback the counters follow the result callback's
// calls: still one per token, a failed one counted as an invalid token.
TEST_F(MulticastTest, CountersWithoutAReportCallbackCountTokens) {
    PushServer_SetReportCallback(nullptr);
    auto tokens = Tokens("hw-", 3);
    F().HuaweiPush().Script({SReply::FailTokens({tokens[1]})});
    long long delivered0 = Counter(kDelivered), invalid0 = Counter(kInvalid);
    ASSERT_GT(PushServer_SendJson(MPU_HUAWEI, (R"({"tokens":)" + TokensJson(tokens) + "}").c_str(), 7), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(3)) << m_log->Dump();
    EXPECT_EQ(Counter(kDelivered) - delivered0, 2);
    EXPECT_EQ(Counter(kInvalid) - invalid0, 1);
}

// All of them named: the service answers 80300007, every token is invalid;
// a refusal of the message as a whole is every token's.
TEST_F(MulticastTest, HuaweiAnswerForAllTokensIsEachOnes) {
    auto tokens = Tokens("hw-", 3);
    F().HuaweiPush().Script({SReply::FailTokens(tokens),
                             SReply::Status(400, R"({"code":"80100003","msg":"Illegal payload"})")});
    std::string json = R"({"tokens":)" + TokensJson(tokens) + "}";
    int id = PushServer_SendJson(MPU_HUAWEI, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3)) << m_log->Dump();
    ExpectOneReportPerToken(tokens, id, {tokens.begin(), tokens.end()}, PUSH_OUTCOME_TOKEN_INVALID, "80300007");
    COutcomes::Get().Clear();
    id = PushServer_SendJson(MPU_HUAWEI, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3)) << m_log->Dump();
    ExpectOneReportPerToken(tokens, id, {}, PUSH_OUTCOME_REJECTED, "");
    for (const auto& o : COutcomes::Get().All()) EXPECT_EQ(o.strReason, "80100003");
}

TEST_F(MulticastTest, HuaweiV3TargetTakesTheTokens) {
    std::string account = qelfakes::ReadFile(F().HuaweiServiceAccountFile());
    int app = PushServer_AddApp("hmos", ("{\"huawei\":{\"service_account\":" + account + "}}").c_str());
    ASSERT_GT(app, 0);
    auto tokens = Tokens("hm-", 4);
    F().HuaweiPush().Script({SReply::FailTokens({tokens[2]})});
    std::string json = R"({"tokens":)" + TokensJson(tokens) +
                       R"(,"push_type":0,"payload":{"notification":{"category":"MARKETING","title":"t","body":"b"}}})";
    int id = PushServer_SendAppJson(app, MPU_HUAWEI, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(4)) << m_log->Dump();
    auto reqs = F().HuaweiPush().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].jwtVerified);
    rapidjson::Document body = Json(reqs[0].body);
    ASSERT_TRUE(body.IsObject());
    EXPECT_EQ(Strings(body["target"]["token"]), tokens);
    ExpectOneReportPerToken(tokens, id, {tokens[2]}, PUSH_OUTCOME_DELIVERED, "80100000");
}

// Umeng's listcast: the tokens comma-joined in one signed request; its
// answer names no token, so they share it.
TEST_F(MulticastTest, UmengListcastIsOneRequestAndItsAnswerIsEveryTokens) {
    F().Config(R"({"umengSecret":"UMSECRET"})");
    auto tokens = Tokens("um-", 3, 44);
    F().Umeng().Script({SReply::Status(200, R"({"ret":"SUCCESS","data":{"msg_id":"uu1"}})"),
                        SReply::Status(400, R"({"ret":"FAIL","data":{"error_code":"2050","error_msg":"often"}})")});
    std::string json = R"({"tokens":)" + TokensJson(tokens) + R"(,"payload":{"display_type":"message","body":{}}})";
    int id = PushServer_SendJson(MPU_UMENG, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3)) << m_log->Dump();
    auto reqs = F().Umeng().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].signExpected, reqs[0].signGot);
    rapidjson::Document body = Json(reqs[0].body);
    ASSERT_TRUE(body.IsObject());
    EXPECT_STREQ(body["type"].GetString(), "listcast");
    EXPECT_EQ(std::string(body["device_tokens"].GetString()), tokens[0] + "," + tokens[1] + "," + tokens[2]);
    EXPECT_STREQ(body["payload"]["display_type"].GetString(), "message");
    ExpectOneReportPerToken(tokens, id, {}, PUSH_OUTCOME_DELIVERED, "");

    COutcomes::Get().Clear();
    id = PushServer_SendJson(MPU_UMENG, json.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3)) << m_log->Dump();
    ExpectOneReportPerToken(tokens, id, {}, PUSH_OUTCOME_REJECTED, "");
    for (const auto& o : COutcomes::Get().All()) EXPECT_EQ(o.strReason, "2050");
}

// 500 tokens are one listcast; 501 are refused at the call, not split.
TEST_F(MulticastTest, UmengTakes500TokensAndRefuses501) {
    auto tokens = Tokens("um-", 501, 44);
    std::string json501 = R"({"tokens":)" + TokensJson(tokens) + "}";
    EXPECT_EQ(PushServer_SendJson(MPU_UMENG, json501.c_str(), 7), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    EXPECT_TRUE(m_log->Contains("member tokens holds more than 500 tokens"));
    tokens.pop_back();
    std::string json500 = R"({"tokens":)" + TokensJson(tokens) + "}";
    int id = PushServer_SendJson(MPU_UMENG, json500.c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(500)) << m_log->Dump();
    auto reqs = F().Umeng().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    rapidjson::Document body = Json(reqs[0].body);
    ASSERT_TRUE(body.IsObject());
    EXPECT_EQ(std::string(body["device_tokens"].GetString()).size(), 500u * 45 - 1);
    ExpectOneReportPerToken(tokens, id, {}, PUSH_OUTCOME_DELIVERED, "");
}

// Nothing of a refused multicast reaches a fake; the line names the member, never a token.
TEST_F(MulticastTest, RefusalsAtTheCall) {
    std::string many = TokensJson(Tokens("hw-", 1001));
    std::string huge = TokensJson(Tokens("hw-", 200, 1400));  // over 262144 bytes
    struct {
        int type;
        std::string json;
        const char* line;
    } cases[] = {
        {MPU_HUAWEI, R"({"tokens":[]})", "member tokens is empty"},
        {MPU_HUAWEI, R"({"tokens":"a,b"})", "member tokens is not an array"},
        {MPU_HUAWEI, R"({"tokens":["a",7]})", "member tokens[1] is not a string"},
        {MPU_HUAWEI, R"({"tokens":["a",""]})", "member tokens[1] is empty"},
        {MPU_HUAWEI, R"({"tokens":["secret-a","secret-a"]})", "member tokens[1] is given twice"},
        {MPU_HUAWEI, R"({"tokens":["a","b"],"token":"c"})", "member tokens and token: give one of them"},
        {MPU_HUAWEI, R"({"tokens":["a"],"message":{"token":["b"]}})", "member message.token is a second target"},
        {MPU_HUAWEI, R"({"tokens":)" + many + "}", "member tokens holds more than 1000 tokens"},
        {MPU_HUAWEI, R"({"tokens":)" + huge + "}", "is longer than 262144 bytes"},
        {MPU_HUAWEI, R"({"tokens":["a"],"message":{"data":")" + std::string(8200, 'd') + "\"}}",
         "is longer than 8192 bytes beside its tokens"},
        {MPU_UMENG, R"({"tokens":["a","secret,b"]})", "member tokens[1] holds a comma"},
        // Half a surrogate pair: no UTF-8 once written into the body.
        {MPU_HUAWEI, R"({"tokens":["a","C\udf19"]})", "member tokens[1] is not valid UTF-8"},
        {MPU_UMENG, R"({"tokens":["C\ud83d","b"]})", "The surrogate pair in string is invalid"},
        {MPU_UMENG, R"({"tokens":["a"],"payload":[]})", "member payload is not an object"},
        {MPU_HUAWEI, R"({"token":"a","message":{"data":")" + std::string(8200, 'd') + "\"}}",
         "is longer than 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        m_log->Clear();
        EXPECT_EQ(PushServer_SendJson(c.type, c.json.c_str(), 7), -1);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
        EXPECT_TRUE(m_log->Contains(c.line)) << m_log->Dump();
        qeltest::ExpectNoSecret(*m_log, "secret");
    }
    // APNs and FCM v1 take one token a message.
    for (int type : {MPU_FCM, MPU_APNS_TOKEN}) {
        std::string compact, token;
        std::vector<std::string> list;
        m_log->Clear();
        EXPECT_FALSE(Qel::Push_Server::CheckJsonMessage(type, R"({"tokens":["ab"],"topic":"t","message":{}})", compact,
                                                        token, false, false, &list));
        EXPECT_TRUE(m_log->Contains("member tokens is not taken for this type")) << m_log->Dump();
    }
    EXPECT_TRUE(F().HuaweiPush().Requests().empty());
    EXPECT_TRUE(F().Umeng().Requests().empty());
    EXPECT_TRUE(COutcomes::Get().All().empty());
}

// A multicast that leaves unsent (no access token) has one report per token all the same.
TEST_F(MulticastTest, UnsentMulticastIsReportedPerToken) {
    F().HuaweiOauth().Script({SReply::Status(400, R"({"error":1101,"sub_error":12304,"error_description":"no"})")});
    auto tokens = Tokens("hw-", 5);
    int id = PushServer_SendJson(MPU_HUAWEI, (R"({"tokens":)" + TokensJson(tokens) + "}").c_str(), 7);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(5)) << m_log->Dump();
    auto all = COutcomes::Get().All();
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].nMsgID, id);
        EXPECT_EQ(all[i].strToken, tokens[i]);
        EXPECT_EQ(all[i].nOutcome, PUSH_OUTCOME_DROPPED);
        EXPECT_EQ(all[i].nAttempts, 0);
        EXPECT_EQ(all[i].strReason.rfind("no access token", 0), 0u) << all[i].strReason;
    }
    EXPECT_TRUE(F().HuaweiPush().Requests().empty());
}

}  // namespace

// PushServer_SendJson: for each service the JSON given and the exact request
// that reaches its fake; the refusals, none of which reaches a fake.
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/push_http.h"
#include "plugin_test.h"
#include "zut.h"

using qeltest::COutcomes;
using qeltest::CPluginTest;
using qelfakes::CFakeServices;
using qelfakes::SRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const char kUmengKey[] = "umengkey01";
const char kUmengSecret[] = "UMSECRET";
const char kUmengHdKey[] = "umenghdkey";
const char kUmengHdSecret[] = "UMHDSECRET";

class SendJsonTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        ZUT_SetFixedTimeForTest(1700000000);
        m_apns_key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
        m_fcm_key = qeltest::ServiceAccountText("service_account", qelfakes::ReadFile(CFakeServices::Get().RsaKeyFile()));
        InitDataV20 d = BaseInit();
        d.pFcmProjectName = m_fcm_key.c_str();
        d.pAPNSTeamID = "TEAM123456";
        d.pAPNSKeyID = "KEYID12345";
        d.pAPNSAuthKey = m_apns_key.c_str();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "HWSECRET";
        d.pUMengAppKey = kUmengKey;
        d.pUMengAppMasterSecret = kUmengSecret;
        d.pUMengHDAppKey = kUmengHdKey;
        d.pUMengHDAppMasterSecret = kUmengHdSecret;
        PushServer_SetReportCallback(&COutcomes::Callback);
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    void TearDown() override {
        PushServer_UnInit();
        ZUT_SetFixedTimeForTest(0);
        CPluginTest::TearDown();
    }
    std::string m_apns_key, m_fcm_key;
};

// The headers a request's own fields set, names in lower case (HTTP/1.x
// keeps the sender's case), without what the transport adds.
Headers MessageHeaders(const SRequest& r) {
    Headers out;
    for (auto h : r.headers) {
        for (auto& c : h.first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (h.first.empty() || h.first[0] == ':') continue;
        if (h.first == "content-length" || h.first == "accept" || h.first == "host" || h.first == "user-agent")
            continue;
        if (h.first == "authorization") h.second = h.second.substr(0, h.second.find(' ') + 1) + "...";
        out.push_back(h);
    }
    return out;
}

std::string Nested(int nArrays) { return std::string(nArrays, '[') + std::string(nArrays, ']'); }

TEST_F(SendJsonTest, ApnsEveryPushTypeWithItsTopic) {
    const std::string big(5000, 'v');
    struct {
        std::string json;
        Headers headers;  // after content-type, apns-topic and authorization
        std::string topic, body;
    } cases[] = {
        {R"({"token":"a1b2","topic":"com.example.app","payload":{"aps":{"alert":{"title":"T","body":"B"}},"conversation":"c-42"}})",
         {{"apns-push-type", "alert"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.example.app", R"({"aps":{"alert":{"title":"T","body":"B"}},"conversation":"c-42"})"},
        {R"({"token":"a1b2","topic":"com.example.app","push_type":"background","payload":{"aps":{"content-available":1},"deep_link":"app://chat/42"}})",
         {{"apns-push-type", "background"}, {"apns-priority", "5"}, {"apns-expiration", "0"}},
         "com.example.app", R"({"aps":{"content-available":1},"deep_link":"app://chat/42"})"},
        {R"({ "token" : "A1B2", "topic":"com.example.app.voip", "push_type":"voip", "expiration":1700003600,
             "collapse_id":"call-7", "apns_id":"123e4567-e89b-12d3-a456-426614174000", "payload":{"d":")" + big + R"("}})",
         {{"apns-push-type", "voip"}, {"apns-priority", "10"}, {"apns-expiration", "1700003600"},
          {"apns-collapse-id", "call-7"}, {"apns-id", "123e4567-e89b-12d3-a456-426614174000"}},
         "com.example.app.voip", R"({"d":")" + big + R"("})"},
        {R"({"token":"a1b2","topic":"com.example.app.watchkitapp.complication","push_type":"complication","priority":5,"payload":{"aps":{}}})",
         {{"apns-push-type", "complication"}, {"apns-priority", "5"}, {"apns-expiration", "0"}},
         "com.example.app.watchkitapp.complication", R"({"aps":{}})"},
        {R"({"token":"a1b2","topic":"com.example.app.pushkit.fileprovider","push_type":"fileprovider"})",
         {{"apns-push-type", "fileprovider"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.example.app.pushkit.fileprovider", R"({"aps":{}})"},
        {R"({"token":"a1b2","topic":"com.apple.mgmt.External.0b1c","push_type":"mdm","payload":{"mdm":"magic-1"}})",
         {{"apns-push-type", "mdm"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.apple.mgmt.External.0b1c", R"({"mdm":"magic-1"})"},
        {R"({"token":"a1b2","topic":"com.example.app.location-query","push_type":"location","priority":1})",
         {{"apns-push-type", "location"}, {"apns-priority", "1"}, {"apns-expiration", "0"}},
         "com.example.app.location-query", R"({"aps":{}})"},
        {R"({"token":"a1b2","topic":"com.example.app.push-type.liveactivity","push_type":"liveactivity","payload":{"aps":{"timestamp":1700000000,"event":"update","content-state":{"score":"2:1","price":19.99,"n":1e3,"z":-0,"f":1.50}}}})",
         {{"apns-push-type", "liveactivity"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.example.app.push-type.liveactivity",
         // Numbers exactly as given.
         R"({"aps":{"timestamp":1700000000,"event":"update","content-state":{"score":"2:1","price":19.99,"n":1e3,"z":-0,"f":1.50}}})"},
        {R"({"token":"a1b2","topic":"com.example.app.voip-ptt","push_type":"pushtotalk","priority":10})",
         {{"apns-push-type", "pushtotalk"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.example.app.voip-ptt", R"({"aps":{}})"},
        // Depth 32: the top-level object, the payload and 30 arrays.
        {R"({"token":"a1b2","topic":"com.example.app","payload":{"d":)" + Nested(30) + "}}",
         {{"apns-push-type", "alert"}, {"apns-priority", "10"}, {"apns-expiration", "0"}},
         "com.example.app", R"({"d":)" + Nested(30) + "}"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(PushServer_SendJson(MPU_APNS_TOKEN, c.json.c_str(), 40 + static_cast<intptr_t>(n)), 0)
            << c.json.substr(0, 200) << m_log->Dump();
        auto reqs = CFakeServices::Get().Apns().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        const SRequest& r = reqs.back();
        EXPECT_EQ(r.path, n == 3 ? "/3/device/A1B2" : "/3/device/a1b2");
        Headers want = {{"content-type", "application/json"}, {"apns-topic", c.topic}, {"authorization", "bearer ..."}};
        want.insert(want.end(), c.headers.begin(), c.headers.end());
        EXPECT_EQ(MessageHeaders(r), want) << c.json.substr(0, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.jwtVerified);
    }
    ASSERT_TRUE(COutcomes::Get().WaitFor(n));
    for (const auto& o : COutcomes::Get().All()) {
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
        if (o.nUserData == 42) {
            EXPECT_EQ(o.strApnsId, "123e4567-e89b-12d3-a456-426614174000") << "not echoed";
        }
    }
}

TEST_F(SendJsonTest, FcmV1BodyIsTheMessageWithItsTarget) {
    struct {
        const char* json;
        const char* body;
    } cases[] = {
        {R"({"token":"dev-1","message":{"data":{"conversation":"c-42","n":"1"},"android":{"priority":"high","ttl":"60s","collapse_key":"chat"}}})",
         R"({"message":{"data":{"conversation":"c-42","n":"1"},"android":{"priority":"high","ttl":"60s","collapse_key":"chat"},"token":"dev-1"}})"},
        {R"({"message":{"notification":{"title":"T","body":"B \u00e9"},"apns":{"headers":{"apns-priority":"5"},"payload":{"aps":{"badge":1}}}},"topic":"news"})",
         "{\"message\":{\"notification\":{\"title\":\"T\",\"body\":\"B \xc3\xa9\"},\"apns\":{\"headers\":{\"apns-priority\":"
         "\"5\"},\"payload\":{\"aps\":{\"badge\":1}}},\"topic\":\"news\"}}"},
        {R"({"condition":"'a' in topics && 'b' in topics","message":{"webpush":{"headers":{"TTL":"60"}},"fcm_options":{"analytics_label":"l1"}}})",
         R"({"message":{"webpush":{"headers":{"TTL":"60"}},"fcm_options":{"analytics_label":"l1"},"condition":"'a' in topics && 'b' in topics"}})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(PushServer_SendJson(MPU_FCM, c.json, 5), 0) << c.json << m_log->Dump();
        auto reqs = CFakeServices::Get().Fcm().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().path, "/v1/projects/demo-project/messages:send");
        EXPECT_EQ(MessageHeaders(reqs.back()),
                  (Headers{{"content-type", "application/json"}, {"authorization", "Bearer ..."}}));
        EXPECT_EQ(reqs.back().body, c.body);
    }
    ASSERT_TRUE(COutcomes::Get().WaitFor(n));
    for (const auto& o : COutcomes::Get().All()) EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
}

TEST_F(SendJsonTest, HuaweiBodyIsTheMessageWithItsToken) {
    struct {
        const char* json;
        const char* body;
    } cases[] = {
        {R"({"token":"hw-1","message":{"data":"{\"k\":\"v\"}","android":{"urgency":"HIGH","ttl":"86400s","collapse_key":-1,"bi_tag":"t1"}}})",
         R"({"validate_only":false,"message":{"data":"{\"k\":\"v\"}","android":{"urgency":"HIGH","ttl":"86400s","collapse_key":-1,"bi_tag":"t1"},"token":["hw-1"]}})"},
        {R"({"token":"hw-2"})", R"({"validate_only":false,"message":{"token":["hw-2"]}})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_GT(PushServer_SendJson(MPU_HUAWEI, c.json, 6), 0) << c.json << m_log->Dump();
        auto reqs = CFakeServices::Get().HuaweiPush().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().path, "/v1/1000001/messages:send");
        EXPECT_EQ(MessageHeaders(reqs.back()),
                  (Headers{{"content-type", "application/json"}, {"authorization", "Bearer ..."}}));
        EXPECT_EQ(reqs.back().body, c.body);
    }
    ASSERT_TRUE(COutcomes::Get().WaitFor(n));
}

TEST_F(SendJsonTest, UmengBodyAddsWhatRecordsGetAndIsSigned) {
    const char* json =
        R"({"token":"um-1","payload":{"display_type":"message","body":{"custom":"c1"},"extra":{"k":"v"}},)"
        R"("policy":{"expire_time":"2030-01-01 00:00:00"},"description":"d1"})";
    const char* tail =
        R"(","timestamp":"1700000000","type":"unicast","device_tokens":"um-1","production_mode":"true",)"
        R"("payload":{"display_type":"message","body":{"custom":"c1"},"extra":{"k":"v"}},)"
        R"("policy":{"expire_time":"2030-01-01 00:00:00"},"description":"d1"})";
    struct {
        int type;
        const char* key;
        const char* secret;
    } cases[] = {{MPU_UMENG, kUmengKey, kUmengSecret}, {MPU_UMENG_HD, kUmengHdKey, kUmengHdSecret}};
    for (const auto& c : cases) {
        CFakeServices::Get().Reset();
        CFakeServices::Get().Config(std::string("{\"umengSecret\":\"") + c.secret + "\"}");
        ASSERT_GT(PushServer_SendJson(c.type, json, 7), 0) << m_log->Dump();
        auto reqs = CFakeServices::Get().Umeng().Requests(1, 10000);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path, "/api/send");
        EXPECT_EQ(reqs[0].body, std::string("{\"appkey\":\"") + c.key + tail);
        EXPECT_EQ(reqs[0].signGot, reqs[0].signExpected);
        EXPECT_EQ(MessageHeaders(reqs[0]), (Headers{{"content-type", "application/x-www-form-urlencoded"}}));
    }
    ASSERT_TRUE(COutcomes::Get().WaitFor(2));
}

// Every refusal: -1, PUSH_REFUSED_INVALID, one level-5 line naming the
// member and never its value, and nothing sent.
TEST_F(SendJsonTest, RefusalsReachNoFake) {
    const std::string ok = R"("token":"a1b2","topic":"com.example.app")";
    auto apns = [&](const std::string& more) { return "{" + ok + more + "}"; };
    const std::string big(4100, 'x'), huge(5200, 'x');
    struct {
        int type;
        std::string json;
        const char* line;
    } cases[] = {
        {MPU_APNS_TOKEN, "{\"topic\":\"com.example.app\"}", "member token is required"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2/../x?SECRETV","topic":"t"})", "member token is not hexadecimal digits"},
        {MPU_APNS_TOKEN, R"({"token":12,"topic":"t"})", "member token is not a string"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2"})", "member topic is required"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2","topic":"t\r\nSECRETV: 1"})", "member topic holds a control character"},
        {MPU_APNS_TOKEN, apns(R"(,"push_type":"SECRETV")"), "member push_type is not a push type APNs knows"},
        {MPU_APNS_TOKEN, apns(R"(,"push_type":"voip")"), "member topic does not end with the push type's suffix"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2","topic":"com.example.app.voip.x","push_type":"voip"})",
         "member topic does not end with the push type's suffix"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2","topic":".voip","push_type":"voip"})",
         "member topic does not end with the push type's suffix"},
        {MPU_APNS_TOKEN, apns(R"(,"priority":7)"), "member priority is not 10, 5 or 1"},
        {MPU_APNS_TOKEN, apns(R"(,"priority":"10")"), "member priority is not 10, 5 or 1"},
        {MPU_APNS_TOKEN, apns(R"(,"push_type":"background","priority":10)"), "member priority is 10 for a background push"},
        {MPU_APNS_TOKEN, apns(R"(,"expiration":-1)"), "member expiration is not UNIX seconds"},
        {MPU_APNS_TOKEN, apns(R"(,"expiration":1.5)"), "member expiration is not UNIX seconds"},
        {MPU_APNS_TOKEN, apns(R"(,"collapse_id":")" + std::string(65, 'c') + "\""), "member collapse_id is too long"},
        {MPU_APNS_TOKEN, apns(R"(,"collapse_id":"a\u0000SECRETV")"), "member collapse_id holds a control character"},
        {MPU_APNS_TOKEN, apns(R"(,"apns_id":"123e4567-e89b-12d3-a456-42661417400\n")"),
         "member apns_id holds a control character"},
        {MPU_APNS_TOKEN, apns(R"(,"apns_id":"123e4567e89b12d3a456426614174000")"), "member apns_id is not a canonical UUID"},
        {MPU_APNS_TOKEN, apns(R"(,"payload":"SECRETV")"), "member payload is not an object"},
        {MPU_APNS_TOKEN, apns(R"(,"payload":{"d":")" + big + "\"}"), "member payload is larger than APNs takes"},
        {MPU_APNS_TOKEN, R"({"token":"a1b2","topic":"a.voip","push_type":"voip","payload":{"d":")" + huge + "\"}}",
         "member payload is larger than APNs takes"},
        {MPU_APNS_TOKEN, apns(R"(,"x-unknown\n[forged]":1)"), "member x-unknown\\n[forged] is unknown"},
        {MPU_APNS_TOKEN, apns(R"(,"topic":"com.example.app")"), "member topic is given twice"},
        {MPU_APNS_TOKEN, apns(R"(,"payload":{"d":)" + Nested(31) + "}"), "nests deeper than 32"},
        {MPU_APNS_TOKEN, "{\"token\":\"a1b2\",", "refused: "},
        {MPU_APNS_TOKEN, "[1]", "member (message) is not a JSON object"},
        {MPU_FCM, R"({"token":"d","message":{"data":{"k":"a\udc00"}}})", "holds an escaped lone surrogate"},
        {MPU_APNS_TOKEN, "{\"token\":\"a1b2\",\"topic\":\"\xff\"}", "refused: Invalid encoding in string."},
        {MPU_APNS_TOKEN, "{" + ok + ",\"payload\":{\"d\":\"" + std::string(8200, 'x') + "\"}}",
         "member (message) is longer than 8192 bytes"},
        {MPU_FCM, R"({"message":{}})", "member token or topic or condition is required"},
        {MPU_FCM, R"({"token":"d","topic":"t","message":{}})", "more than one target"},
        // The target goes beside message, never inside it.
        {MPU_FCM, R"({"message":{"token":"t","notification":{"title":"x"}}})", "member message.token is a target"},
        {MPU_FCM, R"({"message":{"topic":"news"}})", "member message.topic is a target"},
        {MPU_FCM, R"({"message":{"condition":"'a' in topics"}})", "member message.condition is a target"},
        {MPU_FCM, R"({"token":"d","message":{"topic":"t"}})", "member message.topic is a target"},
        {MPU_FCM, R"({"token":"d"})", "member message is required"},
        {MPU_FCM, R"({"token":"d","message":{"data":{"n":1}}})", "member message.data holds a value that is not a string"},
        {MPU_FCM, R"({"token":"d","message":{"android":"SECRETV"}})", "member message.android is not an object"},
        {MPU_FCM, R"({"token":"d","message":{"name":"x"}})", "member message.name is unknown"},
        {MPU_FCM, R"({"token":"d","message":{"data":{"d":")" + big + "\"}}}", "member message is larger than 4096 bytes"},
        {MPU_HUAWEI, R"({"message":{}})", "member token is required"},
        {MPU_HUAWEI, R"({"token":"t","message":{"token":["u"]}})", "member message.token is a second target"},
        {MPU_HUAWEI, R"({"token":"t","message":{"data":{"k":"v"}}})", "member message.data is not a string"},
        {MPU_UMENG, R"({"payload":{}})", "member token is required"},
        {MPU_UMENG_HD, R"({"token":"t","policy":[1]})", "member policy is not an object"},
        {MPU_UMENG, R"({"token":"t","appkey":"SECRETV"})", "member appkey is unknown"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_SendJson(c.type, c.json.c_str(), 0), -1) << c.json.substr(0, 120);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID) << c.json.substr(0, 120);
        EXPECT_EQ(m_log->Count(c.line, 5), 1) << c.json.substr(0, 120) << m_log->Dump();
        EXPECT_EQ(m_log->Count("", 5), 1) << m_log->Dump();
        EXPECT_EQ(m_log->Count("SECRETV"), 0) << "a value was logged: " << m_log->Dump();
        EXPECT_EQ(m_log->Count("[forged]\n"), 0);
    }
    // Legacy FCM and the certificate types deliver no JSON messages.
    EXPECT_EQ(PushServer_SendJson(MPU_IPHONE, "{}", 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_UNSUPPORTED);
    EXPECT_EQ(PushServer_SendJson(MPU_GCM, "{}", 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_UNSUPPORTED);
    EXPECT_EQ(PushServer_SendJson(MPU_FCM, nullptr, 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    PushServer_UnInit();
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "legacy-server-key", false, nullptr), 0);
    EXPECT_EQ(PushServer_SendJson(MPU_FCM, R"({"token":"d","message":{}})", 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_UNSUPPORTED);
    PushServer_UnInit();
    EXPECT_EQ(PushServer_SendJson(MPU_FCM, R"({"token":"d","message":{}})", 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NOT_INITIALISED);
    for (const char* name : {"apns", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"})
        EXPECT_EQ(CFakeServices::Get().Service(name).Requests().size(), 0u) << name;
}

size_t Collect(char* pData, size_t nSize, size_t nCount, void* pOut) {
    static_cast<std::string*>(pOut)->append(pData, nSize * nCount);
    return nSize * nCount;
}

// The fakes refuse what the services refuse, whoever sends it.
TEST(SendJsonFakes, RefuseWhatTheServicesRefuse) {
    CFakeServices& fakes = CFakeServices::Get();
    fakes.Reset();
    struct {
        const char* service;
        const char* path;
        std::vector<std::string> headers;
        const char* body;
        long status;
        const char* reason;
    } cases[] = {
        {"apns", "/3/device/a1b2", {"apns-push-type: voip", "apns-topic: com.example.app"}, "{}", 400, "InvalidPushType"},
        {"apns", "/3/device/a1b2", {"apns-push-type: voip", "apns-topic: .voip"}, "{}", 400, "InvalidPushType"},
        {"apns", "/3/device/a1b2", {"apns-push-type: background", "apns-topic: a", "apns-priority: 10"}, "{}", 400,
         "BadPriority"},
        {"apns", "/3/device/a1b2", {"apns-push-type: voip", "apns-topic: a.voip", "apns-priority: 10"}, "{}", 200, ""},
        {"fcm", "/v1/projects/p/messages:send", {"content-type: application/json"},
         R"({"message":{"token":"t","data":{"n":1}}})", 400, "INVALID_ARGUMENT"},
        {"fcm", "/v1/projects/p/messages:send", {"content-type: application/json"},
         R"({"message":{"token":"t","data":{"n":"1"}}})", 200, ""},
        // A body that is not one JSON object in UTF-8, in each service's own error shape.
        {"apns", "/3/device/a1b2", {"apns-topic: a"}, R"({"aps":{},})", 400, R"({"reason":"BadPayload"})"},
        {"apns", "/3/device/a1b2", {"apns-topic: a"}, "", 400, R"({"reason":"PayloadEmpty"})"},
        {"fcm", "/v1/projects/p/messages:send", {"content-type: application/json"},
         R"({"message":{"token":"t","notification":{"title":"x"},}})", 400, R"("status":"INVALID_ARGUMENT")"},
        {"fcm", "/v1/projects/p/messages:send", {"content-type: application/json"},
         "{\"message\":{\"token\":\"\xff\"}}", 400, R"("status":"INVALID_ARGUMENT")"},
        {"fcm", "/fcm/send", {"content-type: application/json"}, R"({"to":"t")", 400, "JSON_PARSING_ERROR"},
        {"huawei-push", "/v1/1/messages:send", {"content-type: application/json"}, "[1]", 400, R"("code":"80100003")"},
        {"huawei-push", "/v1/1/messages:send", {"content-type: application/json"},
         R"({"validate_only":false,"message":{"token":["t"]}})", 200, R"("code":"80000000")"},
        {"umeng", "/api/send", {"content-type: application/json"}, R"({"appkey":"k"}x)", 400, R"("ret":"FAIL")"},
        {"umeng", "/api/send", {"content-type: application/json"}, R"({"appkey":"k"})", 200, R"("ret":"SUCCESS")"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        ASSERT_TRUE(curl);
        Qel::Push_Server::CCurlHeaders headers;
        for (const auto& h : c.headers) ASSERT_TRUE(headers.Append(h));
        std::string url = fakes.Service(c.service).BaseUrl() + c.path, answer;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, fakes.CaFile().c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, c.body);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
        size_t before = fakes.Service(c.service).Requests().size();
        ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK) << url;
        // Refused or not, the request is there for the test to see.
        auto seen = fakes.Service(c.service).Requests();
        ASSERT_EQ(seen.size(), before + 1) << c.body;
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, c.status) << c.path << " " << c.headers[0] << " " << c.body << " " << answer;
        if (*c.reason) {
            EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
        }
    }
    fakes.Reset();
}

}  // namespace

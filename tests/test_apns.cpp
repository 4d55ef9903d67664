// APNs: the HTTP/2 request, the provider token and the judging of answers,
// against the local HTTP/2 fake.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "net/push_settings.h"
#include "plugin_test.h"
#include "providers/push_apns_token_mgr.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::SReply;
using qelfakes::SRequest;

namespace {

const char kTeam[] = "TEAM123456";
const char kKeyId[] = "KEYID12345";

class ApnsTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
    }
    void InitApns(bool bSandBox, const std::string& strKey) {
        m_key = strKey;
        InitDataV20 d = BaseInit();
        d.bSandBox = bSandBox;
        d.pAPNSTeamID = kTeam;
        d.pAPNSKeyID = kKeyId;
        d.pAPNSAuthKey = m_key.c_str();
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    void InitApns(bool bSandBox = false) {
        InitApns(bSandBox, qelfakes::ReadFile(qelfakes::CFakeServices::Get().ApnsKeyFile()));
    }

    int Send(const char* pToken, const char* pBody = "hello", const char* pOther = nullptr, intptr_t nUser = 7) {
        APNS_TOKEN_INFO m = {pToken, "com.example.app", pBody, nullptr, nullptr, nullptr, pOther};
        return PushServer_SendMsg(MPU_APNS_TOKEN, &m, nUser);
    }
    qelfakes::CFakeService& Apns() { return qelfakes::CFakeServices::Get().Apns(); }
    std::string m_key;
};

// Non-pseudo headers in the order they were sent.
std::vector<std::pair<std::string, std::string>> PlainHeaders(const SRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.headers)
        if (!h.first.empty() && h.first[0] != ':' && h.first != "content-length" && h.first != "accept") out.push_back(h);
    return out;
}

TEST_F(ApnsTest, RequestGoesToTheEndpointOfItsEnvironment) {
    // Production and development reach the same fake under two names.
    std::string dev = "https://localhost:" + std::to_string(Apns().Port());
    ASSERT_EQ(PushServer_SetEndpoint("apns-development", dev.c_str()), 0);
    for (bool sandbox : {false, true}) {
        InitApns(sandbox);
        ASSERT_GT(Send("a1b2c3"), 0);
        auto reqs = Apns().Requests(1, 10000);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].httpVersion, "2.0");
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/3/device/a1b2c3");
        EXPECT_EQ(reqs[0].Header(":authority"),
                  (sandbox ? "localhost:" : "127.0.0.1:") + std::to_string(Apns().Port()));
        ASSERT_TRUE(CReports::Get().WaitFor(1));
        PushServer_UnInit();
        qelfakes::CFakeServices::Get().Reset();
        CReports::Get().Clear();
    }
}

TEST_F(ApnsTest, HeadersAndFullPayload) {
    InitApns();
    APNS_TOKEN_INFO m = {"a1b2c3d4", "com.example.app", "hello \"you\"", "sub", "lk", "tlk",
                         "{\"title\":\"T\",\"guid\":\"g-1\"}"};
    ASSERT_GT(PushServer_SendMsg(MPU_APNS_TOKEN, &m, 0), 0);
    auto reqs = Apns().Requests(1, 10000);
    ASSERT_EQ(reqs.size(), 1u);
    auto h = PlainHeaders(reqs[0]);
    ASSERT_EQ(h.size(), 6u) << reqs[0].body;
    EXPECT_EQ(h[0], std::make_pair(std::string("content-type"), std::string("application/json")));
    EXPECT_EQ(h[1], std::make_pair(std::string("apns-topic"), std::string("com.example.app")));
    EXPECT_EQ(h[2].first, "authorization");
    EXPECT_EQ(h[2].second.rfind("bearer ", 0), 0u);
    EXPECT_EQ(h[3], std::make_pair(std::string("apns-priority"), std::string("10")));
    EXPECT_EQ(h[4], std::make_pair(std::string("apns-expiration"), std::string("0")));
    EXPECT_EQ(h[5], std::make_pair(std::string("apns-collapse-id"), std::string("g-1")));
    EXPECT_EQ(reqs[0].body,
              R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hello \"you\"","subtitle":"sub","loc-key":"lk","title-loc-key":"tlk","title":"T"}}})");
    EXPECT_TRUE(m_log->Contains("apns_collapse_id is [apns-collapse-id:g-1]", 2));
}

// Tokens, topics and collapse IDs come from apps and users: none may add a
// header, change the path or add a query. Well-formed ones arrive as given.
TEST_F(ApnsTest, HostileInputNeverChangesTheRequest) {
    InitApns();
    enum EOutcome { Refused, Dropped, Sent };
    struct {
        const char* token;
        const char* topic;
        const char* other;
        EOutcome outcome;
        const char* line;  // the level-5 line that says why
    } cases[] = {
        {"../../x/y", "com.example.app", nullptr, Refused, "field pToken is not hexadecimal digits"},
        {"abc?q=1", "com.example.app", nullptr, Refused, "field pToken is not hexadecimal digits"},
        {"abc#frag", "com.example.app", nullptr, Refused, "field pToken is not hexadecimal digits"},
        {"ab%2f", "com.example.app", nullptr, Refused, "field pToken is not hexadecimal digits"},
        {"", "com.example.app", nullptr, Refused, "field pToken is not hexadecimal digits"},
        {"a1b2", "com.example.app\r\nx-evil: 1", nullptr, Refused, "field pTopic holds a control character"},
        {"a1b2", "com.example.app\nx-evil: 1", nullptr, Refused, "field pTopic holds a control character"},
        {"a1b2", "com.example\x7f", nullptr, Refused, "field pTopic holds a control character"},
        {"a1b2", "com.example.app", R"({"guid":"c1\r\nx-evil: 1"})", Dropped, "its guid holds a control character"},
        {"a1b2", "com.example.app", R"({"guid":"c1\u0000x"})", Dropped, "its guid holds a control character"},
        {"a1b2", "com.example.app", R"({"guid":"c1\u001b"})", Dropped, "its guid holds a control character"},
        {"0123456789abcdefABCDEF", "com.example.app", R"({"guid":"c-1 x/y?z#w%"})", Sent, nullptr},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        APNS_TOKEN_INFO m = {c.token, c.topic, "hello", nullptr, nullptr, nullptr, c.other};
        int id = PushServer_SendMsg(MPU_APNS_TOKEN, &m, 0);
        if (c.outcome == Refused) {
            EXPECT_EQ(id, -1) << c.token << " " << c.topic;
        } else {
            EXPECT_GT(id, 0);
        }
        if (c.line) {
            EXPECT_TRUE(m_log->WaitFor(c.line)) << m_log->Dump();
            EXPECT_EQ(m_log->Count(c.line, 5), 1);
            // The line names the field, never its text, and no line holds
            // the text's own line break.
            for (const auto& line : m_log->Lines()) {
                if (line.text.find(c.line) != std::string::npos) {
                    EXPECT_EQ(line.text.find("x-evil"), std::string::npos);
                }
                EXPECT_EQ(line.text.find("\nx-evil"), std::string::npos) << line.text;
            }
        }
    }
    // Only the well-formed message arrived, exactly as given.
    auto reqs = Apns().Requests(1, 10000);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/3/device/0123456789abcdefABCDEF");
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[0].Header("apns-collapse-id"), "c-1 x/y?z#w%");
    EXPECT_EQ(reqs[0].Header("apns-topic"), "com.example.app");
    EXPECT_EQ(reqs[0].HeaderCount("x-evil"), 0);
    EXPECT_EQ(PlainHeaders(reqs[0]).size(), 6u);
    // A dropped message gets no report and does not hold the next one back.
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(CReports::Get().All().size(), 1u);
    EXPECT_TRUE(CReports::Get().All()[0].bSuccess);
    EXPECT_FALSE(m_log->Contains("apns will reconnect"));
}

// The team and key IDs go into the provider token's JSON as they stand.
TEST_F(ApnsTest, IdsThatWouldBreakOutOfTheTokenAreRefusedAtInit) {
    std::string key = qelfakes::ReadFile(qelfakes::CFakeServices::Get().ApnsKeyFile());
    for (auto ids : {std::make_pair("TEAM\",\"iss\":\"X", kKeyId), std::make_pair(kTeam, "KEY\\")}) {
        m_log->Clear();
        InitDataV20 d = BaseInit();
        d.pAPNSTeamID = ids.first;
        d.pAPNSKeyID = ids.second;
        d.pAPNSAuthKey = key.c_str();
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
        EXPECT_EQ(m_log->Count("APNs team or key ID refused: not valid inside a JSON string", 5), 1);
        EXPECT_EQ(Send("a1b2"), -1);
        PushServer_UnInit();
    }
    EXPECT_TRUE(Apns().Requests().empty());
}

TEST_F(ApnsTest, OptionalMembersAppearOnlyWhenGiven) {
    InitApns();
    struct {
        const char* body;
        const char* other;
        const char* payload;
        const char* line;
    } cases[] = {
        {"hello", nullptr, R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hello"}}})", nullptr},
        {"hello", "{}", R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hello"}}})", nullptr},
        {"hello", "not json", R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hello"}}})",
         "str_other_params[not json] is error!"},
        {nullptr, nullptr, R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":""}}})",
         "stMsg.MSG_TYPE.stAPNSTokenInfo.pBody is nullptr"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        ASSERT_GT(Send("a1b2c3d4", c.body, c.other), 0);
        auto reqs = Apns().Requests(++n, 10000);
        ASSERT_EQ(reqs.size(), n);
        EXPECT_EQ(reqs.back().body, c.payload);
        EXPECT_EQ(reqs.back().HeaderCount("apns-collapse-id"), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(n));
        if (c.line) {
            EXPECT_TRUE(m_log->Contains(c.line)) << m_log->Dump();
        }
    }
    EXPECT_EQ(m_log->Count("pBody is nullptr", 4), 1);
}

TEST_F(ApnsTest, ProviderTokenVerifiesWithThePublicKey) {
    InitApns();
    long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_GT(Send("a1b2c3d4"), 0);
    auto reqs = Apns().Requests(1, 10000);
    ASSERT_EQ(reqs.size(), 1u);
    const SRequest& r = reqs[0];
    EXPECT_EQ(r.jwtParts, 3);
    EXPECT_EQ(r.jwtHeaderText, "{ \"alg\": \"ES256\", \"kid\": \"KEYID12345\" }");
    std::string prefix = "{ \"iss\": \"TEAM123456\", \"iat\": ";
    ASSERT_EQ(r.jwtClaimsText.rfind(prefix, 0), 0u) << r.jwtClaimsText;
    std::string iat = r.jwtClaimsText.substr(prefix.size());
    ASSERT_EQ(iat.substr(iat.size() - 2), " }");
    iat.resize(iat.size() - 2);
    ASSERT_EQ(iat.find_first_not_of("0123456789"), std::string::npos) << "iat is a bare integer";
    long long t = std::atoll(iat.c_str());
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, before + 2);
    EXPECT_TRUE(r.jwtVerified);
    EXPECT_EQ(r.jwtSignatureLength, 64);
    EXPECT_EQ(r.jwtRaw.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(r.jwtRaw.size() - r.jwtRaw.rfind('.') - 1, 86u);
}

TEST_F(ApnsTest, KeyThatCannotSignSendsNothing) {
    struct {
        std::string key;
        const char* line;
    } cases[] = {
        {"-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n", "PEM_read_bio_PrivateKey failed!"},
        {qelfakes::ReadFile(qelfakes::CFakeServices::Get().RsaKeyFile()), "the APNs key is not an EC key on P-256!"},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        InitApns(false, c.key);
        ASSERT_GT(Send("a1b2c3d4"), 0);
        ASSERT_TRUE(m_log->WaitFor("jwt token empty!"));
        EXPECT_TRUE(m_log->Contains(c.line, 5));
        PushServer_UnInit();
        EXPECT_TRUE(Apns().Requests().empty());
        EXPECT_TRUE(CReports::Get().All().empty());
        qeltest::ExpectNoSecret(*m_log, "broken");
    }
}

TEST(Base64UrlTest, Rfc4648VectorsWithoutPadding) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
        {"\xff\xfe", "__4"}, {"\xfb\xef\xbe", "----"}, {"\xff\xff\xff", "____"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64UrlEncode(c.in), c.out) << c.in;
    std::string long_input(300, 'a');
    EXPECT_EQ(Base64UrlEncode(long_input).find('\n'), std::string::npos);
    EXPECT_EQ(Base64UrlEncode(long_input).size(), 400u);
}

// Outcomes that do not hold back the next send.
TEST_F(ApnsTest, OutcomesOfAnswersThatNeedNoReconnect) {
    InitApns();
    SReply close = SReply::Action("close");
    struct {
        SReply reply;
        bool success;
        const char* line;
    } cases[] = {
        {SReply::Status(200), true, "success,body[hello]"},
        {SReply::Status(400, "{\"reason\":\"BadDeviceToken\"}"), false,
         "reason: {\"reason\":\"BadDeviceToken\"} (400)"},
        {SReply::Status(429, "{\"reason\":\"TooManyRequests\"}"), false, "reason: {\"reason\":\"TooManyRequests\"} (429)"},
        {close, false, "reason:  (0)"},
    };
    std::vector<SReply> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    Apns().Script(replies);
    size_t n = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        int id = Send("a1b2c3d4", "hello", nullptr, 1000 + static_cast<intptr_t>(n));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(CReports::Get().WaitFor(++n)) << c.line;
        auto rep = CReports::Get().All().back();
        EXPECT_EQ(rep.nMsgID, id);
        EXPECT_EQ(rep.bSuccess, c.success) << c.line;
        EXPECT_FALSE(rep.bHasToken);
        EXPECT_EQ(rep.nUserData, 1000 + static_cast<long long>(n - 1));
        EXPECT_TRUE(m_log->Contains(c.line)) << m_log->Dump();
        EXPECT_FALSE(m_log->Contains("reconnect"));
    }
}

// A 403 refuses our credentials: the next send waits until another send
// completes. A 410 is about that one device token: it is reported, and the
// next send goes at once.
TEST_F(ApnsTest, A403HoldsBackAndA410ReportsOnlyTheToken) {
    for (int status : {403, 410}) {
        SCOPED_TRACE(status);
        InitApns();
        CReports::Get().Clear();
        m_log->Clear();
        // Slow enough that c, sent after b's answer, is answered before a on a busy machine.
        SReply slow = SReply::Status(200);
        slow.delayMs = 3000;
        Apns().Script({slow, SReply::Status(status, "{\"reason\":\"x\"}")});
        int a = Send("1f11a1");
        ASSERT_EQ(Apns().Requests(1, 10000).size(), 1u);
        int b = Send("7e1ec7ed");
        ASSERT_TRUE(CReports::Get().WaitFor(status == 410 ? 2 : 1, 10000));
        int c = Send("af7e");
        ASSERT_TRUE(CReports::Get().WaitFor(static_cast<size_t>(status == 410 ? 4 : 3), 10000)) << m_log->Dump();
        auto reps = CReports::Get().All();
        std::vector<int> order;
        for (const auto& r : reps) order.push_back(r.nMsgID);
        if (status == 410) {
            EXPECT_EQ(order, (std::vector<int>{0, b, c, a})) << "c went while a was still in flight";
            EXPECT_EQ(reps[0].strInvalidToken, "7e1ec7ed");
            EXPECT_FALSE(reps[0].bSuccess);
            EXPECT_EQ(reps[0].nUserData, 0);
            EXPECT_FALSE(m_log->Contains("reconnect"));
        } else {
            EXPECT_EQ(order, (std::vector<int>{b, a, c})) << "c waited for a's answer";
            for (const auto& r : reps) EXPECT_FALSE(r.bHasToken);
            EXPECT_TRUE(m_log->Contains("Invalid token,errorno:403,body:{\"reason\":\"x\"},need to reconnect", 5));
            EXPECT_GE(m_log->Count("apns will reconnect after [15000] ms", 5), 2);
            EXPECT_TRUE(m_log->Contains("apns was reconnected,continue!", 3));
        }
        for (const auto& r : reps) {
            if (r.nMsgID == b) {
                EXPECT_FALSE(r.bSuccess);
            }
        }
        PushServer_UnInit();
        qelfakes::CFakeServices::Get().Reset();
    }
}

// A send the host makes in the report of a 403 is held back, however long
// the callback takes after it: the hold-back is set before the report.
std::atomic<int> g_rejected{0};
void SendFromTheReport(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) {
    if (nMsgID == g_rejected.load()) {
        APNS_TOKEN_INFO m = {"af7e", "com.example.app", "hello", nullptr, nullptr, nullptr, nullptr};
        EXPECT_GT(PushServer_SendMsg(MPU_APNS_TOKEN, &m, 7), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    CReports::Callback(nMsgID, bSuccess, pInvalidToken, pUserData);
}

TEST_F(ApnsTest, ASendFromTheReportOfA403IsHeldBack) {
    m_key = qelfakes::ReadFile(qelfakes::CFakeServices::Get().ApnsKeyFile());
    InitDataV20 d = BaseInit();
    d.pfnResultCallback = &SendFromTheReport;
    d.pAPNSTeamID = kTeam;
    d.pAPNSKeyID = kKeyId;
    d.pAPNSAuthKey = m_key.c_str();
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    SReply slow = SReply::Status(200);
    slow.delayMs = 1500;
    Apns().Script({slow, SReply::Status(403, "{\"reason\":\"InvalidProviderToken\"}")});
    int a = Send("1f11a1");
    ASSERT_EQ(Apns().Requests(1, 10000).size(), 1u);
    g_rejected = Send("7e1ec7ed");
    ASSERT_TRUE(CReports::Get().WaitFor(3, 10000)) << m_log->Dump();
    auto reps = CReports::Get().All();
    EXPECT_EQ(reps[0].nMsgID, g_rejected.load());
    EXPECT_EQ(reps[1].nMsgID, a) << "the send from the report went before the slow answer came";
    g_rejected = 0;
}

TEST_F(ApnsTest, ServerErrorRequeuesWithTheSameIdAndUserValue) {
    InitApns();
    Apns().Script({SReply::Status(500, "{\"reason\":\"InternalServerError\"}")});
    int b = Send("2e7e1ed", "hello", nullptr, 4242);
    // The copy queued again may wait in the hold-back (up to 15 s) when the
    // failed send has stored its result before the copy starts.
    ASSERT_TRUE(CReports::Get().WaitFor(2, 20000)) << m_log->Dump();
    auto reps = CReports::Get().All();
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].nMsgID, b);
    EXPECT_FALSE(reps[0].bSuccess);
    EXPECT_EQ(reps[1].nMsgID, b);
    EXPECT_TRUE(reps[1].bSuccess);
    EXPECT_EQ(reps[0].nUserData, 4242);
    EXPECT_EQ(reps[1].nUserData, 4242);
    auto reqs = Apns().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/3/device/2e7e1ed");
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_TRUE(m_log->Contains("SERVER_INTERNAL_ERROR: {\"reason\":\"InternalServerError\"}", 5));
}

TEST_F(ApnsTest, HoldBackEndsAfterThirtyPolls) {
    InitApns();
    Apns().Script({SReply::Status(403, "{\"reason\":\"InvalidProviderToken\"}")});
    Send("7e1ec7ed");
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms"));
    auto t0 = std::chrono::steady_clock::now();
    Send("ba175");
    ASSERT_TRUE(CReports::Get().WaitFor(2, 25000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 14.5);
    EXPECT_LT(waited, 20.0);
    EXPECT_FALSE(m_log->Contains("apns was reconnected,continue!"));
    EXPECT_EQ(Apns().Requests().size(), 2u);
}

TEST_F(ApnsTest, UnInitDuringAHoldBackDropsTheWaitingMessage) {
    InitApns();
    Apns().Script({SReply::Status(403, "{\"reason\":\"Forbidden\"}")});
    Send("90ae");
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms"));
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    m_log->Clear();
    Send("ba1716");
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms"));
    auto t0 = std::chrono::steady_clock::now();
    PushServer_UnInit();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 2.0);  // one 500 ms poll, with slack for slow machines
    EXPECT_EQ(Apns().Requests().size(), 1u);
    EXPECT_EQ(CReports::Get().All().size(), 1u);
}

TEST_F(ApnsTest, UninitedProviderDropsAQueuedMessage) {
    // A direct call after UnInit, as a task that slipped past would make.
    CAPNSTokenMgr mgr(kTeam, kKeyId, "k");
    ASSERT_EQ(mgr.Init(), 0);
    mgr.UnInit();
    _MSG_STRUCT_ msg = {};
    msg.MSG_TYPE.stAPNSTokenInfo.pToken = "a1b2c3d4";
    mgr.SendMsgToMPU(msg);
    EXPECT_EQ(m_log->Count("[CAPNSTokenMgr::SendMsgToMPU]CAPNSTokenMgr has been uninted!", 3), 1);
    EXPECT_EQ(m_log->Lines().size(), 1u);
}

TEST_F(ApnsTest, ConnectionsAndTheProviderTokenAreKept) {
    InitApns();
    for (int i = 0; i < 30; ++i) {
        ASSERT_GT(Send("a1b2c3d4"), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(static_cast<size_t>(i + 1)));
    }
    auto reqs = Apns().Requests();
    ASSERT_EQ(reqs.size(), 30u);
    for (const auto& r : reqs) EXPECT_EQ(r.jwtRaw, reqs[0].jwtRaw) << "a token was signed again within its lifetime";
    // At most one connection per worker thread, however many messages.
    EXPECT_LE(Apns().Connections(), 16);
    EXPECT_LT(Apns().Connections(), 30);
}

TEST_F(ApnsTest, ProviderTokenIsRenewedAfterItsLifetimeAndAfterARejection) {
    STransferLimits limits;
    limits.nApnsTokenSeconds = 1;
    SetTransferLimitsForTest(limits);
    InitApns();
    ASSERT_GT(Send("a1b2c3d4"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_GT(Send("a1b2c3d4"), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    auto reqs = Apns().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].jwtRaw, reqs[0].jwtRaw);
    EXPECT_TRUE(reqs[1].jwtVerified);

    // ExpiredProviderToken: the next request carries a new token, even within the lifetime.
    limits.nApnsTokenSeconds = 3000;
    SetTransferLimitsForTest(limits);
    SReply slow = SReply::Status(200);
    slow.delayMs = 1500;
    Apns().Script({slow, SReply::Status(403, "{\"reason\":\"ExpiredProviderToken\"}")});
    Send("1f11a1");
    ASSERT_EQ(Apns().Requests(3, 10000).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new second for the new token's iat
    Send("7e1ec7ed");
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms"));
    Send("af7e");
    ASSERT_TRUE(CReports::Get().WaitFor(5, 10000));
    reqs = Apns().Requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[3].jwtRaw, reqs[2].jwtRaw);
    EXPECT_NE(reqs[4].jwtRaw, reqs[3].jwtRaw);
    EXPECT_TRUE(reqs[4].jwtVerified);
}

TEST_F(ApnsTest, UntrustedServerGetsNoBody) {
    ASSERT_EQ(PushServer_SetEndpoint("apns", qelfakes::CFakeServices::Get().BadCa().BaseUrl().c_str()), 0);
    InitApns();
    Send("a1b2c3d4");
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_FALSE(CReports::Get().All()[0].bSuccess);
    EXPECT_TRUE(m_log->Contains("reason:  (0)"));
    EXPECT_TRUE(qelfakes::CFakeServices::Get().BadCa().Requests().empty());
    qeltest::ExpectNoSecret(*m_log, "PRIVATE KEY");
}

}  // namespace

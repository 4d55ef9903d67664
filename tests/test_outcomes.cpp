// The report callback's one report per accepted message, the hold-backs and
// token waits that hold no worker, the retry policy and the APNs requeue,
// against the local fakes.
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "message/push_retry.h"
#include "net/push_settings.h"
#include "plugin_test.h"

using namespace Qel::Push_Server;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::CReports;
using qeltest::SOutcome;
using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char kApnsToken[] = "a1b2c3d4";

class OutcomeTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
        m_apns_key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
        m_fcm_key = qeltest::ServiceAccountText("service_account", qelfakes::ReadFile(CFakeServices::Get().RsaKeyFile()));
    }
    void InitAll() {
        InitDataV20 d = BaseInit();
        d.pFcmProjectName = m_fcm_key.c_str();
        d.pAPNSTeamID = "TEAM123456";
        d.pAPNSKeyID = "KEYID12345";
        d.pAPNSAuthKey = m_apns_key.c_str();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "huawei-secret";
        d.pUMengAppKey = "umeng-key";
        d.pUMengAppMasterSecret = "umeng-secret";
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    static int Send(int nType, intptr_t nUser = 5) {
        static const APNS_TOKEN_INFO apns = {kApnsToken, "com.example.app", "hello", nullptr, nullptr, nullptr, nullptr};
        static const FCM_INFO fcm = {"fcm-token", "hello", "lk"};
        static const HUAWEI_INFO huawei = {"hw-token", "hello", "lk"};
        static const UMENG_INFO umeng = {"um-token", "{}", "hello"};
        const void* msg = nType == MPU_APNS_TOKEN ? static_cast<const void*>(&apns)
                          : nType == MPU_FCM      ? static_cast<const void*>(&fcm)
                          : nType == MPU_HUAWEI   ? static_cast<const void*>(&huawei)
                                                  : static_cast<const void*>(&umeng);
        return PushServer_SendMsg(nType, msg, nUser);
    }
    static qelfakes::CFakeService& ServiceOf(int nType) {
        CFakeServices& f = CFakeServices::Get();
        return nType == MPU_APNS_TOKEN ? f.Apns() : nType == MPU_FCM ? f.Fcm() : nType == MPU_HUAWEI ? f.HuaweiPush()
                                                                                                      : f.Umeng();
    }
    std::string m_apns_key, m_fcm_key;
};

SReply Answer(int nStatus, const std::string& strBody, const char* pRetryAfter = nullptr) {
    SReply r = SReply::Status(nStatus, strBody);
    if (pRetryAfter) r.headers["retry-after"] = pRetryAfter;
    return r;
}

// One scripted answer (and what follows it) per row: the report's
// outcome, status and reason, the requests made with a retry policy, and
// whether the provider holds back afterwards.
TEST_F(OutcomeTest, EachAnswerHasItsOutcome) {
    struct SCase {
        const char* name;
        int type;
        std::vector<SReply> replies;
        int outcome, status;
        const char* reason;
        int attempts;
        bool holds, token;
    };
    SReply ok200 = SReply::Status(200);
    ok200.headers["apns-id"] = "2e8ac1f4-9a3c-4d6e-8f10-5b7a9c3d1e2f";
    const std::vector<SCase> cases = {
        {"apns 200", MPU_APNS_TOKEN, {ok200}, PUSH_OUTCOME_DELIVERED, 200, "", 1, false, false},
        {"apns 410", MPU_APNS_TOKEN, {Answer(410, R"({"reason":"Unregistered","timestamp":1767225600123})")},
         PUSH_OUTCOME_TOKEN_INVALID, 410, "Unregistered", 1, false, true},
        {"apns 400 token", MPU_APNS_TOKEN, {Answer(400, R"({"reason":"BadDeviceToken"})")},
         PUSH_OUTCOME_TOKEN_INVALID, 400, "BadDeviceToken", 1, false, true},
        {"apns 400 topic", MPU_APNS_TOKEN, {Answer(400, R"({"reason":"BadTopic"})")}, PUSH_OUTCOME_REJECTED, 400,
         "BadTopic", 1, false, false},
        {"apns 413", MPU_APNS_TOKEN, {Answer(413, R"({"reason":"PayloadTooLarge"})")}, PUSH_OUTCOME_REJECTED, 413,
         "PayloadTooLarge", 1, false, false},
        {"apns 403", MPU_APNS_TOKEN, {Answer(403, R"({"reason":"InvalidProviderToken"})")}, PUSH_OUTCOME_FAILED, 403,
         "InvalidProviderToken", 1, true, false},
        {"apns 429 retried", MPU_APNS_TOKEN, {Answer(429, R"({"reason":"TooManyRequests"})"), ok200},
         PUSH_OUTCOME_DELIVERED, 200, "", 2, false, false},
        {"apns 429 tokens", MPU_APNS_TOKEN, {Answer(429, R"({"reason":"TooManyProviderTokenUpdates"})")},
         PUSH_OUTCOME_FAILED, 429, "TooManyProviderTokenUpdates", 1, false, false},
        {"apns 503 retried", MPU_APNS_TOKEN, {Answer(503, R"({"reason":"ServiceUnavailable"})"), ok200},
         PUSH_OUTCOME_DELIVERED, 200, "", 2, false, false},
        {"fcm 404", MPU_FCM, {Answer(404, R"({"error":{"code":404,"status":"NOT_FOUND","details":[{"errorCode":"UNREGISTERED"}]}})")},
         PUSH_OUTCOME_TOKEN_INVALID, 404, "UNREGISTERED", 1, false, true},
        {"fcm 400", MPU_FCM, {Answer(400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})")},
         PUSH_OUTCOME_REJECTED, 400, "INVALID_ARGUMENT", 1, false, false},
        {"fcm 503 retried", MPU_FCM, {Answer(503, R"({"error":{"code":503,"status":"UNAVAILABLE"}})"), ok200},
         PUSH_OUTCOME_DELIVERED, 200, "", 2, false, false},
        {"fcm 500 thrice", MPU_FCM,
         {Answer(500, R"({"error":{"status":"INTERNAL"}})"), Answer(500, R"({"error":{"status":"INTERNAL"}})"),
          Answer(500, R"({"error":{"status":"INTERNAL"}})")},
         PUSH_OUTCOME_FAILED, 500, "INTERNAL", 3, false, false},
        {"huawei invalid token", MPU_HUAWEI, {Answer(200, R"({"code":"80300007","msg":"invalid token"})")},
         PUSH_OUTCOME_TOKEN_INVALID, 200, "80300007", 1, false, true},
        {"huawei parameter", MPU_HUAWEI, {Answer(400, R"({"code":"80100001","msg":"bad"})")}, PUSH_OUTCOME_REJECTED,
         400, "80100001", 1, false, false},
        {"huawei 503 retried", MPU_HUAWEI, {Answer(503, "busy"), SReply::Status(200, R"({"code":"80000000"})")},
         PUSH_OUTCOME_DELIVERED, 200, "", 2, false, false},
        {"umeng 400", MPU_UMENG, {Answer(400, R"({"ret":"FAIL","data":{"error_code":"2027","error_msg":"sign"}})")},
         PUSH_OUTCOME_REJECTED, 400, "2027", 1, false, false},
        {"umeng internal retried", MPU_UMENG,
         {Answer(400, R"({"ret":"FAIL","data":{"error_code":"6002","error_msg":"busy"}})"), ok200},
         PUSH_OUTCOME_DELIVERED, 200, "", 2, false, false},
    };
    STransferLimits limits;
    limits.nHttpPostSeconds = 3;
    limits.nApnsSeconds = 3;
    limits.nUmengSeconds = 3;
    SetTransferLimitsForTest(limits);
    ASSERT_EQ(PushServer_SetRetryPolicy(3, 50, 30000), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeServices::Get().Reset();
        InitAll();
        COutcomes::Get().Clear();
        m_log->Clear();
        ServiceOf(c.type).Script(c.replies);
        int id = Send(c.type, 99);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(COutcomes::Get().WaitFor(1, 15000)) << m_log->Dump();
        SOutcome o = COutcomes::Get().All()[0];
        EXPECT_EQ(o.nMsgID, id);
        EXPECT_EQ(o.nUserData, 99);
        EXPECT_EQ(o.nMpuType, c.type);
        EXPECT_EQ(o.nOutcome, c.outcome);
        EXPECT_EQ(o.nHttpStatus, c.status);
        EXPECT_EQ(o.strReason, c.reason);
        EXPECT_EQ(o.nAttempts, c.attempts);
        EXPECT_EQ(ServiceOf(c.type).Requests().size(), static_cast<size_t>(c.attempts));
        EXPECT_EQ(o.bHasToken, c.token);
        // Every report names the token it is for; only APNs' 410 says since when it is gone.
        const char* const sent[] = {kApnsToken, "fcm-token", "hw-token", "um-token"};
        EXPECT_EQ(o.strToken, sent[c.type == MPU_APNS_TOKEN ? 0 : c.type == MPU_FCM ? 1 : c.type == MPU_HUAWEI ? 2 : 3]);
        EXPECT_EQ(o.nTokenInvalidSinceMs, c.status == 410 ? 1767225600123LL : 0);
        if (c.type == MPU_APNS_TOKEN && c.token) {
            EXPECT_EQ(o.strInvalidToken, kApnsToken);
        }
        if (c.type == MPU_APNS_TOKEN && c.status == 200) {
            EXPECT_EQ(o.strApnsId, "2e8ac1f4-9a3c-4d6e-8f10-5b7a9c3d1e2f");
        }
        EXPECT_EQ(m_log->Contains("will reconnect after"), c.holds) << m_log->Dump();
        EXPECT_EQ(o.nRetryAfterSeconds, -1);
        PushServer_UnInit();
    }
}

// A hold-back parks APNs messages in their provider: no worker waits, the
// FCM message beside them goes at once, and the held ones go once their
// 15 s are over. A 410 holds nothing back.
TEST_F(OutcomeTest, HoldBackHoldsNoWorkerAndNoOtherService) {
    InitAll();
    auto& f = CFakeServices::Get();
    f.Apns().Script({Answer(403, R"({"reason":"Forbidden"})")});
    ASSERT_GT(Send(MPU_APNS_TOKEN), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    auto t0 = Clock::now();
    std::set<int> apns;
    for (int i = 0; i < 48; ++i) apns.insert(Send(MPU_APNS_TOKEN));
    int fcm = Send(MPU_FCM);
    ASSERT_TRUE(COutcomes::Get().WaitFor(2, 5000));
    SOutcome first = COutcomes::Get().All()[1];
    EXPECT_EQ(first.nMsgID, fcm) << "the FCM message waited behind the held ones";
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(f.Apns().Requests().size(), 1u) << "held messages went out";
    // They go once their 15 s are over, not before; a loaded machine may
    // take a while longer to send them.
    ASSERT_TRUE(COutcomes::Get().WaitFor(50, 40000));
    double held = SecondsSince(t0);
    EXPECT_GE(held, 14.0);
    EXPECT_LT(held, 40.0);
    for (const auto& o : COutcomes::Get().All())
        if (apns.count(o.nMsgID)) {
            EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED);
        }

    COutcomes::Get().Clear();
    f.Apns().Script({Answer(410, R"({"reason":"Unregistered"})")});
    ASSERT_GT(Send(MPU_APNS_TOKEN), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    t0 = Clock::now();
    ASSERT_GT(Send(MPU_APNS_TOKEN), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(2, 5000));
    EXPECT_LT(SecondsSince(t0), 1.0) << "a 410 held the next message back";
}

// Six Huawei messages wait for a token request that hangs: UnInit ends
// their wait at once and starts no request of any kind.
TEST_F(OutcomeTest, UnInitEndsTokenWaitsAtOnce) {
    STransferLimits limits;
    limits.nHttpPostSeconds = 2;
    limits.nApnsSeconds = 2;
    limits.nUmengSeconds = 2;
    SetTransferLimitsForTest(limits);
    InitAll();
    auto& f = CFakeServices::Get();
    f.HuaweiOauth().Script({}, SReply::Action("hang"));
    std::set<int> ids;
    for (int i = 0; i < 6; ++i) ids.insert(Send(MPU_HUAWEI));
    ASSERT_EQ(f.HuaweiOauth().Requests(1, 5000).size(), 1u);
    auto t0 = Clock::now();
    PushServer_UnInit();
    EXPECT_LT(SecondsSince(t0), 2.0 + 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.HuaweiOauth().Requests().size(), 1u) << "a token request after UnInit began";
    EXPECT_TRUE(f.HuaweiPush().Requests().empty());
    auto outcomes = COutcomes::Get().All();
    ASSERT_EQ(outcomes.size(), 6u);
    for (const auto& o : outcomes) {
        EXPECT_EQ(ids.count(o.nMsgID), 1u);
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DROPPED);
        EXPECT_EQ(o.nAttempts, 0);
    }
    EXPECT_TRUE(CReports::Get().All().empty()) << "the result callback stays silent for them";
}

// A token that cannot be had ends the waits of the messages that need it.
TEST_F(OutcomeTest, NoAccessTokenDropsTheWaitingMessages) {
    InitAll();
    auto& f = CFakeServices::Get();
    f.HuaweiOauth().Script({Answer(400, R"({"error":1101,"error_description":"invalid client_secret"})")});
    for (int i = 0; i < 3; ++i) ASSERT_GT(Send(MPU_HUAWEI), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3));
    for (const auto& o : COutcomes::Get().All()) {
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DROPPED);
        EXPECT_EQ(o.nAttempts, 0);
        EXPECT_EQ(o.strReason.rfind("no access token", 0), 0u) << o.strReason;
    }
    EXPECT_EQ(f.HuaweiOauth().Requests().size(), 1u) << "one fetch for the messages waiting together";
    EXPECT_TRUE(CReports::Get().All().empty());
    qeltest::ExpectNoSecret(*m_log, "huawei-secret");
}

// An APNs server that answers 500 to everything: three requests, the
// result callback hears each, the third answer's report is final.
TEST_F(OutcomeTest, ApnsServerErrorForeverEndsAfterThreeAttempts) {
    STransferLimits limits;
    limits.nHoldBackMs = 300;  // each requeued copy waits out the 500's hold-back
    SetTransferLimitsForTest(limits);
    InitAll();
    auto& f = CFakeServices::Get();
    f.Apns().Script({}, Answer(500, R"({"reason":"InternalServerError"})"));
    int id = Send(MPU_APNS_TOKEN, 31);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(f.Apns().Requests().size(), 3u);
    auto parts = CReports::Get().All();
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& r : parts) {
        EXPECT_EQ(r.nMsgID, id);
        EXPECT_FALSE(r.bSuccess);
        EXPECT_EQ(r.nUserData, 31);
    }
    auto outcomes = COutcomes::Get().All();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(outcomes[0].nAttempts, 3);
    EXPECT_EQ(outcomes[0].strReason, "InternalServerError");
}

TEST_F(OutcomeTest, RetryAfterIsHonouredAndWrittenRequestsAreNotSentAgain) {
    ASSERT_EQ(PushServer_SetRetryPolicy(3, 60000, 300000), 0);
    InitAll();
    auto& f = CFakeServices::Get();
    // 503 with Retry-After 1, then 200: two requests about a second apart.
    f.Fcm().Script({Answer(503, R"({"error":{"status":"UNAVAILABLE"}})", "1")});
    ASSERT_GT(Send(MPU_FCM), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 10000));
    SOutcome o = COutcomes::Get().All()[0];
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED);
    EXPECT_EQ(o.nAttempts, 2);
    auto sent = f.Fcm().Requests();
    ASSERT_EQ(sent.size(), 2u);
    long long apart = sent[1].timeMs - sent[0].timeMs;
    EXPECT_GE(apart, 950);
    EXPECT_LT(apart, 3000);

    // The connection dies after the request was written: it may have been
    // delivered, so it is not sent again.
    COutcomes::Get().Clear();
    f.Reset();
    f.Apns().Script({SReply::Action("close"), SReply::Action("close")});
    ASSERT_GT(Send(MPU_APNS_TOKEN), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 10000));
    o = COutcomes::Get().All()[0];
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(o.nAttempts, 1);
    EXPECT_EQ(o.nHttpStatus, 0);
    EXPECT_EQ(o.strReason.rfind("transfer error", 0), 0u) << o.strReason;
    EXPECT_EQ(f.Apns().Requests().size(), 1u);

    // A refused connection never reached the service: tried again.
    COutcomes::Get().Clear();
    std::string closed = "https://127.0.0.1:1";  // nothing listens on tcpmux
    ASSERT_EQ(PushServer_SetEndpoint("huawei-push", closed.c_str()), 0);
    ASSERT_GT(Send(MPU_HUAWEI), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 15000));
    o = COutcomes::Get().All()[0];
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(o.nAttempts, 3);
    EXPECT_EQ(o.strReason.rfind("transfer error 7 ", 0), 0u) << o.strReason;

    // A Retry-After beyond the deadline: failed at once, with it.
    ASSERT_EQ(PushServer_SetRetryPolicy(3, 60000, 5000), 0);
    COutcomes::Get().Clear();
    f.Fcm().Script({Answer(429, R"({"error":{"status":"QUOTA_EXCEEDED"}})", "60")});
    ASSERT_GT(Send(MPU_FCM), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 10000));
    o = COutcomes::Get().All()[0];
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(o.nRetryAfterSeconds, 60);
    EXPECT_EQ(o.nAttempts, 1);
}

// Under an outage, retries stay within their share of the last minute's
// requests; the rest fail at once.
// One sample of the counters' text (0 when absent).
double Sample(const std::string& strName) {
    int n = PushServer_GetStats(nullptr, 0);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    PushServer_GetStats(&text[0], n + 1);
    size_t at = text.find("\n" + strName + " ");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + strName.size() + 2);
}

TEST_F(OutcomeTest, RetryBudgetKeepsAnOutageFromBecomingAStorm) {
    ASSERT_EQ(PushServer_SetRetryPolicy(5, 20, 60000), 0);
    const std::string failed = "qelpush_reports_total{app=\"default\",service=\"fcm\",outcome=\"failed\"}";
    const std::string retries = "qelpush_retries_total{app=\"default\",service=\"fcm\",reason=\"503\"}";
    double failed_before = Sample(failed), retries_before = Sample(retries);
    InitAll();
    auto& f = CFakeServices::Get();
    f.Fcm().Script({}, Answer(503, R"({"error":{"status":"UNAVAILABLE"}})"));
    const int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) ASSERT_GT(Send(MPU_FCM), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(kMessages, 20000));
    for (const auto& o : COutcomes::Get().All()) EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
    size_t requests = f.Fcm().Requests().size();
    // Retries at most a fifth of all requests (and 10 at least).
    EXPECT_LE(requests, static_cast<size_t>(kMessages + kMessages / 4 + 10)) << "a retry storm";
    EXPECT_GT(requests, static_cast<size_t>(kMessages)) << "no retry at all";
    EXPECT_EQ(Sample(failed) - failed_before, kMessages);
    EXPECT_EQ(Sample(retries) - retries_before, static_cast<double>(requests - kMessages));
}

// Requests are counted from every worker at once without a lock: none is
// lost, so the budget allows exactly a fifth of them as retries.
TEST(RetryBudgetTest, RequestsCountedFromManyThreadsAtOnceAreAllCounted) {
    CRetryBudget budget;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) budget.CountRequest();
        });
    for (auto& t : threads) t.join();
    int taken = 0;
    while (taken < 10000 && budget.TakeRetry()) ++taken;
    EXPECT_EQ(taken, 8000);
}

// A random mix of answers, drops and an UnInit in the middle: every
// accepted message gets exactly one report, never on the sending thread,
// and the result callback only hears messages that made requests.
TEST_F(OutcomeTest, EveryAcceptedMessageHasExactlyOneReport) {
    STransferLimits limits;
    limits.nHttpPostSeconds = 2;
    limits.nApnsSeconds = 2;
    limits.nUmengSeconds = 1;
    limits.nHoldBackMs = 500;
    SetTransferLimitsForTest(limits);
    ASSERT_EQ(PushServer_SetRetryPolicy(2, 20, 10000), 0);
    std::mt19937 random(20261225);
    const int kTypes[] = {MPU_APNS_TOKEN, MPU_FCM, MPU_HUAWEI, MPU_UMENG};
    std::map<int, std::vector<SReply>> scripts;
    const std::vector<SReply> menu = {SReply::Status(200),
                                      Answer(503, "{}"),
                                      Answer(500, R"({"reason":"InternalServerError"})"),
                                      Answer(403, R"({"reason":"Forbidden"})"),
                                      Answer(410, R"({"reason":"Unregistered"})"),
                                      Answer(400, R"({"reason":"BadTopic"})"),
                                      SReply::Action("close"),
                                      SReply::Action("rst")};
    for (int t : kTypes)
        for (int i = 0; i < 60; ++i) {
            SReply r = menu[random() % menu.size()];
            if (random() % 4 == 0) r.delayMs = static_cast<int>(random() % 400);
            scripts[t].push_back(r);
        }
    InitAll();
    auto& f = CFakeServices::Get();
    for (int t : kTypes) ServiceOf(t).Script(scripts[t]);
    f.HuaweiOauth().Script({Answer(500, "{}")});  // the first fetch fails: those messages are dropped
    std::set<int> accepted;
    std::thread::id host = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        int id = Send(kTypes[random() % 4], i);
        if (id > 0) accepted.insert(id);
        if (i == 150) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(random() % 500)));
    PushServer_UnInit();
    auto outcomes = COutcomes::Get().All();
    std::map<int, int> per_id;
    std::map<int, int> attempts;
    for (const auto& o : outcomes) {
        ++per_id[o.nMsgID];
        attempts[o.nMsgID] = o.nAttempts;
        EXPECT_GE(o.nOutcome, PUSH_OUTCOME_DELIVERED);
        EXPECT_LE(o.nOutcome, PUSH_OUTCOME_DROPPED);
        if (o.nOutcome == PUSH_OUTCOME_DROPPED) {
            EXPECT_EQ(o.nAttempts, 0) << o.strReason;
        }
        EXPECT_NE(o.tThread, host) << "reported on the host's thread";
    }
    EXPECT_EQ(per_id.size(), accepted.size());
    for (int id : accepted) EXPECT_EQ(per_id[id], 1) << "msg " << id;
    // The result callback reports attempts only, and at most one outcome each.
    std::map<int, int> part_outcomes;
    for (const auto& r : CReports::Get().All())
        if (!r.bHasToken) ++part_outcomes[r.nMsgID];
    for (const auto& p : part_outcomes) {
        EXPECT_EQ(accepted.count(p.first), 1u);
        EXPECT_LE(p.second, attempts[p.first]) << "msg " << p.first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(COutcomes::Get().All().size(), outcomes.size()) << "a report after UnInit returned";
}

}  // namespace

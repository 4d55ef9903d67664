// Pacing: the pacer's rule on a clock of the test's own, then the plug-in
// against FCM v1's fake keeping a quota per project: the ceiling falls,
// holds under Retry-After, recovers, and stays with the app and service
// whose answers set it; PushServer_SetPacing's arguments.
#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message/push_pacing.h"
#include "plugin_test.h"

using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::SOutcome;
using qelfakes::CFakeServices;
using qelfakes::SReply;
using qelfakes::SRequest;
using Qel::Push_Server::CPacer;
using Qel::Push_Server::EStatsService;
using namespace std::chrono_literals;

namespace {

using Clock = CPacer::Clock;
const Clock::time_point kT0 = Clock::time_point(1000s);

// n requests let go and answered, spread evenly over d, ending at tEnd.
void Answers(CPacer& p, int n, Clock::duration d, Clock::time_point tEnd) {
    Clock::time_point next;
    for (int i = 0; i < n; ++i) {
        Clock::time_point at = tEnd - d + d * i / n;
        EXPECT_TRUE(p.TakeSend(at, 0, next));
        p.Answered(at);
    }
}

// How many of n tries at tAt the pacer lets go.
int Sends(CPacer& p, int n, Clock::time_point tAt, int nFixed = 0) {
    int sent = 0;
    Clock::time_point next;
    for (int i = 0; i < n; ++i) sent += p.TakeSend(tAt, nFixed, next) ? 1 : 0;
    return sent;
}

TEST(Pacer, UnlimitedUntilTheServiceLimitsTheRate) {
    CPacer p;
    EXPECT_EQ(Sends(p, 100000, kT0), 100000);
    Answers(p, 5000, 1s, kT0 + 1s);
    EXPECT_EQ(p.Ceiling(kT0 + 1s, 0), -1);
}

TEST(Pacer, FirstCeilingIsHalfTheRateAnsweredOverTheLastSecond) {
    struct {
        const char* pCase;
        int nAnswers;
        Clock::duration dOver;    // ending at the rate-limit answer
        Clock::duration dBefore;  // how long before that answer they ended
        int nCeiling;
    } cases[] = {
        {"400 over the last second", 400, 1s, 0s, 200},
        {"a burst of 50 ms counts as its own rate, at most 10 times", 300, 50ms, 0s, 1500},
        {"older answers count no more", 400, 1s, 1500ms, 1},
        {"none at all: 1 a second", 0, 1s, 0s, 1},
        {"1 answer: still 1 a second", 1, 1s, 0s, 1},
    };
    for (const auto& c : cases) {
        CPacer p;
        Clock::time_point limit = kT0 + 2s;
        Answers(p, c.nAnswers, c.dOver, limit - c.dBefore);
        p.RateLimited(limit, limit - 10ms, -1);
        EXPECT_EQ(p.Ceiling(limit, 0), c.nCeiling) << c.pCase;
    }
}

TEST(Pacer, CutAgainByHalfAtMostOncePer100MsOnceTheFloodBeforeTheCutEnded) {
    CPacer p;
    Answers(p, 800, 1s, kT0);
    // A flood of 50 requests let go before the first rate-limit answer.
    ASSERT_EQ(Sends(p, 50, kT0 - 5ms), 50);
    p.RateLimited(kT0, kT0 - 5ms, -1);
    ASSERT_EQ(p.Ceiling(kT0, 0), 400);
    struct {
        const char* pCase;
        int nFloodAnswers;  // more of the flood answered first
        Clock::duration dAt, dSent;
        int nCeiling;
    } steps[] = {
        {"sent under the ceiling while the flood is answered: it met the flood", 0, 150ms, 120ms, 400},
        {"the flood's last answers at 200 ms; sent before them", 48, 300ms, 150ms, 400},
        {"sent within 100 ms after them: it may share the service's window with them", 0, 305ms, 290ms, 400},
        {"sent later: halved", 0, 310ms, 300ms, 200},
        {"within 100 ms of that cut: no cut", 0, 400ms, 350ms, 200},
        {"100 ms on, sent 100 ms after it: halved", 0, 420ms, 415ms, 100},
    };
    for (const auto& s : steps) {
        for (int i = 0; i < s.nFloodAnswers; ++i) p.Answered(kT0 + 200ms);
        p.RateLimited(kT0 + s.dAt, kT0 + s.dSent, -1);
        EXPECT_EQ(p.Ceiling(kT0 + s.dAt, 0), s.nCeiling) << s.pCase;
    }
    // Never below 1 a second.
    for (int i = 1; i <= 20; ++i) p.RateLimited(kT0 + 420ms + i * 200ms, kT0 + 370ms + i * 200ms, -1);
    EXPECT_EQ(p.Ceiling(kT0 + 5s, 0), 1);
}

TEST(Pacer, FloodThatNeverEndsCountsAsEndedAfterASecond) {
    CPacer p;
    Answers(p, 800, 1s, kT0);
    Sends(p, 50, kT0 - 5ms);
    p.RateLimited(kT0, kT0 - 5ms, -1);
    p.RateLimited(kT0 + 900ms, kT0 + 800ms, -1);
    EXPECT_EQ(p.Ceiling(kT0 + 900ms, 0), 400);
    p.RateLimited(kT0 + 1200ms, kT0 + 1150ms, -1);
    EXPECT_EQ(p.Ceiling(kT0 + 1200ms, 0), 200);
}

TEST(Pacer, RaisedTenPercentForEachSecondWithSendsAndLiftedAfter60s) {
    CPacer p;
    Answers(p, 2000, 1s, kT0);
    p.RateLimited(kT0, kT0, -1);
    ASSERT_EQ(p.Ceiling(kT0, 0), 1000);
    Clock::time_point next;
    // Sends in seconds 1 to 3, none in the 4th, then again in the 5th.
    for (Clock::duration at : {500ms, 1500ms, 2500ms, 4500ms}) p.TakeSend(kT0 + at, 0, next);
    EXPECT_EQ(p.Ceiling(kT0 + 3s, 0), 1331);
    EXPECT_EQ(p.Ceiling(kT0 + 4999ms, 0), 1331) << "a second without sends raises nothing";
    EXPECT_EQ(p.Ceiling(kT0 + 5s, 0), 1464);
    // A rate-limit answer starts the count of seconds again (and cuts).
    p.RateLimited(kT0 + 5500ms, kT0 + 5400ms, -1);
    EXPECT_EQ(p.Ceiling(kT0 + 5500ms, 0), 732);
    p.TakeSend(kT0 + 6s, 0, next);
    EXPECT_EQ(p.Ceiling(kT0 + 6400ms, 0), 732);
    EXPECT_EQ(p.Ceiling(kT0 + 6500ms, 0), 805);
    // 60 s after the last such answer: no ceiling, no pacing.
    EXPECT_NE(p.Ceiling(kT0 + 65499ms, 0), -1);
    EXPECT_EQ(p.Ceiling(kT0 + 65500ms, 0), -1);
    EXPECT_EQ(Sends(p, 10000, kT0 + 65500ms), 10000);
}

TEST(Pacer, RetryAfterHoldsEverySendUntilItPasses) {
    CPacer p;
    Answers(p, 20000, 1s, kT0);
    p.RateLimited(kT0, kT0, 2);
    Clock::time_point next;
    EXPECT_FALSE(p.TakeSend(kT0 + 1999ms, 0, next));
    EXPECT_EQ(next, kT0 + 2s);
    EXPECT_TRUE(p.TakeSend(kT0 + 2s + 1ms, 0, next));
    // A later, shorter one does not shorten it; a hold is at most an hour.
    p.RateLimited(kT0 + 3s, kT0 + 3s, 100);
    p.RateLimited(kT0 + 4s, kT0 + 4s, 1);
    EXPECT_EQ(p.HeldUntil(), kT0 + 103s);
    p.RateLimited(kT0 + 5s, kT0 + 5s, 1000000000);
    EXPECT_EQ(p.HeldUntil(), kT0 + 5s + 3600s);
}

TEST(Pacer, SendsFollowTheLowerCeilingEvenly) {
    struct {
        const char* pCase;
        int nAdaptive;  // 0: none
        int nFixed;
        int nRate;
    } cases[] = {
        {"fixed alone", 0, 1000, 1000},
        {"fixed below the service's", 2000, 1000, 1000},
        {"the service's below the fixed", 1000, 5000, 1000},
    };
    for (const auto& c : cases) {
        CPacer p;
        if (c.nAdaptive) {
            Answers(p, 2 * c.nAdaptive, 1s, kT0);
            p.RateLimited(kT0, kT0, -1);
        }
        EXPECT_EQ(p.Ceiling(kT0, c.nFixed), c.nRate) << c.pCase;
        // Tried every 0.1 ms for a second: the rate, and no window of 100 ms crowded.
        std::map<long long, int> per_window;
        int sent = 0;
        Clock::time_point next;
        for (int i = 0; i < 10000; ++i) {
            Clock::time_point at = kT0 + std::chrono::microseconds(100 * i);
            if (!p.TakeSend(at, c.nFixed, next)) {
                EXPECT_GT(next, at);
                continue;
            }
            ++sent;
            ++per_window[i / 1000];
        }
        EXPECT_NEAR(sent, c.nRate, c.nRate / 50) << c.pCase;
        for (const auto& w : per_window) EXPECT_LE(w.second, c.nRate / 10 + c.nRate / 50) << c.pCase;
    }
}

TEST(PacingSetting, ArgumentsAreCheckedAndNothingChangesOnARefusal) {
    using Qel::Push_Server::FixedPacing;
    struct {
        const char* pService;
        int nRate;
        int nResult;
    } cases[] = {
        {"fcm", 3000, 0},     {"apns", 10, 0},   {"huawei", 7, 0}, {"umeng", 5, 0},
        {"webpush", 9, 0},    {nullptr, 1, -1},  {"gcm", 1, -1},   {"FCM", 1, -1},
        {"fcm", -1, -1},      {"", 1, -1},       {"umeng_hd", 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PushServer_SetPacing(c.pService, c.nRate), c.nResult) << (c.pService ? c.pService : "(null)");
    EXPECT_EQ(FixedPacing(EStatsService::Fcm), 3000) << "the refused calls changed nothing";
    EXPECT_EQ(FixedPacing(EStatsService::Apns), 10);
    EXPECT_EQ(FixedPacing(EStatsService::Huawei), 7);
    EXPECT_EQ(FixedPacing(EStatsService::Umeng), 5);
    EXPECT_EQ(FixedPacing(EStatsService::UmengHd), 5) << "\"umeng\" names both Umeng types";
    EXPECT_EQ(PushServer_SetPacing("fcm", 0), 0);
    EXPECT_EQ(FixedPacing(EStatsService::Fcm), 0);
    Qel::Push_Server::ResetPacingForTest();
}

// ------------------------------------------------ against the quota-keeping fake

std::map<std::string, double> Stats() {
    // Room to spare: the counters may grow between the two calls.
    std::string text(static_cast<size_t>(PushServer_GetStats(nullptr, 0)) + 65536, '\0');
    int n = PushServer_GetStats(&text[0], static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(text.size()) - 1)));
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

std::string Row(const char* pName, const std::string& strApp, const char* pService) {
    return std::string(pName) + "{app=\"" + strApp + "\",service=\"" + pService + "\"}";
}

class PacingTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
        ASSERT_EQ(PushServer_SetRetryPolicy(10, 500, 120000), 0);
        m_pem = qelfakes::ReadFile(F().RsaKeyFile());
        InitApnsTeamA();
    }
    static CFakeServices& F() { return CFakeServices::Get(); }
    // An added app sending FCM v1 for its own project.
    int AddFcmApp(const std::string& strName, const std::string& strProject) {
        std::string config =
            "{\"fcm\":{\"service_account\":" + qeltest::ServiceAccountText("service_account", m_pem, strProject) + "}}";
        int app = PushServer_AddApp(strName.c_str(), config.c_str());
        EXPECT_GT(app, 0) << m_log->Dump();
        return app;
    }
    static void SendFcm(int nApp, int nCount, const char* pBody = "hello") {
        for (int i = 0; i < nCount; ++i) {
            FCM_INFO m = {"device-token", pBody, "lk"};
            ASSERT_GT(PushServer_SendAppMsg(nApp, MPU_FCM, &m, i), 0);
        }
    }
    // Waits for nCount reports in all; every one of them delivered.
    static void ExpectDelivered(size_t nCount) {
        ASSERT_TRUE(COutcomes::Get().WaitFor(nCount, 90000)) << COutcomes::Get().All().size() << " of " << nCount;
        for (const SOutcome& o : COutcomes::Get().All())
            ASSERT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason << " after " << o.nAttempts << " requests";
    }
    std::string m_pem;
};

TEST_F(PacingTest, CeilingFallsAtTheQuotaAndLaterSendsStayUnderIt) {
    int app = AddFcmApp("falls", "falls-project");
    F().FcmQuota(10, 100, -1, "falls-project");  // 100 a second
    SendFcm(app, 60);
    ExpectDelivered(60);
    auto stats = Stats();
    double ceiling = stats[Row("qelpush_send_rate", "falls", "fcm")];
    EXPECT_GE(ceiling, 1);
    EXPECT_LE(ceiling, 100) << "half the rate the service let through, raised at most a few times";
    EXPECT_GT(stats[Row("qelpush_paced_total", "falls", "fcm")], 0);
    // A second flood: paced under the quota, where 100 at once would draw 90 refusals.
    long long limited_before = F().FcmQuotaCount("falls-project").limited;
    SendFcm(app, 100);
    ExpectDelivered(160);
    long long limited = F().FcmQuotaCount("falls-project").limited - limited_before;
    EXPECT_LE(limited, 10) << "the second flood kept hitting the quota";
}

TEST_F(PacingTest, RetryAfterHoldsTheAppUntilItPasses) {
    int app = AddFcmApp("held", "held-project");
    F().FcmQuota(5, 100, 2, "held-project");
    SendFcm(app, 20, "flood");
    // Once the first refusal is reported (its retry waits), new messages wait for the hold too.
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) {
        refused = Stats()[Row("qelpush_send_rate", "held", "fcm")] > 0;
        if (!refused) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(refused);
    SendFcm(app, 5, "fresh");
    ExpectDelivered(25);
    std::vector<SRequest> requests = F().Fcm().Requests();
    long long first = -1;
    for (const SRequest& r : requests)
        if (r.path.find("held-project") != std::string::npos && (first < 0 || r.timeMs < first)) first = r.timeMs;
    int fresh = 0;
    for (const SRequest& r : requests) {
        if (r.body.find("fresh") == std::string::npos) continue;
        ++fresh;
        // The hold began with an answer to a request made at `first` or later.
        EXPECT_GE(r.timeMs, first + 1950) << "a message went during the Retry-After";
    }
    EXPECT_EQ(fresh, 5);
}

TEST_F(PacingTest, CeilingRisesAgainWhileNoRateLimitAnswerComes) {
    int app = AddFcmApp("recovers", "recovers-project");
    F().FcmQuota(10, 100, -1, "recovers-project");
    SendFcm(app, 40);
    ExpectDelivered(40);
    F().FcmQuota(-1);
    double low = Stats()[Row("qelpush_send_rate", "recovers", "fcm")];
    ASSERT_GE(low, 1);
    // Sends in each of the next seconds: each raises the ceiling by 10%.
    size_t total = 40;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        SendFcm(app, 5);
        total += 5;
        std::this_thread::sleep_for(100ms);
    }
    ExpectDelivered(total);
    double high = Stats()[Row("qelpush_send_rate", "recovers", "fcm")];
    EXPECT_GT(high, low * 1.15) << "low " << low << ", high " << high;
}

TEST_F(PacingTest, OneAppsRateLimitsSlowNoOtherAppOrService) {
    int limited = AddFcmApp("crowded", "crowded-project");
    int other = AddFcmApp("quiet", "quiet-project");
    F().FcmQuota(5, 100, 1, "crowded-project");
    SendFcm(limited, 30);
    ExpectDelivered(30);
    auto before = Stats();
    ASSERT_GE(before[Row("qelpush_send_rate", "crowded", "fcm")], 1);
    // The other app, and app 0's APNs, while the first one is still paced.
    SendFcm(other, 100);
    for (int i = 0; i < 50; ++i) {
        APNS_TOKEN_INFO m = {"a1b2c3", "com.example.app", "hi", nullptr, nullptr, nullptr, nullptr};
        ASSERT_GT(PushServer_SendMsg(MPU_APNS_TOKEN, &m, i), 0);
    }
    ExpectDelivered(180);
    auto after = Stats();
    EXPECT_EQ(after[Row("qelpush_paced_total", "quiet", "fcm")], 0);
    EXPECT_EQ(after[Row("qelpush_send_rate", "quiet", "fcm")], -1);
    EXPECT_EQ(after[Row("qelpush_paced_total", "default", "apns")], before[Row("qelpush_paced_total", "default", "apns")]);
    EXPECT_EQ(after[Row("qelpush_send_rate", "default", "apns")], -1);
    EXPECT_EQ(after[Row("qelpush_send_rate", "default", "fcm")], -1);
    EXPECT_EQ(F().FcmQuotaCount("quiet-project").limited, 0);
}

TEST_F(PacingTest, FixedCeilingPacesEveryAppOfItsServiceFromTheStart) {
    ASSERT_EQ(PushServer_SetPacing("fcm", 20), 0);
    int app = AddFcmApp("fixed", "fixed-project");
    SendFcm(app, 30);
    ExpectDelivered(30);
    auto stats = Stats();
    EXPECT_EQ(stats[Row("qelpush_send_rate", "fixed", "fcm")], 20);
    EXPECT_GT(stats[Row("qelpush_paced_total", "fixed", "fcm")], 0);
    EXPECT_EQ(stats[Row("qelpush_send_rate", "default", "apns")], -1) << "another service";
    // Requests spread at 20 a second: 30 take most of a second or more.
    std::vector<SRequest> requests = F().Fcm().Requests();
    ASSERT_EQ(requests.size(), 30u);
    auto minmax = std::minmax_element(requests.begin(), requests.end(),
                                      [](const SRequest& a, const SRequest& b) { return a.timeMs < b.timeMs; });
    EXPECT_GE(minmax.second->timeMs - minmax.first->timeMs, 1000 * (30 - 1) / 20 - 100);
}

TEST_F(PacingTest, UnInitEndsParkedMessagesEachWithItsOneReport) {
    ASSERT_EQ(PushServer_SetPacing("fcm", 1), 0);
    int app = AddFcmApp("stopped", "stopped-project");
    SendFcm(app, 6);
    // The first goes at once; the others wait a second each.
    ASSERT_EQ(F().Fcm().Requests(1, 10000).size(), 1u);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 10000));
    PushServer_UnInit();
    std::vector<SOutcome> all = COutcomes::Get().All();
    ASSERT_EQ(all.size(), 6u) << "one report each, none twice";
    std::map<int, int> by_id;
    int dropped = 0;
    for (const SOutcome& o : all) {
        ++by_id[o.nMsgID];
        if (o.nOutcome == PUSH_OUTCOME_DROPPED) {
            ++dropped;
            EXPECT_EQ(o.strReason, "deliveries stopped before it was sent");
        }
    }
    EXPECT_EQ(by_id.size(), 6u);
    EXPECT_EQ(dropped, 6 - static_cast<int>(F().Fcm().Requests().size()));
    EXPECT_GE(dropped, 4);
}

TEST_F(PacingTest, ParkedMessagesGoOnWithTheCredentialsThatTookOver) {
    ASSERT_EQ(PushServer_SetPacing("fcm", 4), 0);
    int app = AddFcmApp("rotated", "rotated-project");
    SendFcm(app, 8);
    ASSERT_EQ(F().Fcm().Requests(1, 10000).size(), 1u);
    std::string config =
        "{\"fcm\":{\"service_account\":" + qeltest::ServiceAccountText("service_account", m_pem, "rotated-project") + "}}";
    ASSERT_EQ(PushServer_UpdateApp(app, config.c_str()), 0) << m_log->Dump();
    ExpectDelivered(8);
    EXPECT_EQ(F().Fcm().Requests().size(), 8u);
}

// ------------------------------------------------ the take-back at a limit's start

// APNs at one stream a connection, answers after 50 ms: of a flood of 200
// most wait in the engine when the first 429 comes. Scripted: 20 answers,
// then one 429 (late enough that the 20 count for the rate), then 200s.
class TakeBackTest : public PacingTest {
protected:
    static constexpr int kCount = 200;
    void Flood(std::vector<SReply> vecFirst) {
        F().Config("{\"apnsMaxConcurrentStreams\":1}");
        SReply ok;
        ok.delayMs = 50;
        F().Apns().Script(vecFirst, ok);
        for (int i = 0; i < kCount; ++i) {
            std::string text = "msg#" + std::to_string(i) + "#";
            APNS_TOKEN_INFO m = {"a1b2c3", "com.example.app", text.c_str(), nullptr, nullptr, nullptr, nullptr};
            ASSERT_GT(PushServer_SendMsg(MPU_APNS_TOKEN, &m, i), 0);
        }
    }
    static SReply TooMany(int nDelayMs) {
        SReply r = SReply::Status(429, "{\"reason\":\"TooManyRequests\"}");
        r.delayMs = nDelayMs;
        return r;
    }
    // How often each message's text reached the service.
    static std::map<int, int> Sent() {
        std::map<int, int> sent;
        for (const SRequest& r : F().Apns().Requests()) {
            size_t at = r.body.find("msg#");
            if (at != std::string::npos) ++sent[std::atoi(r.body.c_str() + at + 4)];
        }
        return sent;
    }
    // One report per message, by its index (its user data).
    static std::map<int, SOutcome> ByIndex(const std::vector<SOutcome>& vecAll) {
        std::map<int, SOutcome> by_index;
        for (const SOutcome& o : vecAll)
            EXPECT_TRUE(by_index.emplace(static_cast<int>(o.nUserData), o).second) << "two reports for m" << o.nUserData;
        return by_index;
    }
};

TEST_F(TakeBackTest, UnwrittenRequestsWaitForTheRateAndGoOnceEach) {
    std::vector<SReply> first(20, SReply::Status(200));
    for (SReply& r : first) r.delayMs = 50;
    first.push_back(TooMany(100));
    Flood(first);
    ExpectDelivered(kCount);
    std::map<int, SOutcome> by_id = ByIndex(COutcomes::Get().All());
    ASSERT_EQ(by_id.size(), static_cast<size_t>(kCount));
    std::map<int, int> sent = Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kCount));
    int twice = 0, attempts = 0;
    for (const auto& s : sent) {
        EXPECT_LE(s.second, 2) << "m" << s.first;
        // Only the one the 429 answered went again; a taken-back one counts no attempt.
        twice += s.second == 2 ? 1 : 0;
        EXPECT_EQ(by_id[s.first].nAttempts, s.second) << "m" << s.first;
        attempts += by_id[s.first].nAttempts;
    }
    EXPECT_EQ(twice, 1);
    EXPECT_EQ(attempts, kCount + 1);
    // All of them were in the engine before the 429: what waited for the rate was taken back.
    EXPECT_TRUE(m_log->Contains("requests not yet written given back to their owner")) << m_log->Dump();
    EXPECT_GE(Stats()[Row("qelpush_paced_total", "default", "apns")], kCount / 2);
    EXPECT_GE(Stats()[Row("qelpush_send_rate", "default", "apns")], 1);
}

TEST_F(TakeBackTest, UnInitWhileTheyComeBackReportsEachOnce) {
    // No answer before the 429: the ceiling is 1 a second, so they wait.
    Flood({TooMany(100)});
    ASSERT_TRUE(m_log->WaitFor("requests not yet written wait for it", 1, 20000)) << m_log->Dump();
    PushServer_UnInit();
    std::map<int, SOutcome> by_id = ByIndex(COutcomes::Get().All());
    ASSERT_EQ(by_id.size(), static_cast<size_t>(kCount)) << "one report each";
    std::map<int, int> sent = Sent();
    int delivered = 0, dropped = 0;
    for (const auto& o : by_id) {
        EXPECT_LE(sent[o.first], 1) << "m" << o.first << " went twice";
        if (o.second.nOutcome == PUSH_OUTCOME_DELIVERED) {
            ++delivered;
            EXPECT_EQ(sent[o.first], 1) << "m" << o.first;
        } else if (o.second.nOutcome == PUSH_OUTCOME_DROPPED) {
            ++dropped;
            EXPECT_EQ(o.second.strReason, "deliveries stopped before it was sent") << "m" << o.first;
        }
    }
    EXPECT_GE(dropped, kCount / 2) << "taken back and waiting at UnInit";
    EXPECT_EQ(delivered + dropped + 1, kCount) << "all but the one the 429 answered";
}

}  // namespace

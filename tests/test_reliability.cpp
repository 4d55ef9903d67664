// Load, shut-down under load, and init/uninit cycles, through the exports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/push_settings.h"
#include "plugin_test.h"
#include "process_info.h"
#include "yarl.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::CFakeServices;
using qelfakes::SReply;
using Clock = std::chrono::steady_clock;

namespace {

using qeltest::kMeasureMemory;
using qeltest::ThreadCount;

// Counts lines instead of keeping them: a load run logs tens of thousands.
std::atomic<int> g_too_many{0};
void CountingSink(void*, int, const char*, const char* pText) {
    if (std::strstr(pText, "too many task!!!")) ++g_too_many;
}

class ReliabilityTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
    }
    void InitFcm() { ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "fcm-key", false, &CReports::Callback), 0); }
};

TEST_F(ReliabilityTest, EightHostThreadsOfFiveThousand) {
    yarl_SetSink(&CountingSink, nullptr);
    // Every round starts new engine and worker threads.
    qeltest::LimitAllocatorArenas();
    long rss_start = 0, rss_end = 0;
    for (int round = 0; round < 3; ++round) {
        CReports::Get().Clear();
        g_too_many = 0;
        InitFcm();
        std::mutex m;
        std::vector<int> ids;
        std::atomic<int> refused{0};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 8; ++t)
            hosts.emplace_back([&, t] {
                FCM_INFO msg = {"tok", "load", "lk"};
                std::vector<int> mine;
                for (int i = 0; i < 5000; ++i) {
                    int id = PushServer_SendMsg(MPU_FCM, &msg, t * 10000 + i);
                    if (id > 0)
                        mine.push_back(id);
                    else
                        ++refused;
                }
                std::lock_guard<std::mutex> l(m);
                ids.insert(ids.end(), mine.begin(), mine.end());
            });
        for (auto& h : hosts) h.join();
        ASSERT_TRUE(CReports::Get().WaitFor(ids.size(), 120000)) << CReports::Get().All().size() << " of " << ids.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto reports = CReports::Get().All();
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << "an ID was given twice";
        EXPECT_EQ(reports.size(), ids.size()) << "not exactly one report per accepted message";
        std::set<int> reported;
        for (const auto& r : reports) {
            reported.insert(r.nMsgID);
            EXPECT_TRUE(r.bSuccess);
        }
        EXPECT_EQ(reported, std::set<int>(ids.begin(), ids.end()));
        EXPECT_EQ(static_cast<size_t>(refused.load()) + ids.size(), 40000u);
        EXPECT_GT(refused.load(), 0) << "the 1000-task limit never refused";
        EXPECT_EQ(g_too_many.load(), refused.load());
        // Measured with the round's work all reported and the plug-in still
        // up: after UnInit the figure moves with what the allocator happens
        // to hand back. Two rounds warm the allocator and libcurl (8.x keeps
        // more caches than 7.88); the third must not grow: a leak grows
        // every round.
        long rss = qeltest::ResidentKb();
        std::printf("round %d: accepted %zu, refused %d, RSS %ld KiB\n", round, ids.size(), refused.load(), rss);
        PushServer_UnInit();
        if (round == 1) rss_start = rss;
        if (round == 2) rss_end = rss;
    }
    if (kMeasureMemory) {
        // Thousands in flight leave up to about 20 MiB of allocator noise
        // between rounds; a leak of 10 KiB a message grows 30 MiB a round.
        EXPECT_LT(rss_end - rss_start, 32 * 1024) << "memory grew by more than 32 MiB over a third run";
    }
    yarl_SetSink(nullptr, nullptr);
}

TEST_F(ReliabilityTest, UnInitUnderLoadIsBoundedByTheTransferUnderWay) {
    std::string key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
    InitDataV20 d = BaseInit();
    d.pFcmProjectName = "fcm-key";
    d.pAPNSTeamID = "TEAM";
    d.pAPNSKeyID = "KEY";
    d.pAPNSAuthKey = key.c_str();
    d.pUMengAppKey = "k";
    d.pUMengAppMasterSecret = "s";
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    CFakeServices& f = CFakeServices::Get();
    // APNs and Umeng into their hold-backs, FCM transfers of 800 ms under way and queued.
    f.Apns().Script({SReply::Status(403, "{\"reason\":\"InvalidProviderToken\"}")});
    STransferLimits limits;
    limits.nUmengSeconds = 1;
    SetTransferLimitsForTest(limits);
    f.Umeng().Script({SReply::Action("hang")});
    APNS_TOKEN_INFO apns = {"a1b2", "topic", "b", nullptr, nullptr, nullptr, nullptr};
    UMENG_INFO umeng = {"tok", "e", "m"};
    PushServer_SendMsg(MPU_APNS_TOKEN, &apns, 0);
    PushServer_SendMsg(MPU_UMENG, &umeng, 0);
    ASSERT_TRUE(m_log->WaitFor("apns will reconnect after [15000] ms"));
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 1, 10000));
    for (int i = 0; i < 5; ++i) {
        PushServer_SendMsg(MPU_APNS_TOKEN, &apns, 0);
        PushServer_SendMsg(MPU_UMENG, &umeng, 0);
    }
    SReply slow = SReply::Status(200, "{\"failure\":0}");
    slow.delayMs = 800;
    f.Fcm().Script({}, slow);
    FCM_INFO fcm = {"tok", "b", "lk"};
    std::set<int> fcm_ids;
    for (int i = 0; i < 200; ++i) fcm_ids.insert(PushServer_SendMsg(MPU_FCM, &fcm, 0));
    ASSERT_GE(f.Fcm().Requests(10, 10000).size(), 10u);
    size_t reports_before = CReports::Get().All().size();

    auto t0 = Clock::now();
    PushServer_UnInit();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The bound: the 800 ms transfers in flight plus one 500 ms poll of a
    // hold-back, with a second of slack for slow or sanitized machines.
    EXPECT_LT(took, 2.3);
    std::printf("UnInit under load took %.0f ms\n", took * 1000);
    auto reports = CReports::Get().All();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CReports::Get().All().size(), reports.size()) << "a report came after UnInit returned";
    // Every transfer in flight was reported, once; the messages in a
    // hold-back or still queued were dropped unreported.
    std::set<int> reported;
    for (size_t i = reports_before; i < reports.size(); ++i) {
        EXPECT_TRUE(reported.insert(reports[i].nMsgID).second) << "msg " << reports[i].nMsgID << " reported twice";
        EXPECT_EQ(fcm_ids.count(reports[i].nMsgID), 1u) << "not an FCM message in flight";
    }
    EXPECT_GE(reported.size(), 10u);

    // And it comes back.
    qeltest::AimPluginAt(f);
    f.Reset();
    InitFcm();
    CReports::Get().Clear();
    ASSERT_GT(PushServer_SendMsg(MPU_FCM, &fcm, 0), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    EXPECT_TRUE(CReports::Get().All()[0].bSuccess);
}

// A thousand APNs messages are in flight together on one connection per
// engine thread, each reported once.
TEST_F(ReliabilityTest, ThousandMessagesShareOneConnectionPerEngineThread) {
    qeltest::SetEnv("QELPUSH_ENGINE_THREADS", "2");
    std::string key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
    InitDataV20 d = BaseInit();
    d.pAPNSTeamID = "TEAM";
    d.pAPNSKeyID = "KEY";
    d.pAPNSAuthKey = key.c_str();
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    qeltest::UnsetEnv("QELPUSH_ENGINE_THREADS");
    CFakeServices& f = CFakeServices::Get();
    SReply slow = SReply::Status(200);
    slow.delayMs = 300;
    f.Apns().Script({}, slow);
    APNS_TOKEN_INFO apns = {"a1b2", "topic", "b", nullptr, nullptr, nullptr, nullptr};
    std::set<int> ids;
    while (ids.size() < 1000) {
        int id = PushServer_SendMsg(MPU_APNS_TOKEN, &apns, 0);
        if (id > 0)
            ids.insert(id);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the 1000-task limit: wait
    }
    ASSERT_TRUE(CReports::Get().WaitFor(1000, 60000));
    std::set<int> reported;
    for (const auto& r : CReports::Get().All()) {
        EXPECT_TRUE(r.bSuccess);
        EXPECT_TRUE(reported.insert(r.nMsgID).second) << "reported twice";
    }
    EXPECT_EQ(reported, ids);
    EXPECT_LE(f.Apns().Connections(), 2);
    EXPECT_GT(f.Apns().MaxConcurrent(), 100) << "the messages did not overlap";
}

// A host callback that takes its time holds one worker, not the wire:
// while the first report's callback is still blocked, a hundred more
// messages go out and are reported.
std::mutex g_slow_mutex;
std::condition_variable g_slow_cond;
bool g_slow_release = false;
std::atomic<int> g_slow_reports{0};
void SlowFirstCallback(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) {
    if (pUserData == 1) {
        std::unique_lock<std::mutex> lock(g_slow_mutex);
        g_slow_cond.wait_for(lock, std::chrono::seconds(30), [] { return g_slow_release; });
    }
    ++g_slow_reports;
    CReports::Callback(nMsgID, bSuccess, pInvalidToken, pUserData);
}

TEST_F(ReliabilityTest, SlowHostCallbackDoesNotHoldBackOtherMessages) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "fcm-key", false, &SlowFirstCallback), 0);
    CFakeServices& f = CFakeServices::Get();
    FCM_INFO fcm = {"tok", "b", "lk"};
    ASSERT_GT(PushServer_SendMsg(MPU_FCM, &fcm, 1), 0);
    ASSERT_EQ(f.Fcm().Requests(1, 10000).size(), 1u);
    for (int i = 0; i < 100; ++i) ASSERT_GT(PushServer_SendMsg(MPU_FCM, &fcm, 2), 0);
    EXPECT_EQ(f.Fcm().Requests(101, 10000).size(), 101u);
    ASSERT_TRUE(CReports::Get().WaitFor(100));
    EXPECT_EQ(g_slow_reports.load(), 100) << "the slow callback had already returned";
    {
        std::lock_guard<std::mutex> lock(g_slow_mutex);
        g_slow_release = true;
    }
    g_slow_cond.notify_all();
    ASSERT_TRUE(CReports::Get().WaitFor(101));
}

TEST_F(ReliabilityTest, HundredInitSendUnInitCycles) {
    yarl_SetSink(&CountingSink, nullptr);  // keeps memory flat across cycles
    InitFcm();
    FCM_INFO fcm = {"tok", "b", "lk"};
    PushServer_SendMsg(MPU_FCM, &fcm, 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    PushServer_UnInit();
    int threads = ThreadCount();
    long rss = qeltest::ResidentKb();
    for (int i = 0; i < 100; ++i) {
        CReports::Get().Clear();
        InitFcm();
        ASSERT_GT(PushServer_SendMsg(MPU_FCM, &fcm, i), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(1)) << "cycle " << i;
        PushServer_UnInit();
    }
    EXPECT_LE(ThreadCount(), threads) << "threads grew over the cycles";
    if (kMeasureMemory) {
        EXPECT_LT(qeltest::ResidentKb() - rss, 8 * 1024);
    }
    yarl_SetSink(nullptr, nullptr);
}

}  // namespace

// PushServer_SendAppMsgBatch: each record as PushServer_SendMsg takes it,
// the accepted ones handed over together, against the fake APNs.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test.h"

using qelfakes::CFakeServices;
using qelfakes::SReply;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::SOutcome;

namespace {

class BatchTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
    }
    static CFakeServices& F() { return CFakeServices::Get(); }
    static std::string TeamAConfig() {
        const qelfakes::SApnsTeam& team = F().ApnsTeamA();
        return "{\"apns\":{\"team_id\":" + qeltest::JsonQuoted(team.teamId) + ",\"key_id\":" +
               qeltest::JsonQuoted(team.keyId) + ",\"key\":" + qeltest::JsonQuoted(qelfakes::ReadFile(team.keyFile)) +
               "}}";
    }
};

struct SBatch {
    std::vector<APNS_TOKEN_INFO> vRecords;
    std::vector<const void*> vPointers;
    std::vector<intptr_t> vUser;
    std::vector<int> vIds, vWhy;
    explicit SBatch(size_t n) : vIds(n, 0), vWhy(n, -7) {}
    int Send(int nApp) {
        return PushServer_SendAppMsgBatch(nApp, MPU_APNS_TOKEN, vPointers.data(), vUser.data(),
                                          static_cast<int>(vPointers.size()), vIds.data(), vWhy.data());
    }
};

SBatch Copies(size_t n, const char* pBody = "hello") {
    SBatch b(n);
    b.vRecords.assign(n, APNS_TOKEN_INFO{"a1b2c3", "com.example.app", pBody, nullptr, nullptr, nullptr, nullptr});
    for (size_t i = 0; i < n; ++i) {
        b.vPointers.push_back(&b.vRecords[i]);
        b.vUser.push_back(static_cast<intptr_t>(1000 + i));
    }
    return b;
}

// Good and bad records mixed: a refusal stops none of the others, the
// accepted ones get rising IDs and one report each, carrying their own user
// value and sent with their own texts.
TEST_F(BatchTest, MixedRecordsEachAsSendMsgWouldTakeThem) {
    InitApnsTeamA();
    const APNS_TOKEN_INFO good1 = {"a1b2c3", "com.example.app", "one", nullptr, nullptr, nullptr, nullptr};
    const APNS_TOKEN_INFO not_hex = {"zz", "com.example.app", "bad", nullptr, nullptr, nullptr, nullptr};
    const APNS_TOKEN_INFO good2 = {"a1b2c3", "com.example.app", "two", nullptr, nullptr, nullptr, nullptr};
    const APNS_TOKEN_INFO no_topic = {"a1b2c3", nullptr, "bad", nullptr, nullptr, nullptr, nullptr};
    const std::string long_body(2048, 'x');
    const APNS_TOKEN_INFO too_long = {"a1b2c3", "com.example.app", long_body.c_str(), nullptr, nullptr, nullptr, nullptr};
    const APNS_TOKEN_INFO good3 = {"a1b2c3", "com.example.app", "three", nullptr, nullptr, nullptr, nullptr};
    const void* records[] = {&good1, &not_hex, nullptr, &good2, &no_topic, &too_long, &good3};
    const intptr_t user[] = {11, 12, 13, 14, 15, 16, 17};
    const int kN = 7;
    int ids[kN], why[kN];
    EXPECT_EQ(PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, records, user, kN, ids, why), 3);
    const bool good[kN] = {true, false, false, true, false, false, true};
    int last = 0;
    for (int i = 0; i < kN; ++i) {
        if (good[i]) {
            EXPECT_GT(ids[i], last) << i;
            last = ids[i];
            EXPECT_EQ(why[i], PUSH_REFUSED_NONE) << i;
        } else {
            EXPECT_EQ(ids[i], -1) << i;
            EXPECT_EQ(why[i], PUSH_REFUSED_INVALID) << i;
        }
    }
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3));
    std::map<int, SOutcome> out;
    for (const SOutcome& o : COutcomes::Get().All()) EXPECT_TRUE(out.emplace(o.nMsgID, o).second) << "twice: " << o.nMsgID;
    ASSERT_EQ(out.size(), 3u);
    for (int i : {0, 3, 6}) {
        EXPECT_EQ(out[ids[i]].nOutcome, PUSH_OUTCOME_DELIVERED) << i;
        EXPECT_EQ(out[ids[i]].nUserData, user[i]) << i;
    }
    std::multiset<std::string> bodies;
    for (const auto& r : F().Apns().Requests(3, 5000)) {
        for (const char* b : {"one", "two", "three", "bad"})
            if (r.body.find(std::string("\"body\":\"") + b + "\"") != std::string::npos) bodies.insert(b);
    }
    EXPECT_EQ(bodies, (std::multiset<std::string>{"one", "two", "three"}));

    // Without user values each message carries 0; without refusals only the IDs come back.
    COutcomes::Get().Clear();
    EXPECT_EQ(PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, records, nullptr, 2, ids, nullptr), 1);
    EXPECT_GT(ids[0], last);
    EXPECT_EQ(ids[1], -1);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(COutcomes::Get().All()[0].nUserData, 0);
}

// Host threads batching at once into one provider, while its workers give
// blocks back: every accepted message has an ID of its own, one report with
// its own user value, and goes out with its own text (no block serves two).
TEST_F(BatchTest, ConcurrentBatchesKeepIdsReportsAndTextsApart) {
    InitApnsTeamA();
    constexpr int kThreads = 4, kBatches = 3, kPer = 40;
    std::vector<std::string> bodies(kThreads * kBatches * kPer);
    for (size_t i = 0; i < bodies.size(); ++i) bodies[i] = "m" + std::to_string(i);
    std::vector<int> ids(bodies.size(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                const size_t first = static_cast<size_t>((t * kBatches + b) * kPer);
                SBatch batch(kPer);
                batch.vRecords.resize(kPer);
                for (size_t k = 0; k < kPer; ++k) {
                    batch.vRecords[k] = {"a1b2c3", "com.example.app", bodies[first + k].c_str(), nullptr,
                                         nullptr, nullptr, nullptr};
                    batch.vPointers.push_back(&batch.vRecords[k]);
                    batch.vUser.push_back(static_cast<intptr_t>(first + k));
                }
                batch.Send(0);
                std::copy(batch.vIds.begin(), batch.vIds.end(), ids.begin() + static_cast<long>(first));
            }
        });
    for (auto& th : threads) th.join();
    std::map<int, size_t> by_id;
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_GT(ids[i], 0) << i;  // the queue takes all of them
        EXPECT_TRUE(by_id.emplace(ids[i], i).second) << "ID twice: " << ids[i];
    }
    ASSERT_TRUE(COutcomes::Get().WaitFor(ids.size()));
    std::set<int> reported;
    for (const SOutcome& o : COutcomes::Get().All()) {
        EXPECT_TRUE(reported.insert(o.nMsgID).second) << "reported twice: " << o.nMsgID;
        ASSERT_EQ(by_id.count(o.nMsgID), 1u) << o.nMsgID;
        EXPECT_EQ(o.nUserData, static_cast<intptr_t>(by_id[o.nMsgID]));
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED);
    }
    EXPECT_EQ(reported.size(), ids.size());
    std::multiset<std::string> sent;
    for (const auto& r : F().Apns().Requests(ids.size(), 10000)) {
        const std::string key = "\"body\":\"";
        size_t at = r.body.find(key);
        if (at == std::string::npos) continue;
        at += key.size();
        sent.insert(r.body.substr(at, r.body.find('"', at) - at));
    }
    EXPECT_EQ(sent, std::multiset<std::string>(bodies.begin(), bodies.end()));
}

// A refusal of the batch as a whole (its app, its type, the plug-in's
// state) is every record's.
TEST_F(BatchTest, RefusalsOfTheWholeBatchReachEveryRecord) {
    SBatch before = Copies(3);
    EXPECT_EQ(before.Send(0), 0);
    for (int w : before.vWhy) EXPECT_EQ(w, PUSH_REFUSED_NOT_INITIALISED);

    InitApnsTeamA();
    int app = PushServer_AddApp("leaving", TeamAConfig().c_str());
    ASSERT_GT(app, 0);
    ASSERT_EQ(PushServer_RemoveApp(app, 0), 0);
    struct {
        int app, type, why;
    } cases[] = {
        {app, MPU_APNS_TOKEN, PUSH_REFUSED_NO_APP},
        {app + 1000, MPU_APNS_TOKEN, PUSH_REFUSED_NO_APP},
        {0, MPU_HUAWEI, PUSH_REFUSED_NO_PROVIDER},
        {0, MPU_IPHONE, PUSH_REFUSED_UNSUPPORTED},
        {0, 42, PUSH_REFUSED_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        SBatch b = Copies(3);
        EXPECT_EQ(PushServer_SendAppMsgBatch(c.app, c.type, b.vPointers.data(), b.vUser.data(), 3, b.vIds.data(),
                                             b.vWhy.data()),
                  0)
            << c.app << "/" << c.type;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(b.vIds[i], -1);
            EXPECT_EQ(b.vWhy[i], c.why) << c.app << "/" << c.type;
        }
        EXPECT_EQ(PushServer_LastRefusal(), c.why);
    }
    EXPECT_TRUE(COutcomes::Get().All().empty()) << "no report for a refused message";
}

TEST_F(BatchTest, EmptyBatchesAndMissingArrays) {
    InitApnsTeamA();
    SBatch b = Copies(2);
    EXPECT_EQ(PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, b.vPointers.data(), b.vUser.data(), 0, b.vIds.data(),
                                         b.vWhy.data()),
              0);
    EXPECT_EQ(b.vIds, (std::vector<int>{0, 0})) << "nothing written for no records";
    struct {
        const void* const* records;
        int count;
        int* ids;
    } cases[] = {
        {nullptr, 2, b.vIds.data()},
        {b.vPointers.data(), 2, nullptr},
        {b.vPointers.data(), -1, b.vIds.data()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PushServer_SendAppMsgBatch(0, MPU_APNS_TOKEN, c.records, nullptr, c.count, c.ids, nullptr), -1)
            << c.count;
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    }
    EXPECT_TRUE(COutcomes::Get().All().empty());
}

// The queue's bound of 1000 tasks counts the batch's own tasks before they
// are posted: the records past it are refused as full, the ones before it
// keep their order, and each accepted one is reported once.
TEST_F(BatchTest, PastTheQueueBoundTheRestIsRefusedAsFull) {
    InitApnsTeamA();
    const size_t kN = 1050;
    SBatch b = Copies(kN);
    EXPECT_EQ(b.Send(0), 1000);
    for (size_t i = 0; i < kN; ++i) {
        if (i < 1000) {
            ASSERT_EQ(b.vWhy[i], PUSH_REFUSED_NONE) << i;
            if (i > 0) {
                ASSERT_GT(b.vIds[i], b.vIds[i - 1]) << i;
            }
        } else {
            ASSERT_EQ(b.vIds[i], -1) << i;
            ASSERT_EQ(b.vWhy[i], PUSH_REFUSED_QUEUE_FULL) << i;
        }
    }
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_QUEUE_FULL);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1000, 30000));
    std::map<int, long long> users;
    for (const SOutcome& o : COutcomes::Get().All()) {
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED);
        EXPECT_TRUE(users.emplace(o.nMsgID, o.nUserData).second) << "twice: " << o.nMsgID;
    }
    ASSERT_EQ(users.size(), 1000u);
    for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(users[b.vIds[i]], static_cast<long long>(1000 + i));

    // An app's bound of messages alive holds for a batch as for single sends.
    std::string config = TeamAConfig();
    config.insert(config.size() - 1, ",\"limits\":{\"max_alive\":20}");
    int app = PushServer_AddApp("bounded", config.c_str());
    ASSERT_GT(app, 0);
    COutcomes::Get().Clear();
    F().Apns().Script({}, SReply::Action("hang"));
    SBatch c = Copies(30);
    EXPECT_EQ(c.Send(app), 20);
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(c.vWhy[i], i < 20 ? PUSH_REFUSED_NONE : PUSH_REFUSED_QUEUE_FULL) << i;
    EXPECT_EQ(PushServer_RemoveApp(app, 0), 0);  // the hanging ones end now
    ASSERT_TRUE(COutcomes::Get().WaitFor(20));
    EXPECT_EQ(COutcomes::Get().All().size(), 20u);
}

}  // namespace

// The provider base: message IDs, block pools, the copy into pooled blocks
// and the dispatch to the worker pool, with a small provider of the tests'
// own in place of a real service.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "message/push_msg_center_mgr.h"

using namespace Qel::Push_Server;
using qeltest::CLogCapture;

namespace {

// A gate that opens once: tests hold worker threads inside a send until they have looked at the
// state in between. It never closes again, so a Wait that comes after Open returns at once.
class CLatch {
public:
    void Open() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m);
        // The predicate is tested before the first sleep and after each wake-up, so neither an
        // Open that came earlier nor a spurious wake-up can mislead a waiter.
        cv.wait(l, [&] { return open; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};

// Records what each send saw, optionally waits on a latch, and gives the
// blocks back like a real provider.
class CTestProvider : public CMsgCenterMgr {
public:
    // The texts are copied into strings because the blocks they came from go back to their pool
    // before a test gets to look at them.
    struct SSeen {
        int nMsgID;
        intptr_t pUserData;
        std::vector<std::string> texts;  // "<null>" for a null field
    };

    explicit CTestProvider(int nType) : m_type(nType) {}
    // As PushServer_UnInit does: the pool stops before its providers go, so
    // that no task still ends a message of this one.
    ~CTestProvider() override;

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override {
        if (IsUninited()) return;
        ++m_started;
        if (m_latch) m_latch->Wait();
        const char** fields = reinterpret_cast<const char**>(&stMsg.MSG_TYPE);
        size_t n = m_type == MPU_APNS_TOKEN ? 7 : 3;
        SSeen seen{stMsg.nMsgID, stMsg.pUserData, {}};
        for (size_t i = 0; i < n; ++i) seen.texts.push_back(fields[i] ? fields[i] : "<null>");
        GiveBackBlocks(stMsg, m_type);
        std::lock_guard<std::mutex> l(m_mutex);
        m_seen.push_back(seen);
        m_cv.notify_all();
    }

    void* TakeMemoryBlock(CMemoryPool* pPool) override {
        if (m_fail_at_block > 0 && ++m_blocks_asked == m_fail_at_block) return nullptr;
        return CMsgCenterMgr::TakeMemoryBlock(pPool);
    }

    // Counts all sends since the provider was made, not those since the last call. Returns false
    // when the time runs out first.
    bool WaitSeen(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_seen.size() >= n; });
    }
    // Returns a copy made under the lock, so a test can walk it while workers go on adding
    // entries.
    std::vector<SSeen> Seen() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_seen;
    }
    CMemoryPool* Small() { return m_mem_pool.get(); }
    CMemoryPool* Large() { return m_large_mem_pool.get(); }
    // Leaves the provider with a null large pool, which is how a test reaches the null-pool path
    // of GetMemoryBlock through CopyMemToSend.
    void DropLargePool() { m_large_mem_pool.reset(); }

    // Decides how many fields SendMsgToMPU reads and which pool they return to, so it must match
    // the type given to CopyMemToSend for each message that is accepted.
    int m_type;
    // Not owned. Workers read it without a lock, so a test sets it before its first post.
    CLatch* m_latch = nullptr;
    int m_fail_at_block = 0;
    int m_blocks_asked = 0;
    // Atomic because up to 16 workers raise it at once while the test thread polls it.
    std::atomic<int> m_started{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SSeen> m_seen;
};

// The thread manager is one per process and finds pools by name, so a pool left behind by one test
// would be met by the next one in the same process.
Qel::Base::CThreadManager& TM() { return Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance(); }

CTestProvider::~CTestProvider() { TM().ReleaseThread(kPoolName, false); }

class MsgCenterTest : public ::testing::Test {
protected:
    // A pool of at most 16 workers with an idle timeout of 5 seconds; 0 in place of an ID means
    // that no pool was made. ReleaseWaitsForRunningSendsAndDropsQueuedOnes relies on the 16.
    void SetUp() override { ASSERT_NE(TM().GetAvailableThreadpool(kPoolName, 1, 16, 5), 0u); }
    // Often the second or third release of the same name, after the test body and the provider's
    // destructor, so releasing a pool that is already gone has to be harmless.
    void TearDown() override { TM().ReleaseThread(kPoolName, false); }
    CLogCapture m_log;
};

// ctest runs every test in a process of its own, so this sees a fresh counter.
TEST(MsgIdTest, StartsAtOneAndStepsByOne) {
    EXPECT_EQ(CreateMsgID(), 1);
    EXPECT_EQ(CreateMsgID(), 2);
    EXPECT_EQ(CreateMsgID(), 3);
}

TEST(MsgIdTest, WrapsBelowTwoBillion) {
    SetMsgIdCounterForTest(1999999999);
    EXPECT_EQ(CreateMsgID(), 1999999999);
    EXPECT_EQ(CreateMsgID(), 1);
    SetMsgIdCounterForTest(2000000000);
    EXPECT_EQ(CreateMsgID(), 1);
    SetMsgIdCounterForTest(2100000000);
    EXPECT_EQ(CreateMsgID(), 1);
    // A batch's IDs rise without a gap and never pass the limit: they start at 1 then.
    SetMsgIdCounterForTest(1999999998);
    EXPECT_EQ(CreateMsgIDs(2), 1999999998);
    EXPECT_EQ(CreateMsgID(), 1);
    SetMsgIdCounterForTest(1999999998);
    EXPECT_EQ(CreateMsgIDs(3), 1);
    EXPECT_EQ(CreateMsgID(), 4);
}

TEST(MsgIdTest, ConcurrentCallsNeverShareAnId) {
    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own vector, so the test needs no lock that could hide a
            // race inside CreateMsgID. 8 threads times 20000 calls make 160000 IDs, and a shared
            // one would leave the set smaller.
            for (int i = 0; i < 20000; ++i) got[t].push_back(CreateMsgID());
        });
    for (auto& t : threads) t.join();
    std::set<int> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 160000u);
    // 0 is what callers pass to CopyMemToSend to ask for a new ID, so it can't be an ID itself.
    EXPECT_EQ(all.count(0), 0u);
}

TEST(MemoryPoolTest, FreeOfNullAndReuse) {
    CMemoryPool pool(256);
    pool.Free(nullptr);
    // Freeing null must not be counted as a block given back, or the count would stand at -1 here.
    EXPECT_EQ(pool.GetOutstandingCount(), 0);
    void* a = pool.Allocate();
    ASSERT_NE(a, nullptr);
    pool.Free(a);
    EXPECT_EQ(pool.Allocate(), a);  // the block given back is the next one out
    // Destroying the pool with this block still out releases it too (LeakSanitizer checks).
}

// Half the threads take their blocks in batch scopes (all free blocks at
// once, the rest given back at the scope's end), the others one by one.
TEST(MemoryPoolTest, ManyThreadsNeverHoldTheSameBlock) {
    CMemoryPool pool(2048);
    std::mutex m;
    std::set<void*> out;
    std::atomic<int> dupes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<void*> mine;
            std::unique_ptr<CMemoryPool::CBatchScope> scope;
            for (int i = 0; i < 5000; ++i) {
                if (t % 2 == 1 && i % 50 == 0) {
                    scope.reset();
                    scope.reset(new CMemoryPool::CBatchScope);
                }
                void* p = pool.Allocate();
                {
                    std::lock_guard<std::mutex> l(m);
                    if (!out.insert(p).second) ++dupes;
                }
                mine.push_back(p);
                if (mine.size() > 8) {
                    {
                        std::lock_guard<std::mutex> l(m);
                        out.erase(mine.front());
                    }
                    pool.Free(mine.front());
                    mine.erase(mine.begin());
                }
            }
            scope.reset();
            for (void* p : mine) {
                {
                    std::lock_guard<std::mutex> l(m);
                    out.erase(p);
                }
                pool.Free(p);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(dupes.load(), 0);
    EXPECT_EQ(pool.GetOutstandingCount(), 0);
}

TEST_F(MsgCenterTest, GetMemoryBlockZeroesReusedBlocksAndIgnoresNullPool) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    EXPECT_EQ(p.GetMemoryBlock(nullptr), nullptr);
    // A null pool is answered with null and without a log line.
    EXPECT_TRUE(m_log.Lines().empty());
    for (CMemoryPool* pool : {p.Small(), p.Large()}) {
        char* a = static_cast<char*>(p.GetMemoryBlock(pool));
        std::memset(a, 'x', static_cast<size_t>(pool->GetBlockSize()));
        pool->Free(a);
        char* b = static_cast<char*>(p.GetMemoryBlock(pool));
        // The zero check below proves something only if this is the block that was filled with x;
        // a fresh one might be zero anyway.
        ASSERT_EQ(a, b);
        for (int i = 0; i < pool->GetBlockSize(); ++i) ASSERT_EQ(b[i], 0) << i;
        pool->Free(b);
    }
}

TEST_F(MsgCenterTest, UnInitDropsPools) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    EXPECT_NE(p.Small(), nullptr);
    EXPECT_EQ(p.UnInit(), 0);
    EXPECT_EQ(p.Small(), nullptr);
    EXPECT_EQ(p.Large(), nullptr);
}

TEST_F(MsgCenterTest, MessageReachesTheProviderAndBlocksGoBack) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    // Taking an ID by hand shows where the counter stands, so the first message must get exactly
    // the next one.
    int first = CreateMsgID();
    FCM_INFO rec = {"token-1", "body-1", "loc-1"};
    int id = p.CopyMemToSend(MPU_FCM, &rec, 77, 0);
    EXPECT_EQ(id, first + 1);
    int id2 = p.CopyMemToSend(MPU_FCM, &rec, 78, 0);
    EXPECT_EQ(id2, id + 1);
    ASSERT_TRUE(p.WaitSeen(2));
    auto seen = p.Seen();
    for (const auto& s : seen) {
        EXPECT_EQ(s.texts, (std::vector<std::string>{"token-1", "body-1", "loc-1"}));
        // Two workers may finish in either order, so the user data is matched through the message
        // ID and not through the position in the list.
        EXPECT_EQ(s.pUserData, s.nMsgID == id ? 77 : 78);
    }
    // Stops the workers first, so that the counts and log lines below are read when no task is
    // running.
    TM().ReleaseThread(kPoolName, false);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 0);
    EXPECT_EQ(m_log.Count("task count is [", 2), 2);
}

// With no pool to take the task, no report would ever come: the message is
// refused and its blocks go back.
TEST_F(MsgCenterTest, MessageThatNoPoolTakesIsRefusedAndGivesItsBlocksBack) {
    CTestProvider p(MPU_APNS_TOKEN);
    ASSERT_EQ(p.Init(), 0);
    TM().ReleaseThread(kPoolName, false);
    APNS_TOKEN_INFO rec = {"a1b2", "topic", "body", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(p.CopyMemToSend(MPU_APNS_TOKEN, &rec, 0, 0), -1);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 0);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    EXPECT_EQ(m_log.Count("could not be posted", 5), 1);
}

// A worker that cannot be made: the post fails, the host is told to offer
// it again, nothing of it runs, and the pool still shuts down.
TEST_F(MsgCenterTest, WorkerThreadThatCannotBeMadeRefusesThePost) {
    // The pool from SetUp may already have a worker, so it goes first. The failures are armed
    // before the new pool is made: one is used up by its first worker, the other by the first
    // post. The pool still gets an ID without any worker, and the second post makes a thread
    // normally.
    TM().ReleaseThread(kPoolName, false);
    Qel::Base::CThreadManager::FailThreadCreationsForTest(2);  // the pool's first worker and the next
    ASSERT_NE(TM().GetAvailableThreadpool(kPoolName, 1, 16, 5), 0u);
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    FCM_INFO rec = {"token", "body", "loc"};
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), -1);
    EXPECT_EQ(Qel::Push_Server::LastRefusal(), PUSH_REFUSED_NO_MEMORY);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    ASSERT_GT(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), 0) << "threads can be made again";
    ASSERT_TRUE(p.WaitSeen(1));
    // Two posts but one start: the refused message was not left in the queue for the worker that
    // came later.
    EXPECT_EQ(p.m_started.load(), 1);
}

TEST_F(MsgCenterTest, TextsUpToTheBlockSizeArriveWhole) {
    CTestProvider p(MPU_APNS_TOKEN);
    ASSERT_EQ(p.Init(), 0);
    // 255 characters and the terminator fill a small block of 256 bytes; 2047 and the terminator
    // fill a large one of 2048.
    std::string token(255, 'a');
    std::string body(2047, 'b');
    APNS_TOKEN_INFO rec = {token.c_str(), "topic", body.c_str(), nullptr, nullptr, nullptr, nullptr};
    ASSERT_GT(p.CopyMemToSend(MPU_APNS_TOKEN, &rec, 0, 0), 0);
    ASSERT_TRUE(p.WaitSeen(1));
    auto s = p.Seen()[0];
    EXPECT_EQ(s.texts[0], token);
    EXPECT_EQ(s.texts[2], body);
}

TEST_F(MsgCenterTest, ApnsWithTokenAndTopicOnlyTakesTwoSmallBlocks) {
    CTestProvider p(MPU_APNS_TOKEN);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    // Keeps the send from finishing, so the blocks are still out when they are counted. Without
    // the latch the worker might have returned them already.
    p.m_latch = &latch;
    APNS_TOKEN_INFO rec = {"a1b2", "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_GT(p.CopyMemToSend(MPU_APNS_TOKEN, &rec, 0, 0), 0);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 2);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(1));
    // A null field takes no block and reaches the provider as null, not as an empty text.
    EXPECT_EQ(p.Seen()[0].texts,
              (std::vector<std::string>{"a1b2", "topic", "<null>", "<null>", "<null>", "<null>", "<null>"}));
}

// The bound of messages alive is in bytes: past its budget a message is
// refused as a full queue, and one with a long text counts more than a
// short one (its body takes a large block). What goes gives its bytes back.
TEST_F(MsgCenterTest, ByteBudgetRefusesPastItAndCountsLargeMessagesMore) {
    const long long small_cost = kMessageOverhead + 3 * kSmallBlockSize;  // token, topic, a short body
    CTestProvider p(MPU_APNS_TOKEN);
    p.JoinApp(0, nullptr, 0, 3 * small_cost);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    p.m_latch = &latch;
    const std::string long_body(300, 'b');
    APNS_TOKEN_INFO small = {"a1b2", "topic", "hello", nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO large = {"a1b2", "topic", long_body.c_str(), nullptr, nullptr, nullptr, nullptr};
    ASSERT_GT(p.CopyMemToSend(MPU_APNS_TOKEN, &small, 0, 0), 0);
    ASSERT_GT(p.CopyMemToSend(MPU_APNS_TOKEN, &small, 0, 0), 0);
    EXPECT_EQ(p.CopyMemToSend(MPU_APNS_TOKEN, &large, 0, 0), -1) << "a large one does not fit where a small one does";
    EXPECT_EQ(Qel::Push_Server::LastRefusal(), PUSH_REFUSED_QUEUE_FULL);
    ASSERT_GT(p.CopyMemToSend(MPU_APNS_TOKEN, &small, 0, 0), 0);
    EXPECT_EQ(p.CopyMemToSend(MPU_APNS_TOKEN, &small, 0, 0), -1);
    EXPECT_EQ(Qel::Push_Server::LastRefusal(), PUSH_REFUSED_QUEUE_FULL);
    EXPECT_EQ(p.Share().nAliveBytes.load(), 3 * small_cost);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 9) << "the refused ones gave their blocks back";
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(3));
    TM().ReleaseThread(kPoolName, false);
    EXPECT_EQ(p.Share().nAliveBytes.load(), 0);
}

// A batch reserves its bytes at once; past the budget its records are
// taken one by one in their order: a large one that does not fit is
// refused while later small ones still are accepted, as single sends go.
TEST_F(MsgCenterTest, BatchPastTheByteBudgetTakesWhatFitsInRecordOrder) {
    const long long small_cost = kMessageOverhead + 3 * kSmallBlockSize;
    CTestProvider p(MPU_APNS_TOKEN);
    p.JoinApp(0, nullptr, 0, 3 * small_cost);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    p.m_latch = &latch;
    const std::string long_body(300, 'b');
    APNS_TOKEN_INFO small = {"a1b2", "topic", "hello", nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO large = {"a1b2", "topic", long_body.c_str(), nullptr, nullptr, nullptr, nullptr};
    const void* records[] = {&small, &small, &large, &small, &small};
    const intptr_t user[] = {1, 2, 3, 4, 5};
    int ids[5], why[5];
    EXPECT_EQ(p.CopyMemBatchToSend(MPU_APNS_TOKEN, records, user, 5, ids, why), 3);
    const bool taken[] = {true, true, false, true, false};
    int last = 0;
    for (int i = 0; i < 5; ++i) {
        if (taken[i]) {
            EXPECT_GT(ids[i], last) << i;
            last = ids[i];
            EXPECT_EQ(why[i], PUSH_REFUSED_NONE) << i;
        } else {
            EXPECT_EQ(ids[i], -1) << i;
            EXPECT_EQ(why[i], PUSH_REFUSED_QUEUE_FULL) << i;
        }
    }
    EXPECT_EQ(p.Share().nAliveBytes.load(), 3 * small_cost) << "the refused ones gave their bytes back";
    EXPECT_EQ(p.Share().nAlive.load(), 3);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 9);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(3));
    std::set<intptr_t> seen;
    for (const auto& s : p.Seen()) seen.insert(s.pUserData);
    EXPECT_EQ(seen, (std::set<intptr_t>{1, 2, 4}));
    TM().ReleaseThread(kPoolName, false);
    EXPECT_EQ(p.Share().nAliveBytes.load(), 0);
}

// Batches on several host threads at once each read the count of messages
// alive at their start: together they still keep within the app's bound.
TEST_F(MsgCenterTest, ConcurrentBatchesKeepWithinTheAliveCount) {
    constexpr int kCap = 100, kThreads = 4;
    CTestProvider p(MPU_APNS_TOKEN);
    p.JoinApp(0, nullptr, kCap);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    p.m_latch = &latch;
    APNS_TOKEN_INFO rec = {"a1b2", "topic", "hello", nullptr, nullptr, nullptr, nullptr};
    std::atomic<int> ready{0}, accepted{0}, refused{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t)
        hosts.emplace_back([&] {
            std::vector<const void*> records(kCap, &rec);
            std::vector<int> ids(kCap), why(kCap);
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            accepted += p.CopyMemBatchToSend(MPU_APNS_TOKEN, records.data(), nullptr, kCap, ids.data(), why.data());
            for (int i = 0; i < kCap; ++i)
                if (ids[i] < 0) refused += why[i] == PUSH_REFUSED_QUEUE_FULL;
        });
    for (auto& h : hosts) h.join();
    EXPECT_LE(p.Share().nAlive.load(), kCap);
    EXPECT_EQ(p.Share().nAlive.load(), accepted.load());
    EXPECT_EQ(accepted.load() + refused.load(), kThreads * kCap);
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(static_cast<size_t>(accepted.load())));
    TM().ReleaseThread(kPoolName, false);
    EXPECT_EQ(p.Share().nAlive.load(), 0);
    EXPECT_EQ(p.Share().nAliveBytes.load(), 0);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 0);
}

TEST_F(MsgCenterTest, RefusalsTakeNoBlockAndUseNoId) {
    CTestProvider p(MPU_APNS_TOKEN);
    ASSERT_EQ(p.Init(), 0);
    // One character more than fits beside the terminator, for each of the two block sizes.
    std::string s256(256, 's'), s2048(2048, 'l');
    struct {
        int type;
        const void* rec;
        const char* line;
    } cases[4];
    APNS_TOKEN_INFO long_token = {s256.c_str(), "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO long_body = {"a1b2", "topic", s2048.c_str(), nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO no_topic = {"a1b2", nullptr, "b", nullptr, nullptr, nullptr, nullptr};
    APNS_TOKEN_INFO no_token = {nullptr, "topic", "b", nullptr, nullptr, nullptr, nullptr};
    cases[0] = {MPU_APNS_TOKEN, &long_token, "field pToken is 256 bytes or more, limit 255"};
    cases[1] = {MPU_APNS_TOKEN, &long_body, "field pBody is 2048 bytes or more, limit 2047"};
    cases[2] = {MPU_APNS_TOKEN, &no_topic, "field pTopic is required"};
    cases[3] = {MPU_APNS_TOKEN, &no_token, "field pToken is required"};
    for (const auto& c : cases) {
        m_log.Clear();
        int before = CreateMsgID();
        EXPECT_EQ(p.CopyMemToSend(c.type, c.rec, 0, 0), -1);
        // The IDs taken just before and just after the call must be neighbours; had the refused
        // message used one, this would be before + 2.
        EXPECT_EQ(CreateMsgID(), before + 1) << "an ID was used up";
        EXPECT_EQ(m_log.Count(c.line, 5), 1) << m_log.Dump();
        EXPECT_EQ(m_log.Count("sss"), 0) << "the text itself was logged";
        EXPECT_EQ(p.Small()->GetOutstandingCount(), 0);
        EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    }
    // The records whose fields are all required.
    FCM_INFO fcm = {"tok", nullptr, "loc"};
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, &fcm, 0, 0), -1);
    EXPECT_TRUE(m_log.Contains("field pBody is required"));
    UMENG_INFO umeng = {"tok", "ext", nullptr};
    EXPECT_EQ(p.CopyMemToSend(MPU_UMENG, &umeng, 0, 0), -1);
    EXPECT_TRUE(m_log.Contains("field pMessage is required"));
    EXPECT_EQ(p.CopyMemToSend(MPU_GCM, &fcm, 0, 0), -1);
    EXPECT_TRUE(m_log.Contains("GCM is not supported!", 5));
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, nullptr, 0, 0), -1);
    EXPECT_TRUE(m_log.Contains("[CMsgCenterMgr::CopyMemToSend]msg is NULL", 5));
}

TEST_F(MsgCenterTest, ExhaustedPoolGivesTakenBlocksBackAndUsesNoId) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    p.m_fail_at_block = 3;  // the third block of the FCM message
    FCM_INFO rec = {"tok", "body", "loc"};
    int before = CreateMsgID();
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), -1);
    EXPECT_EQ(CreateMsgID(), before + 1);
    EXPECT_EQ(p.Large()->GetOutstandingCount(), 0);
    EXPECT_EQ(p.Small()->GetOutstandingCount(), 0);
    // A real shortage is logged by GetMemoryBlock; a missing pool logs nothing.
    m_log.Clear();
    p.m_fail_at_block = 0;
    p.DropLargePool();
    const std::string body(300, 'b');  // past a small block: it wants the large pool
    FCM_INFO large = {"tok", body.c_str(), "loc"};
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, &large, 0, 0), -1);
    EXPECT_EQ(m_log.Count("", 5), 0) << m_log.Dump();
}

TEST_F(MsgCenterTest, RequeueKeepsItsIdAndLeavesTheCounter) {
    CTestProvider p(MPU_APNS_TOKEN);
    ASSERT_EQ(p.Init(), 0);
    APNS_TOKEN_INFO rec = {"a1b2", "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    int before = CreateMsgID();
    // A last argument other than 0 is the ID the message already has: it is kept and returned, and
    // the counter doesn't move.
    EXPECT_EQ(p.CopyMemToSend(MPU_APNS_TOKEN, &rec, 5, 12345), 12345);
    EXPECT_EQ(CreateMsgID(), before + 1);
    ASSERT_TRUE(p.WaitSeen(1));
    EXPECT_EQ(p.Seen()[0].nMsgID, 12345);
}

TEST_F(MsgCenterTest, HostMayFreeItsRecordAtOnce) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    // The worker is held until the record is deleted and its strings are overwritten and gone. If
    // CopyMemToSend had kept a pointer to any of them, the send would read the changed or freed
    // text.
    p.m_latch = &latch;
    {
        std::string token = "heap-token", body = "heap-body", loc = "heap-loc";
        auto* rec = new FCM_INFO{token.c_str(), body.c_str(), loc.c_str()};
        ASSERT_GT(p.CopyMemToSend(MPU_FCM, rec, 0, 0), 0);
        delete rec;
        token.assign(token.size(), '#');
        body.assign(body.size(), '#');
    }
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(1));
    EXPECT_EQ(p.Seen()[0].texts, (std::vector<std::string>{"heap-token", "heap-body", "heap-loc"}));
}

TEST_F(MsgCenterTest, ThousandWaitingTasksRefuseTheNext) {
    CTestProvider p(MPU_FCM);
    ASSERT_EQ(p.Init(), 0);
    CLatch latch;
    p.m_latch = &latch;
    FCM_INFO rec = {"t", "b", "l"};
    for (int i = 0; i < 999; ++i) ASSERT_GT(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), 0) << i;
    // Tasks held in the latch count as well as those still queued, so the number is exact however
    // many workers have started.
    EXPECT_EQ(TM().GetWorkTaskCount(kPoolName), 999);
    EXPECT_GT(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), 0);  // 999 waiting: accepted
    m_log.Clear();
    EXPECT_EQ(p.CopyMemToSend(MPU_FCM, &rec, 0, 0), -1);  // 1000 waiting: refused
    EXPECT_EQ(m_log.Count("task count is [1000]", 2), 1);
    EXPECT_EQ(m_log.Count("too many task!!!task_count[1000]", 5), 1);
    latch.Open();
    ASSERT_TRUE(p.WaitSeen(1000, 20000));
}

TEST_F(MsgCenterTest, ReleaseWaitsForRunningSendsAndDropsQueuedOnes) {
    auto* p = new CTestProvider(MPU_FCM);
    ASSERT_EQ(p->Init(), 0);
    CLatch latch;
    p->m_latch = &latch;
    FCM_INFO rec = {"t", "b", "l"};
    // 40 tasks for 16 workers: 16 end up in the latch and 24 stay queued.
    for (int i = 0; i < 40; ++i) ASSERT_GT(p->CopyMemToSend(MPU_FCM, &rec, 0, 0), 0);
    while (p->m_started.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // ReleaseThread blocks this thread until the running sends end, so another thread has to open
    // the latch. The 100 ms let the release begin first; were the latch opened before it, the
    // workers would go on to the queued tasks and m_started would pass 16.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        latch.Open();
    });
    // The order PushServer_UnInit follows: stop the pool, un-initialise, destroy.
    TM().ReleaseThread(kPoolName, false);
    EXPECT_EQ(p->m_started.load(), 16) << "a queued task ran after the pool was released";
    size_t done = p->Seen().size();
    p->UnInit();
    delete p;
    opener.join();
    EXPECT_EQ(done, 16u);
    EXPECT_EQ(TM().GetWorkTaskCount(kPoolName), 0);
}

}  // namespace

namespace {

// The base class carries the pool name, by which PostTask finds the queue. The counter is held by
// reference and must outlive every task posted with it.
struct CCountTask : Qel::Base::CTMTask {
    CCountTask(const std::string& strPool, std::atomic<int>& nDone) : CTMTask(strPool), m_done(nDone) {}
    void Run() override { ++m_done; }
    std::atomic<int>& m_done;
};

}  // namespace

// One task at a time, each posted after the one before ran and a pause
// around the time a worker looks for more work before it sleeps: a post
// lost between the looking worker and its sleep would leave that task
// waiting for the pool's idle timeout (30 s here).
TEST(WorkerPoolTest, EachTaskPostedAsAWorkerGoesToSleepRunsPromptly) {
    const std::string pool = "pool-wake-test";
    ASSERT_NE(TM().GetAvailableThreadpool(pool, 1, 4, 30), 0u);
    std::atomic<int> done{0};
    int posted = 0, late = 0;
    for (int i = 0; i < 1500 && late == 0; ++i) {
        // Posts one, two or three tasks in turn as i % 3 goes 0, 1, 2, which makes 3000 tasks over
        // the 1500 rounds.
        for (int k = 0; k <= i % 3; ++k, ++posted) TM().PostTask(std::make_shared<CCountTask>(pool, done), false);
        // Two seconds is far more than a prompt task needs and far less than the 30 s idle
        // timeout, so a lost wake-up shows as late.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (done.load() < posted && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (done.load() < posted) ++late;
        // Since 37 and 120 share no factor, the pause runs through all values from 0 to 119
        // microseconds in a scattered order: 0, 37, 74, 111, 28 and so on. That moves the next
        // post across the moment a worker falls asleep.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 120));
    }
    EXPECT_EQ(late, 0) << "a task waited " << posted - done.load();
    TM().ReleaseThread(pool, false);
}

// The same for batches: one post of many tasks, with at most one wake-up,
// still has every task run promptly (the woken worker and those that finish
// take the rest); a pool that is gone takes none of a batch.
TEST(WorkerPoolTest, EachBatchPostedAsAWorkerGoesToSleepRunsPromptly) {
    const std::string pool = "pool-batch-wake-test";
    ASSERT_NE(TM().GetAvailableThreadpool(pool, 1, 4, 30), 0u);
    std::atomic<int> done{0};
    int posted = 0, late = 0;
    std::vector<std::shared_ptr<Qel::Base::CTMTask>> batch;
    for (int i = 0; i < 600 && late == 0; ++i) {
        for (int k = 0; k <= i % 40; ++k, ++posted) batch.push_back(std::make_shared<CCountTask>(pool, done));
        ASSERT_TRUE(TM().PostTasks(batch));
        EXPECT_TRUE(batch.empty());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (done.load() < posted && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (done.load() < posted) ++late;
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 120));
    }
    EXPECT_EQ(late, 0) << "a task waited " << posted - done.load();
    TM().ReleaseThread(pool, false);
    batch.push_back(std::make_shared<CCountTask>(pool, done));
    batch.push_back(std::make_shared<CCountTask>(pool, done));
    EXPECT_FALSE(TM().PostTasks(batch));
    EXPECT_EQ(batch.size(), 2u) << "the caller keeps what no pool took";
}

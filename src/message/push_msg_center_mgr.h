// Message center: the provider base class, message IDs, the locked block
// pools, and the copy of each message into pooled blocks with its dispatch
// to the worker pool. What happens to a message after that is its life
// (push_message_life.h).
//
// Ownership: the registry owns providers; a provider owns its two pools; a
// message owns its blocks from CopyMemToSend until they are given back:
// after its answer was judged, or when it leaves without an attempt.
// Threads: CopyMemToSend runs on host threads; SendMsgToMPU runs on pool
// workers.
#ifndef QEL_PUSH_MSG_CENTER_MGR_H
#define QEL_PUSH_MSG_CENTER_MGR_H

#include <boost/pool/pool.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Push_Server.h"
#include "net/push_http.h"
#include "push_message.h"
#include "push_message_life.h"
#include "push_pacing.h"
#include "push_retry.h"
#include "push_stats.h"
#include "thread_manager.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

// The worker pool of this library; also the name of every task posted to it.
constexpr const char* kPoolName = "platform.PushServer";
// The same name as a string made once, so a message costs no string copy of it.
const std::string& PoolName();
// Tasks waiting or running at which new messages are refused.
constexpr int kMaxWaitingTasks = 1000;
// The bound of messages alive is in bytes, per app and provider: each
// message counts its blocks, its multicast tokens and kMessageOverhead for
// its context, its request until written and the engine's stream. A
// typical message (an APNs alert of 200 bytes: token, topic and body in
// three 256-byte blocks) counts 2,816 bytes, so the default budget of
// 110 MiB keeps about 40,000 of them alive; a 2 KiB alert counts 4,608, a
// JSON message about 12,300 and more. An app's "limits" may set its own
// ("max_alive_bytes") and a count beside it ("max_alive").
constexpr long long kMessageOverhead = 1792;
constexpr long long kDefaultMaxAliveBytes = 110LL << 20;
// The count no budget goes past.
constexpr int kMaxAliveCount = 100000;
constexpr int kSmallBlockSize = 256;
constexpr int kLargeBlockSize = 2048;
// A JSON message's block: its compact text and its token, each terminated.
constexpr int kJsonBlockSize = 8192 + 1 + 2047 + 1;

// Fixed-size blocks; grows by chunks (32 blocks first), never shrinks,
// releases everything (blocks still out included) at destruction. The free
// blocks are kept as arrays of pointers, never linked through the blocks
// themselves: a block given back on a worker's core is not read by the host
// that takes it again (only written, and fetched ahead of that). A block
// given back goes onto the givers' array under a lock of its own, so the
// threads that give back (workers, engine loops) never take the lock of the
// threads that take (the host's); a taker swaps that whole array to its
// side when its side runs dry.
class CMemoryPool {
public:
    explicit CMemoryPool(int nBlockSize);
    ~CMemoryPool();
    CMemoryPool(const CMemoryPool&) = delete;
    CMemoryPool& operator=(const CMemoryPool&) = delete;

    // Null only when no memory can be had. Content undefined.
    void* Allocate();
    // Null is allowed and does nothing.
    void Free(void* pBlock);
    int GetBlockSize() const { return m_block_size; }
    // Blocks handed out and not given back (diagnostics and tests).
    int GetOutstandingCount();

    // While one lives on a thread, that thread's Allocate takes the pool's
    // free blocks all at once (one lock) and hands them out with no lock
    // and no atomic step, and the scope gives back what is left: a batch of
    // messages pays no lock per block. Scopes nest (the outer one counts);
    // every pool used in one must outlive it.
    class CBatchScope {
    public:
        CBatchScope();
        ~CBatchScope();
        CBatchScope(const CBatchScope&) = delete;
        CBatchScope& operator=(const CBatchScope&) = delete;

    private:
        bool m_owner = false;
    };

private:
    using Blocks = std::vector<void*>;
    friend class CBatchScope;
    // Every free block at hand into vOut (empty when called), under one lock;
    // empty only when no memory can be had.
    void TakeAll(Blocks& vOut);
    // What a scope did not use, and how many it handed out.
    void EndHold(Blocks& vLeft, long long nUsed);
    // Needs m_mutex: the givers' blocks to the takers' side.
    void MoveGivenLocked();
    // A block's lines about to be written, a few blocks ahead of the one
    // handed out, so the fetches of several overlap.
    void FetchAhead(const Blocks& vFree) const;

    // The takers' side.
    boost::mutex m_mutex;
    int m_block_size;
    boost::pool<> m_pool;
    Blocks m_taken_side;                    // free blocks moved over from m_given
    std::atomic<long long> m_allocated{0};  // written under m_mutex only
    // The givers' side, on a cache line of its own.
    struct alignas(64) SGiven {
        std::atomic<bool> bLocked{false};  // a spin lock: held for one push_back
        Blocks vBlocks;
        std::atomic<long long> nFreed{0};
    } m_given;
};

class IHttpEngine;
// The engine every provider hands its requests to, from PushServer_Init to
// PushServer_UnInit (null outside). The caller keeps ownership.
void SetDeliveryEngine(IHttpEngine* pEngine);
IHttpEngine* DeliveryEngine();

// Next message ID: 1 to 1999999999, then 1 again; never 0.
int CreateMsgID();
// The first of nCount (1 or more) rising IDs taken at once, all in that range.
int CreateMsgIDs(int nCount);
// Tests only: the value the next CreateMsgID starts from.
void SetMsgIdCounterForTest(int nNext);

// What every generation of one app's provider of one service shares (a
// provider replaced by PushServer_UpdateApp hands its messages to the one
// after it): the app, its counters, the bound of messages alive and the
// tasks queued, the retry budget and the send rate. A provider made alone
// (app 0, tests) has its own.
struct SAppShare {
    int nApp = 0;
    CPushStats* pStats = &Stats();
    std::atomic<int> nMaxAlive{0};  // 0: no count of its own, only the budget
    std::atomic<int> nAlive{0};     // messages accepted, not yet reported
    std::atomic<long long> nMaxAliveBytes{0};  // 0: kDefaultMaxAliveBytes
    std::atomic<long long> nAliveBytes{0};     // what the messages alive count (SMsgContext::nCost)
    std::atomic<int> nQueued{0};    // its tasks in the pool (apps other than 0 only)
    std::atomic<bool> bRemoved{false};  // PushServer_RemoveApp ends what is alive
    // Bytes of multicast tokens alive: a bound of their own, as one such
    // message may hold 256 KiB where a record holds a few blocks.
    std::atomic<long long> nMulticastBytes{0};
    CRetryBudget budget;
    CPacer pacer;
};

// Tasks of one batch of records, posted together (push_msg_center_mgr.cpp).
struct SPostBatch;

// Base of every push provider. A provider builds requests and judges
// answers (PrepareRequest, JudgeAnswer, and a hold-back or an access token
// where it has one); the base checks, copies, parks, hands over, reports
// and gives blocks back (the life of push_message_life.h).
class CMsgCenterMgr {
public:
    // nRecordType: the MPU_ type whose record, and field table, it takes.
    explicit CMsgCenterMgr(int nRecordType = MPU_FCM);
    virtual ~CMsgCenterMgr();
    CMsgCenterMgr(const CMsgCenterMgr&) = delete;
    CMsgCenterMgr& operator=(const CMsgCenterMgr&) = delete;

    // Creates the 256- and 2048-byte pools and the JSON messages' pool. 0 or -1.
    virtual int Init();
    // Stops deliveries and destroys both pools. Always 0.
    virtual int UnInit();
    // Delivers one message on a worker thread; a provider checks that it is
    // still initialised, then hands the record to Deliver.
    virtual void SendMsgToMPU(_MSG_STRUCT_& stMsg) = 0;
    // Copies the host's record into pooled blocks and posts a worker task.
    // nMsgID 0 asks for a new ID. The message ID, or -1.
    virtual int CopyMemToSend(int nMpuType, const void* pMsg, intptr_t pUserData, int nMsgID);
    // The records of PushServer_SendAppMsgBatch, each as CopyMemToSend takes
    // it (a refusal stops none of the others), their tasks posted at once:
    // pIds[i] the ID or -1, pRefusals[i] (when not null) the PUSH_REFUSED_
    // reason. pUserData may be null (0 each). How many were accepted.
    int CopyMemBatchToSend(int nMpuType, const void* const* ppMsgs, const intptr_t* pUserData, int nCount,
                           int* pIds, int* pRefusals);
    // Checks a PushServer_SendJson message, copies its compact form into a
    // block of the JSON pool and posts it like a record. The ID, or -1.
    int CopyJsonToSend(int nMpuType, const char* pJson, intptr_t pUserData);
    // Whether it delivers JSON messages (legacy FCM does not).
    virtual bool TakesJson() const { return true; }
    // Whether an APNs message may come without a topic (a certificate names one).
    virtual bool TopicOptional() const { return false; }
    // Whether a Huawei message takes the v3 form (a service account's provider).
    virtual bool TakesHuaweiV3() const { return false; }
    // Checks a JSON message: its compact form and the token its reports
    // carry. By default CheckJsonMessage's; a provider with a form of its
    // own (Web Push) checks it itself. False after one level-5 line.
    virtual bool CheckJson(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                           std::vector<std::string>* pTokens);
    // 0, or -1 when the proxy was not taken.
    virtual int SetProxy(std::string strProxy, int nPort);
    virtual void SetSandBox(bool bSandBox);
    virtual void SetResultCallback(PushResultCallback pfnCallback);
    // One zeroed block, or null (no pool, or the pool is exhausted).
    virtual void* GetMemoryBlock(CMemoryPool* pPool);
    // One block as it comes (the copy writes its text and terminator, and
    // nothing reads past them), or null, logged like GetMemoryBlock. Every
    // copy of a message takes its blocks here.
    virtual void* TakeMemoryBlock(CMemoryPool* pPool);

    // Sets the un-initialised flag ahead of UnInit and ends every wait:
    // parked messages leave unsent with their reports while the worker pool
    // still runs; the pools stay until UnInit.
    void StopDeliveries();
    // The "service" of its counters; by default the one of its record type.
    void SetStatsService(EStatsService eService) { m_stats_service = eService; }
    EStatsService StatsService() const { return m_stats_service; }
    CMessageLife& Life() { return m_life; }

    // The app it sends for, and the counters it keeps (that app's).
    int AppId() const { return m_share->nApp; }
    CPushStats& StatsSet() const { return *m_share->pStats; }
    SAppShare& Share() const { return *m_share; }
    // Before Init: it sends for app nApp, counts into pStats and holds at
    // most nMaxAlive messages alive (0: no count, only the byte budget) within
    // nMaxAliveBytes (0: kDefaultMaxAliveBytes).
    void JoinApp(int nApp, CPushStats* pStats, int nMaxAlive, long long nMaxAliveBytes = 0);
    // Before Init: it takes over from pOld (same app and service): pools,
    // bound and counters are shared, and pOld's messages come to it.
    void ContinueFrom(CMsgCenterMgr& old);
    // The provider that took over from it, or null.
    CMsgCenterMgr* Successor() const { return m_successor.load(std::memory_order_acquire); }
    // Hands over to next: messages not yet sent (queued, parked) go with
    // next's credentials; those in flight finish here. Returns once no
    // request of this provider can start any more.
    void Supersede(CMsgCenterMgr& next);
    // Nothing of it is alive: it may be destroyed (after UnInit).
    bool Idle() const;
    // The connection key its requests carry ("": they share by endpoint).
    virtual std::string ConnectionKey() const { return std::string(); }

protected:
    friend class CMessageLife;

    // The common path of SendMsgToMPU after the provider's un-initialised check.
    void Deliver(_MSG_STRUCT_& stMsg) { m_life.Deliver(stMsg); }

    // A hold-back (APNs, Umeng): while it lasts, new messages park, for at
    // most kHoldBackMs each.
    virtual bool IsHolding() const { return false; }
    virtual void LogHoldBack() {}
    virtual void LogHoldReleased() {}
    static constexpr int kHoldBackMs = 15000;
    // A token endpoint's lifetime is believed up to a day: a longer one is
    // renewed all the same.
    static constexpr int kAccessTokenLifetimeMaxSeconds = 86400;

    // An access token (FCM HTTP v1, Huawei): messages without a usable one
    // wait, parked, for the one fetch under way.
    virtual bool NeedsAccessToken() const { return false; }
    // The token to send with, false when none or expired; bRenewSoon asks
    // for a fetch beside the sends while it still serves.
    virtual bool UsableAccessToken(std::string& strToken, bool& bRenewSoon);
    // The fetch's request; false (logged) when none can be made.
    virtual bool MakeTokenRequest(SHttpRequest& stRequest);
    // Stores the token of the fetch's answer; false with why when it holds none.
    virtual bool TakeTokenAnswer(SHttpResult& stResult, std::string& strWhy);

    // Builds the request; false when the message leaves unsent (the
    // provider logged why and put it in strDropReason).
    virtual bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext);
    // Logs one answer, makes the result callback's calls for it and puts
    // what it found in stContext.Verdict().
    virtual void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult);

    // Gives back every block of the message, by its record's field table
    // (the provider's own type, or the one given).
    void GiveBackBlocks(_MSG_STRUCT_& stMsg);
    void GiveBackBlocks(_MSG_STRUCT_& stMsg, int nMpuType);
    // Gives a message's block back to its pool and clears the field.
    static void FreeBlock(CMemoryPool* pPool, const char*& pField);
    bool IsUninited() const { return m_is_uninited.load() != 0; }
    // The result callback's call, counted before the host hears it.
    void ReportResult(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData,
                      const SMsgContext* pContext = nullptr) const;
    // The result callback's calls for a judged answer: ReportResult once for
    // a message of one token (pInvalidToken as given); for a multicast once
    // per token, in its order, (ID, that token's success, the token, pUserData),
    // a token the verdict names as failed unsuccessful.
    void ReportResults(const _MSG_STRUCT_& stMsg, const SMsgContext& stContext, bool bSuccess,
                       const char* pInvalidToken) const;

    const int m_record_type;
    std::atomic<int> m_is_uninited{0};
    // Shared with the generations before and after it (ContinueFrom).
    std::shared_ptr<CMemoryPool> m_mem_pool;        // 256-byte blocks
    std::shared_ptr<CMemoryPool> m_large_mem_pool;  // 2048-byte blocks
    std::shared_ptr<CMemoryPool> m_json_pool;       // kJsonBlockSize blocks
    bool m_is_sandbox = false;
    PushResultCallback m_result_callback = nullptr;
    EStatsService m_stats_service = EStatsService::Fcm;

private:
    // The copy of a record into fresh blocks; a refusal gives back what it took.
    // nBlockBytes: the bytes of the blocks it took.
    int CopyRecordOf(int nMpuType, const void* pMsg, _MSG_STRUCT_& stOut, EStatsRefusal& eWhy, long long& nBlockBytes);
    // The checks and the admission both calls share; pfnCopy fills the context.
    using FnCopy = int (*)(CMsgCenterMgr& mgr, int nMpuType, const void* pInput, SMsgContext& stContext,
                           EStatsRefusal& eWhy, long long& nBlockBytes);
    int CopyMemToSend(int nMpuType, const void* pInput, intptr_t pUserData, int nMsgID, FnCopy pfnCopy);
    static int CopyRecordInto(CMsgCenterMgr& mgr, int nMpuType, const void* pInput, SMsgContext& stContext,
                              EStatsRefusal& eWhy, long long& nBlockBytes);
    static int CopyJsonInto(CMsgCenterMgr& mgr, int nMpuType, const void* pInput, SMsgContext& stContext,
                            EStatsRefusal& eWhy, long long& nBlockBytes);
    // Posts the context's task; false (nothing posted) when no pool takes it.
    bool Post(SMsgContext* pContext);
    // The Part's requeue of a message that keeps its ID: fresh blocks, the same life.
    bool Requeue(SMsgContext* pContext);

    // The room of the last batch, kept for the next (one host batching at a time takes it).
    std::unique_ptr<SPostBatch> TakeBatch();
    void KeepBatch(std::unique_ptr<SPostBatch> pBatch);
    std::mutex m_batch_mutex;
    std::unique_ptr<SPostBatch> m_batch_spare;

    std::shared_ptr<SAppShare> m_share;
    std::atomic<CMsgCenterMgr*> m_successor{nullptr};
    CMessageLife m_life{*this};
};

// One queued step of a message: the provider's SendMsgToMPU and the
// message's context, whose record it hands over. A task dropped unrun
// (PushServer_UnInit) lets its message leave with its report.
class CMobilePushTask : public Qel::Base::CTMTask {
public:
    CMobilePushTask(std::function<void(_MSG_STRUCT_&)> fnSend, SMsgContext* pContext);
    ~CMobilePushTask() override;
    void Run() override;
    // The caller keeps the message (a post that failed).
    void Release();

private:
    // Its app's count of queued tasks goes down once it runs or goes.
    void Dequeue();

    std::function<void(_MSG_STRUCT_&)> m_func;
    SMsgContext* m_ctx;
    SAppShare* m_share = nullptr;  // counted: an app other than 0
    bool m_taken = false;
};

// Tasks queued for apps other than 0: app 0's bound of 1000 counts the
// pool without them, so no other app's flood refuses its messages.
int OtherAppsQueuedTasks();

}  // namespace Push_Server
}  // namespace Qel

#endif

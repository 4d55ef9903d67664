// Message center: the provider base class, message IDs, the locked block
// pools, and the copy of each message into pooled blocks with its dispatch
// to the worker pool.
//
// Ownership: the registry owns providers; a provider owns its two pools; a
// message owns its blocks from CopyMemToSend until they are given back:
// after its answer was judged, or when it leaves without an attempt.
// Threads: CopyMemToSend runs on host threads (and on workers for APNs
// requeues); SendMsgToMPU prepares a message on a pool worker and hands it
// to the delivery engine, whose completion is judged on a pool worker again.
#ifndef QEL_PUSH_MSG_CENTER_MGR_H
#define QEL_PUSH_MSG_CENTER_MGR_H

#include <boost/pool/pool.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Push_Server.h"
#include "push_http.h"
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
constexpr int kSmallBlockSize = 256;
constexpr int kLargeBlockSize = 2048;

// Fixed-size blocks under one lock; grows by chunks (32 blocks first),
// never shrinks, releases everything (blocks still out included) at
// destruction.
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

private:
    boost::mutex m_mutex;
    int m_block_size;
    boost::pool<> m_pool;
    int m_outstanding = 0;
};

class IHttpEngine;
// The engine every provider hands its requests to, from PushServer_Init to
// PushServer_UnInit (null outside). The caller keeps ownership.
void SetDeliveryEngine(IHttpEngine* pEngine);
IHttpEngine* DeliveryEngine();

// Next message ID: 1 to 1999999999, then 1 again; never 0.
int CreateMsgID();
// Tests only: the value the next CreateMsgID starts from.
void SetMsgIdCounterForTest(int nNext);

// What a provider keeps of a request for judging its answer: the access
// token it carried (dropped when the service refuses it) and the text the
// log lines show.
struct SSendContext {
    std::string strToken;
    std::string strLogText;
    // When PushServer_SendMsg accepted the message: the delivery time ends
    // at its report.
    std::chrono::steady_clock::time_point tAccepted{};
};

// Base of every push provider. A provider builds requests and judges
// answers (PrepareRequest, JudgeAnswer, and a hold-back where it has one);
// the base checks, waits, hands over and gives blocks back.
class CMsgCenterMgr {
public:
    // nRecordType: the MPU_ type whose record, and field table, it takes.
    explicit CMsgCenterMgr(int nRecordType = MPU_FCM);
    virtual ~CMsgCenterMgr();
    CMsgCenterMgr(const CMsgCenterMgr&) = delete;
    CMsgCenterMgr& operator=(const CMsgCenterMgr&) = delete;

    // Creates the 256- and 2048-byte pools. 0 or -1.
    virtual int Init();
    // Stops deliveries and destroys both pools. Always 0.
    virtual int UnInit();
    // Delivers one message on a worker thread; its blocks go back once its
    // answer was judged or it left without an attempt.
    virtual void SendMsgToMPU(_MSG_STRUCT_& stMsg) = 0;
    // The engine's completion, on a pool worker: judge, then give back.
    void FinishDelivery(_MSG_STRUCT_& stMsg, const SSendContext& stContext, SHttpResult& stResult);
    // Copies the host's record into pooled blocks and posts a worker task.
    // nMsgID 0 asks for a new ID. The message ID, or -1.
    virtual int CopyMemToSend(int nMpuType, const void* pMsg, intptr_t pUserData, int nMsgID);
    // 0, or -1 when the proxy was not taken.
    virtual int SetProxy(std::string strProxy, int nPort);
    virtual void SetSandBox(bool bSandBox);
    virtual void SetResultCallback(PushResultCallback pfnCallback);
    // One zeroed block, or null (no pool, or the pool is exhausted).
    virtual void* GetMemoryBlock(CMemoryPool* pPool);

    // Sets the un-initialised flag ahead of UnInit, so that sends waiting in
    // a hold-back end at their next poll instead of keeping the shut-down
    // waiting; the pools stay until UnInit.
    void StopDeliveries() { m_is_uninited.store(1); }
    // The "service" of its counters; by default the one of its record type.
    void SetStatsService(EStatsService eService) { m_stats_service = eService; }

protected:
    // The common path of SendMsgToMPU after the provider's un-initialised
    // check: hold-back, prepare, hand to the engine.
    void Deliver(_MSG_STRUCT_& stMsg);
    // Waits out a hold-back; false when the provider was un-initialised
    // meanwhile (the message then leaves unsent).
    virtual bool HoldBack() { return true; }
    // Builds the request; false when the message leaves without an attempt
    // (the provider logged why, and reported if its rules say so).
    virtual bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SSendContext& stContext);
    // Logs and reports the outcome of one transfer.
    virtual void JudgeAnswer(_MSG_STRUCT_& stMsg, const SSendContext& stContext, SHttpResult& stResult);
    // Gives back every block of the message, by its record's field table.
    void GiveBackBlocks(_MSG_STRUCT_& stMsg);
    // Gives a message's block back to its pool and clears the field.
    static void FreeBlock(CMemoryPool* pPool, const char*& pField);
    bool IsUninited() const { return m_is_uninited.load() != 0; }

    // The hold-back of APNs and Umeng: while the latest send result is
    // nHoldValue, poll it and the un-initialised flag every 500 ms, at most
    // 30 times (15 s, the figure their log lines give).
    static constexpr int kHoldBackMs = 15000;
    enum class EHoldBack { Released, TimedOut, Uninited };
    EHoldBack WaitOutHoldBack(const std::atomic<int>& nLastResult, int nHoldValue) const;
    // Counted before the host hears it, so a host reading the counters
    // after its report finds it there.
    void ReportResult(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) const;

    const int m_record_type;
    std::atomic<int> m_is_uninited{0};
    std::unique_ptr<CMemoryPool> m_mem_pool;        // 256-byte blocks
    std::unique_ptr<CMemoryPool> m_large_mem_pool;  // 2048-byte blocks
    bool m_is_sandbox = false;
    PushResultCallback m_result_callback = nullptr;
    EStatsService m_stats_service = EStatsService::Fcm;
};

// One queued message: the provider's SendMsgToMPU and its own copy of the record.
class CMobilePushTask : public Qel::Base::CTMTask {
public:
    CMobilePushTask(std::function<void(_MSG_STRUCT_&)> fnSend, const _MSG_STRUCT_& stMsg,
                    std::chrono::steady_clock::time_point tAccepted = {});
    ~CMobilePushTask() override;
    void Run() override;

private:
    std::function<void(_MSG_STRUCT_&)> m_func;
    _MSG_STRUCT_ m_msg;
    std::chrono::steady_clock::time_point m_accepted;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

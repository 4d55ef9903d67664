// Message center: the provider base class, message IDs, the locked block
// pools, and the copy of each message into pooled blocks with its dispatch
// to the worker pool.
//
// Ownership: the registry owns providers; a provider owns its two pools; a
// message owns its blocks from CopyMemToSend until its provider's
// SendMsgToMPU gives them back. Threads: CopyMemToSend runs on host threads
// (and on workers for APNs requeues), SendMsgToMPU on pool workers.
#ifndef QEL_PUSH_MSG_CENTER_MGR_H
#define QEL_PUSH_MSG_CENTER_MGR_H

#include <boost/pool/pool.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Push_Server.h"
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

// Next message ID: 1 to 1999999999, then 1 again; never 0.
int CreateMsgID();
// Tests only: the value the next CreateMsgID starts from.
void SetMsgIdCounterForTest(int nNext);

// Base of every push provider. Providers override the destructor and
// SendMsgToMPU (FCM also SetProxy); everything else is shared.
class CMsgCenterMgr {
public:
    CMsgCenterMgr();
    virtual ~CMsgCenterMgr();
    CMsgCenterMgr(const CMsgCenterMgr&) = delete;
    CMsgCenterMgr& operator=(const CMsgCenterMgr&) = delete;

    // Creates the 256- and 2048-byte pools. 0 or -1.
    virtual int Init();
    // Stops deliveries and destroys both pools. Always 0.
    virtual int UnInit();
    // Delivers one message on a worker thread and gives its blocks back.
    virtual void SendMsgToMPU(_MSG_STRUCT_& stMsg) = 0;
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

protected:
    // Gives a message's block back to its pool and clears the field.
    static void FreeBlock(CMemoryPool* pPool, const char*& pField);
    bool IsUninited() const { return m_is_uninited.load() != 0; }

    // The hold-back of APNs and Umeng: while the latest send result is
    // nHoldValue, poll it and the un-initialised flag every 500 ms, at most
    // 30 times (15 s, the figure their log lines give).
    static constexpr int kHoldBackMs = 15000;
    enum class EHoldBack { Released, TimedOut, Uninited };
    EHoldBack WaitOutHoldBack(const std::atomic<int>& nLastResult, int nHoldValue) const;
    void ReportResult(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) const {
        if (m_result_callback) m_result_callback(nMsgID, bSuccess, pInvalidToken, pUserData);
    }

    std::atomic<int> m_is_uninited{0};
    std::unique_ptr<CMemoryPool> m_mem_pool;        // 256-byte blocks
    std::unique_ptr<CMemoryPool> m_large_mem_pool;  // 2048-byte blocks
    bool m_is_sandbox = false;
    PushResultCallback m_result_callback = nullptr;
};

// One queued message: the provider's SendMsgToMPU and its own copy of the record.
class CMobilePushTask : public Qel::Base::CTMTask {
public:
    CMobilePushTask(std::function<void(_MSG_STRUCT_&)> fnSend, const _MSG_STRUCT_& stMsg);
    ~CMobilePushTask() override;
    void Run() override;

private:
    std::function<void(_MSG_STRUCT_&)> m_func;
    _MSG_STRUCT_ m_msg;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

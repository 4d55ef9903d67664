#include "push_msg_center_mgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "net/push_engine.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "push_json_message.h"
#include "push_report.h"
#include "util/push_log.h"
#include "util/push_prefetch.h"

namespace Qel {
namespace Push_Server {

const std::string& PoolName() {
    static const std::string s_name = kPoolName;
    return s_name;
}

// The room of one batch's records, kept for the next.
struct SPostBatch {
    std::vector<std::shared_ptr<Qel::Base::CTMTask>> vTasks;
    std::vector<SMsgContext*> vContexts;  // of vTasks, in order
    std::vector<int> vRecords;            // the record index of each
    std::vector<long long> vCosts;        // what each counts against the byte budget
    std::vector<SMsgContext*> vFresh;     // contexts taken for the batch at once
};

// ---------------------------------------------------------------- CMemoryPool

namespace {
// Blocks fetched ahead of the one handed out: about three messages' worth
// of small blocks, so the fetches from other cores overlap.
constexpr size_t kFetchAhead = 8;

// The givers' lock: held for one push_back, so a spin; a holder that was
// preempted is waited for by yielding.
void SpinLock(std::atomic<bool>& bLocked) {
    for (int spins = 0; bLocked.exchange(true, std::memory_order_acquire);) {
        while (bLocked.load(std::memory_order_relaxed)) {
            if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
    }
}
void SpinUnlock(std::atomic<bool>& bLocked) { bLocked.store(false, std::memory_order_release); }
}  // namespace

// Chunks grow to 256 KiB at most: a pool that doubles its chunks holds up
// to twice the blocks its peak needed, for good.
CMemoryPool::CMemoryPool(int nBlockSize)
    : m_block_size(nBlockSize < static_cast<int>(sizeof(void*)) ? static_cast<int>(sizeof(void*)) : nBlockSize),
      m_pool(static_cast<boost::pool<>::size_type>(m_block_size), 32,
             static_cast<boost::pool<>::size_type>(std::max(32, (256 << 10) / std::max(1, m_block_size)))) {}

CMemoryPool::~CMemoryPool() = default;  // boost::pool frees every chunk, the free arrays' blocks included

namespace {
// The blocks a batch scope holds, by pool; a plain pointer per thread (no
// destructor to run at a thread's end), set only while a scope lives.
struct SHeld {
    CMemoryPool* pPool = nullptr;
    std::vector<void*> vBlocks;  // handed out from the back
    long long nUsed = 0;
};
struct SHeldSet {
    SHeld held[4];
    int nCount = 0;
};
thread_local SHeldSet* t_held = nullptr;
}  // namespace

CMemoryPool::CBatchScope::CBatchScope() {
    if (t_held) return;
    t_held = new (std::nothrow) SHeldSet;  // without it, blocks come one lock each
    m_owner = t_held != nullptr;
}

CMemoryPool::CBatchScope::~CBatchScope() {
    if (!m_owner) return;
    SHeldSet* set = t_held;
    t_held = nullptr;
    for (int i = 0; i < set->nCount; ++i) set->held[i].pPool->EndHold(set->held[i].vBlocks, set->held[i].nUsed);
    delete set;
}

void CMemoryPool::FetchAhead(const Blocks& vFree) const {
    if (vFree.size() > kFetchAhead)
        PrefetchToWrite(vFree[vFree.size() - 1 - kFetchAhead], m_block_size < 128 ? static_cast<size_t>(m_block_size) : 128);
}

void CMemoryPool::MoveGivenLocked() {
    SpinLock(m_given.bLocked);
    m_taken_side.swap(m_given.vBlocks);  // the givers keep the room of the empty one
    SpinUnlock(m_given.bLocked);
}

void CMemoryPool::TakeAll(Blocks& vOut) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_taken_side.empty()) MoveGivenLocked();
    if (m_taken_side.empty()) {
        // A new chunk's worth.
        try {
            m_taken_side.reserve(32);
            for (int i = 0; i < 32; ++i) {
                void* f = m_pool.malloc();
                if (!f) break;
                m_taken_side.push_back(f);
            }
        } catch (const std::exception&) {
            // No room for the array: the blocks made stay in the chunk, unused.
            m_taken_side.clear();
        }
    }
    vOut.swap(m_taken_side);
    lock.unlock();
    // The first ones out; Allocate fetches the rest ahead, one by one.
    for (size_t i = 0; i < kFetchAhead && i < vOut.size(); ++i)
        PrefetchToWrite(vOut[vOut.size() - 1 - i], m_block_size < 128 ? static_cast<size_t>(m_block_size) : 128);
}

void CMemoryPool::EndHold(Blocks& vLeft, long long nUsed) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    m_allocated.store(m_allocated.load(std::memory_order_relaxed) + nUsed, std::memory_order_relaxed);
    if (vLeft.empty()) {
        // Its room back to the takers, so no array grows again.
        if (m_taken_side.empty() && m_taken_side.capacity() < vLeft.capacity()) m_taken_side.swap(vLeft);
        return;
    }
    // Another thread took meanwhile: the shorter one goes into the longer.
    if (m_taken_side.size() < vLeft.size()) m_taken_side.swap(vLeft);
    try {
        m_taken_side.insert(m_taken_side.end(), vLeft.begin(), vLeft.end());
    } catch (const std::exception&) {
        // No room: those blocks stay in their chunk, unused, until the pool goes.
    }
    vLeft.clear();
}

void* CMemoryPool::Allocate() {
    if (SHeldSet* set = t_held) {
        SHeld* held = nullptr;
        for (int i = 0; i < set->nCount && !held; ++i)
            if (set->held[i].pPool == this) held = &set->held[i];
        if (!held && set->nCount < 4) {
            held = &set->held[set->nCount++];
            held->pPool = this;
        }
        if (held) {
            if (held->vBlocks.empty()) TakeAll(held->vBlocks);
            if (held->vBlocks.empty()) return nullptr;  // none could be had
            void* p = held->vBlocks.back();
            held->vBlocks.pop_back();
            FetchAhead(held->vBlocks);
            ++held->nUsed;
            return p;
        }
    }
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_taken_side.empty()) MoveGivenLocked();
    void* p = nullptr;
    if (!m_taken_side.empty()) {
        p = m_taken_side.back();
        m_taken_side.pop_back();
        FetchAhead(m_taken_side);
    } else {
        p = m_pool.malloc();
    }
    if (p) m_allocated.store(m_allocated.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return p;
}

void CMemoryPool::Free(void* pBlock) {
    if (!pBlock) return;
    SpinLock(m_given.bLocked);
    try {
        m_given.vBlocks.push_back(pBlock);
    } catch (const std::exception&) {
        // No room for its pointer: the block stays in its chunk, unused, until the pool goes.
    }
    SpinUnlock(m_given.bLocked);
    m_given.nFreed.fetch_add(1, std::memory_order_relaxed);
}

int CMemoryPool::GetOutstandingCount() {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return static_cast<int>(m_allocated.load(std::memory_order_relaxed) -
                            m_given.nFreed.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------- message IDs

namespace {
constexpr int kMsgIdLimit = 2000000000;
std::atomic<int> g_next_msg_id{1};
}  // namespace

int CreateMsgID() {
    int cur = g_next_msg_id.load(std::memory_order_relaxed);
    int id = 0;
    do {
        id = cur >= kMsgIdLimit || cur < 1 ? 1 : cur;
    } while (!g_next_msg_id.compare_exchange_weak(cur, id + 1, std::memory_order_relaxed));
    return id;
}

int CreateMsgIDs(int nCount) {
    int cur = g_next_msg_id.load(std::memory_order_relaxed);
    int first = 0;
    do {
        first = cur < 1 || cur > kMsgIdLimit - nCount ? 1 : cur;
    } while (!g_next_msg_id.compare_exchange_weak(cur, first + nCount, std::memory_order_relaxed));
    return first;
}

void SetMsgIdCounterForTest(int nNext) { g_next_msg_id.store(nNext); }

// -------------------------------------------------------------- CMsgCenterMgr

namespace {
std::atomic<IHttpEngine*> g_engine{nullptr};
}  // namespace

void SetDeliveryEngine(IHttpEngine* pEngine) { g_engine.store(pEngine); }
IHttpEngine* DeliveryEngine() { return g_engine.load(); }

CMsgCenterMgr::CMsgCenterMgr(int nRecordType) : m_record_type(nRecordType), m_share(std::make_shared<SAppShare>()) {
    StatsServiceOfType(nRecordType, m_stats_service);
}
CMsgCenterMgr::~CMsgCenterMgr() = default;

int CMsgCenterMgr::Init() {
    // The pools of a generation before it serve on; each takes memory
    // only once a message comes.
    if (!m_mem_pool) m_mem_pool.reset(new (std::nothrow) CMemoryPool(kSmallBlockSize));
    if (!m_mem_pool) {
        PUSH_LOG(LOG_ERROR, "new memory pool fail");
        return -1;
    }
    if (!m_large_mem_pool) m_large_mem_pool.reset(new (std::nothrow) CMemoryPool(kLargeBlockSize));
    if (!m_large_mem_pool) {
        PUSH_LOG(LOG_ERROR, "new memory large pool fail");
        return -1;
    }
    if (!m_json_pool) m_json_pool.reset(new (std::nothrow) CMemoryPool(kJsonBlockSize));
    if (!m_json_pool) {
        PUSH_LOG(LOG_ERROR, "new memory json pool fail");
        return -1;
    }
    return 0;
}

void CMsgCenterMgr::JoinApp(int nApp, CPushStats* pStats, int nMaxAlive, long long nMaxAliveBytes) {
    m_share->nApp = nApp;
    if (pStats) m_share->pStats = pStats;
    m_share->nMaxAlive.store(nMaxAlive);
    m_share->nMaxAliveBytes.store(nMaxAliveBytes);
}

void CMsgCenterMgr::ContinueFrom(CMsgCenterMgr& old) {
    m_share = old.m_share;
    m_mem_pool = old.m_mem_pool;
    m_large_mem_pool = old.m_large_mem_pool;
    m_json_pool = old.m_json_pool;
}

void CMsgCenterMgr::Supersede(CMsgCenterMgr& next) {
    m_successor.store(&next, std::memory_order_release);
    m_life.HandOver(next);
}

bool CMsgCenterMgr::Idle() const { return m_life.Idle(); }

int CMsgCenterMgr::UnInit() {
    m_is_uninited.store(1);
    m_mem_pool.reset();
    m_large_mem_pool.reset();
    m_json_pool.reset();
    return 0;
}

int CMsgCenterMgr::SetProxy(std::string, int) { return 0; }

void CMsgCenterMgr::SetSandBox(bool bSandBox) { m_is_sandbox = bSandBox; }

void CMsgCenterMgr::SetResultCallback(PushResultCallback pfnCallback) { m_result_callback = pfnCallback; }

void CMsgCenterMgr::StopDeliveries() {
    m_is_uninited.store(1);
    m_life.Stop();
}

void CMsgCenterMgr::ReportResult(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData,
                                 const SMsgContext* pContext) const {
    if (!m_result_callback) return;
    // With a report callback the counters follow its one report per message.
    if (!GetReportCallback()) {
        if (pInvalidToken) {
            StatsSet().CountInvalidToken(m_stats_service);
        } else {
            StatsSet().CountReport(m_stats_service, bSuccess ? EStatsOutcome::Delivered : EStatsOutcome::NotDelivered);
            if (pContext && pContext->tAccepted != std::chrono::steady_clock::time_point{})
                StatsSet().ObserveDelivery(m_stats_service, std::chrono::steady_clock::now() - pContext->tAccepted);
        }
    }
    m_result_callback(nMsgID, bSuccess, pInvalidToken, pUserData);
}

void CMsgCenterMgr::ReportResults(const _MSG_STRUCT_& stMsg, const SMsgContext& stContext, bool bSuccess,
                                  const char* pInvalidToken) const {
    if (!stContext.Multicast()) {
        ReportResult(stMsg.nMsgID, bSuccess, pInvalidToken, stMsg.pUserData, &stContext);
        return;
    }
    if (!m_result_callback) return;
    const std::vector<char>& invalid = stContext.Verdict().vecTokenInvalid;
    bool count = !GetReportCallback();
    for (size_t i = 0; i < stContext.vecTokens.size(); ++i) {
        bool failed = i < invalid.size() && invalid[i];
        bool success = bSuccess && !failed;
        // Counted as ReportResult counts: a failed token as an invalid one, any other as an outcome.
        if (count && (failed || stContext.Verdict().nOutcome == PUSH_OUTCOME_TOKEN_INVALID)) {
            StatsSet().CountInvalidToken(m_stats_service);
        } else if (count) {
            StatsSet().CountReport(m_stats_service, success ? EStatsOutcome::Delivered : EStatsOutcome::NotDelivered);
            if (stContext.tAccepted != std::chrono::steady_clock::time_point{})
                StatsSet().ObserveDelivery(m_stats_service, std::chrono::steady_clock::now() - stContext.tAccepted);
        }
        m_result_callback(stMsg.nMsgID, success, stContext.vecTokens[i].c_str(), stMsg.pUserData);
    }
}

void* CMsgCenterMgr::GetMemoryBlock(CMemoryPool* pPool) {
    if (!pPool) return nullptr;
    void* p = pPool->Allocate();
    if (!p) {
        PUSH_LOG(LOG_ERROR, "new memory to storing message fail");
        return nullptr;
    }
    std::memset(p, 0, static_cast<size_t>(pPool->GetBlockSize()));
    return p;
}

void* CMsgCenterMgr::TakeMemoryBlock(CMemoryPool* pPool) {
    if (!pPool) return nullptr;
    void* p = pPool->Allocate();
    if (!p) PUSH_LOG(LOG_ERROR, "new memory to storing message fail");
    return p;
}

void CMsgCenterMgr::FreeBlock(CMemoryPool* pPool, const char*& pField) {
    if (!pField) return;
    if (pPool) pPool->Free(const_cast<char*>(pField));
    pField = nullptr;
}

// --------------------------------------------------------------- the copy

namespace {

// What a text must be where it goes: a URL path segment (the APNs device
// token), a header value, or the inside of a JSON string of a template.
enum class ECheck { Any, Hex, HeaderValue, JsonString };

// One text of an input record: where it lives, which pool takes it,
// whether the message can go without it, and what it must be.
template <class R>
struct SFieldRule {
    const char* pName;
    const char* R::*pMember;
    bool bLarge;
    bool bRequired;
    ECheck eCheck;
};

const SFieldRule<FCM_INFO> kFcmFields[] = {
    {"pBody", &FCM_INFO::pBody, true, true, ECheck::Any},
    {"pToken", &FCM_INFO::pToken, true, true, ECheck::Any},
    {"pLocKey", &FCM_INFO::pLocKey, true, true, ECheck::Any},
};
// Umeng's texts go into its body template as they stand.
const SFieldRule<UMENG_INFO> kUmengFields[] = {
    {"pExt", &UMENG_INFO::pExt, true, true, ECheck::JsonString},
    {"pToken", &UMENG_INFO::pToken, true, true, ECheck::JsonString},
    {"pMessage", &UMENG_INFO::pMessage, true, true, ECheck::JsonString},
};
const SFieldRule<APNS_TOKEN_INFO> kApnsFields[] = {
    {"pToken", &APNS_TOKEN_INFO::pToken, false, true, ECheck::Hex},
    {"pTopic", &APNS_TOKEN_INFO::pTopic, false, true, ECheck::HeaderValue},
    {"pBody", &APNS_TOKEN_INFO::pBody, true, false, ECheck::Any},
    {"pSubTitle", &APNS_TOKEN_INFO::pSubTitle, false, false, ECheck::Any},
    {"pLocKey", &APNS_TOKEN_INFO::pLocKey, false, false, ECheck::Any},
    {"pOtherParams", &APNS_TOKEN_INFO::pOtherParams, false, false, ECheck::Any},
    {"pTitleLocKey", &APNS_TOKEN_INFO::pTitleLocKey, false, false, ECheck::Any},
};
// The same for a provider whose certificate names the topic.
const SFieldRule<APNS_TOKEN_INFO> kApnsFieldsTopicOptional[] = {
    {"pToken", &APNS_TOKEN_INFO::pToken, false, true, ECheck::Hex},
    {"pTopic", &APNS_TOKEN_INFO::pTopic, false, false, ECheck::HeaderValue},
    {"pBody", &APNS_TOKEN_INFO::pBody, true, false, ECheck::Any},
    {"pSubTitle", &APNS_TOKEN_INFO::pSubTitle, false, false, ECheck::Any},
    {"pLocKey", &APNS_TOKEN_INFO::pLocKey, false, false, ECheck::Any},
    {"pOtherParams", &APNS_TOKEN_INFO::pOtherParams, false, false, ECheck::Any},
    {"pTitleLocKey", &APNS_TOKEN_INFO::pTitleLocKey, false, false, ECheck::Any},
};
const SFieldRule<HUAWEI_INFO> kHuaweiFields[] = {
    {"pToken", &HUAWEI_INFO::pToken, true, false, ECheck::Any},
    {"pBody", &HUAWEI_INFO::pBody, true, false, ECheck::Any},
    {"pLocKey", &HUAWEI_INFO::pLocKey, true, false, ECheck::Any},
};

// Why a text does not pass its check; null when it does.
const char* CheckFailure(ECheck eCheck, const char* pText) {
    switch (eCheck) {
        case ECheck::Any:
            return nullptr;
        case ECheck::Hex:
            return IsHexText(pText) ? nullptr : "is not hexadecimal digits";
        case ECheck::HeaderValue:
            return HasControlChar(pText) ? "holds a control character" : nullptr;
        case ECheck::JsonString:
            return IsJsonStringSafe(pText) ? nullptr : "is not valid inside a JSON string";
    }
    return nullptr;
}

// A text of a large field takes a large block only when a small one cannot
// hold it: a typical alert alive keeps 256 bytes, not 2 KiB. Its length
// tells where it went.
inline bool InLargeBlock(bool bLargeField, const char* pText) {
    return bLargeField && strnlen(pText, kSmallBlockSize) >= static_cast<size_t>(kSmallBlockSize);
}

// The one way a message's blocks go back: by its record's field table,
// each set field to its own pool, cleared.
template <class R, size_t N>
void GiveBackFields(R& stRecord, const SFieldRule<R> (&rules)[N], CMemoryPool* pSmall, CMemoryPool* pLarge) {
    for (const auto& rule : rules) {
        const char*& field = stRecord.*rule.pMember;
        if (!field) continue;
        CMemoryPool* pool = InLargeBlock(rule.bLarge, field) ? pLarge : pSmall;
        if (pool) pool->Free(const_cast<char*>(field));
        field = nullptr;
    }
}

}  // namespace

// Why a record was not copied; CopyMemToSend logs it.
struct SCopyRefusal {
    enum EKind { None, Missing, TooLong, Unsafe, NoBlock } eKind = None;
    const char* pField = nullptr;
    const char* pWhy = nullptr;  // Unsafe: what is wrong with it
    size_t nLength = 0;
    size_t nLimit = 0;
};

// Checks every field, then copies them in table order into zeroed blocks.
// On a refusal the blocks taken so far go back to their pools.
template <class R, size_t N>
static SCopyRefusal CopyRecord(CMsgCenterMgr& mgr, const R& stIn, R& stOut,
                               const SFieldRule<R> (&rules)[N], CMemoryPool* pSmall,
                               CMemoryPool* pLarge, long long& nBlockBytes) {
    SCopyRefusal refusal;
    // Each text is measured once, in the host's record: the copy is only
    // written, never read back (its lines may still be on their way from
    // the core that gave the block back).
    size_t lengths[N] = {};
    for (size_t f = 0; f < N; ++f) {
        const auto& rule = rules[f];
        const char* text = stIn.*rule.pMember;
        if (!text) {
            if (rule.bRequired) {
                refusal.eKind = SCopyRefusal::Missing;
                refusal.pField = rule.pName;
                return refusal;
            }
            continue;
        }
        size_t block = static_cast<size_t>(rule.bLarge ? kLargeBlockSize : kSmallBlockSize);
        size_t len = strnlen(text, block);  // never reads past what could fit
        if (len >= block) {
            refusal.eKind = SCopyRefusal::TooLong;
            refusal.pField = rule.pName;
            refusal.nLength = len;
            refusal.nLimit = block - 1;
            return refusal;
        }
        if (const char* why = CheckFailure(rule.eCheck, text)) {
            refusal.eKind = SCopyRefusal::Unsafe;
            refusal.pField = rule.pName;
            refusal.pWhy = why;
            return refusal;
        }
        lengths[f] = len;
    }
    long long bytes = 0;
    for (size_t f = 0; f < N; ++f) {
        const auto& rule = rules[f];
        const char* text = stIn.*rule.pMember;
        if (!text) continue;
        // As InLargeBlock tells it when the blocks go back.
        const bool large = rule.bLarge && lengths[f] >= static_cast<size_t>(kSmallBlockSize);
        void* block = mgr.TakeMemoryBlock(large ? pLarge : pSmall);
        if (!block) {
            GiveBackFields(stOut, rules, pSmall, pLarge);  // the ones taken so far
            refusal.eKind = SCopyRefusal::NoBlock;
            return refusal;
        }
        // With its terminator; the rest of the block is never read.
        std::memcpy(block, text, lengths[f] + 1);
        stOut.*rule.pMember = static_cast<const char*>(block);
        bytes += large ? kLargeBlockSize : kSmallBlockSize;
    }
    nBlockBytes = bytes;
    return refusal;
}

namespace {

// The pool's bound across every app: one app holds at most kMaxWaitingTasks
// of it, so a few flooding apps still leave room.
constexpr int kMaxPoolTasks = 4 * kMaxWaitingTasks;
std::atomic<int> g_other_apps_queued{0};
}  // namespace

namespace {
// Message tasks come and go by the thousand, made on the host's thread and
// freed on a worker's: their storage (control block and task in one) comes
// from a block pool instead of the heap.
constexpr size_t kTaskBlockSize = 256;
CMemoryPool* g_task_blocks = nullptr;
CMemoryPool& TaskBlocks() {
    static CMemoryPool* s_pool = g_task_blocks = new CMemoryPool(static_cast<int>(kTaskBlockSize));
    return *s_pool;
}
// At the library's end the pool goes with it, unless a task is still out:
// one the thread manager drops at its own end (later) gives its block back
// then, so the pool stays.
struct STaskBlocksOwner {
    ~STaskBlocksOwner() {
        if (g_task_blocks && g_task_blocks->GetOutstandingCount() == 0) delete g_task_blocks;
    }
} g_task_blocks_owner;

template <class T>
struct CTaskAllocator {
    using value_type = T;
    CTaskAllocator() = default;
    template <class U>
    explicit CTaskAllocator(const CTaskAllocator<U>&) {}
    T* allocate(size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "pool blocks are malloc-aligned");
        if (n * sizeof(T) > kTaskBlockSize) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = TaskBlocks().Allocate();
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) > kTaskBlockSize)
            ::operator delete(p);
        else
            TaskBlocks().Free(p);
    }
};
template <class T, class U>
bool operator==(const CTaskAllocator<T>&, const CTaskAllocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const CTaskAllocator<T>&, const CTaskAllocator<U>&) {
    return false;
}

std::shared_ptr<CMobilePushTask> MakeTask(CMsgCenterMgr* pProvider, SMsgContext* pContext) {
    // Captures only the provider, so the function needs no heap; the
    // call goes through the virtual table to the provider's override.
    std::function<void(_MSG_STRUCT_&)> fn = [pProvider](_MSG_STRUCT_& stTaskMsg) { pProvider->SendMsgToMPU(stTaskMsg); };
    return std::allocate_shared<CMobilePushTask>(CTaskAllocator<CMobilePushTask>(), std::move(fn), pContext);
}
}  // namespace

int OtherAppsQueuedTasks() { return g_other_apps_queued.load(std::memory_order_relaxed); }

int CMsgCenterMgr::CopyRecordOf(int nMpuType, const void* pMsg, _MSG_STRUCT_& stMsg, EStatsRefusal& eWhy,
                                long long& nBlockBytes) {
    std::memset(&stMsg, 0, sizeof stMsg);
    CMemoryPool* small = m_mem_pool.get();
    CMemoryPool* large = m_large_mem_pool.get();
    SCopyRefusal refusal;
    switch (nMpuType) {
        case MPU_FCM:
            refusal = CopyRecord(*this, *static_cast<const FCM_INFO*>(pMsg), stMsg.MSG_TYPE.stFCMInfo,
                                 kFcmFields, small, large, nBlockBytes);
            break;
        case MPU_UMENG:
        case MPU_UMENG_HD:
            refusal = CopyRecord(*this, *static_cast<const UMENG_INFO*>(pMsg),
                                 stMsg.MSG_TYPE.stUMengInfo, kUmengFields, small, large, nBlockBytes);
            break;
        case MPU_APNS_TOKEN:
            refusal = CopyRecord(*this, *static_cast<const APNS_TOKEN_INFO*>(pMsg), stMsg.MSG_TYPE.stAPNSTokenInfo,
                                 TopicOptional() ? kApnsFieldsTopicOptional : kApnsFields, small, large, nBlockBytes);
            break;
        case MPU_HUAWEI:
            refusal = CopyRecord(*this, *static_cast<const HUAWEI_INFO*>(pMsg),
                                 stMsg.MSG_TYPE.stHuaWeiInfo, kHuaweiFields, small, large, nBlockBytes);
            break;
        default:
            PUSH_LOG(LOG_ERROR, "msg type %d has no record to copy", nMpuType);
            eWhy = EStatsRefusal::Invalid;
            return -1;
    }
    switch (refusal.eKind) {
        case SCopyRefusal::None:
            return 0;
        case SCopyRefusal::Missing:
            PUSH_LOG(LOG_ERROR, "msg type %d refused: field %s is required", nMpuType, refusal.pField);
            break;
        case SCopyRefusal::TooLong:
            // Only the length is shown (counted up to the block size), never the text.
            PUSH_LOG(LOG_ERROR, "msg type %d refused: field %s is %zu bytes or more, limit %zu",
                     nMpuType, refusal.pField, refusal.nLength, refusal.nLimit);
            break;
        case SCopyRefusal::Unsafe:
            // The field by name: its text is the sender's and may forge a line.
            PUSH_LOG(LOG_ERROR, "msg type %d refused: field %s %s", nMpuType, refusal.pField, refusal.pWhy);
            break;
        case SCopyRefusal::NoBlock:
            // GetMemoryBlock logged it, when the pool exists; without pools
            // (its Init failed) the provider serves nothing.
            eWhy = small && large ? EStatsRefusal::NoMemory : EStatsRefusal::NoProvider;
            return -1;
    }
    eWhy = EStatsRefusal::Invalid;
    return -1;
}

int CMsgCenterMgr::CopyMemToSend(int nMpuType, const void* pMsg, intptr_t pUserData, int nMsgID) {
    return CopyMemToSend(nMpuType, pMsg, pUserData, nMsgID, &CopyRecordInto);
}

int CMsgCenterMgr::CopyJsonToSend(int nMpuType, const char* pJson, intptr_t pUserData) {
    return CopyMemToSend(nMpuType, pJson, pUserData, 0, &CopyJsonInto);
}

int CMsgCenterMgr::CopyRecordInto(CMsgCenterMgr& mgr, int nMpuType, const void* pInput, SMsgContext& stContext,
                                  EStatsRefusal& eWhy, long long& nBlockBytes) {
    return mgr.CopyRecordOf(nMpuType, pInput, stContext.Msg(), eWhy, nBlockBytes);
}

int CMsgCenterMgr::CopyJsonInto(CMsgCenterMgr& mgr, int nMpuType, const void* pInput, SMsgContext& stContext,
                                EStatsRefusal& eWhy, long long& nBlockBytes) {
    std::memset(&stContext.Msg(), 0, sizeof stContext.Msg());
    eWhy = EStatsRefusal::Invalid;
    if (!mgr.TakesJson()) {
        PUSH_LOG(LOG_ERROR, "json message of type %d refused: legacy FCM takes none", nMpuType);
        eWhy = EStatsRefusal::Unsupported;
        return -1;
    }
    std::string compact, token;
    try {
        if (!mgr.CheckJson(nMpuType, static_cast<const char*>(pInput), compact, token, &stContext.vecTokens))
            return -1;
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory for a json message");
        eWhy = EStatsRefusal::NoMemory;
        return -1;
    }
    if (stContext.Multicast()) {
        // Their bytes alive are bounded per app; beyond it the host offers the message again later.
        constexpr long long kMulticastBytesMax = 64LL << 20;
        size_t bytes = 0;
        for (const std::string& t : stContext.vecTokens) bytes += t.size() + sizeof(std::string);
        long long before = mgr.Share().nMulticastBytes.fetch_add(static_cast<long long>(bytes));
        stContext.nTokenBytes = bytes;  // given back with the context, whatever happens next
        if (before + static_cast<long long>(bytes) > kMulticastBytesMax) {
            PUSH_LOG(LOG_ERROR, "json message of type %d refused: its app's multicasts alive hold too many tokens",
                     nMpuType);
            eWhy = EStatsRefusal::QueueFull;
            return -1;
        }
    }
    void* block = mgr.TakeMemoryBlock(mgr.m_json_pool.get());
    if (!block) {
        eWhy = mgr.m_json_pool ? EStatsRefusal::NoMemory : EStatsRefusal::NoProvider;
        return -1;
    }
    // Both texts with their terminators (CheckJson bounds them to the block).
    char* text = static_cast<char*>(block);
    std::memcpy(text, compact.c_str(), compact.size() + 1);
    stContext.pJson = text;
    nBlockBytes = kJsonBlockSize;
    if (!token.empty()) {
        char* copy = text + compact.size() + 1;
        std::memcpy(copy, token.c_str(), token.size() + 1);
        // Every record keeps its token first: the judges and the report find it there.
        stContext.Msg().MSG_TYPE.stAPNSTokenInfo.pToken = copy;
    }
    return 0;
}


std::unique_ptr<SPostBatch> CMsgCenterMgr::TakeBatch() {
    {
        std::lock_guard<std::mutex> lock(m_batch_mutex);
        if (m_batch_spare) return std::move(m_batch_spare);
    }
    return std::unique_ptr<SPostBatch>(new (std::nothrow) SPostBatch);
}

void CMsgCenterMgr::KeepBatch(std::unique_ptr<SPostBatch> pBatch) {
    constexpr size_t kKeptRoom = 1024;  // a batch of more gives its room back
    if (pBatch->vTasks.capacity() > kKeptRoom) return;
    pBatch->vTasks.clear();
    pBatch->vContexts.clear();
    pBatch->vRecords.clear();
    pBatch->vCosts.clear();
    pBatch->vFresh.clear();
    std::lock_guard<std::mutex> lock(m_batch_mutex);
    if (!m_batch_spare) m_batch_spare = std::move(pBatch);
}

// A batch follows CopyMemToSend's rules record by record, but reads the
// bounds, takes its contexts, reserves its bytes, counts its messages and
// takes its IDs once for all: a message costs no atomic step of its own.
// The byte budget is reserved for every copied record at once; only when
// that overshoots are they admitted one by one, in record order, as far
// as the budget goes.
int CMsgCenterMgr::CopyMemBatchToSend(int nMpuType, const void* const* ppMsgs, const intptr_t* pUserData, int nCount,
                                      int* pIds, int* pRefusals) {
    auto refuse_one = [&](int i, EStatsRefusal eWhy) {
        pIds[i] = -1;
        if (pRefusals) pRefusals[i] = static_cast<int>(eWhy) + 1;
        StatsSet().CountRefused(m_stats_service, eWhy);
        NoteRefusal(eWhy);
    };
    std::unique_ptr<SPostBatch> kept = TakeBatch();
    try {
        if (!kept) throw std::bad_alloc();
        const size_t n = static_cast<size_t>(nCount);
        kept->vTasks.reserve(n);
        kept->vContexts.reserve(n);
        kept->vRecords.reserve(n);
        kept->vCosts.reserve(n);
        kept->vFresh.resize(n);
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory for a batch of %d messages", nCount);
        for (int i = 0; i < nCount; ++i) refuse_one(i, EStatsRefusal::NoMemory);
        return 0;
    }
    SPostBatch& batch = *kept;
    // Its pools live as long as its blocks are held.
    std::shared_ptr<CMemoryPool> small = m_mem_pool, large = m_large_mem_pool;
    CMemoryPool::CBatchScope scope;
    struct SKeep {
        CMsgCenterMgr& mgr;
        std::unique_ptr<SPostBatch>& p;
        ~SKeep() { mgr.KeepBatch(std::move(p)); }
    } keep{*this, kept};
    Qel::Base::CThreadManager& tm = Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance();
    const int pool_tasks = tm.GetWorkTaskCount(PoolName());
    PUSH_LOG(LOG_DETAIL, "task count is [%d]", pool_tasks);
    SAppShare& share = *m_share;
    // App 0 counts the pool without the other apps' tasks; another app
    // counts its own, and the pool has a bound for all. Each accepted
    // record of the batch counts on them.
    const int own_tasks =
        share.nApp == 0 ? pool_tasks - OtherAppsQueuedTasks() : share.nQueued.load(std::memory_order_relaxed);
    const int max_alive = share.nMaxAlive.load(std::memory_order_relaxed);
    const int alive_bound = max_alive > 0 ? max_alive : kMaxAliveCount;
    const int alive = share.nAlive.load(std::memory_order_relaxed);
    SMsgContext** fresh = batch.vFresh.data();
    const int contexts = m_life.NewContexts(fresh, nCount);
    for (int k = 0; k < 2 && k < contexts; ++k) PrefetchToWrite(fresh[k], sizeof(SMsgContext));
    int used = 0;
    long long total_cost = 0;
    for (int i = 0; i < nCount; ++i) {
        const int taken = static_cast<int>(batch.vContexts.size());
        if (!ppMsgs[i]) {
            PUSH_LOG(LOG_ERROR, "msg is NULL");
            refuse_one(i, EStatsRefusal::Invalid);
            continue;
        }
        if (own_tasks + taken >= kMaxWaitingTasks || (share.nApp != 0 && pool_tasks + taken >= kMaxPoolTasks)) {
            PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", own_tasks + taken);
            refuse_one(i, EStatsRefusal::QueueFull);
            continue;
        }
        if (nMpuType == MPU_GCM) {
            PUSH_LOG(LOG_ERROR, "GCM is not supported!");
            refuse_one(i, EStatsRefusal::Unsupported);
            continue;
        }
        if (alive + taken >= alive_bound) {
            PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", alive + taken);
            refuse_one(i, EStatsRefusal::QueueFull);
            continue;
        }
        if (used == contexts) {
            PUSH_LOG(LOG_ERROR, "no memory for a message");
            refuse_one(i, EStatsRefusal::NoMemory);
            continue;
        }
        SMsgContext* ctx = fresh[used];
        // A context two records on, most often freed on another core.
        if (used + 2 < contexts) PrefetchToWrite(fresh[used + 2], sizeof(SMsgContext));
        EStatsRefusal why = EStatsRefusal::Invalid;
        long long block_bytes = 0;
        if (CopyRecordOf(nMpuType, ppMsgs[i], ctx->Msg(), why, block_bytes) != 0) {
            refuse_one(i, why);  // the context took nothing: the next record takes it
            continue;
        }
        ++used;
        ctx->nMpuType = nMpuType;
        const long long cost = kMessageOverhead + block_bytes;  // a record holds no multicast tokens
        total_cost += cost;
        batch.vContexts.push_back(ctx);
        batch.vRecords.push_back(i);
        batch.vCosts.push_back(cost);
    }
    if (used < contexts) m_life.ReturnContexts(fresh + used, contexts - used);
    if (batch.vContexts.empty()) return 0;

    // The byte budget, reserved at once.
    const long long budget_set = share.nMaxAliveBytes.load(std::memory_order_relaxed);
    const long long budget = budget_set > 0 ? budget_set : kDefaultMaxAliveBytes;
    const long long before = share.nAliveBytes.fetch_add(total_cost, std::memory_order_relaxed);
    if (before + total_cost > budget) {
        long long held = before, over = 0;
        size_t k = 0;
        for (size_t j = 0; j < batch.vContexts.size(); ++j) {
            SMsgContext* ctx = batch.vContexts[j];
            const long long cost = batch.vCosts[j];
            if (held + cost <= budget) {
                held += cost;
                batch.vContexts[k] = ctx;
                batch.vRecords[k] = batch.vRecords[j];
                batch.vCosts[k] = cost;
                ++k;
                continue;
            }
            over += cost;
            PUSH_LOG(LOG_ERROR, "msg type %d refused: its app's messages alive hold %lld bytes", nMpuType, held);
            GiveBackBlocks(ctx->Msg(), nMpuType);
            m_life.FreeContext(ctx);
            refuse_one(batch.vRecords[j], EStatsRefusal::QueueFull);
        }
        batch.vContexts.resize(k);
        batch.vRecords.resize(k);
        batch.vCosts.resize(k);
        share.nAliveBytes.fetch_sub(over, std::memory_order_relaxed);
        if (k == 0) return 0;
    }

    // The count of messages alive, reserved at once too: batches on other
    // threads read it at their start as this one did. Past the bound, the
    // last records go.
    {
        const int count = static_cast<int>(batch.vContexts.size());
        const int alive_now = share.nAlive.fetch_add(count, std::memory_order_relaxed);
        const int room = alive_bound - alive_now;
        if (room < count) {
            const size_t keep = static_cast<size_t>(std::max(0, room));
            long long over = 0;
            for (size_t j = keep; j < batch.vContexts.size(); ++j) {
                over += batch.vCosts[j];
                PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", alive_now + static_cast<int>(j));
                GiveBackBlocks(batch.vContexts[j]->Msg(), nMpuType);
                m_life.FreeContext(batch.vContexts[j]);
                refuse_one(batch.vRecords[j], EStatsRefusal::QueueFull);
            }
            share.nAliveBytes.fetch_sub(over, std::memory_order_relaxed);
            share.nAlive.fetch_sub(count - static_cast<int>(keep), std::memory_order_relaxed);
            batch.vContexts.resize(keep);
            batch.vRecords.resize(keep);
            batch.vCosts.resize(keep);
            if (keep == 0) return 0;
        }
    }

    const int accepted = static_cast<int>(batch.vContexts.size());
    const int first_id = CreateMsgIDs(accepted);
    const auto now = std::chrono::steady_clock::now();
    for (int k = 0; k < accepted; ++k) {
        SMsgContext* ctx = batch.vContexts[static_cast<size_t>(k)];
        const int i = batch.vRecords[static_cast<size_t>(k)];
        ctx->nCost = static_cast<size_t>(batch.vCosts[static_cast<size_t>(k)]);  // given back with the context
        _MSG_STRUCT_& stMsg = ctx->Msg();
        stMsg.nMsgID = first_id + k;
        stMsg.pUserData = pUserData ? pUserData[i] : 0;
        ctx->pProvider = this;
        ctx->tAccepted = now;
        pIds[i] = stMsg.nMsgID;
        if (pRefusals) pRefusals[i] = PUSH_REFUSED_NONE;
    }
    m_life.Admit(accepted, true);  // nAlive counts them already
    int made = 0;
    try {
        for (; made < accepted; ++made) batch.vTasks.push_back(MakeTask(this, batch.vContexts[static_cast<size_t>(made)]));
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory for the tasks of %d messages", accepted - made);
        for (int k = made; k < accepted; ++k) {
            m_life.Leave(batch.vContexts[static_cast<size_t>(k)], nullptr);
            refuse_one(batch.vRecords[static_cast<size_t>(k)], EStatsRefusal::NoMemory);
        }
        if (made == 0) return 0;
    }
    if (tm.PostTasks(batch.vTasks)) {
        StatsSet().CountAccepted(m_stats_service, made);
        return made;
    }
    // No pool takes them (shutting down, or no thread for them): none runs.
    const EStatsRefusal why = IsUninited() ? EStatsRefusal::NotInitialised : EStatsRefusal::NoMemory;
    for (size_t k = 0; k < batch.vTasks.size(); ++k) {
        static_cast<CMobilePushTask&>(*batch.vTasks[k]).Release();
        m_life.Leave(batch.vContexts[k], nullptr);
        refuse_one(batch.vRecords[k], why);
    }
    PUSH_LOG(LOG_ERROR, "the tasks of a batch of %d messages could not be posted", made);
    return 0;
}

int CMsgCenterMgr::CopyMemToSend(int nMpuType, const void* pInput, intptr_t pUserData, int nMsgID, FnCopy pfnCopy) {
    if (!pInput) {
        PUSH_LOG(LOG_ERROR, "msg is NULL");
        NoteRefusal(EStatsRefusal::Invalid);
        return -1;
    }
    Qel::Base::CThreadManager& tm = Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance();
    int task_count = tm.GetWorkTaskCount(PoolName());
    PUSH_LOG(LOG_DETAIL, "task count is [%d]", task_count);
    auto refuse = [&](EStatsRefusal eReason) {
        NoteRefusal(eReason);
        StatsSet().CountRefused(m_stats_service, eReason);
        return -1;
    };
    // App 0 counts the pool without the other apps' tasks; another app
    // counts its own, and the pool has a bound for all.
    SAppShare& share = *m_share;
    int own = share.nApp == 0 ? task_count - OtherAppsQueuedTasks() : share.nQueued.load(std::memory_order_relaxed);
    if (own >= kMaxWaitingTasks || (share.nApp != 0 && task_count >= kMaxPoolTasks)) {
        PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", own);
        return refuse(EStatsRefusal::QueueFull);
    }
    if (nMpuType == MPU_GCM) {
        PUSH_LOG(LOG_ERROR, "GCM is not supported!");
        return refuse(EStatsRefusal::Unsupported);
    }
    // Parked and in-flight messages hold blocks too: bounded by their bytes
    // (below), and by a count when the app set one.
    int max_alive = share.nMaxAlive.load(std::memory_order_relaxed);
    int alive = share.nAlive.load(std::memory_order_relaxed);
    if (alive >= (max_alive > 0 ? max_alive : kMaxAliveCount)) {
        PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", alive);
        return refuse(EStatsRefusal::QueueFull);
    }
    SMsgContext* ctx = m_life.NewContext();
    if (!ctx) {
        PUSH_LOG(LOG_ERROR, "no memory for a message");
        return refuse(EStatsRefusal::NoMemory);
    }
    EStatsRefusal why = EStatsRefusal::Invalid;
    long long block_bytes = 0;
    if (pfnCopy(*this, nMpuType, pInput, *ctx, why, block_bytes) != 0) {
        m_life.FreeContext(ctx);
        return refuse(why);
    }
    {
        ctx->nMpuType = nMpuType;
        const long long cost = kMessageOverhead + static_cast<long long>(ctx->nTokenBytes) + block_bytes;
        const long long budget = share.nMaxAliveBytes.load(std::memory_order_relaxed);
        const long long before = share.nAliveBytes.fetch_add(cost, std::memory_order_relaxed);
        ctx->nCost = static_cast<size_t>(cost);  // given back with the context, whatever happens next
        if (before + cost > (budget > 0 ? budget : kDefaultMaxAliveBytes)) {
            PUSH_LOG(LOG_ERROR, "msg type %d refused: its app's messages alive hold %lld bytes", nMpuType, before);
            GiveBackBlocks(ctx->Msg(), nMpuType);
            m_life.FreeContext(ctx);
            return refuse(EStatsRefusal::QueueFull);
        }
    }
    _MSG_STRUCT_& stMsg = ctx->Msg();
    stMsg.nMsgID = nMsgID != 0 ? nMsgID : CreateMsgID();
    stMsg.pUserData = pUserData;
    ctx->pProvider = this;
    ctx->nMpuType = nMpuType;
    ctx->tAccepted = std::chrono::steady_clock::now();
    m_life.Admit();
    // Once posted the message may be reported and gone before Post returns.
    const int id = stMsg.nMsgID;
    if (!Post(ctx)) {
        // No pool takes it (shutting down, or no thread for it): nothing runs.
        m_life.Leave(ctx, nullptr);
        PUSH_LOG(LOG_ERROR, "the task of msg ID:%d could not be posted", id);
        return refuse(IsUninited() ? EStatsRefusal::NotInitialised : EStatsRefusal::NoMemory);
    }
    StatsSet().CountAccepted(m_stats_service);
    return id;
}

bool CMsgCenterMgr::Post(SMsgContext* pContext) {
    try {
        auto task = MakeTask(this, pContext);
        if (Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance().PostTask(task, false)) return true;
        task->Release();
    } catch (const std::exception&) {
        PUSH_LOG(LOG_ERROR, "no memory for the task of msg ID:%d", pContext->Msg().nMsgID);
    }
    return false;
}

bool CMsgCenterMgr::Requeue(SMsgContext* pContext) {
    if (IsUninited()) return false;
    Qel::Base::CThreadManager& tm = Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance();
    int task_count = tm.GetWorkTaskCount(PoolName());
    if (task_count >= kMaxWaitingTasks) {
        PUSH_LOG(LOG_ERROR, "too many task!!!task_count[%d]", task_count);
        return false;
    }
    // A JSON message keeps its block: nothing in it changes.
    if (pContext->pJson) return Post(pContext);
    // Copied anew into fresh blocks, as a message the host sends again.
    _MSG_STRUCT_ fresh;
    EStatsRefusal why = EStatsRefusal::Invalid;
    long long block_bytes = 0;  // the same as at its acceptance: it counts on with its cost then
    if (CopyRecordOf(pContext->nMpuType, &pContext->Msg().MSG_TYPE, fresh, why, block_bytes) != 0) return false;
    fresh.nMsgID = pContext->Msg().nMsgID;
    fresh.pUserData = pContext->Msg().pUserData;
    GiveBackBlocks(pContext->Msg(), pContext->nMpuType);
    pContext->stSlot.stMsg = fresh;
    return Post(pContext);
}

// ------------------------------------------------------------ blocks back

void CMsgCenterMgr::GiveBackBlocks(_MSG_STRUCT_& stMsg) { GiveBackBlocks(stMsg, m_record_type); }

void CMsgCenterMgr::GiveBackBlocks(_MSG_STRUCT_& stMsg, int nMpuType) {
    // Every message given back lives in its context's slot.
    SMsgContext* ctx = SMsgContext::Of(stMsg);
    if (ctx && ctx->pJson) {
        FreeBlock(m_json_pool.get(), ctx->pJson);
        std::memset(&stMsg.MSG_TYPE, 0, sizeof stMsg.MSG_TYPE);  // its token pointed into the block
        return;
    }
    CMemoryPool* small = m_mem_pool.get();
    CMemoryPool* large = m_large_mem_pool.get();
    switch (nMpuType) {
        case MPU_FCM:
            GiveBackFields(stMsg.MSG_TYPE.stFCMInfo, kFcmFields, small, large);
            break;
        case MPU_UMENG:
        case MPU_UMENG_HD:
            GiveBackFields(stMsg.MSG_TYPE.stUMengInfo, kUmengFields, small, large);
            break;
        case MPU_APNS_TOKEN:
            GiveBackFields(stMsg.MSG_TYPE.stAPNSTokenInfo, kApnsFields, small, large);
            break;
        case MPU_HUAWEI:
            GiveBackFields(stMsg.MSG_TYPE.stHuaWeiInfo, kHuaweiFields, small, large);
            break;
        default:
            break;
    }
}

bool CMsgCenterMgr::CheckJson(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                              std::vector<std::string>* pTokens) {
    return CheckJsonMessage(nMpuType, pJson, strCompact, strToken, TopicOptional(), TakesHuaweiV3(), pTokens);
}

bool CMsgCenterMgr::UsableAccessToken(std::string&, bool&) { return true; }
bool CMsgCenterMgr::MakeTokenRequest(SHttpRequest&) { return false; }
bool CMsgCenterMgr::TakeTokenAnswer(SHttpResult&, std::string&) { return false; }
bool CMsgCenterMgr::PrepareRequest(_MSG_STRUCT_&, SHttpRequest&, SMsgContext&) { return false; }
void CMsgCenterMgr::JudgeAnswer(_MSG_STRUCT_&, SMsgContext&, SHttpResult&) {}

// ------------------------------------------------------------ CMobilePushTask

CMobilePushTask::CMobilePushTask(std::function<void(_MSG_STRUCT_&)> fnSend, SMsgContext* pContext)
    : Qel::Base::CTMTask(&PoolName()), m_func(std::move(fnSend)), m_ctx(pContext) {
    SAppShare& share = pContext->pProvider->Share();
    if (share.nApp != 0) {
        m_share = &share;
        share.nQueued.fetch_add(1, std::memory_order_relaxed);
        g_other_apps_queued.fetch_add(1, std::memory_order_relaxed);
    }
}

CMobilePushTask::~CMobilePushTask() {
    Dequeue();
    // Dropped unrun: the message leaves unsent, with its report.
    if (m_ctx) m_ctx->pProvider->Life().Leave(m_ctx, "deliveries stopped before it was sent");
}

void CMobilePushTask::Dequeue() {
    if (!m_share) return;
    m_share->nQueued.fetch_sub(1, std::memory_order_relaxed);
    g_other_apps_queued.fetch_sub(1, std::memory_order_relaxed);
    m_share = nullptr;
}

void CMobilePushTask::Release() {
    Dequeue();
    m_ctx = nullptr;
}

void CMobilePushTask::Run() {
    Dequeue();
    SMsgContext* ctx = m_ctx;
    m_ctx = nullptr;
    m_taken = false;
    ctx->pTaken = &m_taken;
    m_func(ctx->Msg());
    // The provider did not take it (un-initialised, or a provider that
    // delivers by itself): it leaves here. Once taken it may be gone already.
    if (!m_taken) {
        ctx->pTaken = nullptr;
        ctx->pProvider->Life().Leave(ctx, "its provider was un-initialised");
    }
}

}  // namespace Push_Server
}  // namespace Qel

#include "thread_manager.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace Qel {
namespace Base {

namespace {
std::atomic<int> g_fail_threads{0};
}  // namespace

void CThreadManager::FailThreadCreationsForTest(int nCount) { g_fail_threads = nCount; }

CTask::~CTask() = default;

CTMTask::CTMTask(const std::string& strPoolName) : m_pool_name(strPoolName), m_name(&m_pool_name) {}
CTMTask::CTMTask(const std::string* pPoolName) : m_name(pPoolName) {}
CTMTask::~CTMTask() = default;
void CTMTask::Exec() { Run(); }

namespace {
// Set once by each worker for itself; no destructor (a MinGW DLL's
// threads exit badly with one).
thread_local bool t_worker = false;
}  // namespace

class CWorkerPool {
public:
    CWorkerPool(const std::string& strName, int nMin, int nMax, int nIdleSeconds)
        : m_name(strName),
          m_min(nMin < 1 ? 1 : nMin),
          m_max(nMax < m_min ? m_min : nMax),
          m_idle(nIdleSeconds < 1 ? 1 : nIdleSeconds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < m_min; ++i)
            if (!SpawnLocked()) break;  // fewer workers; a post makes up for them or fails
    }

    ~CWorkerPool() { Shutdown(); }

    // Its name stays with it, released or not.
    const std::string& Name() const { return m_name; }
    // The pools released before it, kept alive (CThreadManager::FindPool).
    std::shared_ptr<CWorkerPool> m_released_before;

    bool Post(std::shared_ptr<CTMTask> spTask, bool bUrgent) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return false;
            if (bUrgent)
                m_queue.push_front(std::move(spTask));
            else
                m_queue.push_back(std::move(spTask));
            // Wake an idle worker only when the ones already woken cannot
            // cover the queue; with none left to wake, add a worker. A worker
            // that was woken counts as taken even before it runs again.
            int queued = static_cast<int>(m_queue.size());
            m_queued.store(queued, std::memory_order_release);
            RecountLocked();
            // A spinning worker takes the task without a wake-up.
            if (m_waking + m_spinning < queued) {
                if (m_idle_workers > m_waking) {
                    ++m_waking;
                    wake = true;
                } else if (m_live_workers - m_running - m_waking < queued && m_live_workers < m_max) {
                    if (!SpawnLocked() && m_live_workers == 0) {
                        // No worker to run it, none to be had: the caller keeps it.
                        if (bUrgent)
                            m_queue.pop_front();
                        else
                            m_queue.pop_back();
                        m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
                        RecountLocked();
                        return false;
                    }
                }
            }
        }
        if (wake) m_cv.notify_one();
        return true;
    }

    // The tasks of a batch in order, with no more wake-ups than one post.
    bool PostAll(std::vector<std::shared_ptr<CTMTask>>& vTasks) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return false;
            if (m_waking + m_spinning == 0 && m_idle_workers == 0 && m_live_workers == m_running &&
                m_live_workers < m_max) {
                // Nobody would look at the queue: one more worker, or none taken.
                if (!SpawnLocked() && m_live_workers == 0) return false;
            } else if (m_waking + m_spinning == 0 && m_idle_workers > 0) {
                ++m_waking;
                wake = true;
            }
            for (auto& task : vTasks) m_queue.push_back(std::move(task));
            m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
            RecountLocked();
        }
        vTasks.clear();
        if (wake) m_cv.notify_one();
        return true;
    }

    // Read without the lock: the host asks before every message.
    int Count() const { return m_count.load(std::memory_order_acquire); }

    // Drops queued tasks, waits for running ones, joins every worker.
    void Shutdown() {
        std::deque<std::shared_ptr<CTMTask>> dropped;
        std::vector<std::thread> threads;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_queue);
            m_queued.store(0, std::memory_order_release);
            RecountLocked();
            m_cv.notify_all();
            m_done_cv.wait(lock, [this] { return m_live_workers == 0; });
            threads.swap(m_threads);
            for (auto& t : m_finished) threads.push_back(std::move(t));
            m_finished.clear();
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
        dropped.clear();  // destroyed outside the lock: a task's destructor may post
    }

private:
    void RecountLocked() {
        m_count.store(static_cast<int>(m_queue.size()) + m_running, std::memory_order_release);
    }

    // A worker counts once its thread exists: Shutdown waits for the counted ones.
    bool SpawnLocked() {
        ReapLocked();
        try {
            if (g_fail_threads > 0 && g_fail_threads-- > 0) throw std::system_error(EAGAIN, std::generic_category());
            m_threads.reserve(m_threads.size() + 1);
            m_threads.emplace_back([this] { WorkerLoop(); });
        } catch (const std::exception&) {
            return false;
        }
        ++m_live_workers;  // the new thread waits for the lock we hold before it looks
        return true;
    }

    // Workers in m_finished have left their loop and given up the lock, so
    // joining them here cannot block on us.
    void ReapLocked() {
        for (auto& t : m_finished)
            if (t.joinable()) t.join();
        m_finished.clear();
    }

    void WorkerLoop() {
        t_worker = true;
#if !defined(_WIN32)
        pthread_setname_np(pthread_self(), "qel-worker");  // visible in top, gdb and perf
#endif
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_stopping) break;
            if (m_queue.empty() && m_spinning == 0) {
                // One worker looks a little longer before it sleeps: a host
                // posting message after message then needs no futex wake-up
                // (and no context switch) for each.
                m_spinning = 1;
                lock.unlock();
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
                while (m_queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                m_spinning = 0;
                if (!m_queue.empty()) continue;
            }
            if (m_queue.empty()) {
                ++m_idle_workers;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_idle);
                bool timed_out = false;
                while (!m_stopping && m_queue.empty()) {
                    if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                        timed_out = true;
                        break;
                    }
                    // Every wake-up uses up the wake it may have been sent,
                    // also when a running worker took the task first:
                    // a wake counted but never used would make Post wake
                    // nobody, and a task would wait for an idle timeout.
                    if (m_waking > 0) --m_waking;
                }
                --m_idle_workers;
                if (timed_out && !m_queue.empty() && m_waking > 0) --m_waking;
                if (timed_out && m_queue.empty() && !m_stopping && m_live_workers > m_min) break;  // idle extra worker
                continue;
            }
            std::shared_ptr<CTMTask> task = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
            ++m_running;  // the count stays: one queued became one running
            lock.unlock();
            task->Exec();
            task.reset();
            lock.lock();
            --m_running;
            RecountLocked();
        }
        --m_live_workers;
        // Hand our own thread object to the finished list so nobody joins itself.
        auto self = std::this_thread::get_id();
        for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
            if (it->get_id() == self) {
                m_finished.push_back(std::move(*it));
                m_threads.erase(it);
                break;
            }
        }
        m_done_cv.notify_all();
    }

    const std::string m_name;
    const int m_min;
    const int m_max;
    const int m_idle;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_done_cv;
    std::deque<std::shared_ptr<CTMTask>> m_queue;
    std::vector<std::thread> m_threads;
    std::vector<std::thread> m_finished;
    int m_live_workers = 0;
    int m_idle_workers = 0;
    int m_waking = 0;  // notified, not yet back from their wait
    int m_spinning = 0;  // 0 or 1: a worker looking at m_queued before it sleeps
    std::atomic<int> m_queued{0};  // m_queue's size, for the spinning worker
    static constexpr int kSpinMicros = 50;
    int m_running = 0;
    std::atomic<int> m_count{0};  // queued and running, for Count
    bool m_stopping = false;
};

namespace {
// Generations are unique across managers: a manager made where another was
// never matches what a thread remembers of the old one.
std::atomic<unsigned long> g_generations{0};
unsigned long NextGeneration() { return g_generations.fetch_add(1) + 1; }

// What a thread found last; plain values (no destructor at a thread's end).
struct SFound {
    const CThreadManager* pManager;
    unsigned long nGeneration;
    CWorkerPool* pPool;  // alive as long as its manager
};
thread_local SFound t_found = {nullptr, 0, nullptr};
}  // namespace

CThreadManager::CThreadManager() : m_generation(NextGeneration()) {}

CThreadManager::~CThreadManager() {
    std::map<std::string, std::shared_ptr<CWorkerPool>> pools;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pools.swap(m_pools);
        m_generation.store(NextGeneration(), std::memory_order_release);
    }
    for (auto& p : pools) p.second->Shutdown();
    // One by one: a long chain would not unwind in one go.
    while (m_released) m_released = std::move(m_released->m_released_before);
}

bool CThreadManager::OnWorkerThread() { return t_worker; }

unsigned int CThreadManager::GetAvailableThreadpool(const std::string& strName, int nMinThreads,
                                                    int nMaxThreads, int nIdleSeconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (strName.empty()) return 0;
    if (m_pools.find(strName) == m_pools.end()) {
        m_pools[strName] = std::make_shared<CWorkerPool>(strName, nMinThreads, nMaxThreads, nIdleSeconds);
        m_generation.store(NextGeneration(), std::memory_order_release);
    }
    return m_next_pool_id++;
}

bool CThreadManager::ReleaseThread(const std::string& strName, bool /*bWait*/) {
    std::shared_ptr<CWorkerPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pools.find(strName);
        if (it == m_pools.end()) return false;
        pool = it->second;
        m_pools.erase(it);
        m_generation.store(NextGeneration(), std::memory_order_release);
        // Kept, stopped: a thread may still hold it from before.
        pool->m_released_before = std::move(m_released);
        m_released = pool;
    }
    pool->Shutdown();
    return true;
}

CWorkerPool* CThreadManager::FindPool(const std::string& strName) {
    SFound& f = t_found;
    if (f.pManager == this && f.nGeneration == m_generation.load(std::memory_order_acquire) &&
        f.pPool->Name() == strName)
        return f.pPool;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pools.find(strName);
    if (it == m_pools.end()) return nullptr;
    f = SFound{this, m_generation.load(std::memory_order_relaxed), it->second.get()};
    return f.pPool;
}

int CThreadManager::GetWorkTaskCount(const std::string& strName) {
    CWorkerPool* pool = FindPool(strName);
    return pool ? pool->Count() : 0;
}

bool CThreadManager::PostTask(std::shared_ptr<CTMTask> spTask, bool bUrgent) {
    if (!spTask) return false;
    CWorkerPool* pool = FindPool(spTask->GetPoolName());
    return pool ? pool->Post(std::move(spTask), bUrgent) : false;
}

bool CThreadManager::PostTasks(std::vector<std::shared_ptr<CTMTask>>& vTasks) {
    if (vTasks.empty()) return true;
    if (!vTasks.front()) return false;
    CWorkerPool* pool = FindPool(vTasks.front()->GetPoolName());
    return pool ? pool->PostAll(vTasks) : false;
}

template <>
CThreadManager& CSingleton<CThreadManager>::Instance() {
    static CThreadManager s_instance;
    return s_instance;
}

}  // namespace Base
}  // namespace Qel

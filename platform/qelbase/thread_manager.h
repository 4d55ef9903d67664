// Thread manager stand-in: named worker pools that run posted tasks.
//
// GetAvailableThreadpool(name, nMinThreads, nMaxThreads, nIdleSeconds):
//   nMinThreads workers always live; up to nMaxThreads run when tasks wait;
//   a worker above the minimum ends after nIdleSeconds without work.
// GetWorkTaskCount counts queued and running tasks.
// ReleaseThread destroys queued tasks without running them, waits for the
//   running ones and ends the workers; once it returns no task of that pool
//   runs or will run. A later GetAvailableThreadpool gives a fresh pool.
// PostTask to a pool that does not exist, or is being released, or that has
//   no worker and cannot make one, drops the task and returns false.
// PostTasks queues many tasks of one pool under one lock with at most one
//   wake-up (a worker woken, or made); on false it took none of them.
#ifndef QEL_BASE_THREAD_MANAGER_H
#define QEL_BASE_THREAD_MANAGER_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#  if defined(qelbase_EXPORTS)
#    define QELBASE_API __declspec(dllexport)
#  else
#    define QELBASE_API __declspec(dllimport)
#  endif
#else
#  define QELBASE_API __attribute__((visibility("default")))
#endif

namespace Qel {
namespace Base {

class QELBASE_API CTask {
public:
    virtual ~CTask();
    // The task's work.
    virtual void Run() = 0;
};

class QELBASE_API CTMTask : public CTask {
public:
    explicit CTMTask(const std::string& strPoolName);
    // The name is not copied: it outlives the task (a name made once, for
    // tasks posted by the thousand).
    explicit CTMTask(const std::string* pPoolName);
    CTMTask(const CTMTask&) = delete;
    CTMTask& operator=(const CTMTask&) = delete;
    ~CTMTask() override;
    // Called by a worker; runs the task's work.
    virtual void Exec();
    const std::string& GetPoolName() const { return *m_name; }

private:
    std::string m_pool_name;  // the copy, when one was made
    const std::string* m_name;
};

template <class T>
class CSingleton {
public:
    static T& Instance();
};

class CWorkerPool;

class QELBASE_API CThreadManager {
public:
    CThreadManager();
    ~CThreadManager();
    CThreadManager(const CThreadManager&) = delete;
    CThreadManager& operator=(const CThreadManager&) = delete;

    // Non-zero when the pool exists (created now or before).
    unsigned int GetAvailableThreadpool(const std::string& strName, int nMinThreads,
                                        int nMaxThreads, int nIdleSeconds);
    bool ReleaseThread(const std::string& strName, bool bWait);
    int GetWorkTaskCount(const std::string& strName);
    bool PostTask(std::shared_ptr<CTMTask> spTask, bool bUrgent);
    // All of vTasks to the pool of the first, in order; emptied when taken.
    bool PostTasks(std::vector<std::shared_ptr<CTMTask>>& vTasks);
    // Tests only: the next nCount worker threads cannot be made.
    static void FailThreadCreationsForTest(int nCount);
    // Whether the calling thread is a worker of some pool.
    static bool OnWorkerThread();

private:
    // The pool of that name, or null; the last one found is remembered per
    // thread until a pool is made or released, so a host posting message
    // after message takes no lock for it. A pool lives until the manager
    // does (a released one stays, stopped), so what it returns stays valid.
    CWorkerPool* FindPool(const std::string& strName);

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CWorkerPool>> m_pools;
    std::shared_ptr<CWorkerPool> m_released;  // the latest released; each links the one before
    std::atomic<unsigned long> m_generation;  // changes with every pool made or released
    unsigned int m_next_pool_id = 1;
};

template <>
QELBASE_API CThreadManager& CSingleton<CThreadManager>::Instance();

}  // namespace Base
}  // namespace Qel

#endif

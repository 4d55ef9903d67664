// The completions of a test's engine requests, by request index.
#ifndef QEL_TEST_ENGINE_COMPLETIONS_H
#define QEL_TEST_ENGINE_COMPLETIONS_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/push_engine.h"

namespace qeltest {

// Every completion, by request index; counts how often each ran.
class CCompletions {
public:
    explicit CCompletions(size_t nCount) : m_count(nCount, 0), m_result(nCount) {}
    Qel::Push_Server::IHttpEngine::FnDone Done(size_t nIndex) {
        return [this, nIndex](Qel::Push_Server::SHttpResult&& r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count[nIndex];
            m_result[nIndex] = std::move(r);
            ++m_total;
            m_cond.notify_all();
        };
    }
    bool WaitAll(int nTimeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return m_total >= m_count.size(); });
    }
    // Every request completed exactly once.
    void ExpectEachOnce() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_count.size(); ++i) ASSERT_EQ(m_count[i], 1) << "request " << i;
    }
    Qel::Push_Server::SHttpResult Result(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result[i];
    }
    int Count(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count[i];
    }
    size_t Size() const { return m_count.size(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<int> m_count;
    std::vector<Qel::Push_Server::SHttpResult> m_result;
    size_t m_total = 0;
};

}  // namespace qeltest

#endif

#include "push_retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>

namespace Qel {
namespace Push_Server {

namespace {

// The policy in one word, read by every message without a lock: attempts in
// bits 0-7, the longest delay in 8-31, the deadline in 32-63 (each in range).
std::atomic<uint64_t> g_policy{1 | (60000ULL << 8) | (300000ULL << 32)};

uint64_t PackPolicy(const SRetryPolicy& st) {
    return static_cast<uint64_t>(st.nMaxAttempts) | (static_cast<uint64_t>(st.nMaxDelayMs) << 8) |
           (static_cast<uint64_t>(st.nDeadlineMs) << 32);
}

constexpr int kMinRetriesPerMinute = 10;

long long NowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A request slot's word: the second (low 32 bits of it) and its count.
constexpr uint64_t kCountMask = 0xffffffffULL;
uint64_t SecondTag(long long nSecond) { return static_cast<uint64_t>(nSecond) << 32; }

}  // namespace

int SetRetryPolicy(int nMaxAttempts, int nMaxDelayMs, int nDeadlineMs) {
    if (nMaxAttempts < 1 || nMaxAttempts > 10 || nMaxDelayMs < 1 || nMaxDelayMs > 3600000 || nDeadlineMs < 1 ||
        nDeadlineMs > 86400000)
        return -1;
    g_policy.store(PackPolicy(SRetryPolicy{nMaxAttempts, nMaxDelayMs, nDeadlineMs}));
    return 0;
}

SRetryPolicy GetRetryPolicy() {
    uint64_t word = g_policy.load(std::memory_order_acquire);
    return SRetryPolicy{static_cast<int>(word & 0xff), static_cast<int>((word >> 8) & 0xffffff),
                        static_cast<int>(word >> 32)};
}

int RetryAfterSeconds(const std::string& strValue) {
    if (strValue.empty()) return -1;
    if (std::all_of(strValue.begin(), strValue.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        if (strValue.size() > 9) return -1;  // beyond any deadline the policy takes
        return std::stoi(strValue);
    }
    time_t at = curl_getdate(strValue.c_str(), nullptr);
    if (at == -1) return -1;
    long long left = static_cast<long long>(at) - static_cast<long long>(std::time(nullptr));
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 86400LL * 365));
}

void CRetryBudget::CountRequest() {
    long long now = NowSecond();
    std::atomic<uint64_t>& slot = m_requests[now % kWindowSeconds];
    const uint64_t tag = SecondTag(now);
    uint64_t word = slot.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // An older second's count starts again; a full one stays full.
        if ((word & ~kCountMask) != tag) next = tag | 1;
        else if ((word & kCountMask) == kCountMask) return;
        else next = word + 1;
    } while (!slot.compare_exchange_weak(word, next, std::memory_order_relaxed));
}

bool CRetryBudget::TakeRetry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    long long now = NowSecond();
    long long requests = 0, retries = 0;
    for (int i = 0; i < kWindowSeconds; ++i) {
        // The one second of the last 60 that slot i holds; an older one's count is stale.
        long long second = now - ((now - i) % kWindowSeconds + kWindowSeconds) % kWindowSeconds;
        uint64_t word = m_requests[i].load(std::memory_order_relaxed);
        if ((word & ~kCountMask) == SecondTag(second)) requests += static_cast<long long>(word & kCountMask);
        if (now - m_second[i] < kWindowSeconds) retries += m_retries[i];
    }
    if (retries >= std::max<long long>(kMinRetriesPerMinute, requests / 5)) return false;
    int i = static_cast<int>(now % kWindowSeconds);
    if (m_second[i] != now) {
        m_second[i] = now;
        m_retries[i] = 0;
    }
    ++m_retries[i];
    return true;
}

void ResetRetriesForTest() { g_policy.store(PackPolicy(SRetryPolicy())); }

std::chrono::milliseconds BackoffDelay(int nAttempts, int nMaxDelayMs) {
    int doublings = std::min(std::max(nAttempts, 1) - 1, 20);
    long long cap = std::min<long long>(nMaxDelayMs, 1000LL << doublings);
    thread_local std::mt19937_64 s_random{std::random_device{}()};
    std::uniform_int_distribution<long long> pick(0, cap);
    return std::chrono::milliseconds(pick(s_random));
}

}  // namespace Push_Server
}  // namespace Qel

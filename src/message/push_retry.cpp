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

std::mutex g_policy_mutex;
SRetryPolicy g_policy;

constexpr int kMinRetriesPerMinute = 10;

long long NowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int SetRetryPolicy(int nMaxAttempts, int nMaxDelayMs, int nDeadlineMs) {
    if (nMaxAttempts < 1 || nMaxAttempts > 10 || nMaxDelayMs < 1 || nMaxDelayMs > 3600000 || nDeadlineMs < 1 ||
        nDeadlineMs > 86400000)
        return -1;
    std::lock_guard<std::mutex> lock(g_policy_mutex);
    g_policy = SRetryPolicy{nMaxAttempts, nMaxDelayMs, nDeadlineMs};
    return 0;
}

SRetryPolicy GetRetryPolicy() {
    std::lock_guard<std::mutex> lock(g_policy_mutex);
    return g_policy;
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

// The slot of this second, emptied when it last held an older one.
int CRetryBudget::Slot(long long nNow) {
    int i = static_cast<int>(nNow % kWindowSeconds);
    if (m_second[i] != nNow) {
        m_second[i] = nNow;
        m_requests[i] = 0;
        m_retries[i] = 0;
    }
    return i;
}

void CRetryBudget::CountRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requests[Slot(NowSecond())];
}

bool CRetryBudget::TakeRetry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    long long now = NowSecond();
    long long requests = 0, retries = 0;
    for (int i = 0; i < kWindowSeconds; ++i) {
        if (now - m_second[i] >= kWindowSeconds) continue;
        requests += m_requests[i];
        retries += m_retries[i];
    }
    if (retries >= std::max<long long>(kMinRetriesPerMinute, requests / 5)) return false;
    ++m_retries[Slot(now)];
    return true;
}

void ResetRetriesForTest() {
    std::lock_guard<std::mutex> lock(g_policy_mutex);
    g_policy = SRetryPolicy();
}

std::chrono::milliseconds BackoffDelay(int nAttempts, int nMaxDelayMs) {
    int doublings = std::min(std::max(nAttempts, 1) - 1, 20);
    long long cap = std::min<long long>(nMaxDelayMs, 1000LL << doublings);
    thread_local std::mt19937_64 s_random{std::random_device{}()};
    std::uniform_int_distribution<long long> pick(0, cap);
    return std::chrono::milliseconds(pick(s_random));
}

}  // namespace Push_Server
}  // namespace Qel

// What the worker's threads share: the stop flag, the log line, and the
// Redis links' connecting and error handling (the reader's on the main
// thread, the writer's on the writer thread).
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "worker_core.h"

namespace qelpush {
namespace worker {

std::atomic<bool> g_stop{false};

// The result's time: UTC with milliseconds.
std::string NowText() {
    auto now = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(now);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char at[40];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03ldZ", at, ms);
    return out;
}

// One line on stderr: UTC time, then the text (callers pass outside text
// through OneLine).
#if defined(__GNUC__)
void Log(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
#endif
void Log(const char* pFormat, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, pFormat);
    std::vsnprintf(text, sizeof text, pFormat, ap);
    va_end(ap);
    std::fprintf(stderr, "%s qelpush worker: %s\n", NowText().c_str(), text);
}

// Redis errors that pass (a full memory, a script running, a replica
// loading or promoted, a cluster's slot on the move): anything else says the same command will fail again.
bool IsTransientError(const std::string& strError) {
    for (const char* p : {"OOM", "BUSY", "LOADING", "TRYAGAIN", "MASTERDOWN", "CLUSTERDOWN", "READONLY", "NOSCRIPT",
                          "UNBLOCKED", "MOVED", "ASK "})
        if (strError.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

void CWorker::RedisError(const char* pWhat, const CRedisNodes& redis) {
    if (redis.Waiting()) return;  // a cluster node in its wait after a failure: said already
    ++m_redis_errors;
    // In a cluster the error names its node.
    Log("redis %s: %s failed: %s", m_o.cluster ? "cluster" : m_url.Shown().c_str(), pWhat,
        OneLine(redis.Error(), 200).c_str());
}

// Connects when not connected; one line per failed attempt, then a wait
// that doubles up to 5 s (cut short by bStopWaiting). False while Redis
// cannot be reached.
bool CWorker::Connect(SLink& l, const std::atomic<bool>& bStopWaiting) {
    if (l.redis.Connected()) return true;
    std::string error;
    if (l.redis.Connect(error)) {
        if (l.bDown) Log("redis %s: connected again (%s)", m_o.cluster ? "cluster" : m_url.Shown().c_str(), l.pRole);
        l.bDown = false;
        l.fBackoff = 0;
        return true;
    }
    ++m_redis_errors;
    l.bDown = true;
    Log("redis %s: cannot connect (%s): %s; next attempt in %.1f s", m_o.cluster ? "cluster" : m_url.Shown().c_str(),
        l.pRole, OneLine(error, 200).c_str(), NextBackoff(l.fBackoff));
    WaitBackoff(l, bStopWaiting);
    return false;
}

double NextBackoff(double fBackoff) { return fBackoff <= 0 ? 0.1 : std::min(5.0, fBackoff * 2); }

void WaitBackoff(SLink& l, const std::atomic<bool>& bStopWaiting) {
    l.fBackoff = NextBackoff(l.fBackoff);
    for (double waited = 0; waited < l.fBackoff && !bStopWaiting; waited += 0.05)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// An error answer of Redis to a command (on strKey, "" for none). One that
// will not pass (NOPERM, WRONGTYPE, ...) stops the worker: trying again
// would only fill the log.
void CWorker::ReplyError(const char* pWhat, const std::string& strKey, const redisReply* pReply) {
    ++m_redis_errors;
    bool lasting = !IsTransientError(ReplyText(pReply));
    if (!lasting && Quiet(m_quiet_until_ms)) return;
    Log("redis: %s%s%s: %s%s", pWhat, strKey.empty() ? "" : " ", OneLine(strKey, 200).c_str(),
        OneLine(ReplyText(pReply), 200).c_str(), lasting ? "; stopping" : "");
    if (lasting) Fatal();
}

// A full memory, a failover or a slot on the move answers every command with
// a passing error for a while: one line a second says so (rUntil: the
// reader's or the writer's, so that one's errors never hide the other's).
bool CWorker::Quiet(std::atomic<long long>& rUntil) {
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    long long quiet = rUntil.load();
    return now < quiet || !rUntil.compare_exchange_strong(quiet, now + 1000);
}

void CWorker::Fatal() {
    m_fatal = true;
    g_stop = true;
}

}  // namespace worker
}  // namespace qelpush

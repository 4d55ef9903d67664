// Captures every line the plug-in logs, through the log library's sink.
#ifndef QEL_TEST_LOG_CAPTURE_H
#define QEL_TEST_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Push_Server.h"

namespace qeltest {

struct SLogLine {
    int level;
    std::string text;
};

class CLogCapture {
public:
    CLogCapture();   // installs the sink
    ~CLogCapture();  // restores stderr
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<SLogLine> Lines();
    // Lines holding strPart (at nLevel, when it is not 0).
    int Count(const std::string& strPart, int nLevel = 0);
    bool Contains(const std::string& strPart, int nLevel = 0) { return Count(strPart, nLevel) > 0; }
    // Waits until nCount lines hold strPart.
    bool WaitFor(const std::string& strPart, int nCount = 1, int nTimeoutMs = 10000);
    // Index of the first line holding strPart, or -1.
    int IndexOf(const std::string& strPart);
    void Clear();
    // Every line, for a failure message (test data only: no real secrets).
    std::string Dump();

private:
    static void Sink(void* pCtx, int nLevel, const char* pModule, const char* pText);
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SLogLine> m_lines;
};

// Outcome and token reports of the result callback.
struct SReport {
    int nMsgID;
    bool bSuccess;
    std::string strInvalidToken;  // "" for an outcome report
    bool bHasToken;
    long long nUserData;
};

class CReports {
public:
    static CReports& Get();
    static void Callback(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData);
    std::vector<SReport> All();
    bool WaitFor(size_t nCount, int nTimeoutMs = 10000);
    void Clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SReport> m_reports;
};

// The report callback's structured reports, their texts copied.
struct SOutcome {
    int nMsgID, nMpuType, nOutcome, nHttpStatus, nAttempts, nRetryAfterSeconds;
    long long nUserData, nMillis;
    std::string strReason, strInvalidToken, strApnsId;
    bool bHasToken, bHasApnsId;
    std::chrono::steady_clock::time_point tAt;
    std::thread::id tThread;
    int nApp = 0;
    std::string strToken = std::string();  // pToken, "" when null (bHasReportToken false)
    bool bHasReportToken = false;
    long long nTokenInvalidSinceMs = 0;
};

class COutcomes {
public:
    static COutcomes& Get();
    static void Callback(const PushServer_Report* pReport);
    std::vector<SOutcome> All();
    bool WaitFor(size_t nCount, int nTimeoutMs = 10000);
    void Clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SOutcome> m_outcomes;
};

}  // namespace qeltest

#endif

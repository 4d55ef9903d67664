#include "log_capture.h"

#include <chrono>

#include "yarl.h"

namespace qeltest {

CLogCapture::CLogCapture() { yarl_SetSink(&CLogCapture::Sink, this); }
CLogCapture::~CLogCapture() { yarl_SetSink(nullptr, nullptr); }

void CLogCapture::Sink(void* pCtx, int nLevel, const char*, const char* pText) {
    auto* self = static_cast<CLogCapture*>(pCtx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.push_back(SLogLine{nLevel, pText});
    self->m_cond.notify_all();
}

std::vector<SLogLine> CLogCapture::Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

int CLogCapture::Count(const std::string& strPart, int nLevel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& l : m_lines)
        if ((nLevel == 0 || l.level == nLevel) && l.text.find(strPart) != std::string::npos) ++n;
    return n;
}

bool CLogCapture::WaitFor(const std::string& strPart, int nCount, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        int n = 0;
        for (const auto& l : m_lines)
            if (l.text.find(strPart) != std::string::npos) ++n;
        return n >= nCount;
    });
}

int CLogCapture::IndexOf(const std::string& strPart) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].text.find(strPart) != std::string::npos) return static_cast<int>(i);
    return -1;
}

void CLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::string CLogCapture::Dump() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const auto& l : m_lines) out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
}

CReports& CReports::Get() {
    static CReports s;
    return s;
}

void CReports::Callback(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) {
    CReports& r = Get();
    std::lock_guard<std::mutex> lock(r.m_mutex);
    r.m_reports.push_back(SReport{nMsgID, bSuccess, pInvalidToken ? pInvalidToken : "", pInvalidToken != nullptr,
                                  static_cast<long long>(pUserData)});
    r.m_cond.notify_all();
}

std::vector<SReport> CReports::All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

bool CReports::WaitFor(size_t nCount, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_reports.size() >= nCount; });
}

void CReports::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.clear();
}

COutcomes& COutcomes::Get() {
    static COutcomes s;
    return s;
}

void COutcomes::Callback(const PushServer_Report* p) {
    COutcomes& o = Get();
    SOutcome r{p->nMsgID, p->nMpuType, p->nOutcome, p->nHttpStatus, p->nAttempts, p->nRetryAfterSeconds,
               static_cast<long long>(p->pUserData), p->nMillis, p->pReason, p->pInvalidToken ? p->pInvalidToken : "",
               p->pApnsId ? p->pApnsId : "", p->pInvalidToken != nullptr, p->pApnsId != nullptr,
               std::chrono::steady_clock::now(), std::this_thread::get_id()};
    r.nApp = p->nApp;
    r.bHasReportToken = p->pToken != nullptr;
    if (p->pToken) r.strToken = p->pToken;
    r.nTokenInvalidSinceMs = p->nTokenInvalidSinceMs;
    std::lock_guard<std::mutex> lock(o.m_mutex);
    o.m_outcomes.push_back(r);
    o.m_cond.notify_all();
}

std::vector<SOutcome> COutcomes::All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes;
}

bool COutcomes::WaitFor(size_t nCount, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_outcomes.size() >= nCount; });
}

void COutcomes::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcomes.clear();
}

}  // namespace qeltest

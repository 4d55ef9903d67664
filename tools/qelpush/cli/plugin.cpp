#include "plugin.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "setup.h"
#include "yarl.h"

namespace qelpush {

CReportBoard& CReportBoard::Get() {
    static CReportBoard s;
    return s;
}

std::string ReasonOf(const PushServer_Report& r) {
    if (r.nOutcome == PUSH_OUTCOME_DELIVERED) return std::string();
    std::string reason = r.pReason ? r.pReason : "";
    std::string out;
    if (r.nOutcome == PUSH_OUTCOME_DROPPED) {
        out = "not sent: " + reason;
    } else if (r.nHttpStatus > 0) {
        out = "HTTP " + std::to_string(r.nHttpStatus);
        if (!reason.empty() && reason != out) out += " " + reason;
    } else {
        out = reason;
    }
    if (r.nAttempts > 1) out += " (after " + std::to_string(r.nAttempts) + " attempts)";
    return OneLine(out);
}

void CReportBoard::ReportCallback(const PushServer_Report* pReport) {
    const PushServer_Report& r = *pReport;
    auto now = std::chrono::steady_clock::now();
    CReportBoard& b = Get();
    std::lock_guard<std::mutex> lock(b.m_mutex);
    if (r.pInvalidToken) b.m_reports.push_back(SReport{0, false, true, r.pInvalidToken, now, std::string()});
    b.m_reports.push_back(
        SReport{r.nMsgID, r.nOutcome == PUSH_OUTCOME_DELIVERED, false, std::string(), now, ReasonOf(r)});
    ++b.m_outcomes;
    b.m_cond.notify_all();
}

const char* RefusalText(int nRefusal) {
    switch (nRefusal) {
        case PUSH_REFUSED_NOT_INITIALISED: return "not initialised";
        case PUSH_REFUSED_NO_PROVIDER: return "the service is not set up";
        case PUSH_REFUSED_QUEUE_FULL: return "the queue is full";
        case PUSH_REFUSED_INVALID: return "a field the plug-in refuses (see -v)";
        case PUSH_REFUSED_UNSUPPORTED: return "a type the plug-in does not deliver";
        case PUSH_REFUSED_NO_MEMORY: return "no memory";
        default: return "no reason given";
    }
}

bool IsBusyRefusal(int nRefusal) {
    return nRefusal == PUSH_REFUSED_QUEUE_FULL || nRefusal == PUSH_REFUSED_NO_MEMORY;
}

bool CReportBoard::WaitOutcomes(size_t nOutcomes, std::chrono::steady_clock::time_point tDeadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_until(lock, tDeadline, [&] { return m_outcomes >= nOutcomes; });
}

std::vector<SReport> CReportBoard::All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

size_t CReportBoard::Outcomes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes;
}

template <class F>
static bool Bind(const CLibrary& lib, const char* pName, F& fn, std::string& strError) {
    fn = reinterpret_cast<F>(lib.Symbol(pName));
    if (!fn) strError = std::string("the library has no ") + pName;
    return fn != nullptr;
}

bool CPlugin::Load(const std::string& strPath, std::string& strError) {
    std::string path = strPath.empty() ? ProgramDir() + "/" + PluginFileName() : strPath;
    if (!m_library.Open(path, strError)) return false;
    GetStats = reinterpret_cast<int (*)(char*, int)>(m_library.Symbol("PushServer_GetStats"));
    SetReportCallback =
        reinterpret_cast<void (*)(PushServer_ReportCallback)>(m_library.Symbol("PushServer_SetReportCallback"));
    LastRefusal = reinterpret_cast<int (*)()>(m_library.Symbol("PushServer_LastRefusal"));
    SetRetryPolicy = reinterpret_cast<int (*)(int, int, int)>(m_library.Symbol("PushServer_SetRetryPolicy"));
    SendJson = reinterpret_cast<int (*)(int, const char*, intptr_t)>(m_library.Symbol("PushServer_SendJson"));
    return Bind(m_library, "PushServer_Init_V20", Init_V20, strError) &&
           Bind(m_library, "PushServer_UnInit", UnInit, strError) &&
           Bind(m_library, "PushServer_SetProxy", SetProxy, strError) &&
           Bind(m_library, "PushServer_SendMsg", SendMsg, strError) &&
           Bind(m_library, "PushServer_SetEndpoint", SetEndpoint, strError) &&
           Bind(m_library, "PushServer_SetCaFile", SetCaFile, strError);
}

std::string CPlugin::ReadStats() const {
    if (!GetStats) return std::string();
    std::string text;
    for (int size = GetStats(nullptr, 0); size > 0;) {
        text.assign(static_cast<size_t>(size) + 1, '\0');
        int n = GetStats(&text[0], size + 1);
        if (n < 0) return std::string();
        if (n <= size) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        size = n;
    }
    return std::string();
}

namespace {

int g_min_level = 0;

void Sink(void*, int nLevel, const char*, const char* pText) {
    if (g_min_level > 0 && nLevel >= g_min_level)
        std::fprintf(stderr, "  [plug-in %d] %s\n", nLevel, OneLine(MaskUrlPasswords(pText ? pText : ""), 4096).c_str());
}

}  // namespace

void ShowPluginLog(int nMinLevel) {
    g_min_level = nMinLevel;
    yarl_SetSink(nMinLevel > 0 ? &Sink : nullptr, nullptr);
    // Without a sink the log library writes level 3 and up to stderr itself.
    if (nMinLevel == 0) yarl_SetMinLevel(6);
    else yarl_SetMinLevel(nMinLevel);
}

std::string MaskUrlPasswords(const std::string& strText) { return MaskUserinfo(strText); }

std::string OneLine(const std::string& strText, size_t nMax) {
    std::string out = strText.substr(0, nMax);
    for (char& c : out)
        if (c == '\t') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (strText.size() > nMax) out += "...";
    return out;
}

}  // namespace qelpush

#include "plugin.h"

#include <cstddef>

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
    SReport outcome{r.nMsgID, r.nOutcome == PUSH_OUTCOME_DELIVERED, false, std::string(), now, ReasonOf(r)};
    // A member the plug-in's report may be too old to have.
    if (r.nSize >= static_cast<int>(offsetof(PushServer_Report, nApp) + sizeof r.nApp)) outcome.nApp = r.nApp;
    outcome.nUserData = r.pUserData;
    if (r.pInvalidToken) b.m_reports.push_back(SReport{0, false, true, r.pInvalidToken, now, std::string()});
    b.m_reports.push_back(std::move(outcome));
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
        case PUSH_REFUSED_NO_APP: return "no such app";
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
    AddApp = reinterpret_cast<int (*)(const char*, const char*)>(m_library.Symbol("PushServer_AddApp"));
    UpdateApp = reinterpret_cast<int (*)(int, const char*)>(m_library.Symbol("PushServer_UpdateApp"));
    RemoveApp = reinterpret_cast<int (*)(int, int)>(m_library.Symbol("PushServer_RemoveApp"));
    FindApp = reinterpret_cast<int (*)(const char*)>(m_library.Symbol("PushServer_FindApp"));
    SendAppMsg = reinterpret_cast<int (*)(int, int, const void*, intptr_t)>(m_library.Symbol("PushServer_SendAppMsg"));
    SetServiceProxy =
        reinterpret_cast<int (*)(const char*, const char*)>(m_library.Symbol("PushServer_SetServiceProxy"));
    SendAppJson =
        reinterpret_cast<int (*)(int, int, const char*, intptr_t)>(m_library.Symbol("PushServer_SendAppJson"));
    SendAppMsgBatch = reinterpret_cast<int (*)(int, int, const void* const*, const intptr_t*, int, int*, int*)>(
        m_library.Symbol("PushServer_SendAppMsgBatch"));
    ApnsCreateChannel = reinterpret_cast<int (*)(int, const char*, int, char*, int, char*, int)>(
        m_library.Symbol("PushServer_ApnsCreateChannel"));
    ApnsDeleteChannel = reinterpret_cast<int (*)(int, const char*, const char*, char*, int)>(
        m_library.Symbol("PushServer_ApnsDeleteChannel"));
    ApnsListChannels =
        reinterpret_cast<int (*)(int, const char*, char*, int)>(m_library.Symbol("PushServer_ApnsListChannels"));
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
std::mutex g_capture_mutex;
CErrorLines* g_capture = nullptr;

void Sink(void*, int nLevel, const char*, const char* pText) {
    if (nLevel >= 5) {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        if (g_capture) g_capture->Add(pText);
    }
    if (g_min_level > 0 && nLevel >= g_min_level)
        std::fprintf(stderr, "  [plug-in %d] %s\n", nLevel, OneLine(MaskUrlPasswords(pText ? pText : ""), 4096).c_str());
}

void RouteLog() {
    bool capturing;
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        capturing = g_capture != nullptr;
    }
    yarl_SetSink(g_min_level > 0 || capturing ? &Sink : nullptr, nullptr);
    // Without a sink the log library writes level 3 and up to stderr itself.
    yarl_SetMinLevel(g_min_level == 0 ? 6 : g_min_level);
}

}  // namespace

void CErrorLines::Add(const char* pText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lines.size() < 8) m_lines.push_back(OneLine(MaskUrlPasswords(pText ? pText : ""), 300));
}

CErrorLines::CErrorLines() {
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_capture = this;
    }
    RouteLog();
}

CErrorLines::~CErrorLines() {
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_capture = nullptr;
    }
    RouteLog();
}

std::string CErrorLines::First() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.empty() ? std::string() : m_lines.front();
}

void ShowPluginLog(int nMinLevel) {
    g_min_level = nMinLevel;
    RouteLog();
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

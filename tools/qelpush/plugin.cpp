#include "plugin.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>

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
// This thread's log lines since its last outcome report; bounded, as a
// worker may log many lines for one message. The thread_local is a plain
// pointer into a list that owns every thread's lines until the program
// ends: with MinGW a thread_local object that has a destructor makes the
// program hang at its exit (winpthreads waits there for a lock of the key
// those destructors hang on), and a thread may log after its last report.
using CLines = std::vector<std::pair<int, std::string>>;
thread_local CLines* t_lines = nullptr;
std::mutex g_all_lines_mutex;
std::vector<std::unique_ptr<CLines>> g_all_lines;

CLines& ThreadLines() {
    if (!t_lines) {
        std::unique_ptr<CLines> lines(new CLines());
        t_lines = lines.get();
        std::lock_guard<std::mutex> lock(g_all_lines_mutex);
        g_all_lines.push_back(std::move(lines));
    }
    return *t_lines;
}
constexpr size_t kKeptLines = 24;
constexpr size_t kKeptBytes = 2048;
// The last warning and error lines of any thread, for messages that were
// never reported.
std::mutex g_recent_mutex;
std::vector<std::pair<int, std::string>> g_recent;

void Sink(void*, int nLevel, const char*, const char* pText) {
    std::string text = pText ? pText : "";
    if (g_min_level > 0 && nLevel >= g_min_level)
        std::fprintf(stderr, "  [plug-in %d] %s\n", nLevel, OneLine(MaskUrlPasswords(text), 4096).c_str());
    std::vector<std::pair<int, std::string>>& lines = ThreadLines();
    if (lines.size() >= kKeptLines) lines.erase(lines.begin() + 1);  // keep the first, it often says most
    lines.emplace_back(nLevel, text.substr(0, kKeptBytes));
    if (nLevel >= 4) {
        std::lock_guard<std::mutex> lock(g_recent_mutex);
        if (g_recent.size() >= kKeptLines) g_recent.erase(g_recent.begin());
        g_recent.emplace_back(nLevel, text.substr(0, kKeptBytes));
    }
}

// "[Qel::Push_Server::F]text[src/f.cpp(12)]" -> "text"
std::string Bare(const std::string& strLine) {
    std::string s = strLine;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close != std::string::npos) s.erase(0, close + 1);
    }
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ")]") == 0) {
        size_t open = s.rfind('[');
        if (open != std::string::npos) s.erase(open);
    }
    return s;
}

bool FirstMatch(const std::vector<std::string>& lines, const std::regex& re, std::smatch& m) {
    for (const auto& l : lines)
        if (std::regex_search(l, m, re)) return true;
    return false;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == ',')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
}

}  // namespace

void ShowPluginLog(int nMinLevel) {
    g_min_level = nMinLevel;
    // Always a sink: a failed report takes its reason from the lines.
    yarl_SetSink(&Sink, nullptr);
}

void DropThreadLines() {
    if (t_lines) t_lines->clear();  // bounded: the slot and its few lines' room stay
}

std::string TakeThreadReason() {
    std::string reason = t_lines ? ReasonFromLog(*t_lines) : std::string();
    DropThreadLines();
    return reason;
}

std::string RecentReason() {
    std::lock_guard<std::mutex> lock(g_recent_mutex);
    return ReasonFromLog(g_recent);
}

std::string ReasonFromLog(const std::vector<std::pair<int, std::string>>& lines) {
    std::vector<std::string> bare;
    for (const auto& l : lines) bare.push_back(Bare(l.second));
    std::smatch m;

    // The transfer failed: libcurl's code and its text.
    static const std::regex kTransfer(
        "(?:curlErrorCode - |curl_easy_perform:|HttpPostXmlData:|result\\[)(-?[0-9]{1,6})");
    for (const auto& l : bare) {
        if (!std::regex_search(l, m, kTransfer)) continue;
        int code = std::stoi(m[1].str());
        if (code != 0)
            return OneLine("transfer error " + std::to_string(code) + " (" +
                           curl_easy_strerror(static_cast<CURLcode>(code)) + ")");
    }

    // The service answered: its status and its own reason.
    std::string status;
    static const std::regex kStatus(
        "(?:errorno:|httpcode:|CURLINFO_RESPONSE_CODE :-?[0-9]+,)([0-9]{3})|reason: .*\\(([0-9]{3})\\)$");
    if (FirstMatch(bare, kStatus, m)) status = "HTTP " + (m[1].matched ? m[1].str() : m[2].str());
    std::string why;
    static const std::vector<std::pair<std::regex, std::string>> kReasons = {
        {std::regex("\"reason\":\"([^\"\\\\]*)\""), "$1"},                                  // APNs
        {std::regex("\"error_code\":\"([^\"]*)\",\"error_msg\":\"([^\"\\\\]*)\""), "error $1 $2"},  // Umeng
        {std::regex("\"error\":\"([^\"\\\\]*)\""), "$1"},                                   // FCM legacy
        {std::regex("status:([A-Z_]+),errorCode:([A-Z_]*)"), "$1 $2"},                            // FCM v1
        {std::regex("error code:(-?[0-9]+),sub_error:(-?[0-9]+),error_description:(.*)"),
         "token refused: error $1, sub_error $2 $3"},                                            // Huawei OAuth
        {std::regex("error:([^,]*),error_description:(.*)"), "token refused: $1 $2"},           // Google OAuth
        {std::regex("code:([0-9]+),msg:([^,]*)"), "code $1 $2"},                                  // Huawei push
    };
    for (const auto& r : kReasons) {
        if (!FirstMatch(bare, r.first, m)) continue;
        why = Trim(m.format(r.second));
        break;
    }
    if (!status.empty() || !why.empty())
        return OneLine(Trim(status + (status.empty() || why.empty() ? "" : " ") + why));

    // Else the last warning or error line as it stands.
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].first >= 4) return OneLine(MaskUrlPasswords(Trim(bare[i])));
    return std::string();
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

// The plug-in as qelpush sees it: libQelPushServer.so (QelPushServer.dll on
// Windows) loaded at run time, its exports looked up by name, and a board
// that collects every report of the result callback. One plug-in per process.
#ifndef QELPUSH_PLUGIN_H
#define QELPUSH_PLUGIN_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Push_Server.h"
#include "library_loader.h"

namespace qelpush {

struct SReport {
    int nMsgID;
    bool bSuccess;
    bool bTokenReport;
    std::string strInvalidToken;
    std::chrono::steady_clock::time_point tAt;
    // A failed outcome: why, from the plug-in's report ("HTTP 410
    // Unregistered", "transfer error 7 (...)", "not sent: ...").
    std::string strReason;
    int nApp = 0;  // the app it was sent for (0 with a plug-in older than the apps)
    intptr_t nUserData = 0;  // the message's pUserData (0 for a token report)
};

// What a report of the plug-in says went wrong, as one line ("" when delivered).
std::string ReasonOf(const PushServer_Report& stReport);

// Reports arrive on the plug-in's worker threads: one per message through
// ReportCallback (an invalid token also as a token report before it), all
// kept: for runs of a few messages (send has a board of its own).
class CReportBoard {
public:
    static CReportBoard& Get();
    static void ReportCallback(const PushServer_Report* pReport);
    // Waits until nOutcomes outcome reports came, or the deadline.
    bool WaitOutcomes(size_t nOutcomes, std::chrono::steady_clock::time_point tDeadline);
    std::vector<SReport> All();
    size_t Outcomes();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SReport> m_reports;
    size_t m_outcomes = 0;
};

class CPlugin {
public:
    CPlugin() = default;
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    // Loads the library (empty path: PluginFileName() beside this program).
    // False with strError set when it cannot be loaded.
    bool Load(const std::string& strPath, std::string& strError);

    int (*Init_V20)(const InitDataV20*) = nullptr;
    void (*UnInit)() = nullptr;
    int (*SetProxy)(const char*, int) = nullptr;
    // Null with a library older than per-service proxies.
    int (*SetServiceProxy)(const char*, const char*) = nullptr;
    int (*SendMsg)(int, const void*, intptr_t) = nullptr;
    int (*SetEndpoint)(const char*, const char*) = nullptr;
    int (*SetCaFile)(const char*) = nullptr;
    // Null with a library older than the counters.
    int (*GetStats)(char*, int) = nullptr;
    void (*SetReportCallback)(PushServer_ReportCallback) = nullptr;
    int (*LastRefusal)() = nullptr;
    int (*SetRetryPolicy)(int, int, int) = nullptr;
    // Null with a library older than the JSON messages.
    int (*SendJson)(int, const char*, intptr_t) = nullptr;
    // Null with a library older than the apps.
    int (*AddApp)(const char*, const char*) = nullptr;
    int (*UpdateApp)(int, const char*) = nullptr;
    int (*RemoveApp)(int, int) = nullptr;
    int (*FindApp)(const char*) = nullptr;
    int (*SendAppMsg)(int, int, const void*, intptr_t) = nullptr;
    int (*SendAppJson)(int, int, const char*, intptr_t) = nullptr;
    // Null with a library older than the batch export.
    int (*SendAppMsgBatch)(int, int, const void* const*, const intptr_t*, int, int*, int*) = nullptr;
    // APNs broadcast channels; null in a plug-in built before them.
    int (*ApnsCreateChannel)(int, const char*, int, char*, int, char*, int) = nullptr;
    int (*ApnsDeleteChannel)(int, const char*, const char*, char*, int) = nullptr;
    int (*ApnsListChannels)(int, const char*, char*, int) = nullptr;
    bool HasChannels() const { return ApnsCreateChannel && ApnsDeleteChannel && ApnsListChannels; }
    bool HasApps() const { return AddApp && UpdateApp && RemoveApp && FindApp && SendAppMsg && SendAppJson; }

    // The counters' text ("" without GetStats); grows its buffer when the
    // text outgrew it between the two calls.
    std::string ReadStats() const;

private:
    CLibrary m_library;
};

// Routes the plug-in's log lines of level nMinLevel and up to stderr
// (0: none).
void ShowPluginLog(int nMinLevel);

// The plug-in's error lines (level 5) written while it lives, from any
// thread: a refused configuration names its member there. The log goes
// where ShowPluginLog sends it meanwhile. One at a time.
class CErrorLines {
public:
    CErrorLines();
    ~CErrorLines();
    CErrorLines(const CErrorLines&) = delete;
    CErrorLines& operator=(const CErrorLines&) = delete;
    // The first one, fit for a line ("" for none).
    std::string First();
    void Add(const char* pText);

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The words of a PUSH_REFUSED_ reason.
const char* RefusalText(int nRefusal);
// Refusals that pass once the plug-in's queue has room again.
bool IsBusyRefusal(int nRefusal);

// strText with the whole user part of every user:password@ in it shown as ***.
std::string MaskUrlPasswords(const std::string& strText);

// strText fit for one terminal line: control characters as '?', at most
// nMax bytes.
std::string OneLine(const std::string& strText, size_t nMax = 300);

}  // namespace qelpush

#endif

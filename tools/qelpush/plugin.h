// The plug-in as qelpush sees it: libQelPushServer.so loaded with dlopen,
// its exports looked up by name, and a board that collects every report
// of the result callback. One plug-in per process.
#ifndef QELPUSH_PLUGIN_H
#define QELPUSH_PLUGIN_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Push_Server.h"

namespace qelpush {

struct SReport {
    int nMsgID;
    bool bSuccess;
    bool bTokenReport;
    std::string strInvalidToken;
    std::chrono::steady_clock::time_point tAt;
};

// Reports arrive on the plug-in's worker threads.
class CReportBoard {
public:
    static CReportBoard& Get();
    static void Callback(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData);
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
    ~CPlugin();
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    // Loads the library (empty path: libQelPushServer.so beside this program).
    // False with strError set when it cannot be loaded.
    bool Load(const std::string& strPath, std::string& strError);

    int (*Init_V20)(const InitDataV20*) = nullptr;
    void (*UnInit)() = nullptr;
    int (*SetProxy)(const char*, int) = nullptr;
    int (*SendMsg)(int, const void*, intptr_t) = nullptr;
    int (*SetEndpoint)(const char*, const char*) = nullptr;
    int (*SetCaFile)(const char*) = nullptr;

private:
    void* m_handle = nullptr;
};

// Folder of the running program.
std::string ProgramDir();

// Routes the plug-in's log lines of level nMinLevel and up to stderr
// (0: none).
void ShowPluginLog(int nMinLevel);

}  // namespace qelpush

#endif

#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "yarl.h"

namespace qelpush {

CReportBoard& CReportBoard::Get() {
    static CReportBoard s;
    return s;
}

void CReportBoard::Callback(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t) {
    CReportBoard& b = Get();
    std::lock_guard<std::mutex> lock(b.m_mutex);
    b.m_reports.push_back(SReport{nMsgID, bSuccess, pInvalidToken != nullptr, pInvalidToken ? pInvalidToken : "",
                                  std::chrono::steady_clock::now()});
    if (!pInvalidToken) ++b.m_outcomes;
    b.m_cond.notify_all();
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

CPlugin::~CPlugin() {
    if (m_handle) dlclose(m_handle);
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

template <class F>
static bool Bind(void* h, const char* pName, F& fn, std::string& strError) {
    fn = reinterpret_cast<F>(dlsym(h, pName));
    if (!fn) strError = std::string("the library has no ") + pName;
    return fn != nullptr;
}

bool CPlugin::Load(const std::string& strPath, std::string& strError) {
    std::string path = strPath.empty() ? ProgramDir() + "/libQelPushServer.so" : strPath;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        strError = "cannot load " + path + ": " + dlerror();
        return false;
    }
    return Bind(m_handle, "PushServer_Init_V20", Init_V20, strError) &&
           Bind(m_handle, "PushServer_UnInit", UnInit, strError) &&
           Bind(m_handle, "PushServer_SetProxy", SetProxy, strError) &&
           Bind(m_handle, "PushServer_SendMsg", SendMsg, strError) &&
           Bind(m_handle, "PushServer_SetEndpoint", SetEndpoint, strError) &&
           Bind(m_handle, "PushServer_SetCaFile", SetCaFile, strError);
}

namespace {
int g_min_level = 0;
void Sink(void*, int nLevel, const char*, const char* pText) {
    if (g_min_level > 0 && nLevel >= g_min_level) std::fprintf(stderr, "  [plug-in %d] %s\n", nLevel, pText);
}
}  // namespace

void ShowPluginLog(int nMinLevel) {
    g_min_level = nMinLevel;
    if (nMinLevel > 0) {
        yarl_SetSink(&Sink, nullptr);
    } else {
        // Nothing to show: the log library then formats no line at all.
        yarl_SetSink(nullptr, nullptr);
        yarl_SetMinLevel(6);
    }
}

}  // namespace qelpush

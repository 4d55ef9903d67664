#include "process_info.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#else
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#endif

namespace qeltest {

#if defined(_WIN32)
namespace {
PROCESS_MEMORY_COUNTERS Counters() {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c;
}
}  // namespace

long ResidentKb() {
    _heapmin();
    return static_cast<long>(Counters().WorkingSetSize / 1024);
}

void LimitAllocatorArenas() {}

long PeakResidentKb() { return static_cast<long>(Counters().PeakWorkingSetSize / 1024); }

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    THREADENTRY32 e = {};
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

void SetEnv(const char* pName, const char* pValue) { _putenv_s(pName, pValue); }
void UnsetEnv(const char* pName) { _putenv_s(pName, ""); }
#else
long ResidentKb() {
    malloc_trim(0);
    std::ifstream f("/proc/self/statm");
    long pages = 0, rss = 0;
    f >> pages >> rss;
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

void SetEnv(const char* pName, const char* pValue) { setenv(pName, pValue, 1); }
void UnsetEnv(const char* pName) { unsetenv(pName); }
#endif

}  // namespace qeltest

// What the tests read about their own process (memory, threads) and the
// environment they change, on Linux and on Windows.
#ifndef QEL_TEST_PROCESS_INFO_H
#define QEL_TEST_PROCESS_INFO_H

namespace qeltest {

// Resident size in KiB, after the allocator has handed back what it can:
// many threads leave free memory in arenas of their own, which is no leak.
long ResidentKb();
// At most two allocator arenas: every new thread would otherwise get one,
// with free memory of its own that is no leak but looks like one. (Windows
// has one process heap.)
void LimitAllocatorArenas();
// The largest resident size of the process so far, in KiB.
long PeakResidentKb();
// Threads of this process.
int ThreadCount();
void SetEnv(const char* pName, const char* pValue);
void UnsetEnv(const char* pName);

}  // namespace qeltest

#endif

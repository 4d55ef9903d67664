// Runtime library stand-in: start and stop, a mutex with a scope guard,
// a sleep and the clock. Shared library so host and plug-in share one.
#ifndef QEL_ZUT_H
#define QEL_ZUT_H

#include <cstdint>
#include <mutex>

#if defined(_WIN32)
#  if defined(zut_EXPORTS)
#    define ZUT_API __declspec(dllexport)
#  else
#    define ZUT_API __declspec(dllimport)
#  endif
#else
#  define ZUT_API __attribute__((visibility("default")))
#endif

// 0 when the runtime is ready. Repeated calls are harmless.
ZUT_API int ZUT_Init();
// Ends the runtime; harmless without a ZUT_Init before it.
ZUT_API int ZUT_Fini();
// Blocks the calling thread for nMilliseconds.
ZUT_API int ZUT_Sleep(int nMilliseconds);
// Opaque time value: microseconds since the epoch.
ZUT_API int64_t ZUT_TimeNow();
// Whole seconds since 1970-01-01 00:00:00 UTC.
ZUT_API int64_t ZUT_AnsiTimeFromTime(int64_t tTime);

// Test clock: a non-zero value makes ZUT_TimeNow report that many seconds
// since the epoch; zero restores the real clock.
ZUT_API void ZUT_SetFixedTimeForTest(int64_t nSeconds);

// Usable before ZUT_Init and after ZUT_Fini.
class ZUT_API ZUT_Mutex {
public:
    ZUT_Mutex() = default;
    ZUT_Mutex(const ZUT_Mutex&) = delete;
    ZUT_Mutex& operator=(const ZUT_Mutex&) = delete;
    int Lock();
    int Unlock();

private:
    std::mutex m_mutex;
};

class ZUT_Guard {
public:
    explicit ZUT_Guard(ZUT_Mutex* pMutex) : m_pMutex(pMutex) {
        if (m_pMutex) m_pMutex->Lock();
    }
    ~ZUT_Guard() { Release(); }
    ZUT_Guard(const ZUT_Guard&) = delete;
    ZUT_Guard& operator=(const ZUT_Guard&) = delete;
    // Unlocks once; a second call does nothing.
    void Release() {
        if (m_pMutex) {
            m_pMutex->Unlock();
            m_pMutex = nullptr;
        }
    }

private:
    ZUT_Mutex* m_pMutex;
};

#endif

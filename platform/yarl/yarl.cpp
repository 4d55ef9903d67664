/*
 * Formats printf-style log lines and gives each to one destination: the installed sink if there is
 * one, otherwise stderr, where a minimum level applies. Two atomics let callers and the writer
 * turn down unwanted lines without taking a lock. The sink and its context are read under the
 * shared lock and changed under the exclusive one, so a writer sees a matching pair.
 */
#include "yarl.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {
std::shared_mutex g_sink_mutex;  // writers share it; a sink change waits for them
yarl_Sink g_sink = nullptr;
void* g_sink_ctx = nullptr;
std::atomic<int> g_min_level{3};
std::atomic<bool> g_has_sink{false};

// The kernel's thread ID, as top and gdb show it.
long ThreadId() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentThreadId());
#else
    return static_cast<long>(syscall(SYS_gettid));
#endif
}

const char* LevelName(int nLevel) {
    switch (nLevel) {
        case 2: return "DETAIL";
        case 3: return "INFO";
        case 4: return "WARN";
        case 5: return "ERROR";
        default: return "LOG";
    }
}
}  // namespace

extern "C" int yarl_IsEnabled(int nLevel) {
    return nLevel >= g_min_level.load(std::memory_order_relaxed) || g_has_sink.load(std::memory_order_acquire);
}

extern "C" void yarl_Write(int nLevel, const char* pModule, const char* pFormat, ...) {
    // Lines nobody will see are not formatted at all.
    if (nLevel < g_min_level.load(std::memory_order_relaxed) && !g_has_sink.load(std::memory_order_acquire))
        return;
    char stack_buf[1024];
    std::string heap_buf;
    const char* text = stack_buf;
    va_list args;
    va_start(args, pFormat);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass over a long line needs its own copy.
    va_copy(copy, args);
    int n = std::vsnprintf(stack_buf, sizeof stack_buf, pFormat, args);
    va_end(args);
    // vsnprintf returns the length without the terminator: 1023 characters still fit the 1024
    // bytes, 1024 need the heap.
    if (n >= static_cast<int>(sizeof stack_buf)) {
        // Long lines (whole request bodies) are written whole.
        heap_buf.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&heap_buf[0], heap_buf.size(), pFormat, copy);
        heap_buf.resize(static_cast<size_t>(n));
        text = heap_buf.c_str();
    } else if (n < 0) {
        text = "(unformattable log line)";
    }
    va_end(copy);
    if (!pModule) pModule = "";

    std::shared_lock<std::shared_mutex> lock(g_sink_mutex);
    if (g_sink) {
        // The sink runs under the shared lock, so it must not call yarl_SetSink or yarl_Close,
        // which need the lock exclusively.
        g_sink(g_sink_ctx, nLevel, pModule, text);
        return;
    }
    // A sink seen by the first test may be gone by now, so the level is checked again for stderr.
    if (nLevel < g_min_level.load()) return;
    std::time_t now = std::time(nullptr);
    std::tm tm_now;
#if defined(_WIN32)
    localtime_s(&tm_now, &now);
#else
    localtime_r(&now, &tm_now);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    std::fprintf(stderr, "%s %-6s [%ld] %s: %s\n", stamp, LevelName(nLevel),
                 ThreadId(), pModule, text);
}

extern "C" int yarl_Close(void) {
    std::unique_lock<std::shared_mutex> lock(g_sink_mutex);
    std::fflush(stderr);
    return 0;
}

extern "C" void yarl_SetSink(yarl_Sink pfnSink, void* pCtx) {
    std::unique_lock<std::shared_mutex> lock(g_sink_mutex);
    g_sink = pfnSink;
    g_sink_ctx = pCtx;
    g_has_sink.store(pfnSink != nullptr, std::memory_order_release);
}

extern "C" void yarl_SetMinLevel(int nLevel) { g_min_level.store(nLevel); }

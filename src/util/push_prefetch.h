// Prefetch of storage about to be written (not named PrefetchForWrite:
// Windows headers make that a macro): a block, context or task reused
// from a free list was most often given back on another core, and its
// lines are fetched while the current message is filled.
#ifndef QEL_PUSH_PREFETCH_H
#define QEL_PUSH_PREFETCH_H

#include <cstddef>

namespace Qel {
namespace Push_Server {

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
// Whether the processor has PREFETCHW (asked once).
inline bool HavePrefetchW() {
    static const bool s_have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("prfchw") != 0;
    }();
    return s_have;
}
#endif

inline void PrefetchToWrite(const void* p, size_t nBytes) {
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
    // PREFETCHW itself: without -mprfchw the builtin makes a read prefetch,
    // which brings the line shared, and the store then waits for it to be
    // taken from the other core once more.
    const char* c = static_cast<const char*>(p);
    if (HavePrefetchW()) {
        for (size_t i = 0; i < nBytes; i += 64) __asm__ __volatile__("prefetchw %0" : : "m"(*(c + i)));
    } else {
        for (size_t i = 0; i < nBytes; i += 64) __builtin_prefetch(c + i, 1);
    }
#elif defined(__GNUC__)
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < nBytes; i += 64) __builtin_prefetch(c + i, 1);
#else
    (void)p;
    (void)nBytes;
#endif
}

}  // namespace Push_Server
}  // namespace Qel

#endif

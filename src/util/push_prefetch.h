// Prefetch of storage about to be written (not named PrefetchForWrite:
// Windows headers make that a macro): a block, context or task reused
// from a free list was most often given back on another core, and its
// lines are fetched while the current message is filled.
#ifndef QEL_PUSH_PREFETCH_H
#define QEL_PUSH_PREFETCH_H

#include <cstddef>

namespace Qel {
namespace Push_Server {

inline void PrefetchToWrite(const void* p, size_t nBytes) {
#if defined(__GNUC__)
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

// Log library stand-in. Safe for concurrent writers; a write after
// yarl_Close is still written.
#ifndef QEL_YARL_H
#define QEL_YARL_H

#if defined(_WIN32)
#  if defined(yarl_EXPORTS)
#    define YARL_API __declspec(dllexport)
#  else
#    define YARL_API __declspec(dllimport)
#  endif
#else
#  define YARL_API __attribute__((visibility("default")))
#endif

// Format checks where the compiler has them; the implementation formats with
// the C library of a GNU toolchain (MinGW's own printf, not msvcrt's).
#if defined(__MINGW32__)
#  define YARL_PRINTF(nFormat, nFirst) __attribute__((format(gnu_printf, nFormat, nFirst)))
#elif defined(__GNUC__)
#  define YARL_PRINTF(nFormat, nFirst) __attribute__((format(printf, nFormat, nFirst)))
#else
#  define YARL_PRINTF(nFormat, nFirst)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Levels: 2 detail, 3 information, 4 warning, 5 error.
YARL_API void yarl_Write(int nLevel, const char* pModule, const char* pFormat, ...)
    YARL_PRINTF(3, 4);
YARL_API int yarl_Close(void);
// Whether a line of this level would be written anywhere: callers skip
// building the arguments of lines nobody sees.
YARL_API int yarl_IsEnabled(int nLevel);

// Every line of every level goes, fully formatted, to pfnSink on the writing
// thread instead of stderr; many threads may call it at once. NULL restores
// stderr.
typedef void (*yarl_Sink)(void* pCtx, int nLevel, const char* pModule, const char* pText);
YARL_API void yarl_SetSink(yarl_Sink pfnSink, void* pCtx);

// Lowest level written to stderr (default 3). The sink receives every level.
YARL_API void yarl_SetMinLevel(int nLevel);

#ifdef __cplusplus
}
#endif

#endif

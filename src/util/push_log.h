// The one log helper: every line goes through PUSH_LOG, which adds the
// qualified name of the calling function first and the source file and line
// last, so every format begins "[%s]" and ends "[%s(%d)]".
#ifndef QEL_PUSH_LOG_H
#define QEL_PUSH_LOG_H

#include "yarl.h"

namespace Qel {
namespace Push_Server {

enum { LOG_DETAIL = 2, LOG_INFO = 3, LOG_WARN = 4, LOG_ERROR = 5 };

// "int Qel::Push_Server::PushServer_Init(const char*, ...)" ->
// "Qel::Push_Server::PushServer_Init". Computed once per call site.
class CFuncName {
public:
    explicit CFuncName(const char* pPrettyFunction);
    const char* c_str() const { return m_name; }

private:
    char m_name[128];
};

// Never null: a null text is logged as "".
inline const char* LogText(const char* p) { return p ? p : ""; }

}  // namespace Push_Server
}  // namespace Qel

// MSVC's own name for the function's full signature.
#if defined(_MSC_VER) && !defined(__clang__)
#  define PUSH_LOG_FUNCTION_ __FUNCSIG__
#else
#  define PUSH_LOG_FUNCTION_ __PRETTY_FUNCTION__
#endif

// The arguments are not evaluated when no one would see the line.
#define PUSH_LOG(level, fmt, ...)                                                              \
    do {                                                                                       \
        if (!yarl_IsEnabled(level)) break;                                                     \
        static const ::Qel::Push_Server::CFuncName s_push_func_name_(PUSH_LOG_FUNCTION_);      \
        yarl_Write((level), "Push", "[%s]" fmt "[%s(%d)]", s_push_func_name_.c_str(),          \
                   ##__VA_ARGS__, __FILE__, __LINE__);                                          \
    } while (0)

#endif

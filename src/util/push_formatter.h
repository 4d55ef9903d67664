// Text helpers every unit shares: the bounded formatter, the checks that
// keep outside input from changing what goes on the wire, and the escaping
// that keeps it from forging a log line.
#ifndef QEL_PUSH_FORMATTER_H
#define QEL_PUSH_FORMATTER_H

#include <cstddef>
#include <string>

// printf format checks where the compiler has them (not MSVC). MinGW
// formats with its own C99 printf, hence gnu_printf there.
#if defined(__MINGW32__)
#  define PUSH_PRINTF_FORMAT(nFormat, nFirst) __attribute__((format(gnu_printf, nFormat, nFirst)))
#elif defined(__GNUC__)
#  define PUSH_PRINTF_FORMAT(nFormat, nFirst) __attribute__((format(printf, nFormat, nFirst)))
#else
#  define PUSH_PRINTF_FORMAT(nFormat, nFirst)
#endif

namespace Qel {
namespace Push_Server {

// Bytes 0x00-0x1F and 0x7F: never allowed in a header line.
bool HasControlChar(const std::string& strText);
bool HasControlChar(const char* pText);
// Only 0-9, a-f, A-F, and at least one of them.
bool IsHexText(const char* pText);
// True when the text can stand between the quotes of a JSON string as it
// is: no quote, no control character, every backslash a JSON escape.
bool IsJsonStringSafe(const char* pText);
// Percent-encodes all but unreserved characters: form values and path
// segments.
std::string FormEncode(const std::string& strValue);
// Text for a log line: at most nMax bytes of it, control characters as
// \r, \n or \xNN, and a note of the length when it was cut.
std::string LogSafe(const std::string& strText, size_t nMax = 512);
inline std::string LogSafe(const char* pText, size_t nMax = 512) { return LogSafe(std::string(pText ? pText : ""), nMax); }
// A URL or proxy text with its whole user part (up to the last '@') shown as "***".
std::string MaskUrlPassword(const std::string& strUrl);

// Writes at most nCount characters. Shorter text: terminated, its length.
// Exactly nCount: no terminator, nCount. Longer: cut to nCount, no
// terminator, -1. Callers pass zero-filled buffers of nCount + 1.
int BoundedFormat(char* pBuffer, size_t nCount, const char* pFormat, ...)
    PUSH_PRINTF_FORMAT(3, 4);

}  // namespace Push_Server
}  // namespace Qel

#endif

#include "push_formatter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Qel {
namespace Push_Server {

bool HasControlChar(const std::string& strText) {
    // Every header line of every request passes here: no early exit, so
    // the compiler checks many bytes at once.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strText.data());
    unsigned char bad = 0;
    for (size_t i = 0; i < strText.size(); ++i) bad |= static_cast<unsigned char>((p[i] < 0x20) | (p[i] == 0x7F));
    return bad != 0;
}

bool HasControlChar(const char* pText) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pText ? pText : ""); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

bool IsHexText(const char* pText) {
    if (!pText || !*pText) return false;
    // By hand: isxdigit is a call per byte, and every APNs token passes here.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pText); *p; ++p) {
        const unsigned char c = *p | 0x20;  // 'A'-'F' as 'a'-'f'; digits stay digits
        if (!((*p >= '0' && *p <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool IsJsonStringSafe(const char* pText) {
    if (!pText) return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pText); *p; ++p) {
        if (*p < 0x20 || *p == '"') return false;
        if (*p != '\\') continue;
        ++p;
        switch (*p) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                for (int i = 0; i < 4; ++i)
                    if (!std::isxdigit(*++p)) return false;  // stops at the terminator too
                break;
            default:
                return false;  // the terminator included: a lone backslash at the end
        }
    }
    return true;
}

std::string FormEncode(const std::string& strValue) {
    char* p = curl_easy_escape(nullptr, strValue.data(), static_cast<int>(strValue.size()));
    if (!p) return std::string();
    std::string out(p);
    curl_free(p);
    return out;
}

std::string LogSafe(const std::string& strText, size_t nMax) {
    static const char kHex[] = "0123456789abcdef";
    size_t shown = std::min(strText.size(), nMax);
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(strText[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < strText.size()) out += "...(" + std::to_string(strText.size()) + " bytes)";
    return out;
}

std::string MaskUrlPassword(const std::string& strUrl) {
    // The whole user part, whatever it holds: a password may contain ':', '/' or '@',
    // and "scheme://secret@host" has no ':' at all.
    size_t scheme = strUrl.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = strUrl.rfind('@');
    if (at == std::string::npos || at < start) return strUrl;
    return strUrl.substr(0, start) + "***" + strUrl.substr(at);
}

int BoundedFormat(char* pBuffer, size_t nCount, const char* pFormat, ...) {
    if (nCount == 0) return -1;
    va_list args;
    va_start(args, pFormat);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(pBuffer, nCount, pFormat, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return -1;
    }
    if (static_cast<size_t>(n) < nCount) {
        va_end(copy);
        return n;
    }
    // vsnprintf left its terminator at nCount - 1: format again in full and
    // keep exactly nCount characters, without a terminator.
    std::vector<char> full(static_cast<size_t>(n) + 1);
    std::vsnprintf(full.data(), full.size(), pFormat, copy);
    va_end(copy);
    std::memcpy(pBuffer, full.data(), nCount);
    return static_cast<size_t>(n) == nCount ? static_cast<int>(nCount) : -1;
}

}  // namespace Push_Server
}  // namespace Qel

#include "push_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "push_log.h"
#include "push_settings.h"

namespace Qel {
namespace Push_Server {

namespace {

std::atomic<unsigned long> g_handle_generation{1};

// The handles one thread keeps, one per service endpoint; cleaned up when
// the thread ends (the worker pool joins its threads before libcurl's
// global clean-up).
struct SKeptHandles {
    unsigned long generation = 0;
    std::map<std::string, CURL*> handles;
    void Clear() {
        for (auto& h : handles) curl_easy_cleanup(h.second);
        handles.clear();
    }
    ~SKeptHandles() { Clear(); }
};

SKeptHandles& Kept() {
    thread_local SKeptHandles s_kept;
    return s_kept;
}

}  // namespace

void DropKeptHandles() { g_handle_generation.fetch_add(1); }

unsigned long KeptHandlesGeneration() { return g_handle_generation.load(); }

CCurlEasy CCurlEasy::Acquire(const std::string& strKey) {
    SKeptHandles& kept = Kept();
    unsigned long generation = g_handle_generation.load();
    if (kept.generation != generation) {
        kept.Clear();
        kept.generation = generation;
    }
    auto it = kept.handles.find(strKey);
    if (it != kept.handles.end()) {
        CURL* h = it->second;
        kept.handles.erase(it);
        curl_easy_reset(h);  // keeps live connections and TLS sessions
        return CCurlEasy(h, strKey, generation);
    }
    return CCurlEasy(curl_easy_init(), strKey, generation);
}

CCurlEasy::CCurlEasy(CURL* pHandle, std::string strKey, unsigned long nGeneration)
    : m_handle(pHandle), m_key(std::move(strKey)), m_generation(nGeneration) {}

CCurlEasy::CCurlEasy(CCurlEasy&& other) noexcept
    : m_handle(other.m_handle), m_key(std::move(other.m_key)), m_generation(other.m_generation), m_keep(other.m_keep) {
    other.m_handle = nullptr;
}

CCurlEasy::~CCurlEasy() {
    if (!m_handle) return;
    SKeptHandles& kept = Kept();
    if (m_keep && m_generation == g_handle_generation.load() && kept.generation == m_generation &&
        kept.handles.find(m_key) == kept.handles.end()) {
        kept.handles[m_key] = m_handle;
        return;
    }
    curl_easy_cleanup(m_handle);
}

bool CCurlHeaders::Append(const std::string& strLine) {
    if (strLine.empty()) return true;
    curl_slist* next = curl_slist_append(m_list, strLine.c_str());
    if (!next) return false;
    m_list = next;
    return true;
}

void ApplyTlsVerification(CURL* pCurl) {
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = GetCaFile();
    if (!ca.empty()) {
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, ca.c_str());  // libcurl copies it
        curl_easy_setopt(pCurl, CURLOPT_CAPATH, nullptr);
    }
}

size_t WriteResponseData(void* pData, size_t nSize, size_t nCount, void* pUser) {
    SResponseSink* sink = static_cast<SResponseSink*>(pUser);
    if (!sink || !sink->pText) return 0;
    size_t n = nSize * nCount;
    if (n > sink->nCap - std::min(sink->nCap, sink->pText->size())) {
        sink->bTooLarge = true;
        return 0;  // libcurl ends the transfer with error 23
    }
    sink->pText->append(static_cast<const char*>(pData), n);
    return n;
}

namespace {
// Keeps no header: nothing of an answer's headers is needed.
size_t IgnoreHeaders(char*, size_t nSize, size_t nCount, void*) { return nSize * nCount; }
}  // namespace

int ApplyRequest(CURL* pCurl, const SHttpRequest& stRequest, CCurlHeaders& headers, SResponseSink& sink) {
    for (const std::string& line : stRequest.vecHeaders) {
        if (HasControlChar(line)) {
            // The line itself is not shown: it may hold a credential.
            PUSH_LOG(LOG_ERROR, "request to %s not sent: a header line holds a control character",
                     LogSafe(MaskUrlPassword(stRequest.strUrl)).c_str());
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        if (!headers.Append(line)) return CURLE_OUT_OF_MEMORY;
    }
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_URL, stRequest.strUrl.c_str());
    switch (stRequest.eVersion) {
        case SHttpRequest::EVersion::Http10:
            curl_easy_setopt(pCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
            break;
        case SHttpRequest::EVersion::Http2:
            curl_easy_setopt(pCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
            break;
        case SHttpRequest::EVersion::Default:
            break;
    }
    if (stRequest.bTls12) curl_easy_setopt(pCurl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    ApplyTlsVerification(pCurl);
    if (!stRequest.strProxy.empty()) curl_easy_setopt(pCurl, CURLOPT_PROXY, stRequest.strProxy.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stRequest.strBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, stRequest.strBody.c_str());
    if (headers.get()) curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, IgnoreHeaders);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, WriteResponseData);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &sink);
    // An answer that says it is longer than the cap ends before its body.
    curl_easy_setopt(pCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.nCap));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, stRequest.nTimeoutSeconds);
    // Answers are small: a small receive buffer keeps thousands in flight cheap.
    curl_easy_setopt(pCurl, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    return CURLE_OK;
}

void ReadResult(CURL* pCurl, int nCode, SHttpResult& stResult) {
    stResult.nCode = nCode;
    curl_easy_getinfo(pCurl, CURLINFO_OS_ERRNO, &stResult.nOsErrno);
    // A status that arrived before a failure stays: APNs judges by it alone.
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &stResult.nStatus);
    curl_easy_getinfo(pCurl, CURLINFO_NUM_CONNECTS, &stResult.nConnects);
}

namespace {
// Kept per endpoint: the URL up to its path.
std::string EndpointKey(const std::string& strUrl) {
    size_t authority = strUrl.find("://");
    size_t path = strUrl.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 3);
    return strUrl.substr(0, path);
}
}  // namespace

namespace {
// A kept connection the server had just closed (an HTTP/2 GOAWAY arriving
// as the request went out): the request never reached the service.
bool LostOnAKeptConnection(int nCode, const SHttpResult& stResult) {
    bool lost = nCode == CURLE_HTTP2 || nCode == CURLE_HTTP2_STREAM || nCode == CURLE_SEND_ERROR ||
                nCode == CURLE_RECV_ERROR || nCode == CURLE_GOT_NOTHING;
    return lost && stResult.nConnects == 0 && stResult.nStatus == 0;
}
}  // namespace

int PerformRequest(const SHttpRequest& stRequest, SHttpResult& stResult) {
    int rc = PerformOnce(stRequest, stResult);
    // Only token requests take this path, and asking for a token twice is
    // harmless: once more on a new connection. Messages go through the
    // delivery engine and are never sent twice.
    if (LostOnAKeptConnection(rc, stResult)) rc = PerformOnce(stRequest, stResult);
    return rc;
}

int PerformOnce(const SHttpRequest& stRequest, SHttpResult& stResult) {
    stResult = SHttpResult();
    CCurlEasy curl = CCurlEasy::Acquire(EndpointKey(stRequest.strUrl));
    if (!curl) {
        stResult.nCode = CURLE_FAILED_INIT;
        return stResult.nCode;
    }
    CCurlHeaders headers;
    SResponseSink sink{&stResult.strBody, static_cast<size_t>(GetTransferLimits().nMaxResponseBytes), false};
    int rc = ApplyRequest(curl.get(), stRequest, headers, sink);
    if (rc == CURLE_OK) rc = static_cast<int>(curl_easy_perform(curl.get()));
    ReadResult(curl.get(), rc, stResult);
    if (sink.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        // Not an answer: a transport failure, whatever status came first.
        stResult.nStatus = 0;
        PUSH_LOG(LOG_ERROR, "answer of %s is longer than %zu bytes: transfer ended",
                 LogSafe(MaskUrlPassword(stRequest.strUrl)).c_str(), sink.nCap);
    }
    if (rc != CURLE_OK) {
        curl.Discard();  // its connection may be in any state
        stResult.strBody.clear();
    }
    return rc;
}

int HttpPostXmlData(const std::string& strUrl, const std::string& strHeader,
                    const std::string& strProxy, const std::string& strBody,
                    std::string* pResponse, long* pStatus, const std::string& strContentType) {
    SHttpRequest request;
    request.strUrl = strUrl;
    request.vecHeaders.push_back(strContentType.empty() ? "Content-type:application/json" : strContentType);
    if (!strHeader.empty()) request.vecHeaders.push_back(strHeader);
    request.strBody = strBody;
    request.strProxy = strProxy;
    request.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    SHttpResult result;
    int rc = PerformRequest(request, result);
    // A null response text aborts on the first byte of a body, as before.
    if (!pResponse && rc == CURLE_OK && !result.strBody.empty()) rc = CURLE_WRITE_ERROR;
    if (rc == CURLE_OK && pStatus) *pStatus = result.nStatus;
    if (pResponse) pResponse->append(result.strBody);
    return rc;
}

// ---------------------------------------------------------------- hygiene

bool HasControlChar(const std::string& strText) {
    for (unsigned char c : strText)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool HasControlChar(const char* pText) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pText ? pText : ""); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

bool IsHexText(const char* pText) {
    if (!pText || !*pText) return false;
    for (const char* p = pText; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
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
    size_t scheme = strUrl.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = strUrl.find_first_of("/?#", start);
    if (end == std::string::npos) end = strUrl.size();
    size_t at = strUrl.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return strUrl;
    size_t colon = strUrl.find(':', start);
    if (colon == std::string::npos || colon > at) return strUrl;
    return strUrl.substr(0, colon + 1) + "***" + strUrl.substr(at);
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

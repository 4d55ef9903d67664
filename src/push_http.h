// The HTTPS POST helper, the libcurl RAII types every libcurl user shares,
// and the bounded text formatter.
#ifndef QEL_PUSH_HTTP_H
#define QEL_PUSH_HTTP_H

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string>

namespace Qel {
namespace Push_Server {

// An easy handle that is cleaned up, or kept, on every path.
//
// Acquire hands out the handle that this thread keeps for one service
// endpoint, reset so that nothing of an earlier request (headers, body,
// proxy, callbacks) remains, while its connections and TLS sessions live
// on: connections are reused across messages. The handle goes back to the
// thread when the object goes, unless Discard was called (after a transfer
// error) or DropKeptHandles ran since (a changed endpoint, CA or proxy, or
// the un-initialisation).
class CCurlEasy {
public:
    static CCurlEasy Acquire(const std::string& strKey);
    CCurlEasy(CCurlEasy&& other) noexcept;
    CCurlEasy& operator=(CCurlEasy&&) = delete;
    CCurlEasy(const CCurlEasy&) = delete;
    ~CCurlEasy();
    CURL* get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void Discard() { m_keep = false; }

private:
    CCurlEasy(CURL* pHandle, std::string strKey, unsigned long nGeneration);
    CURL* m_handle;
    std::string m_key;
    unsigned long m_generation;
    bool m_keep = true;
};

// Every thread lets go of its kept handles at its next request.
void DropKeptHandles();

// A header list freed on every path. Empty lines are not added.
class CCurlHeaders {
public:
    CCurlHeaders() = default;
    ~CCurlHeaders() { curl_slist_free_all(m_list); }
    CCurlHeaders(const CCurlHeaders&) = delete;
    CCurlHeaders& operator=(const CCurlHeaders&) = delete;
    // False when the line could not be stored.
    bool Append(const std::string& strLine);
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

// Verification options shared by every request: peer and host checked,
// and the CA bundle of the settings when one is set.
void ApplyTlsVerification(CURL* pCurl);

// libcurl write callback: appends to the std::string that pUser names;
// a null pUser aborts the transfer (libcurl error 23).
size_t WriteResponseData(void* pData, size_t nSize, size_t nCount, void* pUser);

// One HTTPS POST; libcurl's result code (0: a complete response arrived,
// whatever its status). pStatus is written only on 0; 2 when no handle.
int HttpPostXmlData(const std::string& strUrl, const std::string& strHeader,
                    const std::string& strProxy, const std::string& strBody,
                    std::string* pResponse, long* pStatus, const std::string& strContentType);

// Writes at most nCount characters. Shorter text: terminated, its length.
// Exactly nCount: no terminator, nCount. Longer: cut to nCount, no
// terminator, -1. Callers pass zero-filled buffers of nCount + 1.
int BoundedFormat(char* pBuffer, size_t nCount, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Push_Server
}  // namespace Qel

#endif

#include "push_http.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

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
    if (!pUser) return 0;
    size_t n = nSize * nCount;
    static_cast<std::string*>(pUser)->append(static_cast<const char*>(pData), n);
    return n;
}

int HttpPostXmlData(const std::string& strUrl, const std::string& strHeader,
                    const std::string& strProxy, const std::string& strBody,
                    std::string* pResponse, long* pStatus, const std::string& strContentType) {
    // Kept per endpoint: the URL up to its path.
    size_t authority = strUrl.find("://");
    size_t path = strUrl.find('/', authority == std::string::npos ? 0 : authority + 3);
    CCurlEasy curl = CCurlEasy::Acquire(strUrl.substr(0, path));
    if (!curl) return CURLE_FAILED_INIT;
    CURL* h = curl.get();

    curl_easy_setopt(h, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, GetTransferLimits().nHttpPostSeconds);
    ApplyTlsVerification(h);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!strProxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, strProxy.c_str());

    CCurlHeaders headers;
    if (!headers.Append(strContentType.empty() ? "Content-type:application/json" : strContentType) ||
        !headers.Append(strHeader))
        return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_WRITEDATA, pResponse);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteResponseData);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, strBody.c_str());

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && pStatus) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, pStatus);
    if (rc != CURLE_OK) curl.Discard();  // its connection may be in any state
    return static_cast<int>(rc);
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

#include "push_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include "push_settings.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {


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


CCurlEasy CCurlEasy::Acquire(const std::string& strKey) {
    SKeptHandles& kept = Kept();
    unsigned long generation = ConnectionGeneration();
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
    if (m_keep && m_generation == ConnectionGeneration() && kept.generation == m_generation &&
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

SClientIdentity::~SClientIdentity() {
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    sk_X509_pop_free(pChain, X509_free);
}

namespace {
struct SBioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
// What the memory BIO holds, wiped there afterwards.
bool TakeBio(BIO* pBio, std::string& strOut) {
    char* data = nullptr;
    long n = BIO_get_mem_data(pBio, &data);
    if (n <= 0 || !data) return false;
    strOut.assign(data, static_cast<size_t>(n));
    OPENSSL_cleanse(data, static_cast<size_t>(n));
    return true;
}
void Wipe(std::string& strText) {
    if (!strText.empty()) OPENSSL_cleanse(&strText[0], strText.size());
    strText.clear();
}
}  // namespace

CIdentityBlobs::~CIdentityBlobs() {
    Wipe(m_key);
    m_certs.clear();
}

bool CIdentityBlobs::Set(const SClientIdentity& stIdentity) {
    Wipe(m_key);
    m_certs.clear();
    if (!stIdentity.pCertificate || !stIdentity.pKey) return false;
    std::unique_ptr<BIO, SBioFree> certs(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, SBioFree> key(BIO_new(BIO_s_mem()));
    if (!certs || !key || PEM_write_bio_X509(certs.get(), stIdentity.pCertificate) != 1) return false;
    // libcurl reads the first certificate of the blob as the client's, the rest as its chain.
    for (int i = 0; stIdentity.pChain && i < sk_X509_num(stIdentity.pChain); ++i)
        if (PEM_write_bio_X509(certs.get(), sk_X509_value(stIdentity.pChain, i)) != 1) return false;
    if (PEM_write_bio_PrivateKey(key.get(), stIdentity.pKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(key.get(), &data);
        if (n > 0 && data) OPENSSL_cleanse(data, static_cast<size_t>(n));
        return false;
    }
    return TakeBio(certs.get(), m_certs) && TakeBio(key.get(), m_key);
}

std::string ConnectionKeyOf(const std::string& strEndpoint, const SHttpRequest& stRequest) {
    if (stRequest.pAddressPolicy) {
        // Never shared with connections made under another policy, or none.
        std::string key = strEndpoint;
        key += std::string("\0\0policy ", 9) + std::to_string(stRequest.pAddressPolicy->Id());
        return key;
    }
    if (stRequest.strConnectionKey.empty() && !stRequest.pClientIdentity) return strEndpoint;
    // The endpoint holds no NUL (URLs with control characters are refused):
    // what follows the first one is the connection key, then the identity's
    // address, which no other identity has while a request holds this one.
    std::string key = strEndpoint;
    key += '\0';
    key += stRequest.strConnectionKey;
    if (stRequest.pClientIdentity) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<const void*>(stRequest.pClientIdentity.get()));
        key += '\0';
        key += text;
    }
    return key;
}

void ClearIdentity(CURL* pCurl) {
    curl_easy_setopt(pCurl, CURLOPT_SSLCERT_BLOB, nullptr);
    curl_easy_setopt(pCurl, CURLOPT_SSLKEY_BLOB, nullptr);
}

void ApplyTlsVerification(CURL* pCurl) {
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = GetCaFile();
    if (!ca.empty()) {
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, ca.c_str());  // libcurl copies it
        curl_easy_setopt(pCurl, CURLOPT_CAPATH, nullptr);
    }
#if defined(_WIN32)
    else {
        // Windows has no CA bundle file: its certificate store is the system's.
        curl_easy_setopt(pCurl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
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

void KeepAnswerHeader(const char* pLine, size_t nLength, SHttpResult& stResult) {
    const char* colon = static_cast<const char*>(std::memchr(pLine, ':', nLength));
    if (!colon) return;
    auto named = [&](const char* pName) {
        size_t n = std::strlen(pName);
        if (static_cast<size_t>(colon - pLine) != n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(pLine[i])) != pName[i]) return false;
        return true;
    };
    std::string* target = named("apns-id")           ? &stResult.strApnsId
                          : named("retry-after")     ? &stResult.strRetryAfter
                          : named("apns-channel-id") ? &stResult.strChannelId
                                                     : nullptr;
    if (!target) return;
    target->clear();
    for (const char* p = colon + 1; p < pLine + nLength && target->size() < kMaxKeptHeaderBytes; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) continue;  // CR LF of the line, or a peer's control character
        if (c == ' ' && target->empty()) continue;
        target->push_back(static_cast<char>(c));
    }
    while (!target->empty() && target->back() == ' ') target->pop_back();
}

namespace {
size_t KeepHeaders(char* pData, size_t nSize, size_t nCount, void* pUser) {
    size_t n = nSize * nCount;
    SResponseSink* sink = static_cast<SResponseSink*>(pUser);
    if (sink && sink->pHeaders) KeepAnswerHeader(pData, n, *sink->pHeaders);
    return n;
}
}  // namespace

namespace {
// libcurl's socket for one address it is about to connect to: refused
// (no socket, the transfer fails) for an address the policy does not allow.
curl_socket_t OpenCheckedSocket(void* pUser, curlsocktype eWhy, curl_sockaddr* pAddress) {
    auto* sink = static_cast<SResponseSink*>(pUser);
    if (eWhy != CURLSOCKTYPE_IPCXN || !sink->pPolicy ||
        !sink->pPolicy->Allows(reinterpret_cast<const sockaddr*>(&pAddress->addr), sink->nPort)) {
        sink->bAddressRefused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(pAddress->family, pAddress->socktype, pAddress->protocol);
}

// The port of an https URL (443 when none is written); 0 when it cannot be read.
unsigned UrlPort(const std::string& strUrl) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    char* port = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return 0;
    unsigned n = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
    curl_free(port);
    return n;
}
}  // namespace

std::shared_ptr<const std::vector<std::string>> CSharedHeaders::Share(std::vector<std::string>&& vecLines) {
    for (std::string& line : vecLines) {
        size_t colon = line.find(':');
        for (size_t i = 0; i < colon && i < line.size(); ++i)
            line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& block : m_blocks)
        if (block && *block == vecLines) return block;
    try {
        auto block = std::make_shared<const std::vector<std::string>>(std::move(vecLines));
        m_blocks[m_next] = block;
        m_next = (m_next + 1) % kBlocks;
        return block;
    } catch (const std::exception&) {
        return nullptr;
    }
}

int ApplyRequest(CURL* pCurl, const SHttpRequest& stRequest, CCurlHeaders& headers, SResponseSink& sink,
                 CIdentityBlobs& blobs) {
    auto add = [&](const std::string& strLine) {
        if (HasControlChar(strLine)) {
            // The line itself is not shown: it may hold a credential.
            PUSH_LOG(LOG_ERROR, "request to %s not sent: a header line holds a control character",
                     LogSafe(MaskUrlPassword(stRequest.strUrl)).c_str());
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        return headers.Append(strLine) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    };
    int code = CURLE_OK;
    ForEachHeaderLine(stRequest, [&](const std::string& strLine, bool) { return (code = add(strLine)) == CURLE_OK; });
    if (code != CURLE_OK) return code;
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
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 0L);
    sink.pPolicy = stRequest.pAddressPolicy.get();
    sink.bAddressRefused = false;
    if (sink.pPolicy) {
        sink.nPort = UrlPort(stRequest.strUrl);
        curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
        curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETDATA, &sink);
        // Straight to the endpoint: a proxy would resolve it where we cannot check.
        curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
    } else if (!stRequest.strProxy.empty()) {
        curl_easy_setopt(pCurl, CURLOPT_PROXY, stRequest.strProxy.c_str());
    } else if (std::shared_ptr<const SProxy> proxy = ServiceProxyFor(stRequest.strUrl)) {
        // The service's proxy: a tunnel, whatever the scheme. libcurl copies
        // the texts; the credentials go apart, never inside a URL.
        curl_easy_setopt(pCurl, CURLOPT_PROXY, proxy->Origin().c_str());
        curl_easy_setopt(pCurl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(pCurl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!proxy->strUser.empty()) {
            curl_easy_setopt(pCurl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(pCurl, CURLOPT_PROXYUSERNAME, proxy->strUser.c_str());
            curl_easy_setopt(pCurl, CURLOPT_PROXYPASSWORD, proxy->strPassword.c_str());
        }
    }
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stRequest.strBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, stRequest.strBody.c_str());
    if (stRequest.strMethod != "POST") curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, stRequest.strMethod.c_str());
    if (headers.get()) curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, KeepHeaders);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, WriteResponseData);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &sink);
    // An answer that says it is longer than the cap ends before its body.
    curl_easy_setopt(pCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.nCap));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, stRequest.nTimeoutSeconds);
    // Answers are small: a small receive buffer keeps thousands in flight cheap.
    curl_easy_setopt(pCurl, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    if (!stRequest.strConnectionKey.empty() || stRequest.pClientIdentity) {
        curl_easy_setopt(pCurl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(pCurl, CURLOPT_FORBID_REUSE, 1L);
        // A session made with one identity is never resumed under another.
        curl_easy_setopt(pCurl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (stRequest.pClientIdentity) {
        if (!blobs.Set(*stRequest.pClientIdentity)) {
            PUSH_LOG(LOG_ERROR, "request to %s not sent: its client certificate cannot be used",
                     LogSafe(MaskUrlPassword(stRequest.strUrl)).c_str());
            return CURLE_SSL_CERTPROBLEM;
        }
        curl_blob cert{const_cast<char*>(blobs.Certificates().data()), blobs.Certificates().size(), CURL_BLOB_NOCOPY};
        curl_blob key{const_cast<char*>(blobs.Key().data()), blobs.Key().size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(pCurl, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(pCurl, CURLOPT_SSLKEYTYPE, "PEM");
        if (curl_easy_setopt(pCurl, CURLOPT_SSLCERT_BLOB, &cert) != CURLE_OK ||
            curl_easy_setopt(pCurl, CURLOPT_SSLKEY_BLOB, &key) != CURLE_OK)
            return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

namespace {
// Failures that end a transfer before its request could be written: name
// resolution, the connection, the TLS handshake and its verification.
bool EndedBeforeTheRequest(CURL* pCurl, int nCode) {
    switch (nCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            // Timed out while connecting: nothing was sent yet.
            curl_off_t connected = 0;
            curl_easy_getinfo(pCurl, CURLINFO_APPCONNECT_TIME_T, &connected);
            return connected == 0;
        }
        default:
            return false;
    }
}
}  // namespace

void ReadResult(CURL* pCurl, int nCode, SHttpResult& stResult) {
    stResult.nCode = nCode;
    curl_easy_getinfo(pCurl, CURLINFO_OS_ERRNO, &stResult.nOsErrno);
    // A status that arrived before a failure stays: APNs judges by it alone.
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &stResult.nStatus);
    curl_easy_getinfo(pCurl, CURLINFO_NUM_CONNECTS, &stResult.nConnects);
    stResult.bNotSent = stResult.nStatus == 0 && EndedBeforeTheRequest(pCurl, nCode);
    long proxy = 0;
    curl_easy_getinfo(pCurl, CURLINFO_HTTP_CONNECTCODE, &proxy);
    if (nCode != CURLE_OK && proxy != 0 && (proxy < 200 || proxy > 299)) {
        // The proxy refused the tunnel: its status is no answer of the
        // service, and nothing reached the service.
        stResult.nStatus = 0;
        stResult.bNotSent = true;
        stResult.strError = "proxy answered " + std::to_string(proxy);
    }
}

void CompleteResult(CURL* pCurl, int nCode, const SResponseSink& sink, const std::string& strUrl,
                    SHttpResult& stResult) {
    ReadResult(pCurl, nCode, stResult);
    if (sink.bAddressRefused && nCode != CURLE_OK) {
        stResult.nStatus = 0;
        stResult.bNotSent = true;
        stResult.strError = kAddressNotAllowed;
        PUSH_LOG(LOG_ERROR, "request to %s not sent: %s", LogSafe(EndpointKey(MaskUrlPassword(strUrl))).c_str(),
                 kAddressNotAllowed);
    }
    if (sink.bTooLarge || nCode == CURLE_FILESIZE_EXCEEDED) {
        // Not an answer: a transport failure, whatever status came first.
        stResult.nStatus = 0;
        PUSH_LOG(LOG_ERROR, "answer of %s is longer than %zu bytes: transfer ended",
                 LogSafe(MaskUrlPassword(strUrl)).c_str(), sink.nCap);
    }
    if (nCode != CURLE_OK) stResult.strBody.clear();
}

std::string EndpointKey(const std::string& strUrl) {
    size_t authority = strUrl.find("://");
    size_t path = strUrl.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 3);
    return strUrl.substr(0, path);
}

namespace {
// A kept connection the server had just closed (an HTTP/2 GOAWAY arriving
// as the request went out): the request never reached the service.
// libcurl 7.88 names an HTTP/2 stream that the connection's end cut off
// before any answer CURLE_PARTIAL_FILE; later ones CURLE_HTTP2_STREAM.
bool LostOnAKeptConnection(int nCode, const SHttpResult& stResult) {
    bool lost = nCode == CURLE_HTTP2 || nCode == CURLE_HTTP2_STREAM || nCode == CURLE_SEND_ERROR ||
                nCode == CURLE_RECV_ERROR || nCode == CURLE_GOT_NOTHING || nCode == CURLE_PARTIAL_FILE;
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
    CCurlEasy curl = CCurlEasy::Acquire(ConnectionKeyOf(EndpointKey(stRequest.strUrl), stRequest));
    if (!curl) {
        stResult.nCode = CURLE_FAILED_INIT;
        return stResult.nCode;
    }
    CCurlHeaders headers;
    SResponseSink sink{&stResult.strBody, static_cast<size_t>(GetTransferLimits().nMaxResponseBytes), false,
                       &stResult};
    CIdentityBlobs blobs;
    int rc = ApplyRequest(curl.get(), stRequest, headers, sink, blobs);
    if (rc == CURLE_OK) rc = static_cast<int>(curl_easy_perform(curl.get()));
    if (stRequest.pClientIdentity) ClearIdentity(curl.get());
    CompleteResult(curl.get(), rc, sink, stRequest.strUrl, stResult);
    if (rc != CURLE_OK) curl.Discard();  // its connection may be in any state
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

}  // namespace Push_Server
}  // namespace Qel

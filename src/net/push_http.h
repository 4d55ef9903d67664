// The HTTPS request path: the libcurl RAII types every libcurl user
// shares, the options every request gets, and the blocking POST of token
// requests.
#ifndef QEL_PUSH_HTTP_H
#define QEL_PUSH_HTTP_H

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "push_address_policy.h"
#include "push_settings.h"
#include "util/push_formatter.h"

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

// Every thread lets go of its kept handles at its next request, and the
// libcurl engine of its connections (see RenewConnections; the HTTP/2
// engine renews only for a new CA file, TlsGeneration).
inline void DropKeptHandles() { RenewConnections(); }
inline unsigned long KeptHandlesGeneration() { return ConnectionGeneration(); }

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

struct SHttpResult;

// A TLS client certificate with its private key and any chain after it,
// presented on the connections of the requests that carry it (APNs
// certificate authentication). Made once per credential, shared, never
// changed after it was made. The types are OpenSSL's; the owner frees them.
struct SClientIdentity {
    SClientIdentity() = default;
    ~SClientIdentity();
    SClientIdentity(const SClientIdentity&) = delete;
    SClientIdentity& operator=(const SClientIdentity&) = delete;
    X509* pCertificate = nullptr;
    EVP_PKEY* pKey = nullptr;
    STACK_OF(X509)* pChain = nullptr;  // may be null
};

// A client identity as libcurl takes it: the certificate and its chain, and
// the key, in PEM, handed over uncopied. Wiped when it goes; it must outlive
// the transfer it was put on.
class CIdentityBlobs {
public:
    CIdentityBlobs() = default;
    ~CIdentityBlobs();
    CIdentityBlobs(const CIdentityBlobs&) = delete;
    CIdentityBlobs& operator=(const CIdentityBlobs&) = delete;
    // False when the identity could not be written out.
    bool Set(const SClientIdentity& stIdentity);
    const std::string& Certificates() const { return m_certs; }
    const std::string& Key() const { return m_key; }

private:
    std::string m_certs, m_key;
};

// Where an answer goes: at most nCap bytes into *pText; more aborts the
// transfer (libcurl error 23), so a hostile peer cannot grow the process.
struct SResponseSink {
    std::string* pText = nullptr;
    size_t nCap = 0;
    bool bTooLarge = false;
    // The answer headers the providers read go here when set.
    SHttpResult* pHeaders = nullptr;
    // The request's address policy and port (libcurl's socket callback
    // judges each address it is about to connect to), and whether it refused one.
    const CAddressPolicy* pPolicy = nullptr;
    unsigned nPort = 0;
    bool bAddressRefused = false;
};

// libcurl write callback; pUser is an SResponseSink. A sink without a
// text aborts the transfer (libcurl error 23).
size_t WriteResponseData(void* pData, size_t nSize, size_t nCount, void* pUser);

// One POST as a provider builds it. Every request of the plug-in is put on
// its handle by ApplyRequest, the one place for TLS verification, the CA
// setting, the time limit, the answer cap and the header check.
struct SHttpRequest {
    enum class EVersion { Default, Http10, Http2 };
    std::string strUrl;
    // "POST" for every send; APNs channel management also reads and deletes.
    std::string strMethod = "POST";
    std::vector<std::string> vecHeaders;  // in order; no list at all when empty
    // More "name: value" lines among them, names in lower case, shared by
    // every request that carries the same (APNs' constant lines and its
    // provider token; CSharedHeaders): thousands in flight hold one copy.
    // They go before vecHeaders[nSharedHeaderAt] (last when past them).
    std::shared_ptr<const std::vector<std::string>> pSharedHeaders;
    size_t nSharedHeaderAt = 0;
    std::string strBody;
    std::string strProxy;  // "" for none
    long nTimeoutSeconds = 30;
    EVersion eVersion = EVersion::Default;
    bool bTls12 = false;  // TLS 1.2 or later
    // Who the connection speaks for, where the service wants connections
    // apart (APNs: one team's or one certificate's provider tokens only):
    // requests share a connection only with the same endpoint and key.
    // "" shares by endpoint.
    std::string strConnectionKey;
    // Presented on the TLS handshake of the request's connections; part of
    // what connections are kept by (give it a strConnectionKey of its own).
    std::shared_ptr<const SClientIdentity> pClientIdentity;
    // The one the request is sent for (a provider instance): IHttpEngine::Cancel
    // ends the requests of one owner. Never dereferenced.
    const void* pOwner = nullptr;
    // Set for an endpoint that came from outside (Web Push): every address a
    // connection of it uses must be one the policy allows, no proxy carries
    // it, and no redirect is followed. A refused address completes the
    // request unsent with CURLE_COULDNT_CONNECT and strError
    // kAddressNotAllowed. Part of what connections are kept by.
    std::shared_ptr<const CAddressPolicy> pAddressPolicy;
};

// Calls fn(line, bShared) for each header line of stRequest in its order
// on the wire, the shared ones among its own; stops at the first false.
template <class FnLine>
bool ForEachHeaderLine(const SHttpRequest& stRequest, FnLine fn) {
    const std::vector<std::string>& own = stRequest.vecHeaders;
    const std::vector<std::string>* shared = stRequest.pSharedHeaders.get();
    const size_t shared_at = stRequest.nSharedHeaderAt < own.size() ? stRequest.nSharedHeaderAt : own.size();
    for (size_t i = 0; i <= own.size(); ++i) {
        if (i == shared_at && shared) {
            for (const std::string& line : *shared)
                if (!fn(line, true)) return false;
        }
        if (i < own.size() && !fn(own[i], false)) return false;
    }
    return true;
}

// The header lines requests share: Share hands out one block for equal
// lines, so that the messages in flight keep a pointer each and not their
// own copies. A few blocks are kept (different topics or tokens take
// turns); thread-safe.
class CSharedHeaders {
public:
    // vecLines' names are lower-cased (HTTP/2 wants them so); null without memory.
    std::shared_ptr<const std::vector<std::string>> Share(std::vector<std::string>&& vecLines);

private:
    static constexpr size_t kBlocks = 4;
    std::mutex m_mutex;
    std::shared_ptr<const std::vector<std::string>> m_blocks[kBlocks];
    size_t m_next = 0;
};

// What one transfer came to. Every engine speaks libcurl's result codes.
struct SHttpResult {
    int nCode = CURLE_OK;  // libcurl's result: 0 when a whole answer arrived
    long nStatus = 0;      // the answer's status; 0 when none arrived
    long nOsErrno = 0;
    long nConnects = 0;  // connections this transfer opened
    std::string strBody;   // at most the answer cap
    // Answer headers the providers judge by, as the server sent them (at
    // most kMaxKeptHeaderBytes each, control characters left out).
    std::string strApnsId;
    std::string strRetryAfter;
    std::string strChannelId;  // apns-channel-id: what a channel's creation names
    // The request provably never reached the service: it was never written
    // to a connection (connect or TLS failure, a stream the server refused
    // or never started, the wait for a stream ran out, or the engine stopped
    // first). Only such a request may be sent again.
    bool bNotSent = false;
    // With bNotSent: IHttpEngine::TakeBack gave it back before it was written.
    bool bTakenBack = false;
    // What the engine knows beyond nCode, for the report ("tlsv13 alert
    // certificate required"); no secret, no peer text unescaped. May be empty.
    std::string strError;
};
constexpr size_t kMaxKeptHeaderBytes = 128;

// Keeps the value of an answer header line in stResult when it is one the
// providers read ("apns-id", "retry-after", "apns-channel-id"); any other
// line is ignored.
void KeepAnswerHeader(const char* pLine, size_t nLength, SHttpResult& stResult);

// Puts every option of stRequest on pCurl. CURLE_BAD_FUNCTION_ARGUMENT,
// with one level-5 line, when a header line holds a control character:
// such a request never leaves. headers, sink and blobs must outlive the
// transfer. A request with a connection key or a client identity takes a
// connection of its own, closed after it, and resumes no TLS session:
// libcurl keeps connections by their TLS settings, not by our key.
// CURLE_SSL_CERTPROBLEM when the identity cannot be handed to libcurl.
int ApplyRequest(CURL* pCurl, const SHttpRequest& stRequest, CCurlHeaders& headers, SResponseSink& sink,
                 CIdentityBlobs& blobs);
// Takes the identity off a handle whose transfer ended: its blobs go.
void ClearIdentity(CURL* pCurl);

// What a request's connections are kept by: its endpoint, its connection key
// and its client identity. The endpoint alone for a request with neither.
std::string ConnectionKeyOf(const std::string& strEndpoint, const SHttpRequest& stRequest);
// Reads what the transfer left on the handle into stResult.
void ReadResult(CURL* pCurl, int nCode, SHttpResult& stResult);
// ReadResult for a transfer that ended with nCode: an answer past the cap is
// a transport failure (status 0, one line), and a failed transfer keeps no body.
void CompleteResult(CURL* pCurl, int nCode, const SResponseSink& sink, const std::string& strUrl,
                    SHttpResult& stResult);

// The URL up to its path: what connections and kept handles are kept per.
std::string EndpointKey(const std::string& strUrl);

// One request on this thread's kept handle for its endpoint; libcurl's
// result code. The handle is dropped after a failed transfer. Used for
// token requests: one lost on a kept connection the server had just
// closed is made once more on a new one.
int PerformRequest(const SHttpRequest& stRequest, SHttpResult& stResult);
// The same, never repeated.
int PerformOnce(const SHttpRequest& stRequest, SHttpResult& stResult);

// One HTTPS POST; libcurl's result code (0: a complete response arrived,
// whatever its status). pStatus is written only on 0; 2 when no handle.
int HttpPostXmlData(const std::string& strUrl, const std::string& strHeader,
                    const std::string& strProxy, const std::string& strBody,
                    std::string* pResponse, long* pStatus, const std::string& strContentType);

}  // namespace Push_Server
}  // namespace Qel

#endif

// Settings that live beside the initialisation arguments: service
// endpoints, the CA bundle, and transfer limits (tests shorten those).
// Every getter returns a copy, so a send always sees one whole value.
#ifndef QEL_PUSH_SETTINGS_H
#define QEL_PUSH_SETTINGS_H

#include <cstddef>
#include <memory>
#include <string>

namespace Qel {
namespace Push_Server {

enum class EService {
    Apns,
    ApnsDevelopment,
    Fcm,
    GoogleOauth,
    HuaweiOauth,
    HuaweiPush,
    Umeng,
    // Broadcast sends and channel management, each with its production and
    // development host.
    ApnsBroadcast,
    ApnsBroadcastDevelopment,
    ApnsChannels,
    ApnsChannelsDevelopment
};

// "https://host[:port]" without a trailing slash.
std::string GetEndpoint(EService eService);
// Empty: the TLS back end's system store.
std::string GetCaFile();
// What PushServer_SetEndpoint and PushServer_SetCaFile store once they
// checked it; connections made before are not used again.
void SetEndpoint(EService eService, const std::string& strBaseUrl);
void SetCaFile(const std::string& strPath);

// An HTTP proxy the connections of a service go through, as
// PushServer_SetServiceProxy took it: a tunnel (CONNECT) to the service.
struct SProxy {
    SProxy() = default;
    ~SProxy();  // the credentials are wiped
    SProxy(const SProxy&) = delete;
    SProxy& operator=(const SProxy&) = delete;
    std::string strHost;  // without brackets
    std::string strPort;  // 1-65535
    bool bIpv6 = false;
    std::string strUser, strPassword;  // percent-decoded; no user: no authorization
    // "Basic <base64(user:password)>"; empty without a user.
    std::string strAuthorization;
    // Tells settings apart: connections through another setting are not shared.
    unsigned long nId = 0;
    // "http://host:port" (IPv6 in brackets): libcurl's CURLOPT_PROXY.
    std::string Origin() const;
    // What log lines show: "http://***@host:port" with a user, else Origin().
    std::string Label() const;
};

// "http://[user[:password]@]host:port" with nothing after the port but one
// optional '/'. Null, with the reason in *pWhy (no part of the URL in it),
// for anything else: another scheme, no host or port, a port outside
// 1-65535, a path, query or fragment, a control character or space
// anywhere (also once the user part is percent-decoded), a ':' in the user.
std::shared_ptr<SProxy> ParseProxyUrl(const std::string& strUrl, const char** pWhy);

// The services a proxy is set for. Apns covers both environments.
enum class EProxyService { Apns, Fcm, Huawei, Umeng, GoogleOauth, HuaweiOauth };
// Null removes it. Applies to connections opened after the call.
void SetServiceProxy(EProxyService eService, std::shared_ptr<const SProxy> pProxy);
// The proxy of the service whose endpoint (as set now) is the origin of
// strUrl; null when none is set for it. Cheap when no proxy is set at all.
std::shared_ptr<const SProxy> ServiceProxyFor(const std::string& strUrl);

// Whole-transfer limits in seconds, per caller of libcurl, and the APNs
// provider token lifetime.
struct STransferLimits {
    long nHttpPostSeconds = 30;  // HttpPostXmlData: FCM and Huawei
    long nApnsSeconds = 20;
    long nUmengSeconds = 5;
    // How long an APNs provider token is reused: 50 minutes (Apple wants a
    // new one at least every 60 and at most every 20).
    long nApnsTokenSeconds = 3000;
    // A Huawei v3 JWT's lifetime (Huawei advises 3600 s); it is signed anew
    // 5 minutes before its end.
    long nHuaweiJwtSeconds = 3600;
    // Longest answer body kept; a longer one ends its transfer.
    size_t nMaxResponseBytes = 65536;
    // Longest a message waits in its provider's hold-back.
    long nHoldBackMs = 15000;
    // Longest the HTTP/2 engine waits for a proxy's answer to its CONNECT.
    long nProxyAnswerSeconds = 10;
};
STransferLimits GetTransferLimits();

// Moves on whenever what a connection was made with changes (an endpoint,
// the CA file, the proxy) and at the un-initialisation: kept handles and the
// delivery engine's connections made before are not used again.
void RenewConnections();
unsigned long ConnectionGeneration();
// Moves on only when the CA file changes (and at a reset): the HTTP/2
// engine's connections verified against the old CA take no new stream,
// finishing theirs beside the new ones. A changed endpoint needs no
// renewal there (its connections are per endpoint), nor a proxy (the
// proxy setting is part of what its connections are kept by).
unsigned long TlsGeneration();
// Threads of the delivery engine: QELPUSH_ENGINE_THREADS (1 to 64) when
// set, else the number of cores, at most 8.
int EngineThreads();
// libcurl transfers in flight per engine thread (the HTTP/2 engine takes
// what its callers hand it): 2000 across the engine (enough for 25,000
// messages/s at 80 ms), at least 250 and at most 1000 per thread.
// QELPUSH_ENGINE_IN_FLIGHT (1 to 1000) overrides it.
size_t EngineInFlightPerThread();
// Tests only: shorter limits keep the suite fast.
void SetTransferLimitsForTest(const STransferLimits& stLimits);
// Tests only: back to the built-in endpoints, system CA store and limits.
void ResetSettingsForTest();

}  // namespace Push_Server
}  // namespace Qel

#endif

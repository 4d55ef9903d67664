// Settings that live beside the initialisation arguments: service
// endpoints, the CA bundle, and transfer limits (tests shorten those).
// Every getter returns a copy, so a send always sees one whole value.
#ifndef QEL_PUSH_SETTINGS_H
#define QEL_PUSH_SETTINGS_H

#include <cstddef>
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
// renewal there (its connections are per endpoint), nor a proxy (proxied
// requests take libcurl).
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

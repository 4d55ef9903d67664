// PushServer_SetEndpoint, PushServer_SetCaFile and
// PushServer_SetServiceProxy: the host's values
// checked here, kept by the settings store (net/push_settings.h);
// PushServer_SetPacing's ceilings, kept by the pacing (message/push_pacing.h).
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Push_Server_Settings.h"
#include "net/push_address_policy.h"
#include "message/push_pacing.h"
#include "net/push_settings.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

struct SServiceName {
    const char* pName;
    EService eService;
    // A name that sets both environments names the second one here.
    const EService* pAlso;
};
const EService kBroadcastDevelopment = EService::ApnsBroadcastDevelopment;
const EService kChannelsDevelopment = EService::ApnsChannelsDevelopment;

const SServiceName kServiceNames[] = {
    {"apns", EService::Apns, nullptr},
    {"apns-development", EService::ApnsDevelopment, nullptr},
    {"fcm", EService::Fcm, nullptr},
    {"google-oauth", EService::GoogleOauth, nullptr},
    {"huawei-oauth", EService::HuaweiOauth, nullptr},
    {"huawei-push", EService::HuaweiPush, nullptr},
    {"umeng", EService::Umeng, nullptr},
    {"apns-broadcast", EService::ApnsBroadcast, &kBroadcastDevelopment},
    {"apns-channels", EService::ApnsChannels, &kChannelsDevelopment},
};
constexpr size_t kServiceCount = sizeof kServiceNames / sizeof kServiceNames[0];

struct CUrlDeleter {
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct CCurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CUrlPart = std::unique_ptr<char, CCurlFree>;

CUrlPart GetPart(CURLU* pUrl, CURLUPart ePart) {
    char* p = nullptr;
    if (curl_url_get(pUrl, ePart, &p, 0) != CURLUE_OK) return CUrlPart();
    return CUrlPart(p);
}

// "https://host[:port]" (one trailing slash tolerated) -> canonical text,
// or empty when the URL is anything else.
std::string CanonicalBaseUrl(const char* pBaseUrl) {
    if (std::strncmp(pBaseUrl, "https://", 8) != 0) return std::string();
    std::unique_ptr<CURLU, CUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, pBaseUrl, 0) != CURLUE_OK) return std::string();
    CUrlPart scheme = GetPart(url.get(), CURLUPART_SCHEME);
    if (!scheme || std::strcmp(scheme.get(), "https") != 0) return std::string();
    if (GetPart(url.get(), CURLUPART_USER) || GetPart(url.get(), CURLUPART_PASSWORD) ||
        GetPart(url.get(), CURLUPART_OPTIONS) || GetPart(url.get(), CURLUPART_QUERY) ||
        GetPart(url.get(), CURLUPART_FRAGMENT))
        return std::string();
    CUrlPart path = GetPart(url.get(), CURLUPART_PATH);
    if (path && std::strcmp(path.get(), "/") != 0 && path.get()[0] != '\0') return std::string();
    // A path-less URL still parses with "/"; refuse anything that was more
    // than one slash after the authority.
    const char* authority = pBaseUrl + 8;
    const char* slash = std::strchr(authority, '/');
    if (slash && slash[1] != '\0') return std::string();
    CUrlPart host = GetPart(url.get(), CURLUPART_HOST);
    if (!host || host.get()[0] == '\0') return std::string();
    std::string result = std::string("https://") + host.get();
    CUrlPart port = GetPart(url.get(), CURLUPART_PORT);
    if (port) result += std::string(":") + port.get();
    return result;
}

}  // namespace

extern "C" PUSH_SERVER_API int PushServer_SetEndpoint(const char* pService, const char* pBaseUrl) {
    if (!pService) {
        PUSH_LOG(LOG_ERROR, "param pService is NULL");
        return -1;
    }
    if (std::strcmp(pService, "webpush-allow") == 0) {
        // Address ranges, not a URL: what Web Push endpoints may reach beside public addresses.
        std::shared_ptr<const CAddressPolicy> policy = CAddressPolicy::Parse(pBaseUrl ? pBaseUrl : "");
        if (!policy) {
            PUSH_LOG(LOG_ERROR, "webpush-allow refused: not a list of address/prefix ranges (length %d)",
                     pBaseUrl ? static_cast<int>(std::strlen(pBaseUrl)) : -1);
            return -1;
        }
        SetWebPushPolicy(policy);
        PUSH_LOG(LOG_INFO, "webpush-allow: %s", policy->Empty() ? "cleared" : LogSafe(pBaseUrl, 200).c_str());
        return 0;
    }
    size_t index = kServiceCount;
    for (size_t i = 0; i < kServiceCount; ++i)
        if (std::strcmp(kServiceNames[i].pName, pService) == 0) index = i;
    if (index == kServiceCount) {
        PUSH_LOG(LOG_ERROR, "unknown service name:%s", LogSafe(pService, 64).c_str());
        return -1;
    }
    std::string canonical = pBaseUrl ? CanonicalBaseUrl(pBaseUrl) : std::string();
    if (canonical.empty()) {
        // The URL may carry credentials in its user part: only its length is shown.
        PUSH_LOG(LOG_ERROR, "endpoint of %s refused: not https://host[:port] (length %d)", kServiceNames[index].pName,
                 pBaseUrl ? static_cast<int>(std::strlen(pBaseUrl)) : -1);
        return -1;
    }
    SetEndpoint(kServiceNames[index].eService, canonical);
    if (kServiceNames[index].pAlso) SetEndpoint(*kServiceNames[index].pAlso, canonical);
    return 0;
}

namespace {
struct SProxyName {
    const char* pName;
    EProxyService eService;
};
const SProxyName kProxyNames[] = {
    {"apns", EProxyService::Apns},          {"fcm", EProxyService::Fcm},
    {"huawei", EProxyService::Huawei},      {"umeng", EProxyService::Umeng},
    {"google-oauth", EProxyService::GoogleOauth}, {"huawei-oauth", EProxyService::HuaweiOauth},
};
}  // namespace

extern "C" PUSH_SERVER_API int PushServer_SetServiceProxy(const char* pService, const char* pProxyUrl) {
    if (!pService) {
        PUSH_LOG(LOG_ERROR, "param pService is NULL");
        return -1;
    }
    bool all = std::strcmp(pService, "*") == 0;
    const SProxyName* one = nullptr;
    for (const SProxyName& n : kProxyNames)
        if (std::strcmp(n.pName, pService) == 0) one = &n;
    if (!all && !one) {
        PUSH_LOG(LOG_ERROR, "SetServiceProxy: unknown service name:%s", LogSafe(pService, 64).c_str());
        return -1;
    }
    const char* name = all ? "every service" : one->pName;
    try {
        std::shared_ptr<SProxy> proxy;
        if (pProxyUrl && *pProxyUrl) {
            const char* why = "refused";
            proxy = ParseProxyUrl(pProxyUrl, &why);
            if (!proxy) {
                // The URL may hold a password: only why and its length are shown.
                PUSH_LOG(LOG_ERROR, "proxy of %s refused: %s (length %d)", name, why,
                         static_cast<int>(std::strlen(pProxyUrl)));
                return -1;
            }
        }
        for (const SProxyName& n : kProxyNames)
            if (all || &n == one) SetServiceProxy(n.eService, proxy);
        if (proxy)
            PUSH_LOG(LOG_INFO, "proxy of %s: %s", name, proxy->Label().c_str());
        else
            PUSH_LOG(LOG_INFO, "proxy of %s removed", name);
    } catch (...) {
        PUSH_LOG(LOG_ERROR, "SetServiceProxy failed: out of memory");
        return -1;
    }
    return 0;
}

extern "C" PUSH_SERVER_API int PushServer_SetCaFile(const char* pPath) {
    if (pPath) {
        std::FILE* f = std::fopen(pPath, "rb");
        if (!f) {
            PUSH_LOG(LOG_ERROR, "CA file %s cannot be read", LogSafe(pPath).c_str());
            return -1;
        }
        std::fclose(f);
    }
    SetCaFile(pPath ? pPath : "");
    return 0;
}

extern "C" PUSH_SERVER_API int PushServer_SetPacing(const char* pService, int nMaxPerSecond) {
    if (SetPacing(pService, nMaxPerSecond) == 0) {
        PUSH_LOG(LOG_INFO, "fixed send rate of %s: %d a second (0: none)", pService, nMaxPerSecond);
        return 0;
    }
    PUSH_LOG(LOG_ERROR, "SetPacing refused: service %s, rate %d", pService ? LogSafe(pService, 64).c_str() : "(null)",
             nMaxPerSecond);
    return -1;
}

}  // namespace Push_Server
}  // namespace Qel

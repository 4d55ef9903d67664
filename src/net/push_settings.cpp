#include "push_settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Push_Server_Settings.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

struct SServiceName {
    const char* pName;
    EService eService;
    const char* pDefault;
};

const SServiceName kServices[] = {
    {"apns", EService::Apns, "https://api.push.apple.com"},
    {"apns-development", EService::ApnsDevelopment, "https://api.sandbox.push.apple.com"},
    {"fcm", EService::Fcm, "https://fcm.googleapis.com"},
    {"google-oauth", EService::GoogleOauth, "https://oauth2.googleapis.com"},
    {"huawei-oauth", EService::HuaweiOauth, "https://oauth-login.cloud.huawei.com"},
    {"huawei-push", EService::HuaweiPush, "https://push-api.cloud.huawei.com"},
    {"umeng", EService::Umeng, "https://msgapi.umeng.com"},
};
constexpr size_t kServiceCount = sizeof kServices / sizeof kServices[0];

struct SSettings {
    std::mutex mutex;
    std::string endpoints[kServiceCount];
    std::string ca_file;
    STransferLimits limits;
    SSettings() { ResetLocked(); }
    void ResetLocked() {
        for (size_t i = 0; i < kServiceCount; ++i) endpoints[i] = kServices[i].pDefault;
        ca_file.clear();
        limits = STransferLimits();
    }
};

SSettings& Settings() {
    static SSettings s;
    return s;
}

size_t IndexOf(EService eService) {
    for (size_t i = 0; i < kServiceCount; ++i)
        if (kServices[i].eService == eService) return i;
    return 0;
}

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

namespace {
std::atomic<unsigned long> g_connection_generation{1};
std::atomic<unsigned long> g_tls_generation{1};
void RenewTls() {
    g_tls_generation.fetch_add(1);
    RenewConnections();
}
}  // namespace

void RenewConnections() { g_connection_generation.fetch_add(1); }
unsigned long ConnectionGeneration() { return g_connection_generation.load(); }
unsigned long TlsGeneration() { return g_tls_generation.load(); }

std::string GetEndpoint(EService eService) {
    SSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.endpoints[IndexOf(eService)];
}

std::string GetCaFile() {
    SSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ca_file;
}

STransferLimits GetTransferLimits() {
    SSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.limits;
}

int EngineThreads() {
    if (const char* text = std::getenv("QELPUSH_ENGINE_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::min(8u, std::max(1u, cores)));
}

size_t EngineInFlightPerThread() {
    if (const char* text = std::getenv("QELPUSH_ENGINE_IN_FLIGHT")) {
        char* end = nullptr;
        long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 1000) return static_cast<size_t>(n);
    }
    size_t threads = static_cast<size_t>(EngineThreads());
    return std::min<size_t>(1000, std::max<size_t>(250, 2000 / threads));
}

void SetTransferLimitsForTest(const STransferLimits& stLimits) {
    SSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.limits = stLimits;
}

void ResetSettingsForTest() {
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ResetLocked();
    }
    RenewTls();
}

extern "C" PUSH_SERVER_API int PushServer_SetEndpoint(const char* pService, const char* pBaseUrl) {
    if (!pService) {
        PUSH_LOG(LOG_ERROR, "param pService is NULL");
        return -1;
    }
    size_t index = kServiceCount;
    for (size_t i = 0; i < kServiceCount; ++i)
        if (std::strcmp(kServices[i].pName, pService) == 0) index = i;
    if (index == kServiceCount) {
        PUSH_LOG(LOG_ERROR, "unknown service name:%s", LogSafe(pService, 64).c_str());
        return -1;
    }
    std::string canonical = pBaseUrl ? CanonicalBaseUrl(pBaseUrl) : std::string();
    if (canonical.empty()) {
        // The URL may carry credentials in its user part: only its length is shown.
        PUSH_LOG(LOG_ERROR, "endpoint of %s refused: not https://host[:port] (length %d)", kServices[index].pName,
                 pBaseUrl ? static_cast<int>(std::strlen(pBaseUrl)) : -1);
        return -1;
    }
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.endpoints[index] = canonical;
    }
    RenewConnections();  // connections to the old endpoint are not reused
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
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ca_file = pPath ? pPath : "";
    }
    RenewTls();  // connections verified against the old CA are not reused
    return 0;
}

}  // namespace Push_Server
}  // namespace Qel

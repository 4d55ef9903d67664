#include "push_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Qel {
namespace Push_Server {

namespace {

struct SServiceDefault {
    EService eService;
    const char* pDefault;
};

const SServiceDefault kServices[] = {
    {EService::Apns, "https://api.push.apple.com"},
    {EService::ApnsDevelopment, "https://api.sandbox.push.apple.com"},
    {EService::Fcm, "https://fcm.googleapis.com"},
    {EService::GoogleOauth, "https://oauth2.googleapis.com"},
    {EService::HuaweiOauth, "https://oauth-login.cloud.huawei.com"},
    {EService::HuaweiPush, "https://push-api.cloud.huawei.com"},
    {EService::Umeng, "https://msgapi.umeng.com"},
    {EService::ApnsBroadcast, "https://api.push.apple.com"},
    {EService::ApnsBroadcastDevelopment, "https://api.sandbox.push.apple.com"},
    {EService::ApnsChannels, "https://api-manage-broadcast.push.apple.com:2196"},
    {EService::ApnsChannelsDevelopment, "https://api-manage-broadcast.sandbox.push.apple.com:2195"},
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

void SetEndpoint(EService eService, const std::string& strBaseUrl) {
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.endpoints[IndexOf(eService)] = strBaseUrl;
    }
    RenewConnections();  // connections to the old endpoint are not reused
}

void SetCaFile(const std::string& strPath) {
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ca_file = strPath;
    }
    RenewTls();  // connections verified against the old CA are not reused
}

}  // namespace Push_Server
}  // namespace Qel

/*
 * Holds the process-wide request settings (service endpoints, CA file, transfer limits, proxies)
 * and answers questions about them from other threads. One settings object, made at first use,
 * sits behind a mutex; the limits are mirrored in atomics, so reading them takes no lock. A setter
 * of an endpoint, CA file or proxy stores its value under the lock and then raises a generation
 * counter, by which users of kept connections notice that these are out of date. A proxy starts as
 * text in ParseProxyUrl, is stored per service by SetServiceProxy, and is found again by
 * ServiceProxyFor, which compares a request's URL with the current endpoints.
 */
#include "push_settings.h"

#include "push_address_policy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace Qel {
namespace Push_Server {

namespace {

// Ties a service to the base URL it has until SetEndpoint replaces it.
struct SServiceDefault {
    EService eService;
    const char* pDefault;
};

// A row's position here is also the service's slot in SSettings::endpoints, which IndexOf looks
// up, so the order of rows is free. A new EService needs a row of its own.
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

// Which proxy setting an endpoint's connections take.
struct SProxyOf {
    EService eService;
    EProxyService eProxy;
};
// ServiceProxyFor walks this table from the top, and several services may lead to one proxy
// setting: the six APNs rows share a single one.
const SProxyOf kProxyOf[] = {
    {EService::Apns, EProxyService::Apns},
    {EService::ApnsDevelopment, EProxyService::Apns},
    {EService::Fcm, EProxyService::Fcm},
    {EService::GoogleOauth, EProxyService::GoogleOauth},
    {EService::HuaweiOauth, EProxyService::HuaweiOauth},
    {EService::HuaweiPush, EProxyService::Huawei},
    {EService::Umeng, EProxyService::Umeng},
    {EService::ApnsBroadcast, EProxyService::Apns},
    {EService::ApnsBroadcastDevelopment, EProxyService::Apns},
    {EService::ApnsChannels, EProxyService::Apns},
    {EService::ApnsChannelsDevelopment, EProxyService::Apns},
};
// Must cover the highest EProxyService value, since those values index SSettings::proxies
// directly.
constexpr size_t kProxyServiceCount = 6;

// The limits as every request reads them: field by field, without the
// settings' lock (a message takes several reads; they only change in tests).
struct SLimitsMirror {
    std::atomic<long> nHttpPostSeconds, nApnsSeconds, nUmengSeconds, nApnsTokenSeconds, nHuaweiJwtSeconds,
        nHoldBackMs, nProxyAnswerSeconds;
    std::atomic<size_t> nMaxResponseBytes;
    // Stores field by field with relaxed order, so a reader running at the same time can get some
    // old and some new limits. A value that must agree with another one can't rely on this mirror.
    void Set(const STransferLimits& st) {
        nHttpPostSeconds.store(st.nHttpPostSeconds, std::memory_order_relaxed);
        nApnsSeconds.store(st.nApnsSeconds, std::memory_order_relaxed);
        nUmengSeconds.store(st.nUmengSeconds, std::memory_order_relaxed);
        nApnsTokenSeconds.store(st.nApnsTokenSeconds, std::memory_order_relaxed);
        nHuaweiJwtSeconds.store(st.nHuaweiJwtSeconds, std::memory_order_relaxed);
        nHoldBackMs.store(st.nHoldBackMs, std::memory_order_relaxed);
        nProxyAnswerSeconds.store(st.nProxyAnswerSeconds, std::memory_order_relaxed);
        nMaxResponseBytes.store(st.nMaxResponseBytes, std::memory_order_relaxed);
    }
    STransferLimits Get() const {
        STransferLimits st;
        st.nHttpPostSeconds = nHttpPostSeconds.load(std::memory_order_relaxed);
        st.nApnsSeconds = nApnsSeconds.load(std::memory_order_relaxed);
        st.nUmengSeconds = nUmengSeconds.load(std::memory_order_relaxed);
        st.nApnsTokenSeconds = nApnsTokenSeconds.load(std::memory_order_relaxed);
        st.nHuaweiJwtSeconds = nHuaweiJwtSeconds.load(std::memory_order_relaxed);
        st.nHoldBackMs = nHoldBackMs.load(std::memory_order_relaxed);
        st.nProxyAnswerSeconds = nProxyAnswerSeconds.load(std::memory_order_relaxed);
        st.nMaxResponseBytes = nMaxResponseBytes.load(std::memory_order_relaxed);
        return st;
    }
};
// A function-local static, so that the mirror exists when the SSettings constructor fills it,
// whatever the order of static initialisation.
SLimitsMirror& LimitsMirror() {
    static SLimitsMirror s_mirror;
    return s_mirror;
}

// The mutex guards every other member. Limits are the exception on the reading side:
// GetTransferLimits takes them from the mirror, so whoever changes limits must also call
// LimitsMirror().Set.
struct SSettings {
    std::mutex mutex;
    std::string endpoints[kServiceCount];
    std::string ca_file;
    STransferLimits limits;
    std::shared_ptr<const SProxy> proxies[kProxyServiceCount];
    SSettings() { ResetLocked(); }
    // The caller holds the mutex, except in the constructor, where no other thread can reach the
    // object yet. It leaves g_any_proxy alone, so a later reset has to clear that flag as well.
    void ResetLocked() {
        for (size_t i = 0; i < kServiceCount; ++i) endpoints[i] = kServices[i].pDefault;
        ca_file.clear();
        limits = STransferLimits();
        LimitsMirror().Set(limits);
        for (auto& p : proxies) p.reset();
    }
};
// Any proxy set: requests look one up only then.
std::atomic<bool> g_any_proxy{false};
// The last id given to a parsed proxy. Ids start at 1, and parsing the same URL twice gives two
// different ids.
std::atomic<unsigned long> g_proxy_id{0};

SSettings& Settings() {
    static SSettings s;
    return s;
}

// A service without a row falls back to slot 0, the Apns entry, so both reading and setting its
// endpoint would act on that of Apns.
size_t IndexOf(EService eService) {
    for (size_t i = 0; i < kServiceCount; ++i)
        if (kServices[i].eService == eService) return i;
    return 0;
}

}  // namespace

namespace {
std::atomic<unsigned long> g_connection_generation{1};
std::atomic<unsigned long> g_tls_generation{1};
// Raises the TLS counter before the connection counter, so a thread that sees the new connection
// generation also sees the new TLS generation.
void RenewTls() {
    g_tls_generation.fetch_add(1);
    RenewConnections();
}
}  // namespace

void RenewConnections() { g_connection_generation.fetch_add(1); }
unsigned long ConnectionGeneration() { return g_connection_generation.load(); }
unsigned long TlsGeneration() { return g_tls_generation.load(); }

// Returns a copy made under the lock, so the caller's text stays valid when SetEndpoint replaces
// the stored one.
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
    Settings();  // made, with its limits, before the first read
    return LimitsMirror().Get();
}

// The environment variable counts only when its whole text is a number from 1 to 64; "8x", "0" and
// "65" are ignored, not clamped. Otherwise it is the number of cores held between 1 and 8.
// hardware_concurrency may return 0 when the count is unknown, which becomes 1.
int EngineThreads() {
    if (const char* text = std::getenv("QELPUSH_ENGINE_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::min(8u, std::max(1u, cores)));
}

// Without a valid override from 1 to 1000, about 2000 requests are divided among the threads, held
// between 250 and 1000 per thread: 1 thread gives 1000, 4 give 500, 8 give 250, and 64 still give
// 250 rather than 31. EngineThreads returns at least 1, so the division is defined.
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
    LimitsMirror().Set(stLimits);
}

void ResetSettingsForTest() {
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ResetLocked();
        g_any_proxy.store(false);
    }
    SetWebPushPolicy(CAddressPolicy::Parse(""));
    RenewTls();
}

// The new value is stored before the generation is raised. The other way round, a thread could
// take up the new generation, still read the old endpoint, and keep that connection as a current
// one.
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

SProxy::~SProxy() {
    // The heap text of each; short ones live inside the object.
    for (std::string* p : {&strUser, &strPassword, &strAuthorization})
        if (!p->empty()) OPENSSL_cleanse(&(*p)[0], p->size());
}

std::string SProxy::Origin() const {
    return "http://" + (bIpv6 ? "[" + strHost + "]" : strHost) + ":" + strPort;
}

// A form for display: it shows that the proxy has a user but replaces the user and password with
// ***.
std::string SProxy::Label() const {
    if (strUser.empty()) return Origin();
    return "http://***@" + (bIpv6 ? "[" + strHost + "]" : strHost) + ":" + strPort;
}

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 userinfo text (unreserved, sub-delims, ':' apart, %XX),
// decoded; false for anything else or a control character once decoded.
bool DecodeUserPart(const std::string& strText, std::string& strOut) {
    strOut.clear();
    for (size_t i = 0; i < strText.size(); ++i) {
        char c = strText[i];
        if (c == '%') {
            int hi = i + 2 < strText.size() ? HexValue(strText[i + 1]) : -1;
            int lo = i + 2 < strText.size() ? HexValue(strText[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
            if (b < 0x20 || b == 0x7f) return false;
            strOut += static_cast<char>(b);
            // Skips the two hex digits; the loop's own step passes the '%'.
            i += 2;
        } else if (IsAlnum(c) || std::strchr("-._~!$&'()*+,;=", c)) {
            strOut += c;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<SProxy> ParseProxyUrl(const std::string& strUrl, const char** pWhy) {
    const char* why = nullptr;
    auto refuse = [&](const char* pText) {
        why = pText;
        if (pWhy) *pWhy = why;
        return std::shared_ptr<SProxy>();
    };
    if (strUrl.size() > 1024) return refuse("longer than 1024 characters");
    // Later steps count on this check: strchr in DecodeUserPart also matches a NUL byte, which
    // would otherwise pass as an allowed character.
    for (char c : strUrl) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f) return refuse("it holds a control character, a space or a non-ASCII byte");
    }
    std::string scheme = strUrl.substr(0, 7);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http://") return refuse("not an http:// URL");
    // The scheme matched, so the text has at least 7 characters and substr cannot throw.
    std::string rest = strUrl.substr(7);
    if (rest.find_first_of("?#") != std::string::npos) return refuse("it has a query or fragment");
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        if (slash + 1 != rest.size()) return refuse("it has a path");
        rest.erase(slash);
    }
    auto proxy = std::make_shared<SProxy>();
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        if (rest.find('@', at + 1) != std::string::npos) return refuse("more than one '@' (encode it as %40)");
        std::string user = rest.substr(0, at);
        size_t colon = user.find(':');
        std::string password = colon == std::string::npos ? std::string() : user.substr(colon + 1);
        if (colon != std::string::npos) user.erase(colon);
        bool ok = DecodeUserPart(user, proxy->strUser) && DecodeUserPart(password, proxy->strPassword);
        // Done before ok is tested, so that a refused user part has this copy wiped too.
        if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
        if (!ok) return refuse("its user part is not percent-encoded text without control characters");
        if (proxy->strUser.empty()) return refuse("an empty user");
        // Basic authentication splits its pair at the first ':', so a user decoded from "a%3Ab"
        // would be read as user "a". In the password a decoded ':' does no harm.
        if (proxy->strUser.find(':') != std::string::npos) return refuse("a ':' in the user");
        rest.erase(0, at + 1);
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        // For "[::1]:8080" the bracket closes at index 4, the host is the 3 characters from index
        // 1, and the port starts at index 6. The check below looks at characters only, not at
        // whether they form a valid address.
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return refuse("not [IPv6]:port");
        proxy->strHost = rest.substr(1, close - 1);
        proxy->bIpv6 = true;
        port = rest.substr(close + 2);
        if (proxy->strHost.empty()) return refuse("no host");
        for (char c : proxy->strHost)
            if (HexValue(c) < 0 && c != ':' && c != '.') return refuse("not an IPv6 address in brackets");
    } else {
        // Splits at the last ':', so an IPv6 address without brackets leaves a ':' in the host and
        // is refused by the character check.
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return refuse("no port");
        proxy->strHost = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (proxy->strHost.empty()) return refuse("no host");
        if (proxy->strHost.size() > 253) return refuse("a host longer than 253 characters");
        for (char c : proxy->strHost)
            if (!IsAlnum(c) && c != '.' && c != '-' && c != '_') return refuse("a host that is not a name or address");
    }
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow a long.
    if (port.empty() || port.size() > 5) return refuse("no port 1-65535");
    long n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return refuse("no port 1-65535");
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return refuse("no port 1-65535");
    // Written back from the number, which drops leading zeros: "00080" becomes "80".
    proxy->strPort = std::to_string(n);
    if (!proxy->strUser.empty()) {
        std::string pair = proxy->strUser + ":" + proxy->strPassword;
        // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL.
        // "user:secret" has 11 bytes, so the buffer takes 4 * 4 + 1 = 17, and len is 16.
        std::vector<unsigned char> out(4 * ((pair.size() + 2) / 3) + 1);
        int len = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(pair.data()),
                                  static_cast<int>(pair.size()));
        OPENSSL_cleanse(&pair[0], pair.size());
        if (len < 0) return refuse("out of memory");
        proxy->strAuthorization = "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len));
        OPENSSL_cleanse(out.data(), out.size());
    }
    proxy->nId = g_proxy_id.fetch_add(1) + 1;
    return proxy;
}

// A null pProxy removes the service's proxy. The flag is recomputed from all slots under the same
// lock, so clearing one service leaves it set while another still has a proxy.
void SetServiceProxy(EProxyService eService, std::shared_ptr<const SProxy> pProxy) {
    SSettings& s = Settings();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.proxies[static_cast<size_t>(eService)] = std::move(pProxy);
        bool any = false;
        for (const auto& p : s.proxies) any |= p != nullptr;
        g_any_proxy.store(any);
    }
    RenewConnections();  // libcurl's kept handles start afresh
}

std::shared_ptr<const SProxy> ServiceProxyFor(const std::string& strUrl) {
    if (!g_any_proxy.load(std::memory_order_acquire)) return nullptr;
    SSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const SProxyOf& of : kProxyOf) {
        const std::string& base = s.endpoints[IndexOf(of.eService)];
        if (strUrl.compare(0, base.size(), base) != 0) continue;
        // The origin itself, not a longer host or port that starts alike.
        if (strUrl.size() > base.size() && !std::strchr("/?#", strUrl[base.size()])) continue;
        // A matching endpoint without a proxy doesn't end the search: a later service with the
        // same base may still supply one.
        if (const auto& p = s.proxies[static_cast<size_t>(of.eProxy)]) return p;
    }
    return nullptr;
}

}  // namespace Push_Server
}  // namespace Qel

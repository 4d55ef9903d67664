#include "push_address_policy.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>

#include "push_settings.h"

namespace Qel {
namespace Push_Server {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool InPrefix(const unsigned char* pAddr, const unsigned char* pNet, int nPrefix) {
    int full = nPrefix / 8;
    if (std::memcmp(pAddr, pNet, static_cast<size_t>(full)) != 0) return false;
    int rest = nPrefix % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (pAddr[full] & mask) == (pNet[full] & mask);
}

// The address's bytes; an IPv4-mapped IPv6 address as IPv4.
bool Bytes(const sockaddr* pAddress, unsigned char (&aOut)[16], bool& bV6) {
    if (!pAddress) return false;
    if (pAddress->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(pAddress);
        std::memcpy(aOut, &a->sin_addr, 4);
        bV6 = false;
        return true;
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(pAddress);
        const unsigned char* b = a->sin6_addr.s6_addr;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, kMapped, 12) == 0) {
            std::memcpy(aOut, b + 12, 4);
            bV6 = false;
        } else {
            std::memcpy(aOut, b, 16);
            bV6 = true;
        }
        return true;
    }
    return false;
}

struct SSpecial {
    unsigned char aNet[16];
    int nPrefix;
};
// IPv4 special-purpose ranges (the IANA registry) and multicast/reserved.
const SSpecial kV4[] = {
    {{0}, 8},           {{10}, 8},          {{100, 64}, 10},   {{127}, 8},         {{169, 254}, 16},
    {{172, 16}, 12},    {{192, 0, 0}, 24},  {{192, 0, 2}, 24}, {{192, 31, 196}, 24}, {{192, 52, 193}, 24},
    {{192, 88, 99}, 24}, {{192, 168}, 16},  {{192, 175, 48}, 24}, {{198, 18}, 15}, {{198, 51, 100}, 24},
    {{203, 0, 113}, 24}, {{224}, 4},        {{240}, 4},
};
// Within 2000::/3 (the only global unicast space): the ranges that are not.
const SSpecial kV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments, Teredo among them
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff}, 20},              // documentation
};

std::atomic<unsigned long> g_next_id{1};
std::mutex g_mutex;
std::shared_ptr<const CAddressPolicy>& Current() {
    static std::shared_ptr<const CAddressPolicy> s_policy = CAddressPolicy::Parse("");
    return s_policy;
}

}  // namespace

std::shared_ptr<const CAddressPolicy> CAddressPolicy::Parse(const std::string& strList) {
    std::shared_ptr<CAddressPolicy> out(new CAddressPolicy);
    out->m_id = g_next_id.fetch_add(1);
    if (Trim(strList).empty()) return out;
    if (strList.size() > 4096) return nullptr;
    size_t start = 0;
    while (start <= strList.size()) {
        size_t comma = strList.find(',', start);
        if (comma == std::string::npos) comma = strList.size();
        std::string item = Trim(strList.substr(start, comma - start));
        start = comma + 1;
        size_t slash = item.find('/');
        if (item.empty() || slash == std::string::npos) return nullptr;
        std::string addr = item.substr(0, slash), len = item.substr(slash + 1);
        if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
            (len.size() > 1 && len[0] == '0'))
            return nullptr;
        SRange r;
        r.nPrefix = std::stoi(len);
        if (addr.find(':') != std::string::npos) {
            r.bV6 = true;
            if (inet_pton(AF_INET6, addr.c_str(), r.aBytes) != 1 || r.nPrefix > 128) return nullptr;
            // An IPv4-mapped range is kept as the IPv4 range it names.
            static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (r.nPrefix >= 96 && std::memcmp(r.aBytes, kMapped, 12) == 0) {
                r.bV6 = false;
                std::memmove(r.aBytes, r.aBytes + 12, 4);
                std::memset(r.aBytes + 4, 0, 12);
                r.nPrefix -= 96;
            }
        } else {
            if (inet_pton(AF_INET, addr.c_str(), r.aBytes) != 1 || r.nPrefix > 32) return nullptr;
        }
        // No host bits beyond the prefix: "10.0.0.1/8" is a typing error, not a range.
        int total = r.bV6 ? 128 : 32;
        for (int bit = r.nPrefix; bit < total; ++bit)
            if (r.aBytes[bit / 8] & (0x80 >> (bit % 8))) return nullptr;
        out->m_ranges.push_back(r);
        if (comma == strList.size()) break;
    }
    return out;
}

bool CAddressPolicy::Listed(const sockaddr* pAddress) const {
    unsigned char b[16] = {};
    bool v6 = false;
    if (!Bytes(pAddress, b, v6)) return false;
    for (const SRange& r : m_ranges)
        if (r.bV6 == v6 && InPrefix(b, r.aBytes, r.nPrefix)) return true;
    return false;
}

bool CAddressPolicy::Allows(const sockaddr* pAddress, unsigned nPort) const {
    if (Listed(pAddress)) return true;
    return nPort == 443 && IsPublicAddress(pAddress);
}

bool IsPublicAddress(const sockaddr* pAddress) {
    unsigned char b[16] = {};
    bool v6 = false;
    if (!Bytes(pAddress, b, v6)) return false;
    if (!v6) {
        for (const SSpecial& s : kV4)
            if (InPrefix(b, s.aNet, s.nPrefix)) return false;
        return true;
    }
    if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
    for (const SSpecial& s : kV6)
        if (InPrefix(b, s.aNet, s.nPrefix)) return false;
    return true;
}

std::shared_ptr<const CAddressPolicy> WebPushPolicy() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Current();
}

void SetWebPushPolicy(std::shared_ptr<const CAddressPolicy> pPolicy) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Current() = std::move(pPolicy);
    }
    RenewConnections();
}

}  // namespace Push_Server
}  // namespace Qel

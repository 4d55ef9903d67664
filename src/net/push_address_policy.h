// Which addresses a request may connect to, for services whose endpoints
// come from outside (Web Push subscriptions): public addresses on port 443,
// and whatever the operator listed ("webpush-allow") on any port. Checked on
// the addresses a connection actually uses, after resolution, so a name
// that resolves to a private address later is refused too. Immutable once
// made: a request keeps the snapshot it was made with.
#ifndef QEL_PUSH_ADDRESS_POLICY_H
#define QEL_PUSH_ADDRESS_POLICY_H

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <memory>
#include <string>
#include <vector>

namespace Qel {
namespace Push_Server {

// The reason of a message whose endpoint's address was refused.
constexpr const char* kAddressNotAllowed = "endpoint address not allowed";

class CAddressPolicy {
public:
    // "a.b.c.d/n,x::y/n" (spaces around items allowed); every item an
    // address with a prefix length in range and no host bits set beyond it.
    // Null for a malformed list; an empty text gives an empty list.
    static std::shared_ptr<const CAddressPolicy> Parse(const std::string& strList);
    // In the operator's list.
    bool Listed(const sockaddr* pAddress) const;
    // A connection to pAddress on nPort may be made.
    bool Allows(const sockaddr* pAddress, unsigned nPort) const;
    bool Empty() const { return m_ranges.empty(); }
    // Tells snapshots apart (connections are not shared across them).
    unsigned long Id() const { return m_id; }

private:
    struct SRange {
        bool bV6 = false;
        unsigned char aBytes[16] = {};
        int nPrefix = 0;
    };
    std::vector<SRange> m_ranges;
    unsigned long m_id = 0;
};

// A unicast address reachable on the public internet: none of loopback,
// private (RFC 1918, fc00::/7), link-local, CGNAT, multicast, unspecified,
// documentation, benchmarking, 6to4, Teredo and the other special ranges.
// An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool IsPublicAddress(const sockaddr* pAddress);

// The policy Web Push requests carry now (never null; empty until set).
std::shared_ptr<const CAddressPolicy> WebPushPolicy();
// Replaces it; connections made under the old one are not used again.
void SetWebPushPolicy(std::shared_ptr<const CAddressPolicy> pPolicy);

}  // namespace Push_Server
}  // namespace Qel

#endif

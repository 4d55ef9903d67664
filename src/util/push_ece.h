// Web Push message encryption: the "aes128gcm" content coding of one
// record, keyed by ECDH between a fresh P-256 key and the subscription's
// key, and the subscription's authentication secret. OpenSSL does the
// cryptography; nothing here logs.
#ifndef QEL_PUSH_ECE_H
#define QEL_PUSH_ECE_H

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include "push_crypto.h"

namespace Qel {
namespace Push_Server {

// The record size every message is sent with, and the plaintext that fits
// in it: the header (86 bytes), the tag (16) and the delimiter (1) take the rest.
constexpr size_t kEceRecordSize = 4096;
constexpr size_t kEcePlaintextMax = kEceRecordSize - 86 - 16 - 1;
constexpr size_t kEcePointBytes = 65;
constexpr size_t kEceAuthBytes = 16;
constexpr size_t kEceSaltBytes = 16;

// base64url with or without its padding; false for any other byte.
bool Base64UrlDecode(const std::string& strText, std::string& strOut);

// An uncompressed P-256 point on the curve (65 bytes, 0x04 first).
bool IsP256Point(const std::string& strPoint);
// The key of a point, or null.
CPkey P256PublicKey(const std::string& strPoint);
// The same, kept for the next call with the same point (a subscription's).
CPkey P256PeerKey(const std::string& strPoint);
// A key pair from its 32-byte private scalar, or null.
CPkey P256KeyFromScalar(const std::string& strScalar);
// A new key pair, or null.
CPkey NewP256Key();
// The uncompressed public point of a P-256 key; empty on failure.
std::string P256PublicPoint(EVP_PKEY* pKey);

// The body of one message: header (salt, record size, the sender's public
// point) and the single record of strPlain + 0x02. A fresh key and salt
// every call; false when strPlain is longer than kEcePlaintextMax or a key
// is unusable.
bool EceEncrypt(const std::string& strPlain, const std::string& strUaPublic, const std::string& strAuth,
                std::string& strBody);
// The same with the sender's key and salt given (tests of the worked example).
bool EceEncryptWith(const std::string& strPlain, const std::string& strUaPublic, const std::string& strAuth,
                    EVP_PKEY* pSenderKey, const std::string& strSalt, std::string& strBody);

}  // namespace Push_Server
}  // namespace Qel

#endif

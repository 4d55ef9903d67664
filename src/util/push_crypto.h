// libcrypto pieces that more than one provider uses: handles freed on every
// path, base64url, and RSA/EC key loading and signing.
#ifndef QEL_PUSH_CRYPTO_H
#define QEL_PUSH_CRYPTO_H

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Qel {
namespace Push_Server {

// libcrypto handles, freed on every path.
struct SBioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct SPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SEcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using CBio = std::unique_ptr<BIO, SBioFree>;
using CPkey = std::unique_ptr<EVP_PKEY, SPkeyFree>;
using CMdCtx = std::unique_ptr<EVP_MD_CTX, SMdCtxFree>;
using CEcdsaSig = std::unique_ptr<ECDSA_SIG, SEcdsaSigFree>;

// base64url without padding or line breaks; empty when the encoder cannot be set up.
std::string Base64UrlEncode(const unsigned char* pData, uint32_t nLength);
std::string Base64UrlEncode(const std::string& strData);

// The private key of a PEM text, or null (also for an encrypted one).
CPkey ReadPrivateKey(const std::string& strPem);
// An EC key on P-256: the only kind an APNs provider token is signed with.
bool IsP256Key(EVP_PKEY* pKey);

// SHA-256 signature of strInput with pKey, made in pCtx, in the key's own
// form (DER for EC, PKCS #1 v1.5 for RSA); empty on failure.
std::string DigestSign(EVP_MD_CTX* pCtx, EVP_PKEY* pKey, const std::string& strInput);
// An ES256 JWS signature of strInput with a P-256 key: base64url of the
// 32-byte R and S; empty on failure.
std::string Es256Sign(EVP_PKEY* pKey, const std::string& strInput);

}  // namespace Push_Server
}  // namespace Qel

#endif

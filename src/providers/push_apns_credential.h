// An APNs credential of an app, in one of its two forms: a token key (team
// ID, key ID and the P-256 key that signs provider tokens), or a TLS client
// certificate with its private key (from PEM texts or a PKCS#12 file).
//
// Made once by a loader from the texts of the app's configuration, then
// never changed: copies share the key and the identity, and any thread may
// read them. A loader that refuses names the member ("key", "p12"...) and
// says why in words that never hold a secret or any of its bytes.
#ifndef QEL_PUSH_APNS_CREDENTIAL_H
#define QEL_PUSH_APNS_CREDENTIAL_H

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string>

#include "net/push_http.h"

namespace Qel {
namespace Push_Server {

struct SApnsCredential {
    enum class EForm { Token, Certificate };
    EForm eForm = EForm::Token;

    // Token form.
    std::string strTeamId;
    std::string strKeyId;
    std::shared_ptr<EVP_PKEY> pKey;  // EC on P-256

    // Certificate form.
    std::shared_ptr<const SClientIdentity> pIdentity;
    // The subject's UID (the app's bundle ID): the topic of a message that
    // names none. "" when the certificate has none.
    std::string strUid;
    std::time_t tNotAfter = 0;
    // The SHA-256 fingerprint, lower-case hex: its first 16 digits name
    // the certificate in log lines where it has no UID.
    std::string strFingerprint;

    // Who the connections speak for: "team:<team>:<key id>:<16 hex of the
    // public key's SHA-256>" or "cert:<SHA-256 fingerprint, hex>".
    std::string strConnectionKey;
};

// Team and key IDs as Apple issues them, and a little room: 1 to 64
// letters and digits.
bool IsApnsIdText(const std::string& strId);

// The token form. On false, strMember is "team_id", "key_id" or "key".
bool LoadApnsTokenKey(const std::string& strTeamId, const std::string& strKeyId, const std::string& strPem,
                      SApnsCredential& stOut, std::string& strWhy, std::string& strMember);
// The certificate form from PEM: the certificate first, any chain after it.
// On false, strMember is "certificate" or "private_key".
bool LoadApnsCertificate(const std::string& strCertificatePem, const std::string& strKeyPem,
                         SApnsCredential& stOut, std::string& strWhy, std::string& strMember);
// The certificate form from a base64 PKCS#12 file (line breaks allowed);
// its other certificates become the chain. RC2, the legacy encryption of
// Apple's tools, is read with OpenSSL's legacy provider, loaded into a
// library context of this unit only. On false, strMember is "p12" or "password".
bool LoadApnsP12(const std::string& strBase64, const std::string& strPassword, SApnsCredential& stOut,
                 std::string& strWhy, std::string& strMember);

// The connection key of a token credential; "" when the key has no public part.
std::string ApnsTokenConnectionKey(const std::string& strTeamId, const std::string& strKeyId, EVP_PKEY* pKey);

}  // namespace Push_Server
}  // namespace Qel

#endif

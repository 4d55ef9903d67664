// Client identities for engine tests, made in memory for the run and signed
// by the fakes' CAs (ca, other-ca in their directory): no key reaches a file.
#ifndef QEL_TEST_CLIENT_IDENTITY_H
#define QEL_TEST_CLIENT_IDENTITY_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "net/push_http.h"

namespace qeltest {

class CTestIdentities {
public:
    // strDir holds the fakes' ca.pem/ca.key and other-ca.pem/other-ca.key.
    explicit CTestIdentities(const std::string& strDir) : m_dir(strDir) {}

    // A leaf for clientAuth with subject CN strCn, issued by the CA named
    // strCa ("ca", "other-ca"), or by an intermediate of it when bChain
    // (the intermediate then goes in the chain).
    std::shared_ptr<const Qel::Push_Server::SClientIdentity> Make(const std::string& strCa, const std::string& strCn,
                                                                  bool bChain = false) const {
        X509* caCert = ReadCert(m_dir + "/" + strCa + ".pem");
        EVP_PKEY* caKey = ReadKey(m_dir + "/" + strCa + ".key");
        std::shared_ptr<Qel::Push_Server::SClientIdentity> id(new Qel::Push_Server::SClientIdentity);
        if (!caCert || !caKey) {
            X509_free(caCert);
            EVP_PKEY_free(caKey);
            return id;
        }
        X509* issuer = caCert;
        EVP_PKEY* issuerKey = caKey;
        X509* middle = nullptr;
        EVP_PKEY* middleKey = nullptr;
        if (bChain) {
            middleKey = EVP_EC_gen("P-256");
            middle = Sign(strCn + " issuer", middleKey, caCert, caKey, true);
            issuer = middle;
            issuerKey = middleKey;
            id->pChain = sk_X509_new_null();
            X509_up_ref(middle);
            sk_X509_push(id->pChain, middle);
        }
        id->pKey = EVP_EC_gen("P-256");
        id->pCertificate = Sign(strCn, id->pKey, issuer, issuerKey, false);
        X509_free(middle);
        EVP_PKEY_free(middleKey);
        X509_free(caCert);
        EVP_PKEY_free(caKey);
        return id;
    }

    // The certificate of one identity with the key of another.
    static std::shared_ptr<const Qel::Push_Server::SClientIdentity> Mismatched(
        const Qel::Push_Server::SClientIdentity& certOf, const Qel::Push_Server::SClientIdentity& keyOf) {
        std::shared_ptr<Qel::Push_Server::SClientIdentity> id(new Qel::Push_Server::SClientIdentity);
        X509_up_ref(certOf.pCertificate);
        id->pCertificate = certOf.pCertificate;
        EVP_PKEY_up_ref(keyOf.pKey);
        id->pKey = keyOf.pKey;
        return id;
    }

private:
    static X509* ReadCert(const std::string& strPath) {
        FILE* f = std::fopen(strPath.c_str(), "r");
        if (!f) return nullptr;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return x;
    }
    static EVP_PKEY* ReadKey(const std::string& strPath) {
        FILE* f = std::fopen(strPath.c_str(), "r");
        if (!f) return nullptr;
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return k;
    }
    static void Extension(X509* pCert, X509* pIssuer, int nNid, const char* pValue) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, pIssuer, pCert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nNid, pValue);
        if (ext) X509_add_ext(pCert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    static X509* Sign(const std::string& strCn, EVP_PKEY* pKey, X509* pIssuer, EVP_PKEY* pIssuerKey, bool bCa) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
        BN_free(bn);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(strCn.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(pIssuer));
        X509_set_pubkey(x, pKey);
        if (bCa) {
            Extension(x, pIssuer, NID_basic_constraints, "critical,CA:TRUE");
            Extension(x, pIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            Extension(x, pIssuer, NID_basic_constraints, "CA:FALSE");
            Extension(x, pIssuer, NID_ext_key_usage, "clientAuth");
        }
        X509_sign(x, pIssuerKey, EVP_sha256());
        return x;
    }

    std::string m_dir;
};

}  // namespace qeltest

#endif

// APNs credentials: the loaders of the token, certificate and PKCS#12 forms
// with keys, certificates and files made for the run; the requests of a
// provider made from a certificate; the warning of a certificate's end.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "plugin_test.h"
#include "providers/push_apns_credential.h"
#include "providers/push_apns_token_mgr.h"
#include "util/push_crypto.h"

using namespace Qel::Push_Server;
using qeltest::CLogCapture;
using qeltest::CPluginTest;

namespace {

struct SX509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using CX509 = std::unique_ptr<X509, SX509Free>;

const char kTeam[] = "TEAM123456";
const char kKeyId[] = "KEYID12345";
const char kUid[] = "com.example.app";
const char kPassword[] = "s3cret-Pa55word";
const long kDay = 86400;

CPkey NewKey(const std::string& strKind) {
    if (strKind == "RSA") return CPkey(EVP_RSA_gen(2048));
    return CPkey(EVP_EC_gen(strKind.c_str()));
}

std::string BioText(BIO* pBio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(pBio, &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* pKey, const char* pPassword = nullptr) {
    CBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(bio.get(), pKey, pPassword ? EVP_aes_256_cbc() : nullptr,
                                  const_cast<char*>(pPassword), pPassword ? static_cast<int>(strlen(pPassword)) : 0,
                                  nullptr, nullptr);
    return BioText(bio.get());
}

// A certificate of pKey valid from now + nFrom to now + nTo seconds, with
// the UID given (none for ""), signed by the issuer or by itself.
CX509 NewCert(EVP_PKEY* pKey, const std::string& strUid, long nFrom, long nTo, X509* pIssuer = nullptr,
              EVP_PKEY* pIssuerKey = nullptr) {
    static long s_serial = 1;
    CX509 cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s_serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), nFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), nTo);
    X509_set_pubkey(cert.get(), pKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!strUid.empty())
        X509_NAME_add_entry_by_NID(name, NID_userId, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(strUid.data()),
                                   static_cast<int>(strUid.size()), -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Apple Push Services"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), pIssuer ? X509_get_subject_name(pIssuer) : name);
    X509_sign(cert.get(), pIssuerKey ? pIssuerKey : pKey, EVP_sha256());
    return cert;
}

std::string CertPem(X509* pCert) {
    CBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), pCert);
    return BioText(bio.get());
}

std::string Sha256Hex(const unsigned char* pData, size_t nLength) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(pData, nLength, md, &n, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

std::string CertFingerprint(X509* pCert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(pCert, &der);
    std::string hex = Sha256Hex(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return hex;
}

// A library context of the test's own, for writing PKCS#12 files the way
// Apple's tools and old OpenSSL do (RC2 needs the legacy provider).
class CWriterContext {
public:
    CWriterContext() : m_ctx(OSSL_LIB_CTX_new()) {
        m_default = OSSL_PROVIDER_load(m_ctx, "default");
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
    }
    ~CWriterContext() {
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        if (m_default) OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_ctx);
    }
    OSSL_LIB_CTX* get() const { return m_ctx; }
    bool HasLegacy() const { return m_legacy != nullptr; }

private:
    OSSL_LIB_CTX* m_ctx;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
};

// Sets (or, for null, clears) an environment variable of the process.
void SetEnv(const char* pName, const char* pValue) {
#ifdef _WIN32
    _putenv_s(pName, pValue ? pValue : "");
#else
    if (pValue)
        setenv(pName, pValue, 1);
    else
        unsetenv(pName);
#endif
}

// OpenSSL's module folder pointed at an empty one while it lives: a
// machine without the legacy module.
class CNoModules {
public:
    CNoModules() {
        const char* old = std::getenv("OPENSSL_MODULES");
        m_had = old != nullptr;
        if (old) m_old = old;
        m_dir = std::filesystem::temp_directory_path() /
                ("qelpush-modules-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(m_dir);
        SetEnv("OPENSSL_MODULES", m_dir.string().c_str());
    }
    ~CNoModules() {
        SetEnv("OPENSSL_MODULES", m_had ? m_old.c_str() : nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

private:
    bool m_had = false;
    std::string m_old;
    std::filesystem::path m_dir;
};

enum class EP12 { Modern, TripleDes, Legacy };

// Base64 of a PKCS#12 file, in lines of 64 as `base64` writes them; "" when
// it cannot be written here (RC2 without the legacy provider).
std::string P12Base64(EVP_PKEY* pKey, X509* pCert, X509* pCa, const char* pPassword, EP12 eKind) {
    CWriterContext ctx;
    if (eKind == EP12::Legacy && !ctx.HasLegacy()) return std::string();
    int nid_key = eKind == EP12::Modern ? NID_aes_256_cbc : NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    int nid_cert = eKind == EP12::Modern      ? NID_aes_256_cbc
                   : eKind == EP12::TripleDes ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC
                                              : NID_pbe_WithSHA1And40BitRC2_CBC;
    STACK_OF(X509)* cas = sk_X509_new_null();
    if (pCa) sk_X509_push(cas, pCa);
    PKCS12* p12 = PKCS12_create_ex(pPassword, "apns", pKey, pCert, cas, nid_key, nid_cert, 2048, 2048, 0, ctx.get(),
                                   nullptr);
    sk_X509_free(cas);
    if (!p12) return std::string();
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    std::string b64(static_cast<size_t>(4 * ((n + 2) / 3)) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), der, n);
    OPENSSL_free(der);
    b64.resize(static_cast<size_t>(len));
    std::string lines;
    for (size_t i = 0; i < b64.size(); i += 64) lines += b64.substr(i, 64) + "\n";
    return lines;
}

// A stretch from the middle of a secret text: what a leak would show.
std::string Slice(const std::string& strSecret) {
    return strSecret.size() < 96 ? strSecret : strSecret.substr(strSecret.size() / 2, 32);
}

// Keys and certificates made once for the suite (RSA keys take a while).
struct SFixtures {
    CPkey ec, ec_other, ec384, rsa, rsa_other, ca_key;
    CX509 ca, cert, cert_soon, expired, future, no_uid, bad_uid;
    std::string ec_pem, ec_other_pem, ec384_pem, rsa_pem, rsa_other_pem, ec_encrypted_pem;
    std::string cert_pem, expired_pem, future_pem, bad_uid_pem, chain_pem;
    std::string p12_modern, p12_3des, p12_legacy, p12_empty_password, p12_expired;

    SFixtures() {
        ec = NewKey("P-256");
        ec_other = NewKey("P-256");
        ec384 = NewKey("P-384");
        rsa = NewKey("RSA");
        rsa_other = NewKey("RSA");
        ca_key = NewKey("P-256");
        ec_pem = KeyPem(ec.get());
        ec_other_pem = KeyPem(ec_other.get());
        ec384_pem = KeyPem(ec384.get());
        rsa_pem = KeyPem(rsa.get());
        rsa_other_pem = KeyPem(rsa_other.get());
        ec_encrypted_pem = KeyPem(ec.get(), kPassword);
        ca = NewCert(ca_key.get(), "", -kDay, 3650 * kDay);
        cert = NewCert(rsa.get(), kUid, -kDay, 365 * kDay, ca.get(), ca_key.get());
        cert_soon = NewCert(rsa.get(), kUid, -kDay, 10 * kDay);
        expired = NewCert(rsa.get(), kUid, -30 * kDay, -kDay);
        future = NewCert(rsa.get(), kUid, kDay, 30 * kDay);
        no_uid = NewCert(rsa.get(), "", -kDay, 365 * kDay);
        bad_uid = NewCert(rsa.get(), "com.example.app\r\nx-evil: 1", -kDay, 365 * kDay);
        cert_pem = CertPem(cert.get());
        expired_pem = CertPem(expired.get());
        future_pem = CertPem(future.get());
        bad_uid_pem = CertPem(bad_uid.get());
        chain_pem = cert_pem + CertPem(ca.get());
        p12_modern = P12Base64(rsa.get(), cert.get(), ca.get(), kPassword, EP12::Modern);
        p12_3des = P12Base64(rsa.get(), cert.get(), nullptr, kPassword, EP12::TripleDes);
        p12_legacy = P12Base64(rsa.get(), cert.get(), ca.get(), kPassword, EP12::Legacy);
        p12_empty_password = P12Base64(rsa.get(), cert.get(), nullptr, "", EP12::Modern);
        p12_expired = P12Base64(rsa.get(), expired.get(), nullptr, kPassword, EP12::Modern);
    }
    // What no refusal and no log line may hold.
    std::vector<std::string> Secrets() const {
        return {kPassword,          Slice(ec_pem),    Slice(rsa_pem),    Slice(rsa_other_pem), Slice(ec384_pem),
                Slice(ec_encrypted_pem), Slice(p12_modern), Slice(p12_3des), Slice(p12_expired)};
    }
};

SFixtures& Fx() {
    static SFixtures* s = new SFixtures;  // kept for the run: keys outlive every test
    return *s;
}

using FnLoad = std::function<bool(SApnsCredential&, std::string& strWhy, std::string& strMember)>;

FnLoad Token(std::string strTeam, std::string strKeyId, std::string strPem) {
    return [=](SApnsCredential& st, std::string& why, std::string& member) {
        return LoadApnsTokenKey(strTeam, strKeyId, strPem, st, why, member);
    };
}
FnLoad Cert(std::string strCert, std::string strKey) {
    return [=](SApnsCredential& st, std::string& why, std::string& member) {
        return LoadApnsCertificate(strCert, strKey, st, why, member);
    };
}
FnLoad P12(std::string strB64, std::string strPassword) {
    return [=](SApnsCredential& st, std::string& why, std::string& member) {
        return LoadApnsP12(strB64, strPassword, st, why, member);
    };
}

struct SLoadCase {
    const char* name;
    FnLoad load;
    const char* member;  // "" when it loads
    const char* why;
};

void ExpectRefusals(const std::vector<SLoadCase>& cases) {
    CLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SApnsCredential st;
        std::string why, member;
        bool ok = c.load(st, why, member);
        if (!*c.member) {
            EXPECT_TRUE(ok) << member << " " << why;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(member, c.member);
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(st.strConnectionKey.empty() && !st.pKey && !st.pIdentity) << "a refusal filled the credential";
        for (const auto& secret : Fx().Secrets()) EXPECT_EQ(why.find(secret), std::string::npos);
    }
    for (const auto& secret : Fx().Secrets()) qeltest::ExpectNoSecret(log, secret);
}

TEST(ApnsCredentialLoad, TokenKeys) {
    const SFixtures& f = Fx();
    const char* kNotKey = "is not a PEM EC private key on P-256";
    const char* kNotId = "is not 1 to 64 letters and digits";
    ExpectRefusals({
        {"P-256 key", Token(kTeam, kKeyId, f.ec_pem), "", ""},
        {"long lower-case IDs", Token(std::string(64, 't'), "k1", f.ec_pem), "", ""},
        {"RSA key", Token(kTeam, kKeyId, f.rsa_pem), "key", kNotKey},
        {"P-384 key", Token(kTeam, kKeyId, f.ec384_pem), "key", kNotKey},
        {"encrypted key, never asked for", Token(kTeam, kKeyId, f.ec_encrypted_pem), "key", kNotKey},
        {"garbage PEM", Token(kTeam, kKeyId, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"),
         "key", kNotKey},
        {"a certificate for a key", Token(kTeam, kKeyId, f.cert_pem), "key", kNotKey},
        {"empty key", Token(kTeam, kKeyId, ""), "key", kNotKey},
        {"empty team", Token("", kKeyId, f.ec_pem), "team_id", kNotId},
        {"team of 65", Token(std::string(65, 'T'), kKeyId, f.ec_pem), "team_id", kNotId},
        {"team with a quote", Token("TEAM\"1", kKeyId, f.ec_pem), "team_id", kNotId},
        {"team with a dash", Token("TEAM-12345", kKeyId, f.ec_pem), "team_id", kNotId},
        {"key ID with a line break", Token(kTeam, "KEY\n12345", f.ec_pem), "key_id", kNotId},
        {"key ID with a zero byte", Token(kTeam, std::string("KEY\0" "12345", 9), f.ec_pem), "key_id", kNotId},
    });
}

TEST(ApnsCredentialLoad, Certificates) {
    const SFixtures& f = Fx();
    const char* kNoMatch = "does not match private_key";
    ExpectRefusals({
        {"certificate and its key", Cert(f.cert_pem, f.rsa_pem), "", ""},
        {"with its chain", Cert(f.chain_pem, f.rsa_pem), "", ""},
        {"without a UID", Cert(CertPem(f.no_uid.get()), f.rsa_pem), "", ""},
        {"another RSA key", Cert(f.cert_pem, f.rsa_other_pem), "certificate", kNoMatch},
        {"an EC key", Cert(f.cert_pem, f.ec_pem), "certificate", kNoMatch},
        {"the CA's certificate first", Cert(CertPem(f.ca.get()) + f.cert_pem, f.rsa_pem), "certificate", kNoMatch},
        {"expired", Cert(f.expired_pem, f.rsa_pem), "certificate", "has expired"},
        {"not valid yet", Cert(f.future_pem, f.rsa_pem), "certificate", "is not valid yet"},
        {"UID with a line break", Cert(f.bad_uid_pem, f.rsa_pem), "certificate", "has a UID that cannot be an APNs topic"},
        {"garbage certificate", Cert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f.rsa_pem),
         "certificate", "is not a PEM certificate"},
        {"a key for the certificate", Cert(f.rsa_pem, f.rsa_pem), "certificate", "is not a PEM certificate"},
        {"garbage key", Cert(f.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "private_key", "is not a PEM private key (or is encrypted)"},
        {"encrypted key", Cert(f.cert_pem, KeyPem(f.rsa.get(), kPassword)), "private_key",
         "is not a PEM private key (or is encrypted)"},
    });
}

TEST(ApnsCredentialLoad, Pkcs12Files) {
    const SFixtures& f = Fx();
    std::string not_p12 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";  // "ABC...Z"
    std::vector<SLoadCase> cases = {
        {"AES-256 and PBKDF2", P12(f.p12_modern, kPassword), "", ""},
        {"3DES, with no legacy provider needed", P12(f.p12_3des, kPassword), "", ""},
        {"empty password", P12(f.p12_empty_password, ""), "", ""},
        {"wrong password", P12(f.p12_modern, "not-the-password"), "p12", "could not be decrypted with password"},
        {"no password", P12(f.p12_modern, ""), "p12", "could not be decrypted with password"},
        {"password with a zero byte", P12(f.p12_modern, std::string("s3cret\0x", 8)), "password", "holds a zero byte"},
        {"expired certificate", P12(f.p12_expired, kPassword), "p12", "has expired"},
        {"bad base64", P12("@@@@" + f.p12_modern, kPassword), "p12", "is not valid base64"},
        {"base64url", P12("ab-_", kPassword), "p12", "is not valid base64"},
        {"cut short of a quartet", P12(f.p12_modern.substr(0, 102), kPassword), "p12", "is not valid base64"},
        {"empty", P12("", kPassword), "p12", "is not valid base64"},
        {"PEM for p12", P12(f.cert_pem, kPassword), "p12", "is not valid base64"},
        {"base64 of something else", P12(not_p12, kPassword), "p12", "is not a PKCS#12 file"},
        {"cut short", P12(f.p12_modern.substr(0, 390), kPassword), "p12", "is not a PKCS#12 file"},
    };
    if (!f.p12_legacy.empty()) cases.push_back({"RC2 and 3DES", P12(f.p12_legacy, kPassword), "", ""});
    ExpectRefusals(cases);
}

TEST(ApnsCredentialLoad, WhatATokenKeyHolds) {
    const SFixtures& f = Fx();
    SApnsCredential st, other;
    std::string why, member;
    ASSERT_TRUE(LoadApnsTokenKey(kTeam, kKeyId, f.ec_pem, st, why, member)) << why;
    ASSERT_TRUE(LoadApnsTokenKey(kTeam, kKeyId, f.ec_other_pem, other, why, member)) << why;
    EXPECT_EQ(st.eForm, SApnsCredential::EForm::Token);
    EXPECT_EQ(st.strTeamId, kTeam);
    EXPECT_EQ(st.strKeyId, kKeyId);
    ASSERT_TRUE(st.pKey);
    EXPECT_EQ(EVP_PKEY_eq(st.pKey.get(), f.ec.get()), 1);
    EXPECT_FALSE(st.pIdentity);
    // The team, the key ID and the key's public half.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(f.ec.get(), &der);
    std::string pub = Sha256Hex(der, static_cast<size_t>(n)).substr(0, 16);
    OPENSSL_free(der);
    EXPECT_EQ(st.strConnectionKey, std::string("team:") + kTeam + ":" + kKeyId + ":" + pub);
    EXPECT_NE(st.strConnectionKey, other.strConnectionKey) << "another key of the same IDs shares connections";
    // The key signs provider tokens.
    EXPECT_FALSE(CAPNSTokenMgr::MakeJwtToken(kKeyId, kTeam, st.pKey.get()).empty());
}

// What a certificate credential holds, from PEM and from a p12 file alike.
TEST(ApnsCredentialLoad, WhatACertificateHolds) {
    const SFixtures& f = Fx();
    struct {
        const char* name;
        FnLoad load;
        int chain;
    } cases[] = {
        {"PEM", Cert(f.cert_pem, f.rsa_pem), 0},
        {"PEM with its chain", Cert(f.chain_pem, f.rsa_pem), 1},
        {"p12", P12(f.p12_modern, kPassword), 1},
        {"p12 without a CA", P12(f.p12_3des, kPassword), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SApnsCredential st;
        std::string why, member;
        ASSERT_TRUE(c.load(st, why, member)) << member << " " << why;
        EXPECT_EQ(st.eForm, SApnsCredential::EForm::Certificate);
        EXPECT_EQ(st.strUid, kUid);
        ASSERT_TRUE(st.pIdentity);
        ASSERT_TRUE(st.pIdentity->pCertificate && st.pIdentity->pKey);
        EXPECT_EQ(X509_cmp(st.pIdentity->pCertificate, f.cert.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(st.pIdentity->pKey, f.rsa.get()), 1);
        EXPECT_EQ(st.pIdentity->pChain ? sk_X509_num(st.pIdentity->pChain) : 0, c.chain);
        if (c.chain) {
            EXPECT_EQ(X509_cmp(sk_X509_value(st.pIdentity->pChain, 0), f.ca.get()), 0);
        }
        EXPECT_EQ(st.strFingerprint, CertFingerprint(f.cert.get()));
        EXPECT_EQ(st.strConnectionKey, "cert:" + st.strFingerprint);
        long long left = static_cast<long long>(st.tNotAfter) - static_cast<long long>(std::time(nullptr));
        EXPECT_NEAR(static_cast<double>(left), 365.0 * kDay, 120.0);
        // The key signs in the process's default context, after the p12's own context is gone.
        CMdCtx md(EVP_MD_CTX_new());
        EXPECT_FALSE(DigestSign(md.get(), st.pIdentity->pKey, "to be signed").empty());
    }
}

// The legacy provider serves the p12 loader and nothing else: the process's
// default context never gets RC2; without the module the refusal says so.
TEST(ApnsCredentialLoad, LegacyEncryptionStaysInTheLoadersContext) {
    const SFixtures& f = Fx();
    SApnsCredential st;
    std::string why, member;
    if (f.p12_legacy.empty()) {
        // This machine has no legacy module to write one with; the 3DES file still loads.
        ASSERT_TRUE(LoadApnsP12(f.p12_3des, kPassword, st, why, member)) << why;
    } else {
        ASSERT_TRUE(LoadApnsP12(f.p12_legacy, kPassword, st, why, member)) << why;
        EXPECT_EQ(X509_cmp(st.pIdentity->pCertificate, f.cert.get()), 0);
    }
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr) << "RC2 reached the default context";
    EVP_CIPHER_free(rc2);
    if (f.p12_legacy.empty()) return;

    // A machine without the module: an empty module folder.
    bool legacy_ok, modern_ok, built_in;
    std::string legacy_why, legacy_member;
    {
        CNoModules none;
        built_in = CWriterContext().HasLegacy();  // an OpenSSL with the provider inside
        SApnsCredential legacy, modern;
        legacy_ok = LoadApnsP12(f.p12_legacy, kPassword, legacy, legacy_why, legacy_member);
        modern_ok = LoadApnsP12(f.p12_modern, kPassword, modern, why, member);
    }
    EXPECT_TRUE(modern_ok) << why;
    if (built_in) return;
    EXPECT_FALSE(legacy_ok);
    EXPECT_EQ(legacy_member, "p12");
    EXPECT_EQ(legacy_why, "could not be decrypted: its encryption (RC2 or another legacy algorithm) needs OpenSSL's "
                          "legacy provider, which is not installed");
}

#ifndef _WIN32
// An encrypted key, read by a process that has a terminal: no key, and no
// question on that terminal (OpenSSL's own callback asks there and waits;
// the host would hang in its Init, a worker at every send).
TEST(ApnsCredentialLoad, EncryptedKeyIsNeverAskedForOnTheTerminal) {
    std::string pem = Fx().ec_encrypted_pem;  // made before the fork
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SApnsCredential st;
        std::string why, member;
        bool loaded = LoadApnsTokenKey(kTeam, kKeyId, pem, st, why, member);
        bool read = static_cast<bool>(ReadPrivateKey(pem));
        bool signed_with_text = !CAPNSTokenMgr::AuthkeySign("header.claims", pem).empty();
        _exit(loaded || read || signed_with_text ? 1 : 0);
    }
    std::string seen;
    int status = -1;
    bool ended = false;
    // Until it ends or asks; 10 s at most, for a child that hangs elsewhere
    // (a terminal whose other side is gone polls ready at once: time, not turns).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && seen.find("pass phrase") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p = {master, POLLIN, 0};
        ssize_t n = 0;
        if (poll(&p, 1, 50) > 0) {
            char buf[256];
            n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << "asked on the terminal: " << seen;
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
}
#endif

// ------------------------------------------------------------- the provider

class ApnsCertificateTest : public CPluginTest {
protected:
    static SApnsCredential Load(const std::string& strCertPem) {
        SApnsCredential st;
        std::string why, member;
        EXPECT_TRUE(LoadApnsCertificate(strCertPem, Fx().rsa_pem, st, why, member)) << member << " " << why;
        return st;
    }
    static SApnsCredential LoadToken() {
        SApnsCredential st;
        std::string why, member;
        EXPECT_TRUE(LoadApnsTokenKey(kTeam, kKeyId, Fx().ec_pem, st, why, member)) << member << " " << why;
        return st;
    }
    static _MSG_STRUCT_ Record(const char* pTopic) {
        _MSG_STRUCT_ msg = {};
        APNS_TOKEN_INFO& info = msg.MSG_TYPE.stAPNSTokenInfo;
        info.pToken = "a1b2c3d4";
        info.pTopic = pTopic;
        info.pBody = "hello";
        return msg;
    }
};

using VHeaders = std::vector<std::string>;
// A request's header lines in their order on the wire, its shared ones among them.
VHeaders Lines(const SHttpRequest& r) {
    VHeaders v;
    ForEachHeaderLine(r, [&](const std::string& line, bool) {
        v.push_back(line);
        return true;
    });
    return v;
}

TEST_F(ApnsCertificateTest, RequestsCarryTheCertificateAndNoAuthorization) {
    SApnsCredential cred = Load(Fx().cert_pem);
    CAPNSTokenMgr mgr(cred);
    ASSERT_TRUE(mgr.IsCertificateMode());
    EXPECT_TRUE(mgr.TopicOptional());
    struct {
        const char* topic;
        VHeaders headers;
    } records[] = {
        {nullptr, {"content-type: application/json", "apns-topic: com.example.app", "apns-priority:10",
                   "apns-expiration:0"}},
        {"", {"content-type: application/json", "apns-topic: com.example.app", "apns-priority:10",
              "apns-expiration:0"}},
        {"com.example.app.voip", {"content-type: application/json", "apns-topic: com.example.app.voip",
                                  "apns-priority:10", "apns-expiration:0"}},
    };
    for (const auto& c : records) {
        SCOPED_TRACE(c.topic ? c.topic : "(null)");
        SHttpRequest req;
        ASSERT_TRUE(mgr.MakeRequest(Record(c.topic), "", req));
        EXPECT_EQ(Lines(req), c.headers) << "a certificate carries no provider token";
        EXPECT_EQ(req.strConnectionKey, cred.strConnectionKey);
        EXPECT_EQ(req.pClientIdentity, cred.pIdentity);
        EXPECT_EQ(req.pOwner, &mgr);
    }
    struct {
        const char* json;
        bool ok;
        VHeaders headers;
    } messages[] = {
        {R"({"token":"a1b2"})", true,
         {"content-type: application/json", "apns-topic: com.example.app", "apns-push-type: alert",
          "apns-priority: 10", "apns-expiration: 0"}},
        {R"({"token":"a1b2","topic":"com.example.app.complication","push_type":"complication","apns_id":"123e4567-e89b-12d3-a456-426614174000"})",
         true,
         {"content-type: application/json", "apns-topic: com.example.app.complication",
          "apns-push-type: complication", "apns-priority: 10", "apns-expiration: 0",
          "apns-id: 123e4567-e89b-12d3-a456-426614174000"}},
        // The UID must suit the push type as a given topic would.
        {R"({"token":"a1b2","push_type":"voip"})", false, {}},
    };
    for (const auto& c : messages) {
        SCOPED_TRACE(c.json);
        SHttpRequest req;
        ASSERT_EQ(mgr.MakeJsonRequest(c.json, "", req), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(Lines(req), c.headers);
        EXPECT_EQ(req.strConnectionKey, cred.strConnectionKey);
        EXPECT_EQ(req.pClientIdentity, cred.pIdentity);
        EXPECT_EQ(req.pOwner, &mgr);
    }
    EXPECT_TRUE(m_log->Contains("the certificate's topic com.example.app does not end with push type voip's suffix", 5));
}

// Token requests keep their lines, whichever constructor made the provider;
// both carry the team's connection key.
TEST_F(ApnsCertificateTest, TokenRequestsKeepTheirLinesAndGetTheTeamsKey) {
    SApnsCredential cred = LoadToken();
    CAPNSTokenMgr from_credential(cred);
    CAPNSTokenMgr from_texts(kTeam, kKeyId, Fx().ec_pem.c_str());
    for (CAPNSTokenMgr* mgr : {&from_credential, &from_texts}) {
        EXPECT_FALSE(mgr->IsCertificateMode());
        EXPECT_FALSE(mgr->TopicOptional());
        SHttpRequest req;
        ASSERT_TRUE(mgr->MakeRequest(Record("com.example.app"), "tok", req));
        EXPECT_EQ(Lines(req), (VHeaders{"content-type: application/json", "apns-topic: com.example.app",
                                        "authorization: bearer tok", "apns-priority:10", "apns-expiration:0"}));
        // The lines are one block for every request of the topic and token;
        // a message keeps none of its own.
        EXPECT_TRUE(req.vecHeaders.empty());
        SHttpRequest again;
        ASSERT_TRUE(mgr->MakeRequest(Record("com.example.app"), "tok", again));
        EXPECT_EQ(again.pSharedHeaders, req.pSharedHeaders);
        SHttpRequest other;
        ASSERT_TRUE(mgr->MakeRequest(Record("com.example.other"), "tok", other));
        EXPECT_NE(other.pSharedHeaders, req.pSharedHeaders);
        EXPECT_EQ(req.strConnectionKey, cred.strConnectionKey);
        EXPECT_FALSE(req.pClientIdentity);
        EXPECT_EQ(req.pOwner, mgr);
        SHttpRequest json;
        ASSERT_TRUE(mgr->MakeJsonRequest(R"({"token":"a1b2","topic":"com.example.app"})", "tok", json));
        EXPECT_EQ(Lines(json),
                  (VHeaders{"content-type: application/json", "apns-topic: com.example.app",
                            "authorization: bearer tok", "apns-push-type: alert", "apns-priority: 10",
                            "apns-expiration: 0"}));
        EXPECT_EQ(json.strConnectionKey, cred.strConnectionKey);
        EXPECT_EQ(json.pOwner, mgr);
    }
    // IDs that cannot name a connection share by endpoint, as before.
    CAPNSTokenMgr odd("TEAM 1", kKeyId, Fx().ec_pem.c_str());
    SHttpRequest req;
    ASSERT_TRUE(odd.MakeRequest(Record("com.example.app"), "tok", req));
    EXPECT_EQ(req.strConnectionKey, "");
    // A certificate without a UID leaves the topic to every message.
    CAPNSTokenMgr no_uid(Load(CertPem(Fx().no_uid.get())));
    EXPECT_FALSE(no_uid.TopicOptional());
}

// Through the copy and a real send to the local APNs fake: a certificate
// provider takes messages without a topic and sends its UID; a token
// provider refuses them.
TEST_F(ApnsCertificateTest, TopicLeftOutGoesToTheCertificatesUid) {
    Fakes();
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);  // the worker pool
    CAPNSTokenMgr cert_mgr(Load(Fx().cert_pem));
    CAPNSTokenMgr token_mgr(LoadToken());
    ASSERT_EQ(cert_mgr.Init(), 0);
    ASSERT_EQ(token_mgr.Init(), 0);
    auto& apns = qelfakes::CFakeServices::Get().Apns();

    APNS_TOKEN_INFO rec = {"a1b2c3d4", nullptr, "hello", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(token_mgr.CopyMemToSend(MPU_APNS_TOKEN, &rec, 0, 0), -1);
    EXPECT_EQ(token_mgr.CopyJsonToSend(MPU_APNS_TOKEN, R"({"token":"a1b2c3d4"})", 0), -1);
    EXPECT_TRUE(m_log->Contains("member topic is required", 5));
    int id_record = cert_mgr.CopyMemToSend(MPU_APNS_TOKEN, &rec, 0, 0);
    ASSERT_GT(id_record, 0);
    int id_json = cert_mgr.CopyJsonToSend(MPU_APNS_TOKEN, R"({"token":"a1b2c3d4"})", 0);
    ASSERT_GT(id_json, 0);
    auto reqs = apns.Requests(2, 10000);
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.path, "/3/device/a1b2c3d4");
        EXPECT_EQ(r.Header("apns-topic"), kUid);
        EXPECT_EQ(r.HeaderCount("authorization"), 0);
    }
    ASSERT_TRUE(m_log->WaitFor("send msg ID:" + std::to_string(id_record) + " success"));
    ASSERT_TRUE(m_log->WaitFor("send msg ID:" + std::to_string(id_json) + " success"));
    PushServer_UnInit();
    cert_mgr.UnInit();
    token_mgr.UnInit();
}

TEST_F(ApnsCertificateTest, EndingCertificateIsWarnedOfOnceADay) {
    SApnsCredential cred = Load(CertPem(Fx().cert_soon.get()));
    CAPNSTokenMgr mgr(cred);
    ASSERT_EQ(mgr.Init(), 0);
    const char* kLine = "APNs certificate com.example.app expires in 10 days";
    EXPECT_EQ(m_log->Count("APNs certificate", 4), 1) << m_log->Dump();
    EXPECT_EQ(m_log->Count(kLine, 4), 1) << m_log->Dump();
    // The sends of that day stay quiet.
    SHttpRequest req;
    ASSERT_TRUE(mgr.MakeRequest(Record(nullptr), "", req));
    ASSERT_TRUE(mgr.MakeJsonRequest(R"({"token":"a1b2"})", "", req));
    std::time_t now = std::time(nullptr);
    mgr.WarnOfExpiry(now + 3600);
    EXPECT_EQ(m_log->Count("APNs certificate", 4), 1);
    // A day later, once more.
    mgr.WarnOfExpiry(now + kDay + 60);
    mgr.WarnOfExpiry(now + kDay + 120);
    EXPECT_EQ(m_log->Count("APNs certificate", 4), 2);
    EXPECT_EQ(m_log->Count("APNs certificate com.example.app expires in 9 days", 4), 1) << m_log->Dump();
    mgr.WarnOfExpiry(cred.tNotAfter + 1);
    EXPECT_EQ(m_log->Count("APNs certificate com.example.app has expired", 4), 1) << m_log->Dump();
    for (const auto& secret : Fx().Secrets()) qeltest::ExpectNoSecret(*m_log, secret);

    // A year away: nothing until its last 30 days.
    m_log->Clear();
    SApnsCredential distant = Load(Fx().cert_pem);
    CAPNSTokenMgr later(distant);
    ASSERT_EQ(later.Init(), 0);
    later.WarnOfExpiry(distant.tNotAfter - 31 * kDay);
    EXPECT_EQ(m_log->Count("APNs certificate", 4), 0);
    later.WarnOfExpiry(distant.tNotAfter - 29 * kDay);
    EXPECT_EQ(m_log->Count("APNs certificate com.example.app expires in 29 days", 4), 1) << m_log->Dump();
    mgr.UnInit();
    later.UnInit();
}

}  // namespace

/*
 * Turns configuration texts into an SApnsCredential, checking them on the way. The PEM and PKCS#12
 * loaders read their input differently, then meet in MakeCertificateCredential, which tests key
 * match, validity dates and UID before it builds the shared identity. The token loader takes its
 * own path and gets its connection key from ApnsTokenConnectionKey. A failing step leaves through
 * Refuse, which fills the member and the reason; the credential is assigned last, so a refused
 * load leaves the caller's one as it was.
 */
#include "push_apns_credential.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "util/push_crypto.h"
#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {

namespace {

struct SX509Free {
    void operator()(X509* p) const { X509_free(p); }
};
// Frees the certificates along with the stack; sk_X509_free alone would drop only the array of
// pointers.
struct SX509StackFree {
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
struct SPkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct SEncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* p) const { EVP_ENCODE_CTX_free(p); }
};
using CX509 = std::unique_ptr<X509, SX509Free>;
using CX509Stack = std::unique_ptr<STACK_OF(X509), SX509StackFree>;
using CPkcs12 = std::unique_ptr<PKCS12, SPkcs12Free>;
using CEncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, SEncodeCtxFree>;

// Bytes that held a secret, zeroed when they go.
class CSecretBytes {
public:
    explicit CSecretBytes(size_t nSize) : m_bytes(nSize) {}
    ~CSecretBytes() {
        // OPENSSL_cleanse, unlike a plain memset before a free, is not optimised away.
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    // A copy would be one more buffer holding the secret. Declaring these also leaves the class
    // without a move, so DecodeBase64 fills the caller's object by reference.
    CSecretBytes(const CSecretBytes&) = delete;
    CSecretBytes& operator=(const CSecretBytes&) = delete;
    unsigned char* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    void resize(size_t n) {
        // Shrinking a vector keeps its buffer, and the destructor wipes only up to the current
        // size, so the tail being cut off is wiped here, while it is still in range.
        if (n < m_bytes.size()) OPENSSL_cleanse(m_bytes.data() + n, m_bytes.size() - n);
        m_bytes.resize(n);
    }

private:
    std::vector<unsigned char> m_bytes;
};

// A library context of this unit alone, for PKCS#12 files: OpenSSL's
// default provider (AES, 3DES) and, when installed, its legacy one (RC2,
// as Apple's tools and older OpenSSL write certificate bags). The process's own default
// context never sees the legacy algorithms.
class CP12Context {
public:
    CP12Context() : m_ctx(OSSL_LIB_CTX_new()) {
        // Going on with a null context would load the providers into the process's default one,
        // legacy algorithms included.
        if (!m_ctx) return;
        // Loaded by name because an explicit load switches off OpenSSL's automatic fallback to the
        // default provider; with legacy alone, AES would be missing.
        m_default = OSSL_PROVIDER_load(m_ctx, "default");
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
        ERR_clear_error();  // a missing legacy module is an answer, not an error
    }
    ~CP12Context() {
        // Providers go before the context they were loaded into.
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        if (m_default) OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_ctx);
    }
    CP12Context(const CP12Context&) = delete;
    CP12Context& operator=(const CP12Context&) = delete;
    // Null also when the default provider did not load, so one test by the caller covers both
    // failures.
    OSSL_LIB_CTX* get() const { return m_default ? m_ctx : nullptr; }
    bool HasLegacy() const { return m_legacy != nullptr; }

private:
    OSSL_LIB_CTX* m_ctx;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
};

// An encrypted PEM is refused, never asked for on a terminal.
int NoPassword(char* pBuffer, int nSize, int nRwFlag, void* pUser) {
    (void)pBuffer;
    (void)nSize;
    (void)nRwFlag;
    (void)pUser;
    // A negative length makes the PEM read fail.
    return -1;
}

// Returns false so that a caller can set both texts and leave in one statement.
bool Refuse(const char* pMember, const char* pWhy, std::string& strMember, std::string& strWhy) {
    strMember = pMember;
    strWhy = pWhy;
    ERR_clear_error();  // what OpenSSL queued on this thread is ours, not the next caller's
    return false;
}

std::string Hex(const unsigned char* pData, size_t nLength) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(nLength * 2);
    for (size_t i = 0; i < nLength; ++i) {
        // High half first: 0xa7 gives 10 and 7, so "a7".
        out.push_back(kDigits[pData[i] >> 4]);
        out.push_back(kDigits[pData[i] & 15]);
    }
    return out;
}

// If shared_ptr cannot allocate its control block, it calls the deleter itself, so the released
// key is not leaked.
std::shared_ptr<EVP_PKEY> Shared(CPkey key) { return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free); }

// The subject's UID, as UTF-8; false when it cannot be a header value.
bool ReadUid(X509* pCert, std::string& strUid) {
    strUid.clear();
    X509_NAME* subject = X509_get_subject_name(pCert);
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_userId, -1) : -1;
    // No UID is no fault: the text stays empty and the certificate is accepted. Only a UID that is
    // present but unusable is refused, an empty one included.
    if (index < 0) return true;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (len < 0) return false;
    // Assigned by length, so that a zero byte inside survives to be caught below: "a", zero, "b"
    // has size 3 but strlen 1.
    strUid.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // A header value, whole: no control character, no zero byte.
    return !strUid.empty() && strUid.size() <= 255 && !HasControlChar(strUid) &&
           std::strlen(strUid.c_str()) == strUid.size();
}

// What a certificate credential holds, from a leaf, its key and chain
// that were read. The leaf's validity and its match with the key are
// checked here for both forms.
bool MakeCertificateCredential(CX509 cert, CPkey key, CX509Stack chain, const char* pCertMember,
                               const char* pMismatch, SApnsCredential& stOut, std::string& strWhy,
                               std::string& strMember) {
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return Refuse(pCertMember, pMismatch, strMember, strWhy);
    // X509_cmp_current_time gives -1 for a time that is past, 1 for one to come and 0 for one it
    // cannot read. The zeros must be ruled out before the signs are used.
    int after = X509_cmp_current_time(X509_get0_notAfter(cert.get()));
    int before = X509_cmp_current_time(X509_get0_notBefore(cert.get()));
    int days = 0;
    int seconds = 0;
    if (after == 0 || before == 0 || ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1)
        return Refuse(pCertMember, "has a validity date that cannot be read", strMember, strWhy);
    if (after < 0) return Refuse(pCertMember, "has expired", strMember, strWhy);
    if (before > 0) return Refuse(pCertMember, "is not valid yet", strMember, strWhy);
    std::string uid;
    if (!ReadUid(cert.get(), uid))
        return Refuse(pCertMember, "has a UID that cannot be an APNs topic", strMember, strWhy);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &md_len) != 1)
        return Refuse(pCertMember, "could not be fingerprinted", strMember, strWhy);

    // All checks are behind us: until here the unique_ptrs free everything on a refusal, and from
    // here the identity holds the raw pointers.
    auto identity = std::make_shared<SClientIdentity>();
    identity->pCertificate = cert.release();
    identity->pKey = key.release();
    // An empty stack becomes null, so a non-null pChain has at least one certificate.
    identity->pChain = (chain && sk_X509_num(chain.get()) > 0) ? chain.release() : nullptr;

    SApnsCredential st;
    st.eForm = SApnsCredential::EForm::Certificate;
    st.pIdentity = identity;
    st.strUid = uid;
    // ASN1_TIME_diff counted from now (its null start) to the end date. With 30 days and 3600
    // seconds left, that is now + 2,592,000 + 3,600.
    st.tNotAfter = std::time(nullptr) + static_cast<std::time_t>(days) * 86400 + seconds;
    st.strFingerprint = Hex(md, md_len);
    st.strConnectionKey = "cert:" + st.strFingerprint;
    stOut = std::move(st);
    ERR_clear_error();
    return true;
}

// Base64 with line breaks, as files are pasted; any other byte is refused
// (OpenSSL's decoder would stop quietly at a '-').
bool DecodeBase64(const std::string& strText, CSecretBytes& out) {
    // Counts '=' as a digit, since padding completes a group of four. "QUJD", a line break and
    // "RA==" make 8 digits and decode to 4 bytes; "QUJDR" has 5 and is refused.
    size_t digits = 0;
    for (char c : strText) {
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/' || c == '=';
        if (!space && !digit) return false;
        if (digit) ++digits;
    }
    // The size limit keeps the later cast to int in range, with room for the 80 added bytes.
    if (digits == 0 || digits % 4 != 0 || strText.size() > 0x7fffffff / 2) return false;
    CEncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return false;
    // Four digits give at most three bytes, so the text's own length is already more than enough.
    out.resize(strText.size() + 80);
    EVP_DecodeInit(ctx.get());
    int n = 0;
    int tail = 0;
    // Only a negative result is an error; 0 means the decoder met the end of the data, as it does
    // after padding.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(strText.data()),
                         static_cast<int>(strText.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1)
        return false;
    // Cuts the buffer to the bytes really decoded; callers rely on size() as the length of the
    // DER.
    out.resize(static_cast<size_t>(n + tail));
    return out.size() > 0;
}

}  // namespace

bool IsApnsIdText(const std::string& strId) {
    if (strId.empty() || strId.size() > 64) return false;
    // Plain ASCII ranges, so the locale has no say. They also keep ':' out, which separates the
    // parts of the connection key.
    for (char c : strId)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string ApnsTokenConnectionKey(const std::string& strTeamId, const std::string& strKeyId, EVP_PKEY* pKey) {
    unsigned char* der = nullptr;
    // With a null der, i2d_PUBKEY allocates the buffer, which is freed below whether or not the
    // digest worked.
    int len = pKey ? i2d_PUBKEY(pKey, &der) : -1;
    if (len <= 0) {
        ERR_clear_error();
        return std::string();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return std::string();
    // The first 8 of the digest's 32 bytes, as 16 hex digits. Another key under the same team and
    // key ID thus gets another connection key.
    return "team:" + strTeamId + ":" + strKeyId + ":" + Hex(md, 8);
}

bool LoadApnsTokenKey(const std::string& strTeamId, const std::string& strKeyId, const std::string& strPem,
                      SApnsCredential& stOut, std::string& strWhy, std::string& strMember) {
    if (!IsApnsIdText(strTeamId)) return Refuse("team_id", "is not 1 to 64 letters and digits", strMember, strWhy);
    if (!IsApnsIdText(strKeyId)) return Refuse("key_id", "is not 1 to 64 letters and digits", strMember, strWhy);
    CPkey key = ReadPrivateKey(strPem);
    if (!key || !IsP256Key(key.get()))
        return Refuse("key", "is not a PEM EC private key on P-256", strMember, strWhy);
    SApnsCredential st;
    st.eForm = SApnsCredential::EForm::Token;
    st.strTeamId = strTeamId;
    st.strKeyId = strKeyId;
    // Must come before the key is moved into the shared pointer below.
    st.strConnectionKey = ApnsTokenConnectionKey(strTeamId, strKeyId, key.get());
    if (st.strConnectionKey.empty()) return Refuse("key", "has no public key", strMember, strWhy);
    st.pKey = Shared(std::move(key));
    stOut = std::move(st);
    ERR_clear_error();
    return true;
}

bool LoadApnsCertificate(const std::string& strCertificatePem, const std::string& strKeyPem,
                         SApnsCredential& stOut, std::string& strWhy, std::string& strMember) {
    // The BIO reads the string in place without copying it, so the text must outlive the BIO.
    CBio bio(BIO_new_mem_buf(strCertificatePem.data(), static_cast<int>(strCertificatePem.size())));
    if (!bio) return Refuse("certificate", "could not be read: no memory", strMember, strWhy);
    // PEM blocks of other kinds ahead of the first certificate are skipped.
    CX509 cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!cert) return Refuse("certificate", "is not a PEM certificate", strMember, strWhy);
    // The certificates after the first are its chain.
    CX509Stack chain(sk_X509_new_null());
    if (!chain) return Refuse("certificate", "could not be read: no memory", strMember, strWhy);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
        // The stack owns a certificate only once the push succeeded; on failure it is still ours
        // to free.
        if (sk_X509_push(chain.get(), next) <= 0) {
            X509_free(next);
            return Refuse("certificate", "could not be read: no memory", strMember, strWhy);
        }
    }
    ERR_clear_error();  // the end of the text
    CPkey key = ReadPrivateKey(strKeyPem);
    if (!key) return Refuse("private_key", "is not a PEM private key (or is encrypted)", strMember, strWhy);
    return MakeCertificateCredential(std::move(cert), std::move(key), std::move(chain), "certificate",
                                     "does not match private_key", stOut, strWhy, strMember);
}

bool LoadApnsP12(const std::string& strBase64, const std::string& strPassword, SApnsCredential& stOut,
                 std::string& strWhy, std::string& strMember) {
    // The password goes to OpenSSL as a C string, which would end at the first zero byte and leave
    // the rest unchecked.
    if (strPassword.find('\0') != std::string::npos)
        return Refuse("password", "holds a zero byte", strMember, strWhy);
    CSecretBytes der(0);
    if (!DecodeBase64(strBase64, der)) return Refuse("p12", "is not valid base64", strMember, strWhy);

    // Declared before the parsed objects on purpose: locals are destroyed in reverse order, so
    // those are freed while their library context still exists.
    CP12Context context;
    if (!context.get()) return Refuse("p12", "could not be read: no OpenSSL context", strMember, strWhy);
    // Parsed in the private context: its decryptions fetch from there.
    PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, context.get(), nullptr);
    const unsigned char* p = der.data();
    if (raw) raw = d2i_PKCS12(&raw, &p, static_cast<long>(der.size()));  // frees raw when it fails
    CPkcs12 p12(raw);
    if (!p12) return Refuse("p12", "is not a PKCS#12 file", strMember, strWhy);

    // The MAC says whether the password is right, before any decryption.
    // An empty password is tried as both the empty text and none, as
    // tools write either.
    const char* pass = strPassword.c_str();
    // A file without a MAC skips this test, and PKCS12_parse is then the first to try the
    // password.
    if (PKCS12_mac_present(p12.get())) {
        bool mac = PKCS12_verify_mac(p12.get(), pass, -1) == 1;
        if (!mac && strPassword.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            mac = true;
            // The parse below must use the same form of the empty password that the MAC accepted.
            pass = nullptr;
        }
        if (!mac) return Refuse("p12", "could not be decrypted with password", strMember, strWhy);
    }
    EVP_PKEY* parsed_key = nullptr;
    X509* parsed_cert = nullptr;
    STACK_OF(X509)* parsed_ca = nullptr;
    int parsed = PKCS12_parse(p12.get(), pass, &parsed_key, &parsed_cert, &parsed_ca);
    // Wrapped before the result is looked at, so every return from here on frees them.
    CPkey p12_key(parsed_key);
    CX509 p12_cert(parsed_cert);
    CX509Stack p12_ca(parsed_ca);
    if (parsed != 1) {
        // The password opened its MAC: what is left is its encryption.
        if (!context.HasLegacy())
            return Refuse("p12", "could not be decrypted: its encryption (RC2 or another legacy algorithm) needs "
                                 "OpenSSL's legacy provider, which is not installed", strMember, strWhy);
        return Refuse("p12", "could not be decrypted with password", strMember, strWhy);
    }
    // PKCS12_parse can succeed with either of these missing. It returns as the certificate the one
    // that matches the key and puts the others in the CA stack.
    if (!p12_key) return Refuse("p12", "holds no private key", strMember, strWhy);
    if (!p12_cert) return Refuse("p12", "holds no certificate for its private key", strMember, strWhy);

    // Made anew in the process's default context, so that nothing of them
    // depends on the private one, which goes now.
    int key_len = i2d_PrivateKey(p12_key.get(), nullptr);
    // The call with a null output only measures; the second one writes, moving w past the end, so
    // w is a separate pointer from the buffer's start.
    if (key_len <= 0) return Refuse("p12", "holds a private key that cannot be used", strMember, strWhy);
    CSecretBytes key_der(static_cast<size_t>(key_len));
    unsigned char* w = key_der.data();
    if (i2d_PrivateKey(p12_key.get(), &w) != key_len)
        return Refuse("p12", "holds a private key that cannot be used", strMember, strWhy);
    const unsigned char* r = key_der.data();
    CPkey key(d2i_AutoPrivateKey(nullptr, &r, key_len));
    if (!key) return Refuse("p12", "holds a private key that cannot be used", strMember, strWhy);

    // Encodes to DER and decodes again; an empty result means either half failed. The decoder
    // moves q, so cert_der keeps the address to free.
    auto reborn = [](X509* pCert) -> CX509 {
        unsigned char* cert_der = nullptr;
        int len = i2d_X509(pCert, &cert_der);
        if (len <= 0) return CX509();
        const unsigned char* q = cert_der;
        CX509 copy(d2i_X509(nullptr, &q, len));
        OPENSSL_free(cert_der);
        return copy;
    };
    CX509 cert = reborn(p12_cert.get());
    CX509Stack chain(sk_X509_new_null());
    if (!cert || !chain) return Refuse("p12", "holds a certificate that cannot be used", strMember, strWhy);
    // Without further certificates p12_ca may be null; the loop then does nothing and the chain
    // stays empty.
    for (int i = 0; p12_ca && i < sk_X509_num(p12_ca.get()); ++i) {
        CX509 extra = reborn(sk_X509_value(p12_ca.get(), i));
        if (!extra || sk_X509_push(chain.get(), extra.get()) <= 0)
            return Refuse("p12", "holds a certificate that cannot be used", strMember, strWhy);
        // Given up only after the push took it; on a refusal above, extra still frees it.
        extra.release();
    }
    return MakeCertificateCredential(std::move(cert), std::move(key), std::move(chain), "p12",
                                     "holds a certificate that does not match its private key", stOut, strWhy,
                                     strMember);
}

}  // namespace Push_Server
}  // namespace Qel

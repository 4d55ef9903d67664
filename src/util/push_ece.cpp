#include "push_ece.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Qel {
namespace Push_Server {

namespace {

struct SPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct SParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct SParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SBnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct SGroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct SPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using CPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, SPkeyCtxFree>;

const char kGroup[] = "prime256v1";

int Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}


struct SMacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct SMacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct SCipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

// One thread's handles for every message it encrypts: OpenSSL's look-ups
// and set-ups of a key generator, HMAC and AES-GCM cost more than a
// message's own HMACs and cipher, so they are made once. Each message still
// gets a fresh key and salt.
class CThreadCrypto {
public:
    CThreadCrypto() {
        m_keygen.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!m_keygen || EVP_PKEY_keygen_init(m_keygen.get()) != 1 ||
            EVP_PKEY_CTX_set_group_name(m_keygen.get(), kGroup) != 1)
            m_keygen.reset();
        m_mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (m_mac) m_hmac.reset(EVP_MAC_CTX_new(m_mac.get()));
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (m_hmac && EVP_MAC_CTX_set_params(m_hmac.get(), params) != 1) m_hmac.reset();
        m_gcm.reset(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
        m_cipher.reset(EVP_CIPHER_CTX_new());
    }
    bool Ready() const { return m_keygen && m_hmac && m_gcm && m_cipher; }
    CPkey NewKey() {
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_keygen(m_keygen.get(), &key) != 1) return CPkey();
        return CPkey(key);
    }
    // HMAC-SHA-256 of the parts into pOut (32 bytes).
    bool Hmac(const unsigned char* pKey, size_t nKey, std::initializer_list<std::pair<const void*, size_t>> parts,
              unsigned char* pOut) {
        size_t n = 0;
        if (EVP_MAC_init(m_hmac.get(), pKey, nKey, nullptr) != 1) return false;
        for (const auto& part : parts)
            if (EVP_MAC_update(m_hmac.get(), static_cast<const unsigned char*>(part.first), part.second) != 1)
                return false;
        return EVP_MAC_final(m_hmac.get(), pOut, &n, 32) == 1 && n == 32;
    }
    EVP_CIPHER_CTX* Cipher() { return m_cipher.get(); }
    const EVP_CIPHER* Gcm() const { return m_gcm.get(); }

private:
    CPkeyCtx m_keygen;
    std::unique_ptr<EVP_MAC, SMacFree> m_mac;
    std::unique_ptr<EVP_MAC_CTX, SMacCtxFree> m_hmac;
    std::unique_ptr<EVP_CIPHER, SCipherFree> m_gcm;
    std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxFree> m_cipher;
};

#ifndef _WIN32
CThreadCrypto& ThreadCrypto() {
    thread_local CThreadCrypto s_crypto;
    return s_crypto;
}
#define QEL_ECE_CRYPTO(name) CThreadCrypto& name = ThreadCrypto()
#else
// With OpenSSL's handles kept in a thread_local, a MinGW build's process
// hangs at its exit: there, one set per call.
#define QEL_ECE_CRYPTO(name) CThreadCrypto name
#endif

// Subscriptions' keys, parsed and checked once: a subscription is sent to
// again and again, and its key is checked at the call before the message is
// encrypted. Bounded (about 2 KiB a key); the oldest go first.
class CPeerKeys {
public:
    CPkey Get(const std::string& strPoint) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_keys.find(strPoint);
            if (it != m_keys.end() && EVP_PKEY_up_ref(it->second.get()) == 1) return CPkey(it->second.get());
        }
        CPkey key = P256PublicKey(strPoint);
        if (!key || EVP_PKEY_up_ref(key.get()) != 1) return key;
        CPkey kept(key.get());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keys.count(strPoint)) return key;
        if (m_order.size() >= kMaxKeys) {
            m_keys.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(strPoint);
        m_keys.emplace(strPoint, std::move(kept));
        return key;
    }

private:
    static constexpr size_t kMaxKeys = 1024;
    std::mutex m_mutex;
    std::unordered_map<std::string, CPkey> m_keys;
    std::deque<std::string> m_order;
};

CPeerKeys& PeerKeys() {
    static CPeerKeys s_keys;
    return s_keys;
}

}  // namespace

bool Base64UrlDecode(const std::string& strText, std::string& strOut) {
    size_t n = strText.size();
    while (n > 0 && strText[n - 1] == '=') --n;
    if (strText.size() - n > 2 || n % 4 == 1) return false;
    strOut.clear();
    unsigned int acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = Digit(static_cast<unsigned char>(strText[i]));
        if (d < 0) return false;
        acc = (acc << 6) | static_cast<unsigned int>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            strOut.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The unused low bits of the last digit are zero in a canonical text.
    return (acc & ((1u << bits) - 1)) == 0;
}

CPkey P256PublicKey(const std::string& strPoint) {
    if (strPoint.size() != kEcePointBytes || strPoint[0] != 0x04) return CPkey();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroup), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(strPoint.data()),
                                          strPoint.size()),
        OSSL_PARAM_construct_end()};
    CPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return CPkey();
    CPkey out(key);
    CPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return CPkey();
    return out;
}

bool IsP256Point(const std::string& strPoint) { return static_cast<bool>(P256PeerKey(strPoint)); }

CPkey P256PeerKey(const std::string& strPoint) { return PeerKeys().Get(strPoint); }

CPkey P256KeyFromScalar(const std::string& strScalar) {
    if (strScalar.size() != 32) return CPkey();
    std::unique_ptr<EC_GROUP, SGroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BIGNUM, SBnFree> d(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(strScalar.data()), 32, nullptr));
    if (!group || !d) return CPkey();
    std::unique_ptr<EC_POINT, SPointFree> q(EC_POINT_new(group.get()));
    unsigned char pub[kEcePointBytes];
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) !=
            sizeof pub)
        return CPkey();
    std::unique_ptr<OSSL_PARAM_BLD, SParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
        return CPkey();
    std::unique_ptr<OSSL_PARAM, SParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    CPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return CPkey();
    return CPkey(key);
}

CPkey NewP256Key() { return CPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string P256PublicPoint(EVP_PKEY* pKey) {
    unsigned char pub[kEcePointBytes];
    size_t len = 0;
    if (!pKey || EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len) != 1 ||
        len != sizeof pub || pub[0] != 0x04)
        return std::string();
    return std::string(reinterpret_cast<char*>(pub), len);
}

bool EceEncrypt(const std::string& strPlain, const std::string& strUaPublic, const std::string& strAuth,
                std::string& strBody) {
    QEL_ECE_CRYPTO(crypto);
    if (!crypto.Ready()) return false;
    CPkey sender = crypto.NewKey();
    unsigned char salt[kEceSaltBytes];
    if (!sender || RAND_bytes(salt, sizeof salt) != 1) return false;
    return EceEncryptWith(strPlain, strUaPublic, strAuth, sender.get(),
                          std::string(reinterpret_cast<char*>(salt), sizeof salt), strBody);
}

bool EceEncryptWith(const std::string& strPlain, const std::string& strUaPublic, const std::string& strAuth,
                    EVP_PKEY* pSenderKey, const std::string& strSalt, std::string& strBody) {
    QEL_ECE_CRYPTO(crypto);
    if (!crypto.Ready() || strPlain.size() > kEcePlaintextMax || strAuth.size() != kEceAuthBytes ||
        strSalt.size() != kEceSaltBytes || strUaPublic.size() != kEcePointBytes)
        return false;
    CPkey peer = P256PeerKey(strUaPublic);
    unsigned char as_public[kEcePointBytes];
    size_t as_len = 0;
    if (!peer || !pSenderKey ||
        EVP_PKEY_get_octet_string_param(pSenderKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, as_public, sizeof as_public,
                                        &as_len) != 1 ||
        as_len != sizeof as_public)
        return false;
    // ecdh_secret = ECDH(as_private, ua_public). The peer's point was checked
    // on the curve when it was parsed; P-256's cofactor is 1, so no further
    // check of its order is needed here.
    CPkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, pSenderKey, nullptr));
    unsigned char secret[32], prk_key[32], ikm[32], prk[32], cek[32], nonce[32];
    size_t secret_len = sizeof secret;
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(derive.get(), secret, &secret_len) != 1 || secret_len != sizeof secret)
        return false;
    // PRK_key = HMAC(auth, ecdh_secret); IKM = HMAC(PRK_key, "WebPush: info" 0 ua as 1)
    // PRK = HMAC(salt, IKM); CEK and NONCE from it.
    static const char kKeyInfo[] = "WebPush: info";  // with its zero
    static const char kCekInfo[] = "Content-Encoding: aes128gcm\0\1";
    static const char kNonceInfo[] = "Content-Encoding: nonce\0\1";
    static const unsigned char kOne = 1;
    const auto* auth = reinterpret_cast<const unsigned char*>(strAuth.data());
    const auto* salt = reinterpret_cast<const unsigned char*>(strSalt.data());
    bool ok = crypto.Hmac(auth, kEceAuthBytes, {{secret, sizeof secret}}, prk_key) &&
              crypto.Hmac(prk_key, sizeof prk_key,
                          {{kKeyInfo, sizeof kKeyInfo}, {strUaPublic.data(), kEcePointBytes},
                           {as_public, sizeof as_public}, {&kOne, 1}},
                          ikm) &&
              crypto.Hmac(salt, kEceSaltBytes, {{ikm, sizeof ikm}}, prk) &&
              crypto.Hmac(prk, sizeof prk, {{kCekInfo, sizeof kCekInfo - 1}}, cek) &&
              crypto.Hmac(prk, sizeof prk, {{kNonceInfo, sizeof kNonceInfo - 1}}, nonce);
    OPENSSL_cleanse(secret, sizeof secret);
    OPENSSL_cleanse(prk_key, sizeof prk_key);
    OPENSSL_cleanse(ikm, sizeof ikm);
    OPENSSL_cleanse(prk, sizeof prk);
    // The body: salt, record size, the sender's point, then one record (the
    // plaintext and the delimiter of the last record) and its tag.
    std::string out;
    if (ok) {
        const size_t head = kEceSaltBytes + 4 + 1 + kEcePointBytes;
        out.resize(head + strPlain.size() + 1 + 16);
        auto* p = reinterpret_cast<unsigned char*>(&out[0]);
        std::memcpy(p, salt, kEceSaltBytes);
        const unsigned long rs = kEceRecordSize;
        p[16] = static_cast<unsigned char>((rs >> 24) & 0xFF);
        p[17] = static_cast<unsigned char>((rs >> 16) & 0xFF);
        p[18] = static_cast<unsigned char>((rs >> 8) & 0xFF);
        p[19] = static_cast<unsigned char>(rs & 0xFF);
        p[20] = static_cast<unsigned char>(kEcePointBytes);
        std::memcpy(p + 21, as_public, kEcePointBytes);
        unsigned char* dst = p + head;
        EVP_CIPHER_CTX* cipher = crypto.Cipher();
        static const unsigned char kDelimiter = 2;
        int len = 0, last = 0, fin = 0;
        ok = EVP_EncryptInit_ex2(cipher, crypto.Gcm(), cek, nonce, nullptr) == 1 &&
             EVP_EncryptUpdate(cipher, dst, &len, reinterpret_cast<const unsigned char*>(strPlain.data()),
                               static_cast<int>(strPlain.size())) == 1 &&
             EVP_EncryptUpdate(cipher, dst + len, &last, &kDelimiter, 1) == 1 &&
             EVP_EncryptFinal_ex(cipher, dst + len + last, &fin) == 1 &&
             static_cast<size_t>(len + last + fin) == strPlain.size() + 1 &&
             EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, dst + strPlain.size() + 1) == 1;
    }
    OPENSSL_cleanse(cek, sizeof cek);
    OPENSSL_cleanse(nonce, sizeof nonce);
    if (!ok) return false;
    strBody.swap(out);
    return true;
}

}  // namespace Push_Server
}  // namespace Qel

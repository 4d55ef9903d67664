#include "push_ece.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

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

std::string Hmac(const std::string& strKey, const std::string& strData) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), strKey.data(), static_cast<int>(strKey.size()),
              reinterpret_cast<const unsigned char*>(strData.data()), strData.size(), out, &len))
        return std::string();
    std::string text(reinterpret_cast<char*>(out), len);
    OPENSSL_cleanse(out, sizeof out);
    return text;
}

void Wipe(std::string& strText) {
    if (!strText.empty()) OPENSSL_cleanse(&strText[0], strText.size());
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

bool IsP256Point(const std::string& strPoint) { return static_cast<bool>(P256PublicKey(strPoint)); }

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
    CPkey sender = NewP256Key();
    unsigned char salt[kEceSaltBytes];
    if (!sender || RAND_bytes(salt, sizeof salt) != 1) return false;
    return EceEncryptWith(strPlain, strUaPublic, strAuth, sender.get(),
                          std::string(reinterpret_cast<char*>(salt), sizeof salt), strBody);
}

bool EceEncryptWith(const std::string& strPlain, const std::string& strUaPublic, const std::string& strAuth,
                    EVP_PKEY* pSenderKey, const std::string& strSalt, std::string& strBody) {
    if (strPlain.size() > kEcePlaintextMax || strAuth.size() != kEceAuthBytes || strSalt.size() != kEceSaltBytes)
        return false;
    CPkey peer = P256PublicKey(strUaPublic);
    std::string as_public = P256PublicPoint(pSenderKey);
    if (!peer || as_public.empty()) return false;
    // ecdh_secret = ECDH(as_private, ua_public)
    CPkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, pSenderKey, nullptr));
    size_t secret_len = 0;
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), nullptr, &secret_len) != 1 || secret_len != 32)
        return false;
    std::string secret(secret_len, '\0');
    if (EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(&secret[0]), &secret_len) != 1) return false;
    // PRK_key = HMAC(auth, ecdh_secret); IKM = HMAC(PRK_key, "WebPush: info" 0 ua as 1)
    std::string prk_key = Hmac(strAuth, secret);
    std::string key_info = std::string("WebPush: info", 13) + '\0' + strUaPublic + as_public + '\x01';
    std::string ikm = Hmac(prk_key, key_info);
    // PRK = HMAC(salt, IKM); CEK and NONCE from it.
    std::string prk = Hmac(strSalt, ikm);
    std::string cek = Hmac(prk, std::string("Content-Encoding: aes128gcm", 27) + '\0' + '\x01');
    std::string nonce = Hmac(prk, std::string("Content-Encoding: nonce", 23) + '\0' + '\x01');
    Wipe(secret);
    Wipe(prk_key);
    Wipe(ikm);
    Wipe(prk);
    if (cek.size() < 16 || nonce.size() < 12) return false;
    // One record: the plaintext, then the delimiter of the last record.
    std::string record = strPlain;
    record.push_back('\x02');
    std::string out;
    out.reserve(86 + record.size() + 16);
    out += strSalt;
    const unsigned long rs = kEceRecordSize;
    out.push_back(static_cast<char>((rs >> 24) & 0xFF));
    out.push_back(static_cast<char>((rs >> 16) & 0xFF));
    out.push_back(static_cast<char>((rs >> 8) & 0xFF));
    out.push_back(static_cast<char>(rs & 0xFF));
    out.push_back(static_cast<char>(kEcePointBytes));
    out += as_public;
    size_t head = out.size();
    out.resize(head + record.size() + 16);
    unsigned char* dst = reinterpret_cast<unsigned char*>(&out[head]);
    std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxFree> cipher(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    bool ok = cipher && EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_EncryptUpdate(cipher.get(), dst, &len, reinterpret_cast<const unsigned char*>(record.data()),
                                static_cast<int>(record.size())) == 1 &&
              EVP_EncryptFinal_ex(cipher.get(), dst + len, &fin) == 1 &&
              static_cast<size_t>(len + fin) == record.size() &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + record.size()) == 1;
    Wipe(cek);
    Wipe(nonce);
    Wipe(record);
    if (!ok) return false;
    strBody.swap(out);
    return true;
}

}  // namespace Push_Server
}  // namespace Qel

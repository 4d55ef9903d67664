#include "push_crypto.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>

#include <vector>

namespace Qel {
namespace Push_Server {

std::string Base64UrlEncode(const unsigned char* pData, uint32_t nLength) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return std::string();
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    CBio chain(BIO_push(b64, mem));
    if (nLength > 0 && BIO_write(chain.get(), pData, static_cast<int>(nLength)) <= 0) return std::string();
    if (BIO_flush(chain.get()) != 1) return std::string();
    char* out = nullptr;
    long n = BIO_get_mem_data(mem, &out);
    std::string text;
    text.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        char c = out[i];
        if (c == '=') continue;
        text.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return text;
}

std::string Base64UrlEncode(const std::string& strData) {
    return Base64UrlEncode(reinterpret_cast<const unsigned char*>(strData.data()),
                           static_cast<uint32_t>(strData.size()));
}

namespace {
// An encrypted key fails to read: OpenSSL's own callback would ask for its
// pass phrase on the process's terminal and wait there.
int NoPassPhrase(char*, int, int, void*) { return -1; }
}  // namespace

CPkey ReadPrivateKey(const std::string& strPem) {
    CBio bio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())));
    if (!bio) return CPkey();
    return CPkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
}

std::string DigestSign(EVP_MD_CTX* pCtx, EVP_PKEY* pKey, const std::string& strInput) {
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    size_t len = 0;
    if (!pCtx || !md || EVP_DigestSignInit(pCtx, nullptr, md, nullptr, pKey) != 1 ||
        EVP_DigestSignUpdate(pCtx, strInput.data(), strInput.size()) != 1 ||
        EVP_DigestSignFinal(pCtx, nullptr, &len) != 1)
        return std::string();
    std::string sig(len, '\0');
    if (EVP_DigestSignFinal(pCtx, reinterpret_cast<unsigned char*>(&sig[0]), &len) != 1) return std::string();
    sig.resize(len);
    return sig;
}

std::string Es256Sign(EVP_PKEY* pKey, const std::string& strInput) {
    CMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return std::string();
    std::string der = DigestSign(ctx.get(), pKey, strInput);
    if (der.empty()) return std::string();
    // DER SEQUENCE { r, s } -> 32-byte R || 32-byte S, as JWS wants it.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CEcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return std::string();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    unsigned char raw[64];
    if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) return std::string();
    return Base64UrlEncode(raw, sizeof raw);
}

bool IsP256Key(EVP_PKEY* pKey) {
    if (EVP_PKEY_get_base_id(pKey) != EVP_PKEY_EC) return false;
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pKey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

}  // namespace Push_Server
}  // namespace Qel

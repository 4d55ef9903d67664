// Web Push's encryption, per message: EceEncrypt as the provider calls it,
// beside the crypto every message needs whatever the code around it (a
// fresh P-256 key, its public point, ECDH with the subscription's key, the
// HMACs of the key derivation, AES-128-GCM of one record), each step with
// OpenSSL's cheapest calls and every handle kept. The difference is what
// the code costs above the floor.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "util/push_crypto.h"
#include "util/push_ece.h"

namespace ps = Qel::Push_Server;

namespace {

struct SSubscription {
    std::string strPublic, strAuth;
    SSubscription() {
        ps::CPkey ua = ps::NewP256Key();
        strPublic = ps::P256PublicPoint(ua.get());
        unsigned char auth[16];
        RAND_bytes(auth, sizeof auth);
        strAuth.assign(reinterpret_cast<char*>(auth), sizeof auth);
    }
};

const std::string kPlain = "hello";

void BM_EceEncrypt(benchmark::State& state) {
    SSubscription sub;
    std::string body;
    for (auto _ : state) {
        if (!ps::EceEncrypt(kPlain, sub.strPublic, sub.strAuth, body)) state.SkipWithError("EceEncrypt failed");
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_EceEncrypt);

struct SKept {
    EVP_PKEY_CTX* pKeygen = nullptr;
    EVP_PKEY* pPeer = nullptr;
    EVP_CIPHER* pGcm = nullptr;
    EVP_CIPHER_CTX* pCipher = nullptr;
    EVP_MAC* pMac = nullptr;
    EVP_MAC_CTX* pHmac = nullptr;
    explicit SKept(const SSubscription& sub) {
        pKeygen = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_keygen_init(pKeygen);
        EVP_PKEY_CTX_set_group_name(pKeygen, "P-256");
        pPeer = ps::P256PublicKey(sub.strPublic).release();
        pGcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        pCipher = EVP_CIPHER_CTX_new();
        pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        pHmac = EVP_MAC_CTX_new(pMac);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(pHmac, params);
    }
    ~SKept() {
        EVP_MAC_CTX_free(pHmac);
        EVP_MAC_free(pMac);
        EVP_CIPHER_CTX_free(pCipher);
        EVP_CIPHER_free(pGcm);
        EVP_PKEY_free(pPeer);
        EVP_PKEY_CTX_free(pKeygen);
    }
    void Hmac(const unsigned char* pKey, size_t nKey, const unsigned char* pData, size_t nData, unsigned char* pOut) {
        size_t n = 0;
        EVP_MAC_init(pHmac, pKey, nKey, nullptr);
        EVP_MAC_update(pHmac, pData, nData);
        EVP_MAC_final(pHmac, pOut, &n, 32);
    }
};

EVP_PKEY* Keygen(SKept& k) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(k.pKeygen, &key);
    return key;
}

void Derive(EVP_PKEY* pKey, EVP_PKEY* pPeer, unsigned char* pSecret) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pKey, nullptr);
    size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer_ex(ctx, pPeer, 0);  // checked once, when it was parsed
    EVP_PKEY_derive(ctx, pSecret, &n);
    EVP_PKEY_CTX_free(ctx);
}

// The floor: everything RFC 8291 needs for one message.
void BM_Floor(benchmark::State& state) {
    SSubscription sub;
    SKept k(sub);
    unsigned char salt[16], as_public[65], secret[32], prk_key[32], ikm[32], prk[32], cek[32], nonce[32];
    unsigned char info[13 + 1 + 65 + 65 + 1], out[256];
    std::memcpy(info, "WebPush: info", 13);
    info[13] = 0;
    std::memcpy(info + 14, sub.strPublic.data(), 65);
    info[sizeof info - 1] = 1;
    static const unsigned char kCekInfo[] = "Content-Encoding: aes128gcm\0\1";
    static const unsigned char kNonceInfo[] = "Content-Encoding: nonce\0\1";
    for (auto _ : state) {
        RAND_bytes(salt, sizeof salt);
        EVP_PKEY* key = Keygen(k);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, as_public, sizeof as_public, &len);
        Derive(key, k.pPeer, secret);
        EVP_PKEY_free(key);
        std::memcpy(info + 79, as_public, 65);
        k.Hmac(reinterpret_cast<const unsigned char*>(sub.strAuth.data()), 16, secret, 32, prk_key);
        k.Hmac(prk_key, 32, info, sizeof info, ikm);
        k.Hmac(salt, 16, ikm, 32, prk);
        k.Hmac(prk, 32, kCekInfo, sizeof kCekInfo - 1, cek);
        k.Hmac(prk, 32, kNonceInfo, sizeof kNonceInfo - 1, nonce);
        unsigned char record[16];
        std::memcpy(record, kPlain.data(), kPlain.size());
        record[kPlain.size()] = 2;
        int n = 0, fin = 0;
        EVP_EncryptInit_ex2(k.pCipher, k.pGcm, cek, nonce, nullptr);
        EVP_EncryptUpdate(k.pCipher, out, &n, record, static_cast<int>(kPlain.size() + 1));
        EVP_EncryptFinal_ex(k.pCipher, out + n, &fin);
        EVP_CIPHER_CTX_ctrl(k.pCipher, EVP_CTRL_GCM_GET_TAG, 16, out + n + fin);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Floor);

// Its two costly steps alone.
void BM_Keygen(benchmark::State& state) {
    SSubscription sub;
    SKept k(sub);
    for (auto _ : state) EVP_PKEY_free(Keygen(k));
}
BENCHMARK(BM_Keygen);

void BM_Derive(benchmark::State& state) {
    SSubscription sub;
    SKept k(sub);
    EVP_PKEY* key = Keygen(k);
    unsigned char secret[32];
    for (auto _ : state) {
        Derive(key, k.pPeer, secret);
        benchmark::DoNotOptimize(secret);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Derive);

// What a kept subscription key saves: its point parsed and checked.
void BM_ParsePeer(benchmark::State& state) {
    SSubscription sub;
    for (auto _ : state) benchmark::DoNotOptimize(ps::P256PublicKey(sub.strPublic).get());
}
BENCHMARK(BM_ParsePeer);

// And what the peer's check inside EVP_PKEY_derive_set_peer costs.
void BM_DeriveCheckingPeer(benchmark::State& state) {
    SSubscription sub;
    SKept k(sub);
    EVP_PKEY* key = Keygen(k);
    unsigned char secret[32];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        size_t n = 32;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, k.pPeer);
        EVP_PKEY_derive(ctx, secret, &n);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(secret);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_DeriveCheckingPeer);

void BM_QKeygen(benchmark::State& state) {
    for (auto _ : state) ps::NewP256Key();
}
BENCHMARK(BM_QKeygen);

}  // namespace

BENCHMARK_MAIN();

#include "webpush.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "send.h"
#include "setup.h"

namespace qelpush {

namespace {

using CKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string Base64Url(const unsigned char* p, size_t n) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kDigits[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kDigits[(acc << (6 - bits)) & 0x3F]);
    return out;
}

std::string PublicOf(EVP_PKEY* pKey) {
    unsigned char pub[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len) != 1 ||
        len != sizeof pub)
        return std::string();
    return Base64Url(pub, len);
}

CKey ReadKey(const std::string& strPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())),
                                                 &BIO_free);
    return CKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr,
                &EVP_PKEY_free);
}

}  // namespace

std::string WebPushSubscription(const std::string& strFileOrJson) {
    size_t first = strFileOrJson.find_first_not_of(" \t\r\n");
    std::string text = first != std::string::npos && strFileOrJson[first] == '{'
                           ? strFileOrJson
                           : ReadWholeFile(strFileOrJson, "--subscription file");
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("endpoint"))
        throw SUsageError{"--subscription is not a subscription's JSON ({\"endpoint\":..,\"keys\":{..}})"};
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    doc.Accept(w);
    return b.GetString();
}

std::string WebPushMessage(const std::string& strSubscriptionJson, const std::string& strPayload, long long nTtl,
                           const std::string& strUrgency, const std::string& strTopic) {
    std::string json = "{\"subscription\":" + strSubscriptionJson;
    if (!strPayload.empty()) json += ",\"payload\":" + JsonString(strPayload);
    if (nTtl >= 0) json += ",\"ttl\":" + std::to_string(nTtl);
    if (!strUrgency.empty()) json += ",\"urgency\":" + JsonString(strUrgency);
    if (!strTopic.empty()) json += ",\"topic\":" + JsonString(strTopic);
    return json + "}";
}

std::string WebPushAppConfig(const std::string& strKeyFile, const std::string& strSubject) {
    if (strKeyFile.empty()) throw SUsageError{"missing --vapid-key (a PEM file: qelpush webpush-keys --out FILE)"};
    if (strSubject.compare(0, 7, "mailto:") != 0 && strSubject.compare(0, 8, "https://") != 0)
        throw SUsageError{"--subject must be a mailto: or https: URL"};
    std::string pem = ReadWholeFile(strKeyFile, "VAPID key file");
    std::string problem = CheckPrivateKey(pem, EVP_PKEY_EC, "EC (P-256)");
    if (!problem.empty()) throw SUsageError{"VAPID key file " + strKeyFile + " " + problem};
    std::string config =
        "{\"webpush\":{\"vapid_private_key\":" + JsonString(pem) + ",\"subject\":" + JsonString(strSubject) + "}}";
    OPENSSL_cleanse(&pem[0], pem.size());
    return config;
}

std::string WebPushPublicKey(const std::string& strKeyFile) {
    std::string pem;
    try {
        pem = ReadWholeFile(strKeyFile, "VAPID key file");
    } catch (const SUsageError&) {
        return std::string();
    }
    CKey key = ReadKey(pem);
    OPENSSL_cleanse(&pem[0], pem.size());
    return key ? PublicOf(key.get()) : std::string();
}

int WriteWebPushKey(const std::string& strOutFile, std::string& strPublic, std::string& strWhy) {
    CKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        strWhy = "no key could be made";
        return kExitFailed;
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    int fd = open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        strWhy = "cannot create " + strOutFile + " (it must not exist yet)";
        return kExitUsage;
    }
    bool written = write(fd, data, static_cast<size_t>(n)) == n;
    close(fd);
    if (!written) {
        strWhy = "cannot write " + strOutFile;
        return kExitFailed;
    }
    strPublic = PublicOf(key.get());
    return kExitDelivered;
}

int RunWebPushKeys(const std::string& strOutFile) {
    if (strOutFile.empty()) {
        std::fprintf(stderr, "qelpush webpush-keys: --out FILE is required (the private key goes only there)\n");
        return kExitUsage;
    }
    std::string pub, why;
    int rc = WriteWebPushKey(strOutFile, pub, why);
    if (rc != kExitDelivered) {
        std::fprintf(stderr, "qelpush webpush-keys: %s\n", why.c_str());
        return rc;
    }
    std::printf("private key (PEM, P-256): %s\n", strOutFile.c_str());
    std::printf("public key (applicationServerKey, base64url): %s\n", pub.c_str());
    std::printf("send with: qelpush send webpush --vapid-key %s --subject mailto:you@example.com --subscription FILE "
                "--payload TEXT\n",
                strOutFile.c_str());
    return kExitDelivered;
}

}  // namespace qelpush

// API keys: a request's key is known by its SHA-256 digest, compared with
// every digest of the config in constant time; `qelpush api-key new`.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serve_core.h"

namespace qelpush {
namespace serve {

std::string KeyDigest(const std::string& strKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(strKey.data(), strKey.size(), digest, &n, EVP_sha256(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), n);
}

std::set<std::string> AppsOfKey(const SServed& served, const std::string& strDigest) {
    std::set<std::string> apps;
    if (strDigest.size() != 32) return apps;
    // No early end: the time taken says nothing about which digest matched.
    for (const auto& app : served.keys)
        for (const std::string& d : app.second)
            if (d.size() == 32 && CRYPTO_memcmp(d.data(), strDigest.data(), 32) == 0) apps.insert(app.first);
    return apps;
}

}  // namespace serve

int RunApiKeyNew(const std::string& strOutFile) {
    if (strOutFile.empty()) {
        std::fprintf(stderr, "qelpush api-key new: --out FILE is needed (the key goes there, never to the output)\n");
        return 2;
    }
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::fprintf(stderr, "qelpush api-key new: no random bytes from OpenSSL\n");
        return 1;
    }
    // base64url without padding: safe in a header, a shell and a URL.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string key = "qpk_";
    unsigned bits = 0;
    int n = 0;
    for (unsigned char c : raw) {
        bits = (bits << 8) | c;
        n += 8;
        while (n >= 6) {
            n -= 6;
            key.push_back(kAlphabet[(bits >> n) & 63]);
        }
    }
    if (n > 0) key.push_back(kAlphabet[(bits << (6 - n)) & 63]);
    OPENSSL_cleanse(raw, sizeof raw);
    // Its own file, readable by its owner alone, never over another.
    int fd = open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "qelpush api-key new: cannot make %s (%s)\n", strOutFile.c_str(), std::strerror(errno));
        return 1;
    }
    std::string line = key + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    written = close(fd) == 0 && written;
    std::string digest = serve::KeyDigest(key), hex;
    OPENSSL_cleanse(&key[0], key.size());
    OPENSSL_cleanse(&line[0], line.size());
    if (!written) {
        unlink(strOutFile.c_str());
        std::fprintf(stderr, "qelpush api-key new: cannot write %s\n", strOutFile.c_str());
        return 1;
    }
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : digest) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    std::printf("config: \"api_keys\": [\"sha256:%s\"]\n", hex.c_str());
    std::fprintf(stderr, "The key is in %s: give it to the app's backend (Authorization: Bearer KEY); only its digest "
                         "goes in the config, in the app's object (or the top level's for app \"default\").\n",
                 strOutFile.c_str());
    return 0;
}

}  // namespace qelpush

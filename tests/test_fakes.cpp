// The APNs fakes themselves, driven by a plain HTTP/2 client (libcurl) with
// tokens signed here: the two developer teams and their connections, and
// the endpoint with certificate authentication. Tests of the plug-in build
// on these verdicts, so a fake that accepts what APNs refuses hides faults.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fake_services.h"
#include "fake_services_command.h"

extern char** environ;

using qelfakes::CFakeService;
using qelfakes::CFakeServices;
using qelfakes::SApnsTeam;
using qelfakes::SRequest;

namespace {

std::string Base64Url(const unsigned char* p, size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
        if (i + 2 < n) out += kAlphabet[v & 63];
    }
    return out;
}

std::string Base64Url(const std::string& s) {
    return Base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// An ES256 provider token as Apple describes it, signed with the key in strKeyFile.
std::string ProviderToken(const std::string& strKeyFile, const std::string& strTeam, const std::string& strKid) {
    std::string key = qelfakes::ReadFile(strKeyFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!pkey) return std::string();
    std::string input = Base64Url("{\"alg\":\"ES256\",\"kid\":\"" + strKid + "\"}") + "." +
                        Base64Url("{\"iss\":\"" + strTeam + "\",\"iat\":" + std::to_string(std::time(nullptr)) + "}");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t n = 0;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        return std::string();
    std::vector<unsigned char> der(n);
    if (EVP_DigestSign(md.get(), der.data(), &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        return std::string();
    // JWS wants r and s, 32 bytes each, not DER.
    const unsigned char* pDer = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &pDer, static_cast<long>(n)),
                                                              &ECDSA_SIG_free);
    if (!sig) return std::string();
    unsigned char raw[64];
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
        return std::string();
    return input + "." + Base64Url(raw, sizeof raw);
}

// The SHA-256 fingerprint of a PEM certificate, as Node shows it ("AB:CD:...").
std::string Fingerprint(const std::string& strPemFile) {
    std::string pem = qelfakes::ReadFile(strPemFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return std::string();
    std::string out;
    char hex[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        out += hex;
    }
    return out;
}

size_t Collect(char* pData, size_t nSize, size_t nCount, void* pOut) {
    static_cast<std::string*>(pOut)->append(pData, nSize * nCount);
    return nSize * nCount;
}

struct SAnswer {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
};

// One client: one connection for all its requests, as libcurl keeps it.
class CClient {
public:
    CClient() : m_curl(curl_easy_init(), &curl_easy_cleanup) {}
    // Client authentication for every request that follows.
    void Certificate(const std::string& strCert, const std::string& strKey, const char* pType,
                     const std::string& strPassword) {
        curl_easy_setopt(m_curl.get(), CURLOPT_SSLCERT, strCert.c_str());
        curl_easy_setopt(m_curl.get(), CURLOPT_SSLCERTTYPE, pType);
        if (!strKey.empty()) curl_easy_setopt(m_curl.get(), CURLOPT_SSLKEY, strKey.c_str());
        if (!strPassword.empty()) curl_easy_setopt(m_curl.get(), CURLOPT_KEYPASSWD, strPassword.c_str());
    }
    SAnswer Post(const CFakeService& service, const std::vector<std::string>& vecHeaders) {
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
        for (const auto& h : vecHeaders) {
            curl_slist* p = curl_slist_append(headers.get(), h.c_str());
            if (p) {
                headers.release();
                headers.reset(p);
            }
        }
        SAnswer a;
        std::string url = service.BaseUrl() + "/3/device/a1b2c3d4";
        CURL* h = m_curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, CFakeServices::Get().CaFile().c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{\"aps\":{\"alert\":\"hi\"}}");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
        a.rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        return a;
    }
    SAnswer Push(const std::string& strToken) {
        return Post(CFakeServices::Get().Apns(),
                    {"apns-topic: com.example.app", "apns-push-type: alert", "authorization: bearer " + strToken});
    }

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_curl;
};

const char kInvalidToken[] = "{\"reason\":\"InvalidProviderToken\"}";

class FakeApnsTest : public ::testing::Test {
protected:
    void SetUp() override { fakes.Reset(); }
    void TearDown() override { fakes.Reset(); }
    std::string Token(const SApnsTeam& key, const SApnsTeam& ids) {
        std::string t = ProviderToken(key.keyFile, ids.teamId, ids.keyId);
        EXPECT_FALSE(t.empty()) << "cannot sign with " << key.keyFile;
        return t;
    }
    CFakeServices& fakes = CFakeServices::Get();
    const SApnsTeam& a = fakes.ApnsTeamA();
    const SApnsTeam& b = fakes.ApnsTeamB();
};

TEST_F(FakeApnsTest, EachTokenIsCheckedWithTheKeyOfTheTeamItNames) {
    ASSERT_EQ(a.teamId, "TEAM123456");
    ASSERT_EQ(a.keyId, "KEYID12345");
    ASSERT_EQ(a.keyFile, fakes.ApnsKeyFile());
    ASSERT_NE(b.teamId, a.teamId);
    ASSERT_NE(b.keyId, a.keyId);
    ASSERT_EQ(b.keyFile, fakes.ApnsKeyFileB());
    SApnsTeam b_with_a_kid{b.teamId, a.keyId, b.keyFile};
    SApnsTeam a_with_b_kid{a.teamId, b.keyId, a.keyFile};
    SApnsTeam other_a{"TEAM", "KEY", a.keyFile};  // tests name team A as they like
    struct {
        const char* what;
        const SApnsTeam& key;
        const SApnsTeam& ids;
        long status;
        const char* team;
    } cases[] = {
        {"team B", b, b, 200, "B"},
        {"team A", a, a, 200, "A"},
        {"other IDs with team A's key", a, other_a, 200, "A"},
        {"team B's IDs signed with team A's key", a, b, 403, "B"},
        {"team A's IDs signed with team B's key", b, a, 403, "A"},
        {"team B with team A's key ID", b, b_with_a_kid, 403, "B"},
        {"team A with team B's key ID", a, a_with_b_kid, 403, "A"},
    };
    size_t seen_a = 0, seen_b = 0;
    for (const auto& c : cases) {
        CClient client;  // a connection of its own
        SAnswer got = client.Push(Token(c.key, c.ids));
        ASSERT_EQ(got.rc, CURLE_OK) << c.what;
        EXPECT_EQ(got.status, c.status) << c.what;
        EXPECT_EQ(got.body, c.status == 200 ? "" : kInvalidToken) << c.what;
        // Recorded among its own team's requests only.
        bool is_b = std::string(c.team) == "B";
        auto reqs = (is_b ? fakes.ApnsB() : fakes.Apns()).Requests();
        ASSERT_EQ(reqs.size(), (is_b ? ++seen_b : ++seen_a)) << c.what;
        EXPECT_EQ((is_b ? fakes.Apns() : fakes.ApnsB()).Requests().size(), is_b ? seen_a : seen_b) << c.what;
        EXPECT_EQ(reqs.back().team, c.team) << c.what;
        EXPECT_EQ(reqs.back().jwtVerified, c.status == 200) << c.what;
        EXPECT_FALSE(reqs.back().refusedForSharing) << c.what;
    }
    // A bearer that is no JWT stays unjudged, as before teams.
    CClient client;
    SAnswer got = client.Push("aaa.bbb.ccc");
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(fakes.Apns().Requests().size(), seen_a + 1);
    EXPECT_EQ(fakes.Apns().Requests().back().team, "");
}

// Apple: one connection carries one team's provider tokens.
TEST_F(FakeApnsTest, AConnectionBelongsToTheTeamOfItsFirstToken) {
    CClient first;
    EXPECT_EQ(first.Push(Token(a, a)).status, 200);
    SAnswer second = first.Push(Token(b, b));
    ASSERT_EQ(second.rc, CURLE_OK);
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.body, kInvalidToken);
    EXPECT_EQ(first.Push(Token(a, a)).status, 200) << "the connection stays team A's";

    auto reqs_a = fakes.Apns().Requests();
    auto reqs_b = fakes.ApnsB().Requests();
    ASSERT_EQ(reqs_a.size(), 2u);
    ASSERT_EQ(reqs_b.size(), 1u);
    EXPECT_EQ(reqs_b[0].connection, reqs_a[0].connection) << "libcurl opened a second connection";
    EXPECT_EQ(reqs_a[1].connection, reqs_a[0].connection);
    EXPECT_EQ(reqs_b[0].team, "B");
    EXPECT_TRUE(reqs_b[0].jwtVerified) << "the token itself is good";
    EXPECT_TRUE(reqs_b[0].refusedForSharing);
    EXPECT_FALSE(reqs_a[1].refusedForSharing);
    EXPECT_EQ(fakes.ApnsB().Connections(), 0);

    // Team B on a connection of its own; the binding goes by team, not by token.
    CClient other;
    EXPECT_EQ(other.Push(Token(b, b)).status, 200);
    EXPECT_EQ(other.Push(Token(b, b)).status, 200);
    EXPECT_EQ(other.Push(Token(a, a)).status, 403);
    EXPECT_EQ(fakes.ApnsB().Connections(), 1);
    EXPECT_EQ(fakes.Apns().Connections(), 2) << "every TLS connection of the port";
    reqs_a = fakes.Apns().Requests();
    ASSERT_EQ(reqs_a.size(), 3u);
    EXPECT_TRUE(reqs_a[2].refusedForSharing);
}

TEST_F(FakeApnsTest, TeamsAreScriptedApart) {
    fakes.ApnsB().Script({qelfakes::SReply::Status(410, "{\"reason\":\"Unregistered\"}")});
    fakes.Apns().Script({qelfakes::SReply::Status(500, "{\"reason\":\"InternalServerError\"}")});
    CClient for_b, for_a;
    EXPECT_EQ(for_b.Push(Token(b, b)).status, 410);
    EXPECT_EQ(for_b.Push(Token(b, b)).status, 200) << "team B's script is used up";
    EXPECT_EQ(for_a.Push(Token(a, a)).status, 500);
    EXPECT_EQ(for_a.Push(Token(a, a)).status, 200);
    // A refusal takes no scripted reply.
    fakes.ApnsB().Script({qelfakes::SReply::Status(410, "{\"reason\":\"Unregistered\"}")});
    EXPECT_EQ(for_a.Push(Token(b, b)).status, 403);
    EXPECT_EQ(for_b.Push(Token(b, b)).status, 410);
}

// Certificate authentication: only a certificate from the client CA gets to
// the handler; its UID is the topic it covers.
TEST_F(FakeApnsTest, CertificateEndpointTakesOnlyItsClientCertificates) {
    const qelfakes::SClientCert& good = fakes.ClientCert();
    const qelfakes::SClientCert& untrusted = fakes.UntrustedClientCert();
    ASSERT_EQ(good.uid, "com.example.certapp");
    ASSERT_EQ(untrusted.uid, "com.example.otherapp");
    std::string password = qelfakes::ReadFile(good.p12PasswordFile);
    ASSERT_FALSE(password.empty());
    struct {
        const char* what;
        const char* cert;  // "", "pem", "p12", "untrusted"
        const char* topic;
        const char* type;
        long status;  // 0: no HTTP answer at all
        const char* body;
    } cases[] = {
        {"no certificate", "", "com.example.certapp", "alert", 0, ""},
        {"a certificate from another CA", "untrusted", "com.example.otherapp", "alert", 0, ""},
        {"the certificate and key as PEM", "pem", "com.example.certapp", "alert", 200, ""},
        {"the PKCS#12 with its password", "p12", "com.example.certapp", "alert", 200, ""},
        {"no topic: the certificate's", "pem", nullptr, "alert", 200, ""},
        {"a push type's topic under it", "pem", "com.example.certapp.voip", "voip", 200, ""},
        {"no topic for a push type that needs a suffix", "pem", nullptr, "voip", 400,
         "{\"reason\":\"InvalidPushType\"}"},
        {"another app's topic", "pem", "com.example.otherapp", "alert", 400, "{\"reason\":\"TopicDisallowed\"}"},
    };
    size_t answered = 0;
    for (const auto& c : cases) {
        CClient client;
        std::string kind = c.cert;
        if (kind == "pem") client.Certificate(good.certFile, good.keyFile, "PEM", "");
        if (kind == "p12") client.Certificate(good.p12File, "", "P12", password);
        if (kind == "untrusted") client.Certificate(untrusted.certFile, untrusted.keyFile, "PEM", "");
        std::vector<std::string> headers = {std::string("apns-push-type: ") + c.type};
        if (c.topic) headers.push_back(std::string("apns-topic: ") + c.topic);
        SAnswer got = client.Post(fakes.ApnsCert(), headers);
        EXPECT_EQ(got.status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_NE(got.rc, CURLE_OK) << c.what;
            continue;
        }
        ASSERT_EQ(got.rc, CURLE_OK) << c.what;
        EXPECT_EQ(got.body, c.body) << c.what;
        ++answered;
    }
    EXPECT_EQ(fakes.ApnsCert().RefusedHandshakes(), 2);
    EXPECT_EQ(fakes.ApnsCert().Connections(), static_cast<int>(answered));
    auto reqs = fakes.ApnsCert().Requests();
    ASSERT_EQ(reqs.size(), answered) << "a refused handshake reached the handler";
    std::string fingerprint = Fingerprint(good.certFile);
    ASSERT_FALSE(fingerprint.empty());
    for (const SRequest& r : reqs) {
        EXPECT_EQ(r.certUid, "com.example.certapp");
        EXPECT_EQ(r.certFingerprint, fingerprint);
        EXPECT_NE(r.certSubject.find("CN=Apple Push Services: com.example.certapp"), std::string::npos) << r.certSubject;
    }
    // The token fakes know nothing of certificates.
    EXPECT_TRUE(fakes.Apns().Requests().empty());
}


// `qelpush fake-services` names the new credentials' files, never their
// content, and its apps configuration is JSON whose key files are the teams'.
TEST(FakeServicesCommandTest, PrintsTeamsAndCertificatesButNoSecret) {
    qeltest::CFakeServicesCommand command(QELPUSH_CLI);
    // Read while the fakes still run: their folder goes with them.
    std::string text;
    for (const std::string& l : command.LinesUpTo("/reset")) text += l + "\n";
    ASSERT_NE(text.find("/reset"), std::string::npos) << text;
    // The word after a line's label.
    auto after = [&](const std::string& strLabel) {
        size_t at = text.find("\n  " + strLabel + " ");
        if (at == std::string::npos) return std::string();
        at = text.find_first_not_of(' ', at + 3 + strLabel.size());
        return text.substr(at, text.find_first_of(" \n", at) - at);
    };
    size_t p12 = text.find(".p12.password");
    ASSERT_NE(p12, std::string::npos) << text;
    size_t start = text.rfind(' ', p12) + 1;
    std::string password = qelfakes::ReadFile(text.substr(start, p12 + 13 - start));
    ASSERT_FALSE(password.empty()) << "no p12 password file named";
    EXPECT_EQ(text.find(password), std::string::npos) << "the p12 password is shown";
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << "a key's content is shown";
    EXPECT_EQ(after("apns-cert").rfind("https://127.0.0.1:", 0), 0u) << text;
    for (const char* label : {"client CA", "client cert", "its PKCS#12", "untrusted cert"})
        EXPECT_FALSE(qelfakes::ReadFile(after(label)).empty()) << label << "\n" << text;
    EXPECT_NE(qelfakes::ReadFile(after("its key")).find("PRIVATE KEY"), std::string::npos) << text;

    size_t from = text.find("{", text.find("apps configuration"));
    size_t to = text.find("\n  }\n", from);
    ASSERT_NE(to, std::string::npos) << text;
    rapidjson::Document doc;
    doc.Parse(text.substr(from, to + 4 - from).c_str());
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("apps") && doc["apps"].IsObject()) << text;
    std::vector<std::string> teams;
    for (const auto& app : doc["apps"].GetObject()) {
        ASSERT_TRUE(app.value.IsObject() && app.value.HasMember("apns")) << text;
        const auto& apns = app.value["apns"];
        ASSERT_TRUE(apns["team_id"].IsString() && apns["key_id"].IsString() && apns["key_file"].IsString()) << text;
        teams.emplace_back(apns["team_id"].GetString());
        std::string key = qelfakes::ReadFile(apns["key_file"].GetString());
        EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos) << apns["key_file"].GetString();
    }
    EXPECT_EQ(teams, (std::vector<std::string>{"TEAM123456", "TEAMB67890"}));
}

}  // namespace

// Web Push: the content coding against RFC 8291's worked example, and the
// provider against the fake push service, which decrypts each message with
// the subscription's keys and verifies its VAPID JWT: what arrives, how each
// answer ends, and which endpoints are refused (at the call, or when the
// connection's addresses are not allowed).
#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>

#include <ctime>
#include <string>
#include <vector>

#include "net/push_address_policy.h"
#include "net/push_http.h"
#include "plugin_test.h"
#include "util/push_crypto.h"
#include "util/push_ece.h"

using namespace qeltest;
using qelfakes::CFakeServices;
using qelfakes::SReply;
namespace ps = Qel::Push_Server;

namespace {

std::string B64u(const std::string& strText) {
    std::string out;
    EXPECT_TRUE(ps::Base64UrlDecode(strText, out)) << strText;
    return out;
}

TEST(EceTest, ReproducesTheWorkedExampleOfRfc8291) {
    ps::CPkey sender = ps::P256KeyFromScalar(B64u("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
    ASSERT_TRUE(sender);
    EXPECT_EQ(ps::Base64UrlEncode(ps::P256PublicPoint(sender.get())),
              "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    std::string body;
    ASSERT_TRUE(ps::EceEncryptWith(
        "When I grow up, I want to be a watermelon",
        B64u("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
        B64u("BTBZMqHH6r4Tts7J_aSIgg"), sender.get(), B64u("DGv6ra1nlYgDCS1FRnbzlw"), body));
    EXPECT_EQ(ps::Base64UrlEncode(body),
              "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6"
              "PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
    // Two messages never share a key or a salt.
    std::string a, b;
    std::string ua = B64u("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    ASSERT_TRUE(ps::EceEncrypt("x", ua, B64u("BTBZMqHH6r4Tts7J_aSIgg"), a));
    ASSERT_TRUE(ps::EceEncrypt("x", ua, B64u("BTBZMqHH6r4Tts7J_aSIgg"), b));
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
    EXPECT_NE(a.substr(21, 65), b.substr(21, 65));
    EXPECT_FALSE(ps::EceEncrypt(std::string(ps::kEcePlaintextMax + 1, 'x'), ua, B64u("BTBZMqHH6r4Tts7J_aSIgg"), a));
}

// Subscriptions' keys are kept, a bounded number of them: a key met again,
// or again after more than the cache holds came in between, encrypts as it
// did the first time, and never as another subscription's.
TEST(EceTest, KeptSubscriptionKeysEncryptAsTheFirstTime) {
    ps::CPkey sender = ps::P256KeyFromScalar(B64u("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
    ASSERT_TRUE(sender);
    const std::string salt = B64u("DGv6ra1nlYgDCS1FRnbzlw"), auth = B64u("BTBZMqHH6r4Tts7J_aSIgg");
    std::vector<std::string> subs;
    for (int i = 0; i < 1100; ++i) subs.push_back(ps::P256PublicPoint(ps::NewP256Key().get()));
    std::string first, again, other;
    ASSERT_TRUE(ps::EceEncryptWith("m", subs[0], auth, sender.get(), salt, first));
    ASSERT_TRUE(ps::EceEncryptWith("m", subs[0], auth, sender.get(), salt, again));
    EXPECT_EQ(again, first);
    for (size_t i = 1; i < subs.size(); ++i) ASSERT_TRUE(ps::IsP256Point(subs[i])) << i;
    ASSERT_TRUE(ps::EceEncryptWith("m", subs[0], auth, sender.get(), salt, again));
    EXPECT_EQ(again, first);
    ASSERT_TRUE(ps::EceEncryptWith("m", subs[1], auth, sender.get(), salt, other));
    EXPECT_NE(other, first);
    // A point off the curve is never kept as a key.
    std::string off = subs[2];
    off[64] = static_cast<char>(off[64] ^ 1);
    EXPECT_FALSE(ps::IsP256Point(off));
    EXPECT_FALSE(ps::EceEncryptWith("m", off, auth, sender.get(), salt, other));
}

TEST(AddressPolicyTest, PublicAddressesAndTheListedOnes) {
    struct SCase {
        const char* pAddress;
        bool bPublic;
    } cases[] = {
        {"8.8.8.8", true},         {"1.1.1.1", true},          {"10.1.2.3", false},       {"172.16.0.1", false},
        {"172.31.255.255", false}, {"192.168.1.1", false},     {"100.64.0.1", false},     {"127.0.0.1", false},
        {"169.254.1.1", false},    {"0.0.0.0", false},         {"224.0.0.1", false},      {"255.255.255.255", false},
        {"198.18.0.1", false},     {"192.0.2.1", false},       {"2001:4860::8888", true}, {"::1", false},
        {"::", false},             {"fe80::1", false},         {"fc00::1", false},        {"fd12:3456::1", false},
        {"ff02::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2001:db8::1", false},
        {"2002:7f00:1::", false},  {"64:ff9b::7f00:1", false}, {"2001::1", false},
    };
    auto policy = ps::CAddressPolicy::Parse("127.0.0.0/8, ::1/128");
    ASSERT_TRUE(policy);
    for (const SCase& c : cases) {
        sockaddr_storage ss = {};
        if (std::string(c.pAddress).find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.pAddress, &a->sin6_addr), 1);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.pAddress, &a->sin_addr), 1);
        }
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ss);
        EXPECT_EQ(ps::IsPublicAddress(sa), c.bPublic) << c.pAddress;
        bool loopback = std::string(c.pAddress) == "127.0.0.1" || std::string(c.pAddress) == "::1" ||
                        std::string(c.pAddress) == "::ffff:127.0.0.1";
        EXPECT_EQ(policy->Listed(sa), loopback) << c.pAddress;
        // A public address only on 443; a listed one on any port.
        EXPECT_EQ(policy->Allows(sa, 443), c.bPublic || loopback) << c.pAddress;
        EXPECT_EQ(policy->Allows(sa, 8443), loopback) << c.pAddress;
    }
    for (const char* bad : {"127.0.0.1", "127.0.0.0/33", "10.0.0.1/8", "::1/129", "abc/8", "127.0.0.0/8,",
                            "127.0.0.0/08", "127.0.0.0/ 8", "1.2.3/24", "127.0.0.0/8;10.0.0.0/8"})
        EXPECT_FALSE(ps::CAddressPolicy::Parse(bad)) << bad;
}

// A new VAPID key in PEM.
std::string NewVapidPem() {
    ps::CPkey key = ps::NewP256Key();
    ps::CBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

std::string PublicOfPem(const std::string& strPem) {
    ps::CPkey key = ps::ReadPrivateKey(strPem);
    return ps::Base64UrlEncode(ps::P256PublicPoint(key.get()));
}

const char kSubject[] = "mailto:ops@example.com";

class WebPushTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        PushServer_SetReportCallback(&COutcomes::Callback);
        ASSERT_EQ(PushServer_SetEndpoint("webpush-allow", "127.0.0.0/8,::1/128"), 0);
        m_pem = NewVapidPem();
        InitDataV20 d = BaseInit();
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
        ASSERT_EQ(PushServer_UpdateApp(0, ("{\"webpush\":{\"vapid_private_key\":" + JsonQuoted(m_pem) +
                                           ",\"subject\":\"" + kSubject + "\"}}")
                                              .c_str()),
                  0);
    }
    void TearDown() override {
        ExpectNoSecret(*m_log, m_pem.substr(40, 40));
        CPluginTest::TearDown();
    }
    // A message for the subscription with the members given after it.
    static std::string Message(const std::string& strSubscription, const std::string& strMore = std::string()) {
        return "{\"subscription\":" + strSubscription + strMore + "}";
    }
    static std::string EndpointOf(const std::string& strSubscription) {
        rapidjson::Document doc;
        doc.Parse(strSubscription.c_str());
        return doc["endpoint"].GetString();
    }
    // Sends and waits for its report.
    SOutcome SendOne(const std::string& strJson) {
        size_t before = COutcomes::Get().All().size();
        int id = PushServer_SendJson(MPU_WEBPUSH, strJson.c_str(), 9);
        EXPECT_GT(id, 0) << strJson.substr(0, 300);
        if (id <= 0) return SOutcome{};
        EXPECT_TRUE(COutcomes::Get().WaitFor(before + 1));
        for (const SOutcome& o : COutcomes::Get().All())
            if (o.nMsgID == id) return o;
        ADD_FAILURE() << "no report for " << id;
        return SOutcome{};
    }
    std::string m_pem;
};

TEST_F(WebPushTest, TheBrowserDecryptsThePayloadAndVerifiesTheVapidToken) {
    CFakeServices& f = CFakeServices::Get();
    // HTTP/2 where the push service offers it, HTTP/1.1 where not.
    for (const char* service : {"webpush", "webpush-h1"}) {
        SCOPED_TRACE(service);
        f.Reset();
        std::string sub = f.NewSubscription(service);
        std::string origin = "https://localhost:" + std::to_string(f.Service(service).Port());
        std::string text = "caf\xc3\xa9 \xe2\x98\x95 \"quoted\" \\ line\nend";
        SOutcome a = SendOne(Message(sub, ",\"payload\":" + JsonQuoted(text) +
                                              ",\"ttl\":600,\"urgency\":\"high\",\"topic\":\"order-17_A\""));
        SOutcome b = SendOne(Message(sub, ",\"payload\":{\"n\":[1,2.5,true,null],\"s\":\"\\u00e9\"}"));
        SOutcome c = SendOne(Message(sub));  // no payload: no body at all
        for (const SOutcome& o : {a, b, c}) {
            EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
            EXPECT_EQ(o.nHttpStatus, 201);
            EXPECT_EQ(o.nMpuType, MPU_WEBPUSH);
        }
        std::vector<qelfakes::SRequest> got = f.Service(service).Requests(3, 5000);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].httpVersion, std::string(service) == "webpush" ? "2.0" : "1.1");
        EXPECT_TRUE(got[0].webpushDecrypted) << got[0].webpushError;
        EXPECT_EQ(got[0].webpushPlain, text);
        EXPECT_EQ(got[0].webpushRecordSize, 4096);
        EXPECT_EQ(got[0].Header("content-encoding"), "aes128gcm");
        EXPECT_EQ(got[0].Header("ttl"), "600");
        EXPECT_EQ(got[0].Header("urgency"), "high");
        EXPECT_EQ(got[0].Header("topic"), "order-17_A");
        EXPECT_EQ(got[1].webpushPlain, "{\"n\":[1,2.5,true,null],\"s\":\"\xc3\xa9\"}");
        EXPECT_EQ(got[1].Header("ttl"), "86400");
        EXPECT_EQ(got[1].HeaderCount("urgency"), 0);
        EXPECT_EQ(got[1].HeaderCount("topic"), 0);
        EXPECT_TRUE(got[2].body.empty());
        EXPECT_EQ(got[2].HeaderCount("content-encoding"), 0);
        for (const qelfakes::SRequest& r : got) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_TRUE(r.vapidVerified) << r.vapidWhy;
            EXPECT_EQ(r.vapidAud, origin);
            EXPECT_EQ(r.vapidSub, kSubject);
            EXPECT_EQ(r.vapidK, PublicOfPem(m_pem));
            long long now = static_cast<long long>(std::time(nullptr));
            EXPECT_GT(r.vapidExp, now + 11 * 3600);
            EXPECT_LE(r.vapidExp, now + 24 * 3600);
            // One token per origin while it lasts.
            EXPECT_EQ(r.Header("authorization"), got[0].Header("authorization"));
        }
    }
}

TEST_F(WebPushTest, TheLargestPayloadFitsOneRecordAndOneMoreByteIsRefused) {
    CFakeServices& f = CFakeServices::Get();
    std::string sub = f.NewSubscription();
    std::string most(3993, 'p');
    SOutcome o = SendOne(Message(sub, ",\"payload\":\"" + most + "\""));
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_DELIVERED) << o.strReason;
    std::vector<qelfakes::SRequest> got = f.WebPush().Requests(1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].webpushPlain, most);
    EXPECT_EQ(PushServer_SendJson(MPU_WEBPUSH, Message(sub, ",\"payload\":\"" + most + "q\"").c_str(), 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
}

TEST_F(WebPushTest, EachAnswerHasItsOutcome) {
    CFakeServices& f = CFakeServices::Get();
    struct SCase {
        SReply reply;
        int nOutcome;
        const char* pReason;  // "" for any
        int nRetryAfter;
    } cases[] = {
        {SReply::Status(201), PUSH_OUTCOME_DELIVERED, "", -1},
        {SReply::Status(404, "{\"reason\":\"NotFound\"}"), PUSH_OUTCOME_TOKEN_INVALID, "NotFound", -1},
        {SReply::Status(410, ""), PUSH_OUTCOME_TOKEN_INVALID, "HTTP 410", -1},
        {SReply::Status(413, "{\"message\":\"Payload too large\"}"), PUSH_OUTCOME_REJECTED, "Payload too large", -1},
        {[] {
             SReply r = SReply::Status(429, "slow down");
             r.headers["retry-after"] = "7";
             return r;
         }(),
         PUSH_OUTCOME_FAILED, "slow down", 7},
        {SReply::Status(400, "{\"reason\":\"BadEncryption\",\"message\":\"m\"}"), PUSH_OUTCOME_REJECTED, "BadEncryption", -1},
        {SReply::Status(401, "{\"message\":\"invalid JWT\"}"), PUSH_OUTCOME_REJECTED, "invalid JWT", -1},
        {SReply::Status(403, std::string(300, 'z')), PUSH_OUTCOME_REJECTED, "", -1},
        {[] {
             SReply r = SReply::Status(301);
             r.headers["location"] = "https://127.0.0.1:1/elsewhere";
             return r;
         }(),
         PUSH_OUTCOME_REJECTED, "redirect not followed", -1},
        {SReply::Status(503), PUSH_OUTCOME_FAILED, "HTTP 503", -1},
    };
    std::vector<SReply> replies;
    for (const SCase& c : cases) replies.push_back(c.reply);
    f.WebPush().Script(replies);
    std::string sub = f.NewSubscription();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.reply.status);
        CReports::Get().Clear();
        SOutcome o = SendOne(Message(sub, ",\"payload\":\"hi\""));
        EXPECT_EQ(o.nOutcome, c.nOutcome) << o.strReason;
        EXPECT_EQ(o.nHttpStatus, c.reply.status);
        EXPECT_EQ(o.nAttempts, 1);
        EXPECT_EQ(o.nRetryAfterSeconds, c.nRetryAfter);
        if (*c.pReason) {
            EXPECT_EQ(o.strReason, c.pReason);
        }
        EXPECT_LE(o.strReason.size(), 127u);
        if (c.nOutcome == PUSH_OUTCOME_TOKEN_INVALID) {
            // The subscription is gone: both callbacks name its endpoint.
            EXPECT_EQ(o.strInvalidToken, EndpointOf(sub));
            ASSERT_TRUE(CReports::Get().WaitFor(2));
            bool token_report = false;
            for (const SReport& r : CReports::Get().All())
                token_report = token_report || (r.bHasToken && r.strInvalidToken == EndpointOf(sub));
            EXPECT_TRUE(token_report);
        } else {
            EXPECT_FALSE(o.bHasToken);
        }
    }
    // The redirect's target was never asked: one request per message.
    EXPECT_EQ(f.WebPush().Requests().size(), sizeof cases / sizeof cases[0]);
}

TEST_F(WebPushTest, MessagesTheCallRefuses) {
    CFakeServices& f = CFakeServices::Get();
    std::string sub = f.NewSubscription();
    std::string endpoint = EndpointOf(sub);
    rapidjson::Document doc;
    doc.Parse(sub.c_str());
    std::string p256dh = doc["keys"]["p256dh"].GetString(), auth = doc["keys"]["auth"].GetString();
    std::string port = std::to_string(f.WebPush().Port());
    auto with = [&](const std::string& strEndpoint, const std::string& strP256dh, const std::string& strAuth) {
        return "{\"endpoint\":" + JsonQuoted(strEndpoint) + ",\"keys\":{\"p256dh\":\"" + strP256dh +
               "\",\"auth\":\"" + strAuth + "\"}}";
    };
    // The same point with its first byte saying "compressed", and one off the curve.
    std::string compressed = ps::Base64UrlEncode("\x02" + B64u(p256dh).substr(1, 32));
    std::string raw = B64u(p256dh);
    raw[64] = static_cast<char>(raw[64] ^ 1);
    std::string off_curve = ps::Base64UrlEncode(raw);
    const std::string cases[] = {
        Message(with("http://localhost:" + port + "/push/x", p256dh, auth)),
        Message(with("https://127.0.0.1:" + port + "/push/x", p256dh, auth)),
        Message(with("https://[::1]:" + port + "/push/x", p256dh, auth)),
        Message(with("https://127.1:" + port + "/push/x", p256dh, auth)),
        Message(with("https://0x7f000001/push/x", p256dh, auth)),
        Message(with("https://user:pw@localhost:" + port + "/push/x", p256dh, auth)),
        Message(with("https://localhost:" + port + "/push/x#frag", p256dh, auth)),
        Message(with("https://localhost:" + port + "/" + std::string(1024, 'a'), p256dh, auth)),
        Message(with("https://localhost:" + port + "/push/a b", p256dh, auth)),
        Message(with("https://local_host:" + port + "/push/x", p256dh, auth)),
        Message(with(endpoint, compressed, auth)),
        Message(with(endpoint, off_curve, auth)),
        Message(with(endpoint, p256dh, ps::Base64UrlEncode(std::string(15, 'a')))),
        Message(with(endpoint, p256dh, "not*base64")),
        Message(sub, ",\"payload\":\"x\",\"extra\":1"),
        Message(sub, ",\"ttl\":-1"),
        Message(sub, ",\"ttl\":\"60\""),
        Message(sub, ",\"urgency\":\"urgent\""),
        Message(sub, ",\"topic\":\"" + std::string(33, 't') + "\""),
        Message(sub, ",\"topic\":\"a.b\""),
        Message(sub, ",\"payload\":\"\\udc00\""),
        Message(sub, ",\"payload\":" + std::string(40, '[') + std::string(40, ']')),
        "{\"payload\":\"no subscription\"}",
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(PushServer_SendJson(MPU_WEBPUSH, c.c_str(), 0), -1) << c.substr(0, 200);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID) << c.substr(0, 200);
    }
    // Without an address list, no port but 443 is taken.
    ASSERT_EQ(PushServer_SetEndpoint("webpush-allow", ""), 0);
    EXPECT_EQ(PushServer_SendJson(MPU_WEBPUSH, Message(sub).c_str(), 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    // No record form.
    FCM_INFO record = {endpoint.c_str(), "x", "y"};
    EXPECT_EQ(PushServer_SendMsg(MPU_WEBPUSH, &record, 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_UNSUPPORTED);
    EXPECT_TRUE(f.WebPush().Requests().empty());
    ExpectNoSecret(*m_log, auth);
}

TEST_F(WebPushTest, AddressesOutsideTheListAreRefusedWhenTheConnectionResolves) {
    CFakeServices& f = CFakeServices::Get();
    for (const char* service : {"webpush", "webpush-h1"}) {
        SCOPED_TRACE(service);
        f.Reset();
        std::string sub = f.NewSubscription(service);
        // Learnt first: the HTTP/1.1-only service's later requests go to libcurl.
        EXPECT_EQ(SendOne(Message(sub)).nOutcome, PUSH_OUTCOME_DELIVERED);
        // A list without loopback: "localhost" resolves to an address outside it.
        ASSERT_EQ(PushServer_SetEndpoint("webpush-allow", "192.0.2.0/24"), 0);
        SOutcome o = SendOne(Message(sub, ",\"payload\":\"x\""));
        EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_REJECTED);
        EXPECT_EQ(o.strReason, "endpoint address not allowed");
        EXPECT_EQ(o.nHttpStatus, 0);
        // A malformed list changes nothing.
        EXPECT_EQ(PushServer_SetEndpoint("webpush-allow", "127.0.0.0/8,nonsense"), -1);
        EXPECT_EQ(SendOne(Message(sub)).strReason, "endpoint address not allowed");
        ASSERT_EQ(PushServer_SetEndpoint("webpush-allow", "127.0.0.0/8,::1/128"), 0);
        EXPECT_EQ(SendOne(Message(sub)).nOutcome, PUSH_OUTCOME_DELIVERED);
        EXPECT_EQ(f.Service(service).Requests().size(), 2u);
    }
}

// libcurl's own connections (HTTP/1.x) are checked on the address libcurl
// is about to connect to, whatever the HTTP/2 engine saw before.
TEST_F(WebPushTest, LibcurlConnectsOnlyToAllowedAddresses) {
    CFakeServices& f = CFakeServices::Get();
    ps::SHttpRequest request;
    request.strUrl = EndpointOf(f.NewSubscription("webpush-h1"));
    request.eVersion = ps::SHttpRequest::EVersion::Http10;
    ps::SHttpResult result;
    // Outside the list, and no list at all (a cleared one): refused before any byte left.
    for (const char* list : {"192.0.2.0/24", ""}) {
        request.pAddressPolicy = ps::CAddressPolicy::Parse(list);
        EXPECT_EQ(ps::PerformOnce(request, result), CURLE_COULDNT_CONNECT) << list;
        EXPECT_EQ(result.strError, "endpoint address not allowed");
        EXPECT_TRUE(result.bNotSent);
    }
    request.pAddressPolicy = ps::CAddressPolicy::Parse("127.0.0.1/32");
    EXPECT_EQ(ps::PerformOnce(request, result), CURLE_OK);
    EXPECT_EQ(result.nStatus, 401);  // reached: no VAPID token on it
    EXPECT_EQ(f.WebPushH1().Requests().size(), 1u);
}

TEST_F(WebPushTest, ANameThatDoesNotResolveFailsNotSent) {
    std::string sub = CFakeServices::Get().NewSubscription();
    rapidjson::Document doc;
    doc.Parse(sub.c_str());
    std::string msg = "{\"subscription\":{\"endpoint\":\"https://no-such-push-service.invalid/push/1\",\"keys\":" +
                      std::string("{\"p256dh\":\"") + doc["keys"]["p256dh"].GetString() + "\",\"auth\":\"" +
                      doc["keys"]["auth"].GetString() + "\"}}}";
    SOutcome o = SendOne(msg);
    EXPECT_EQ(o.nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(o.nHttpStatus, 0);
    EXPECT_NE(o.strReason.find("resolve"), std::string::npos) << o.strReason;
}

TEST_F(WebPushTest, AConfigurationWithoutAUsableKeyOrSubjectIsRefused) {
    const std::string cases[] = {
        "{\"webpush\":{\"vapid_private_key\":" + JsonQuoted(m_pem) + "}}",
        "{\"webpush\":{\"subject\":\"mailto:a@b.c\"}}",
        "{\"webpush\":{\"vapid_private_key\":" + JsonQuoted(m_pem) + ",\"subject\":\"ops@example.com\"}}",
        "{\"webpush\":{\"vapid_private_key\":\"-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE KEY-----\\n\","
        "\"subject\":\"mailto:a@b.c\"}}",
        "{\"webpush\":{\"vapid_private_key\":" + JsonQuoted(m_pem) + ",\"subject\":\"mailto:a@b.c\",\"x\":1}}",
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(PushServer_AddApp("web", c.c_str()), -1) << c.substr(c.size() > 80 ? c.size() - 80 : 0);
        EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
    }
}

}  // namespace

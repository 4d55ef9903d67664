// PushServer_SetServiceProxy: every service through a CONNECT proxy (the
// tests' own tunnel proxy on loopback), over HTTP/2 on the delivery engine
// and over HTTP/1.x on libcurl; tunnels that fail leave nothing at the
// service; the URL's checks.
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "forward_proxy.h"
#include "net/push_settings.h"
#include "plugin_test.h"

using namespace Qel::Push_Server;
using qeltest::COutcomes;
using qeltest::CPluginTest;
using qeltest::CReports;
using qeltest::CTunnelProxy;
using qeltest::SOutcome;
using qeltest::STunnelProxyOptions;
using qelfakes::CFakeService;
using qelfakes::CFakeServices;

namespace {

const char kUser[] = "push-user";
// As given in the URL, and as the proxy must receive it once decoded.
const char kPasswordInUrl[] = "pr0xy%40pa55%3Aword%25";
const char kPassword[] = "pr0xy@pa55:word%";
const char kUmengSecret[] = "umeng-master-SECRET";

std::string Basic(const std::string& strPair) {
    std::vector<unsigned char> out(4 * ((strPair.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(strPair.data()),
                            static_cast<int>(strPair.size()));
    return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// One service as a host drives it: how it is initialised, what one message
// is, which fake receives it and which proxy setting carries it.
struct SService {
    const char* pName;   // PushServer_SetServiceProxy's
    std::function<CFakeService&()> fnFake;
    std::function<void()> fnInit;
    std::function<int()> fnSend;
};

class ServiceProxyTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        CFakeServices::Get().Config(std::string("{\"umengSecret\":\"") + kUmengSecret + "\"}");
        PushServer_SetReportCallback(&COutcomes::Callback);
        STransferLimits limits;
        limits.nProxyAnswerSeconds = 1;
        limits.nUmengSeconds = 2;  // libcurl's whole-transfer limit covers its CONNECT
        SetTransferLimitsForTest(limits);
        m_pem = qelfakes::ReadFile(CFakeServices::Get().RsaKeyFile());
        m_apns_key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
        m_fcm_key = qeltest::ServiceAccountText("service_account", m_pem);
    }
    void TearDown() override {
        PushServer_UnInit();
        for (const char* secret : {kPassword, kPasswordInUrl, "pr0xy", "SECRET", "PRIVATE KEY"})
            qeltest::ExpectNoSecret(*m_log, secret);
        CPluginTest::TearDown();
    }
    std::vector<SService> Services() {
        CFakeServices& f = CFakeServices::Get();
        return {
            {"apns", [&f]() -> CFakeService& { return f.Apns(); },
             [this] {
                 InitDataV20 d = BaseInit();
                 d.pAPNSTeamID = CFakeServices::Get().ApnsTeamA().teamId.c_str();
                 d.pAPNSKeyID = CFakeServices::Get().ApnsTeamA().keyId.c_str();
                 d.pAPNSAuthKey = m_apns_key.c_str();
                 ASSERT_EQ(PushServer_Init_V20(&d), 0);
             },
             [] {
                 APNS_TOKEN_INFO m = {"a1b2c3", "com.example.app", "hello", nullptr, nullptr, nullptr, nullptr};
                 return PushServer_SendMsg(MPU_APNS_TOKEN, &m, 1);
             }},
            {"fcm", [&f]() -> CFakeService& { return f.Fcm(); },
             [this] {
                 ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, m_fcm_key.c_str(), false, &CReports::Callback), 0);
             },
             [] {
                 FCM_INFO m = {"device-token", "hello", "lk"};
                 return PushServer_SendMsg(MPU_FCM, &m, 2);
             }},
            {"huawei", [&f]() -> CFakeService& { return f.HuaweiPush(); },
             [] {
                 InitDataV20 d = BaseInit();
                 d.pHuaWeiAppID = "1000001";
                 d.pHuaWeiAppSecret = "huawei-SECRET";
                 ASSERT_EQ(PushServer_Init_V20(&d), 0);
             },
             [] {
                 HUAWEI_INFO m = {"t1", "hello", "k1"};
                 return PushServer_SendMsg(MPU_HUAWEI, &m, 3);
             }},
            {"umeng", [&f]() -> CFakeService& { return f.Umeng(); },
             [] {
                 InitDataV20 d = BaseInit();
                 d.pUMengAppKey = "umeng-app-key";
                 d.pUMengAppMasterSecret = kUmengSecret;
                 ASSERT_EQ(PushServer_Init_V20(&d), 0);
             },
             [] {
                 UMENG_INFO m = {"device-token-1", "e1", "m1"};
                 return PushServer_SendMsg(MPU_UMENG, &m, 4);
             }},
        };
    }
    std::string m_pem, m_apns_key, m_fcm_key;
};

std::string ProxyUrl(const CTunnelProxy& proxy, const std::string& strUserPart = std::string()) {
    return "http://" + (strUserPart.empty() ? std::string() : strUserPart + "@") + "127.0.0.1:" +
           std::to_string(proxy.Port());
}

// Every service, through tunnels that work and ones that fail. A failed
// tunnel: the message fails unsent with the proxy's word in its reason, and
// the service saw neither a connection nor a request.
TEST_F(ServiceProxyTest, EveryServiceThroughTheTunnelOrNothingAtTheService) {
    using EMode = STunnelProxyOptions::EMode;
    const std::string user = std::string(kUser) + ":" + kPasswordInUrl;
    struct {
        const char* pCase;
        EMode eMode;
        bool bDemand;         // the proxy wants kUser and kPassword
        std::string strGiven; // the URL's user part
        const char* pReason;  // null: delivered
    } cases[] = {
        {"open proxy", EMode::Tunnel, false, "", nullptr},
        {"credentials", EMode::Tunnel, true, user, nullptr},
        {"no credentials: 407", EMode::Tunnel, true, "", "proxy answered 407"},
        {"wrong password: 407", EMode::Tunnel, true, std::string(kUser) + ":nope", "proxy answered 407"},
        {"closes at once", EMode::CloseAtOnce, false, "", "proxy"},
        {"never answers", EMode::NeverAnswer, false, "", "proxy"},
    };
    for (const SService& s : Services()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(s.pName) + ": " + c.pCase);
            CFakeServices::Get().Reset();
            CFakeServices::Get().Config(std::string("{\"umengSecret\":\"") + kUmengSecret + "\"}");
            COutcomes::Get().Clear();
            STunnelProxyOptions o;
            o.eMode = c.eMode;
            if (c.bDemand) {
                o.strUser = kUser;
                o.strPassword = kPassword;
            }
            CTunnelProxy proxy(o);
            ASSERT_EQ(PushServer_SetServiceProxy(s.pName, ProxyUrl(proxy, c.strGiven).c_str()), 0);
            s.fnInit();
            ASSERT_GT(s.fnSend(), 0);
            ASSERT_TRUE(COutcomes::Get().WaitFor(1, 15000)) << m_log->Dump();
            SOutcome r = COutcomes::Get().All()[0];
            CFakeService& fake = s.fnFake();
            if (!c.pReason) {
                EXPECT_EQ(r.nOutcome, PUSH_OUTCOME_DELIVERED) << r.strReason;
                EXPECT_EQ(fake.Requests().size(), 1u);
                EXPECT_EQ(proxy.Tunnels(), 1);
                std::string target = "127.0.0.1:" + std::to_string(fake.Port());
                std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
                if (c.bDemand) head += "Proxy-Authorization: " + Basic(std::string(kUser) + ":" + kPassword) + "\r\n";
                ASSERT_FALSE(proxy.Heads().empty());
                // libcurl (Umeng) adds its own lines after ours.
                std::string got = proxy.Heads()[0];
                if (std::string(s.pName) == "umeng") {
                    EXPECT_EQ(got.rfind("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n", 0), 0u) << got;
                    if (c.bDemand) {
                        EXPECT_NE(got.find("\r\nProxy-Authorization: " + Basic(std::string(kUser) + ":" + kPassword) +
                                           "\r\n"),
                                  std::string::npos);
                    }
                } else {
                    EXPECT_EQ(got, head + "\r\n");
                }
            } else {
                EXPECT_EQ(r.nOutcome, PUSH_OUTCOME_FAILED);
                // libcurl names a proxy's status, not a proxy that closed or kept silent.
                bool curl = std::string(s.pName) == "umeng";
                if (!curl || c.eMode == EMode::Tunnel) {
                    EXPECT_NE(r.strReason.find(c.pReason), std::string::npos) << r.strReason;
                }
                EXPECT_EQ(r.nAttempts, 1);
                EXPECT_EQ(fake.Requests().size(), 0u);
                EXPECT_EQ(proxy.Tunnels(), 0);
                if (std::string(s.pName) != "umeng") {
                    EXPECT_EQ(fake.Connections(), 0);
                }
            }
            EXPECT_GE(proxy.Connections(), 1);
            PushServer_UnInit();
            ASSERT_EQ(PushServer_SetServiceProxy(s.pName, nullptr), 0);
        }
    }
}

// "*": the token requests (libcurl) tunnel too, each through its own
// setting's credentials; a setting applies to what is sent after it, and
// removing it sends straight again.
TEST_F(ServiceProxyTest, SettingsApplyToConnectionsOpenedAfterThem) {
    CFakeService& fcm = CFakeServices::Get().Fcm();
    CFakeService& oauth = CFakeServices::Get().GoogleOauth();
    STunnelProxyOptions o;
    o.strUser = kUser;
    o.strPassword = kPassword;
    CTunnelProxy proxy(o);
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, m_fcm_key.c_str(), false, &CReports::Callback), 0);
    auto send = [] {
        FCM_INFO m = {"device-token", "hello", "lk"};
        return PushServer_SendMsg(MPU_FCM, &m, 2);
    };
    ASSERT_GT(send(), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1));
    EXPECT_EQ(proxy.Connections(), 0);
    m_log->Clear();
    std::string url = ProxyUrl(proxy, std::string(kUser) + ":" + kPasswordInUrl);
    ASSERT_EQ(PushServer_SetServiceProxy("*", url.c_str()), 0);
    EXPECT_TRUE(m_log->Contains("proxy of every service: http://***@127.0.0.1:" + std::to_string(proxy.Port()), 3))
        << m_log->Dump();
    // A new token through the tunnel too.
    PushServer_UnInit();
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, m_fcm_key.c_str(), false, &CReports::Callback), 0);
    ASSERT_GT(send(), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(2));
    EXPECT_EQ(proxy.Tunnels(), 2);
    auto heads = proxy.Heads();
    int to_oauth = 0, to_fcm = 0;
    for (const auto& h : heads) {
        to_oauth += h.rfind("CONNECT 127.0.0.1:" + std::to_string(oauth.Port()) + " ", 0) == 0;
        to_fcm += h.rfind("CONNECT 127.0.0.1:" + std::to_string(fcm.Port()) + " ", 0) == 0;
    }
    EXPECT_EQ(to_oauth, 1);
    EXPECT_EQ(to_fcm, 1);
    ASSERT_EQ(PushServer_SetServiceProxy("fcm", ""), 0);
    EXPECT_TRUE(m_log->Contains("proxy of fcm removed", 3));
    ASSERT_GT(send(), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(3));
    EXPECT_EQ(proxy.Tunnels(), 2);
    for (const auto& r : COutcomes::Get().All()) EXPECT_EQ(r.nOutcome, PUSH_OUTCOME_DELIVERED) << r.strReason;
    EXPECT_EQ(fcm.Requests().size(), 3u);
}

// A failed tunnel is a transfer that never left: retried as the policy
// allows, every attempt failing the same way, nothing at the service.
TEST_F(ServiceProxyTest, RefusedTunnelIsRetriedAsNotSent) {
    STunnelProxyOptions o;
    o.strUser = kUser;
    o.strPassword = kPassword;
    CTunnelProxy proxy(o);
    ASSERT_EQ(PushServer_SetRetryPolicy(3, 10, 60000), 0);
    ASSERT_EQ(PushServer_SetServiceProxy("apns", ProxyUrl(proxy).c_str()), 0);
    Services()[0].fnInit();
    ASSERT_GT(Services()[0].fnSend(), 0);
    ASSERT_TRUE(COutcomes::Get().WaitFor(1, 15000)) << m_log->Dump();
    SOutcome r = COutcomes::Get().All()[0];
    EXPECT_EQ(r.nOutcome, PUSH_OUTCOME_FAILED);
    EXPECT_EQ(r.nAttempts, 3);
    EXPECT_NE(r.strReason.find("proxy answered 407"), std::string::npos) << r.strReason;
    EXPECT_EQ(CFakeServices::Get().Apns().Requests().size(), 0u);
    EXPECT_EQ(CFakeServices::Get().Apns().Connections(), 0);
}

// What the URL may be: anything else is refused with one line that shows
// none of it, and the setting before stays.
TEST_F(ServiceProxyTest, ProxyUrlsAreCheckedStrictly) {
    struct {
        const char* pService;
        const char* pUrl;
        int nResult;
    } cases[] = {
        {"apns", "http://127.0.0.1:3128", 0},
        {"fcm", "HTTP://proxy.example:8080/", 0},
        {"huawei", "http://[::1]:3128", 0},
        {"umeng", "http://u:pr0xy%3Aq@proxy-1.example:1", 0},
        {"google-oauth", "http://u@h:65535", 0},
        {"*", nullptr, 0},
        {"*", "", 0},
        {"apns", "https://h:1", -1},
        {"apns", "socks5://h:1", -1},
        {"apns", "http://h", -1},
        {"apns", "http://h:0", -1},
        {"apns", "http://h:65536", -1},
        {"apns", "http://h:8o", -1},
        {"apns", "http://:80", -1},
        {"apns", "http://h:80/path", -1},
        {"apns", "http://h:80?x=1", -1},
        {"apns", "http://h:80#f", -1},
        {"apns", "http://h :80", -1},
        {"apns", "http://u:pr0xy@h:80\r\nX-Evil: 1", -1},
        {"apns", "http://u%0d%0aX-Evil:pr0xy@h:80", -1},
        {"apns", "http://u:pr0xy%00@h:80", -1},
        {"apns", "http://u:pr0xy%zz@h:80", -1},
        {"apns", "http://u%3Ax:pr0xy@h:80", -1},
        {"apns", "http://u:pr0xy@x@h:80", -1},
        {"apns", "http://:pr0xy@h:80", -1},
        {"apns", "http://h/x:80", -1},
        {"apns", "http://[::1:80", -1},
        {"apns", "http://h\xc3\xa9:80", -1},
        {"gcm", "http://h:80", -1},
        {"", "http://h:80", -1},
        {nullptr, "http://h:80", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pService ? c.pService : "(null)") + " " + (c.pUrl ? c.pUrl : "(null)"));
        m_log->Clear();
        EXPECT_EQ(PushServer_SetServiceProxy(c.pService, c.pUrl), c.nResult);
        if (c.nResult == 0) continue;
        EXPECT_EQ(m_log->Lines().size(), 1u) << m_log->Dump();
        EXPECT_FALSE(m_log->Contains("X-Evil"));
    }
    // A URL that names a user shows it as *** only.
    m_log->Clear();
    ASSERT_EQ(PushServer_SetServiceProxy("apns", "http://push-user:pr0xy-pa55@h:3128"), 0);
    EXPECT_TRUE(m_log->Contains("proxy of apns: http://***@h:3128", 3)) << m_log->Dump();
    auto proxy = ParseProxyUrl("http://push-user:pr0xy%40pa55%3A@h:3128", nullptr);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->strUser, "push-user");
    EXPECT_EQ(proxy->strPassword, "pr0xy@pa55:");
    EXPECT_EQ(proxy->strAuthorization, Basic("push-user:pr0xy@pa55:"));
    EXPECT_EQ(proxy->Origin(), "http://h:3128");
}

}  // namespace

// The exported entry points, driven as a host drives them.
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "plugin_test.h"

using qeltest::CPluginTest;
using qeltest::CReports;

namespace {

class ExportsTest : public CPluginTest {};

TEST_F(ExportsTest, SecondInitChangesNothing) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);
    m_log->Clear();
    EXPECT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "key", false, nullptr), 0);
    auto lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text.rfind("[Qel::Push_Server::PushServer_Init]hava already init[", 0), 0u) << lines[0].text;
    // No FCM provider was created by the second call.
    FCM_INFO fcm = {"t", "b", "k"};
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm, 0), -1);
    EXPECT_TRUE(m_log->Contains("not init fcm moudle, abandoning fcm message"));
}

TEST_F(ExportsTest, InitWithNothingLogsEveryServiceSkippedAndRefusesEveryType) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);
    const char* expected[] = {
        "not pass gcm project name ,so it will not init gcm moudle",
        "not pass fcm project name ,so it will not init fcm moudle",
        "not pass iphone certify, so it will not init iphone push moudle",
        "not pass ipad certify, so it will not init ipad push moudle",
        "init success!",
        "init params:\r\n pIPhoneCertName:\r\n pIPadCertName:\r\n pGcmProjectName:\r\n bSandBox:0",
    };
    auto lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 6u) << m_log->Dump();
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[i].level, 3);
        EXPECT_NE(lines[i].text.find(expected[i]), std::string::npos) << lines[i].text;
        // Format: "[function]text[file(line)]".
        EXPECT_EQ(lines[i].text.rfind("[Qel::Push_Server::PushServer_Init]", 0), 0u);
        EXPECT_NE(lines[i].text.find("Push_Server.cpp("), std::string::npos);
        EXPECT_EQ(lines[i].text.back(), ']');
    }

    struct {
        int type;
        const char* line;
    } refusals[] = {
        {0, "gcm is not support, abandoning gcm message"},
        {1, "not init fcm moudle, abandoning fcm message"},
        {2, "not init iphone moudle, abandoning iphone message"},
        {3, "not init ipad moudle, abandoning ipad message"},
        {4, "not init Umeng moudle, abandoning Umeng message"},
        {5, "not init Umeng-HD moudle, abandoning Umeng-HD message"},
        {6, "not init apns token moudle, abandoning apns token message"},
        {7, "not init HuaWei moudle, abandoning HuaWei message"},
        {8, "no Web Push in the app's configuration, abandoning Web Push message"},
        {9, "unknow mpu type:9"},
        {-1, "unknow mpu type:-1"},
    };
    APNS_TOKEN_INFO any = {"ab", "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    for (const auto& r : refusals) {
        m_log->Clear();
        EXPECT_EQ(PushServer_SendMsg(r.type, &any, 7), -1) << r.type;
        auto l = m_log->Lines();
        ASSERT_EQ(l.size(), 1u) << r.type;
        EXPECT_EQ(l[0].level, 5);
        EXPECT_EQ(l[0].text.rfind("[Qel::Push_Server::PushServer_SendMsg]", 0), 0u);
        EXPECT_NE(l[0].text.find(r.line), std::string::npos) << l[0].text;
    }
    EXPECT_TRUE(CReports::Get().All().empty());
}

TEST_F(ExportsTest, CertificateNamesAreRefusedServices) {
    ASSERT_EQ(PushServer_Init("iphone.p12", "ipad.p12", "gcm-project", nullptr, true, nullptr), 0);
    EXPECT_EQ(m_log->Count("capn is not supported!", 3), 2);
    EXPECT_EQ(m_log->Count("GCM is not supported!", 3), 1);
    EXPECT_TRUE(m_log->Contains(
        "init params:\r\n pIPhoneCertName:iphone.p12\r\n pIPadCertName:ipad.p12\r\n pGcmProjectName:gcm-project\r\n bSandBox:1"));
    APNS_TOKEN_INFO any = {"ab", "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(PushServer_SendMsg(MPU_IPHONE, &any, 0), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_IPAD, &any, 0), -1);
}

TEST_F(ExportsTest, NullMessageIsRefusedWhateverTheType) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);
    for (int type : {0, 1, 6, 8}) {
        m_log->Clear();
        EXPECT_EQ(PushServer_SendMsg(type, nullptr, 0), -1);
        EXPECT_EQ(m_log->Count("msg is NULL", 5), 1);
        EXPECT_EQ(m_log->Lines().size(), 1u);
    }
}

TEST_F(ExportsTest, CallsBeforeInitAreRefused) {
    FCM_INFO fcm = {"t", "b", "k"};
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm, 0), -1);
    EXPECT_EQ(PushServer_AddToken("token"), -1);
    EXPECT_EQ(PushServer_SetProxy("127.0.0.1", 8080), -1);
    EXPECT_EQ(m_log->Count("[Qel::Push_Server::PushServer_SendMsg]not init yet", 5), 1);
    EXPECT_EQ(m_log->Count("[Qel::Push_Server::PushServer_AddToken]not init yet", 5), 1);
    EXPECT_EQ(m_log->Count("[Qel::Push_Server::PushServer_SetProxy]not init yet", 5), 1);
    // A null address is refused with its own line, even before init.
    m_log->Clear();
    EXPECT_EQ(PushServer_SetProxy(nullptr, 8080), -1);
    EXPECT_EQ(m_log->Count("param pProxyAddr is NULL", 5), 1);
    EXPECT_EQ(m_log->Lines().size(), 1u);
}

TEST_F(ExportsTest, SetProxyAndAddTokenRules) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, nullptr, false, nullptr), 0);
    m_log->Clear();
    EXPECT_EQ(PushServer_SetProxy("127.0.0.1", 3128), 0);  // no FCM provider: silently nothing
    EXPECT_TRUE(m_log->Lines().empty());
    EXPECT_EQ(PushServer_SetProxy(nullptr, 3128), -1);
    EXPECT_EQ(PushServer_AddToken("token"), 0);
    EXPECT_EQ(PushServer_AddToken(nullptr), -1);
    EXPECT_EQ(m_log->Count("Token is NULL", 5), 1);
}

TEST_F(ExportsTest, UnInitBeforeAnyInitIsHarmless) {
    PushServer_UnInit();
    auto lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text.rfind("[Qel::Push_Server::PushServer_UnInit]Uninit success![", 0), 0u);
}

TEST_F(ExportsTest, InitAgainAfterUnInit) {
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "key-one", false, &CReports::Callback), 0);
    PushServer_UnInit();
    FCM_INFO fcm = {"t", "b", "k"};
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm, 0), -1);
    m_log->Clear();
    ASSERT_EQ(PushServer_Init(nullptr, nullptr, nullptr, "key-two", false, &CReports::Callback), 0);
    EXPECT_FALSE(m_log->Contains("hava already init"));
    EXPECT_TRUE(m_log->Contains("init success!"));
}

TEST_F(ExportsTest, InitV20NullRecordFails) {
    EXPECT_EQ(PushServer_Init_V20(nullptr), -1);
    EXPECT_EQ(m_log->Count("[Qel::Push_Server::PushServer_Init_V20]Init Data V20 is NULL", 5), 1);
}

TEST_F(ExportsTest, InitV20WithOnlyHuaweiSetsUpOnlyHuawei) {
    InitDataV20 d = BaseInit();
    d.pHuaWeiAppID = "1000001";
    d.pHuaWeiAppSecret = "huawei-secret-value";
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    int apns_skip = m_log->IndexOf("not pass iphone certify, so it will not init iphone push moudle");
    int umeng_skip = m_log->IndexOf("not pass Umeng keys, so it will not init Umeng push moudle");
    int hd_skip = m_log->IndexOf("not pass Umeng-HD keys, so it will not init Umeng-HD push moudle");
    int params = m_log->IndexOf("init params:\r\n pUMengAppKey:\r\n pHuaWeiAppID:1000001\r\n bSandBox:0");
    // The inner PushServer_Init also logs its iPhone line; the V20 one comes after its success line.
    auto lines = m_log->Lines();
    int v20_apns = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.rfind("[Qel::Push_Server::PushServer_Init_V20]not pass iphone", 0) == 0) v20_apns = int(i);
    ASSERT_GE(v20_apns, 0) << m_log->Dump();
    EXPECT_NE(lines[v20_apns + 1].text.find("init success!"), std::string::npos);
    EXPECT_LT(v20_apns, umeng_skip);
    EXPECT_LT(umeng_skip, hd_skip);
    EXPECT_LT(hd_skip, params);
    EXPECT_GE(apns_skip, 0);
    EXPECT_FALSE(m_log->Contains("not pass HuaWei keys"));
    APNS_TOKEN_INFO apns = {"ab", "topic", nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(PushServer_SendMsg(MPU_APNS_TOKEN, &apns, 0), -1);
    UMENG_INFO umeng = {"t", "e", "m"};
    EXPECT_EQ(PushServer_SendMsg(MPU_UMENG, &umeng, 0), -1);
    EXPECT_EQ(PushServer_SendMsg(MPU_UMENG_HD, &umeng, 0), -1);
}

TEST_F(ExportsTest, InitV20NeedsEveryFieldOfAService) {
    InitDataV20 d = BaseInit();
    d.pUMengAppKey = "umeng-key";  // no master secret
    d.pAPNSTeamID = "TEAM";
    d.pAPNSKeyID = "KEY";
    d.pAPNSAuthKey = "-----BEGIN PRIVATE KEY-----\n...";
    d.pHuaWeiAppID = "1000001";  // no secret
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    EXPECT_TRUE(m_log->Contains("not pass Umeng keys"));
    EXPECT_TRUE(m_log->Contains("not pass HuaWei keys"));
    EXPECT_FALSE(m_log->Contains("[Qel::Push_Server::PushServer_Init_V20]not pass iphone certify"));
    HUAWEI_INFO hw = {"t", "b", "k"};
    EXPECT_EQ(PushServer_SendMsg(MPU_HUAWEI, &hw, 0), -1);
}

TEST_F(ExportsTest, ParameterLinesHoldNoSecret) {
    InitDataV20 d = BaseInit();
    d.pFcmProjectName = "fcm-server-key-SECRET1";
    d.pUMengAppKey = "umeng-app-key";
    d.pUMengAppMasterSecret = "umeng-master-SECRET2";
    d.pUMengHDAppKey = "umeng-hd-key";
    d.pUMengHDAppMasterSecret = "umeng-hd-master-SECRET3";
    d.pAPNSTeamID = "TEAM";
    d.pAPNSKeyID = "KEY";
    d.pAPNSAuthKey = "apns-key-SECRET4";
    d.pHuaWeiAppID = "1000001";
    d.pHuaWeiAppSecret = "huawei-SECRET5";
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    PushServer_UnInit();
    EXPECT_TRUE(m_log->Contains("pUMengAppKey:umeng-app-key"));
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4", "SECRET5"})
        qeltest::ExpectNoSecret(*m_log, secret);
}

TEST_F(ExportsTest, SettingsRefuseBadInput) {
    struct {
        const char* service;
        const char* url;
        int result;
    } cases[] = {
        {"apns", "https://127.0.0.1:2197", 0},
        {"fcm", "https://fcm.example.com", 0},
        {"umeng", "https://msgapi.example.com/", 0},
        {"huawei-push", "https://[::1]:8443", 0},
        {nullptr, "https://a.example", -1},
        {"gcm", "https://a.example", -1},
        {"apns", nullptr, -1},
        {"apns", "http://a.example", -1},
        {"apns", "https://a.example/path", -1},
        {"apns", "https://a.example?x=1", -1},
        {"apns", "https://user:pw@a.example", -1},
        {"apns", "https://", -1},
        {"apns", "ftp://a.example", -1},
    };
    for (const auto& c : cases) {
        m_log->Clear();
        EXPECT_EQ(PushServer_SetEndpoint(c.service, c.url), c.result)
            << (c.service ? c.service : "null") << " " << (c.url ? c.url : "null");
        EXPECT_EQ(m_log->Count("", 5), c.result == 0 ? 0 : 1);
    }
    // A URL that may carry a password is never echoed.
    qeltest::ExpectNoSecret(*m_log, "user:pw");
    EXPECT_EQ(PushServer_SetCaFile("/nonexistent/ca.pem"), -1);
    EXPECT_EQ(m_log->Count("cannot be read", 5), 1);
    EXPECT_EQ(PushServer_SetCaFile(nullptr), 0);
}

// Every refusal says why through PushServer_LastRefusal, on the refused
// thread only; an acceptance leaves the last reason as it was.
TEST_F(ExportsTest, LastRefusalNamesWhyAMessageWasRefused) {
    FCM_INFO fcm = {"t", "b", "k"};
    EXPECT_EQ(PushServer_SendMsg(MPU_FCM, &fcm, 0), -1);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_NOT_INITIALISED);

    InitDataV20 d = BaseInit();
    d.pFcmProjectName = "fcm-key";
    d.pUMengAppKey = "bad\"key";  // its initialisation fails: no pools, nothing served
    d.pUMengAppMasterSecret = "secret";
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    FCM_INFO fcm_no_token = {nullptr, "b", "k"};
    UMENG_INFO umeng = {"t", "{}", "m"};
    struct {
        int type;
        const void* msg;
        int why;
    } cases[] = {
        {MPU_HUAWEI, &fcm, PUSH_REFUSED_NO_PROVIDER},  {MPU_UMENG, &umeng, PUSH_REFUSED_NO_PROVIDER},
        {MPU_GCM, &fcm, PUSH_REFUSED_UNSUPPORTED},     {MPU_IPHONE, &fcm, PUSH_REFUSED_UNSUPPORTED},
        {42, &fcm, PUSH_REFUSED_UNSUPPORTED},          {MPU_FCM, nullptr, PUSH_REFUSED_INVALID},
        {MPU_FCM, &fcm_no_token, PUSH_REFUSED_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PushServer_SendMsg(c.type, c.msg, 0), -1) << c.type;
        EXPECT_EQ(PushServer_LastRefusal(), c.why) << c.type;
    }
    int other = -1;
    std::thread([&] { other = PushServer_LastRefusal(); }).join();
    EXPECT_EQ(other, PUSH_REFUSED_NONE);
    ASSERT_GT(PushServer_SendMsg(MPU_FCM, &fcm, 0), 0);
    EXPECT_EQ(PushServer_LastRefusal(), PUSH_REFUSED_INVALID);
}

TEST(ExportedSymbols, ExactlyThePublicFunctions) {
    std::string cmd = std::string("nm -D --defined-only '") + QELPUSH_PLUGIN_SO + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) != "A") names.insert(name);
    }
    pclose(p);
    std::set<std::string> expected = {"PushServer_Init",     "PushServer_Init_V20",   "PushServer_UnInit",
                                      "PushServer_SetProxy", "PushServer_SetServiceProxy", "PushServer_SendMsg", "PushServer_AddToken",
                                      "PushServer_SetEndpoint", "PushServer_SetCaFile", "PushServer_SetPacing",
                                      "PushServer_GetStats", "PushServer_LastRefusal", "PushServer_SetReportCallback",
                                      "PushServer_SetRetryPolicy", "PushServer_SendJson",
                                      "PushServer_AddApp", "PushServer_UpdateApp", "PushServer_RemoveApp",
                                      "PushServer_FindApp", "PushServer_SendAppMsg", "PushServer_SendAppJson", "PushServer_SendAppMsgBatch",
                                      "PushServer_ApnsCreateChannel", "PushServer_ApnsDeleteChannel",
                                      "PushServer_ApnsListChannels"};
    EXPECT_EQ(names, expected);
}

}  // namespace

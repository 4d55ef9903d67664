#include "plugin_test.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "message/push_pacing.h"
#include "message/push_retry.h"
#include "net/push_settings.h"

namespace qeltest {

void CPluginTest::SetUp() {
    Qel::Push_Server::ResetSettingsForTest();
    m_log.reset(new CLogCapture);
    CReports::Get().Clear();
    COutcomes::Get().Clear();
}

void CPluginTest::TearDown() {
    PushServer_UnInit();
    PushServer_SetReportCallback(nullptr);
    Qel::Push_Server::ResetRetriesForTest();
    Qel::Push_Server::ResetPacingForTest();
    m_log.reset();
    Qel::Push_Server::ResetSettingsForTest();
}

qelfakes::CFakeServices& CPluginTest::Fakes() {
    qelfakes::CFakeServices& f = qelfakes::CFakeServices::Get();
    f.Reset();
    AimPluginAt(f);
    return f;
}

void AimPluginAt(qelfakes::CFakeServices& fakes) {
    PushServer_SetEndpoint("apns", fakes.Apns().BaseUrl().c_str());
    PushServer_SetEndpoint("apns-development", fakes.Apns().BaseUrl().c_str());
    PushServer_SetEndpoint("fcm", fakes.Fcm().BaseUrl().c_str());
    PushServer_SetEndpoint("google-oauth", fakes.GoogleOauth().BaseUrl().c_str());
    PushServer_SetEndpoint("huawei-oauth", fakes.HuaweiOauth().BaseUrl().c_str());
    PushServer_SetEndpoint("huawei-push", fakes.HuaweiPush().BaseUrl().c_str());
    PushServer_SetEndpoint("umeng", fakes.Umeng().BaseUrl().c_str());
    PushServer_SetCaFile(fakes.CaFile().c_str());
}

InitDataV20 CPluginTest::BaseInit() {
    InitDataV20 d = {};
    d.pfnResultCallback = &CReports::Callback;
    return d;
}

void CPluginTest::InitApnsTeamA() {
    const qelfakes::SApnsTeam& team = qelfakes::CFakeServices::Get().ApnsTeamA();
    m_apns_key = qelfakes::ReadFile(team.keyFile);
    InitDataV20 d = BaseInit();
    d.pAPNSTeamID = team.teamId.c_str();
    d.pAPNSKeyID = team.keyId.c_str();
    d.pAPNSAuthKey = m_apns_key.c_str();
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
}

std::string JsonQuoted(const std::string& strText) {
    std::string out = "\"";
    for (char c : strText) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out + "\"";
}

const char kGoogleTokenUri[] = "https://oauth2.googleapis.com/token";

std::string ServiceAccountText(const std::string& strType, const std::string& strPem, const std::string& strProject,
                               const std::string& strEmail, const std::string& strTokenUri) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    auto member = [&](const char* k, const std::string& v) {
        if (v.empty()) return;
        w.Key(k);
        w.String(v.c_str());
    };
    member("type", strType);
    member("project_id", strProject);
    member("private_key_id", "0123456789abcdef");
    member("private_key", strPem);
    member("client_email", strEmail);
    member("token_uri", strTokenUri);
    w.EndObject();
    return std::string("  \n") + buf.GetString();
}

void ExpectNoSecret(CLogCapture& log, const std::string& strSecret) {
    int hits = 0;
    for (const auto& l : log.Lines())
        if (l.text.find(strSecret) != std::string::npos) ++hits;
    EXPECT_EQ(hits, 0) << "a log line shows a secret";
}

}  // namespace qeltest

#include "plugin_test.h"

#include "push_settings.h"

namespace qeltest {

void CPluginTest::SetUp() {
    Qel::Push_Server::ResetSettingsForTest();
    m_log.reset(new CLogCapture);
    CReports::Get().Clear();
}

void CPluginTest::TearDown() {
    PushServer_UnInit();
    m_log.reset();
    Qel::Push_Server::ResetSettingsForTest();
}

CFakeServices& CPluginTest::Fakes() {
    CFakeServices& f = CFakeServices::Get();
    f.Reset();
    f.AimPlugin();
    return f;
}

InitDataV20 CPluginTest::BaseInit() {
    InitDataV20 d = {};
    d.pfnResultCallback = &CReports::Callback;
    return d;
}

void ExpectNoSecret(CLogCapture& log, const std::string& strSecret) {
    int hits = 0;
    for (const auto& l : log.Lines())
        if (l.text.find(strSecret) != std::string::npos) ++hits;
    EXPECT_EQ(hits, 0) << "a log line shows a secret";
}

}  // namespace qeltest

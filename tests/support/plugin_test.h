// Base fixture for tests that drive the plug-in through its exports: a log
// capture, a clean report list, settings back to their defaults, and
// PushServer_UnInit at the end of every test.
#ifndef QEL_TEST_PLUGIN_TEST_H
#define QEL_TEST_PLUGIN_TEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Push_Server.h"
#include "Push_Server_Settings.h"
#include "fake_services.h"
#include "log_capture.h"

namespace qeltest {

// Sanitizers keep freed memory in quarantine and shadow it, so resident
// size says nothing there; LeakSanitizer checks for leaks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

class CPluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The fake services, reset, with the plug-in aimed at them.
    qelfakes::CFakeServices& Fakes();
    // An init record with the result callback set and nothing else.
    static InitDataV20 BaseInit();
    // PushServer_Init_V20 with the fakes' APNs team A as app 0 (the key
    // kept in m_apns_key while the plug-in runs).
    void InitApnsTeamA();

    std::unique_ptr<CLogCapture> m_log;
    std::string m_apns_key;
};

// A JSON string literal of any text (a PEM's line ends included).
std::string JsonQuoted(const std::string& strText);

// Points the plug-in's endpoints and CA file at the fakes.
void AimPluginAt(qelfakes::CFakeServices& fakes);

// The replies of a table of cases, in order, for one scripted fake. A kept
// connection that dies unanswered is tried once more on a fresh one
// (libcurl's retry), so a "close" reply stands twice.
template <class Cases>
std::vector<qelfakes::SReply> RepliesOf(const Cases& cases) {
    std::vector<qelfakes::SReply> replies;
    for (const auto& c : cases) {
        replies.push_back(c.reply);
        if (c.reply.action == "close") replies.push_back(c.reply);
    }
    return replies;
}

// A service-account key text (FCM HTTP v1); empty values leave a member out.
extern const char kGoogleTokenUri[];
std::string ServiceAccountText(const std::string& strType, const std::string& strPem,
                               const std::string& strProject = "demo-project",
                               const std::string& strEmail = "push@demo-project.iam.gserviceaccount.com",
                               const std::string& strTokenUri = kGoogleTokenUri);

// Fails the test when any captured line holds strSecret.
void ExpectNoSecret(CLogCapture& log, const std::string& strSecret);

}  // namespace qeltest

#endif

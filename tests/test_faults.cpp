// Fault injection: every provider against every way a service can fail.
// After each fault the provider must go on serving: the next message is
// delivered. What the host hears follows each provider's rules.
#include <chrono>
#include <ostream>
#include <string>

#include "net/push_settings.h"
#include "plugin_test.h"
#include "process_info.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

enum class EFault { Refused, ClosedBeforeAnswer, ResetMidResponse, HangPastLimit, Garbage, TenMegabytes, SlowDrip, TlsFailure };
enum class EHeard { Delivered, Failed, Nothing };

struct SProvider {
    const char* name;
    int type;
    const char* fake;      // the fake that takes the fault
    const char* endpoint;  // the plug-in setting that names it
    const char* success;   // that fake's success answer
};

const SProvider kApns = {"apns", MPU_APNS_TOKEN, "apns", "apns", ""};
const SProvider kFcm = {"fcm", MPU_FCM, "fcm", "fcm", R"({"multicast_id":1,"success":1,"failure":0})"};
const SProvider kHuawei = {"huawei", MPU_HUAWEI, "huawei-push", "huawei-push",
                           R"({"code":"80000000","msg":"Success","requestId":"r"})"};
const SProvider kUmeng = {"umeng", MPU_UMENG, "umeng", "umeng", R"({"ret":"SUCCESS","data":{"msg_id":"u"}})"};

struct SFaultCase {
    const SProvider* provider;
    EFault fault;
    EHeard heard;
};

std::string CaseName(const SFaultCase& c) {
    static const char* const kFaults[] = {"Refused", "Closed", "Reset", "Hang", "Garbage", "TenMegabytes", "Drip", "Tls"};
    return std::string(c.provider->name) + "_" + kFaults[static_cast<int>(c.fault)];
}
std::string Name(const ::testing::TestParamInfo<SFaultCase>& info) { return CaseName(info.param); }
void PrintTo(const SFaultCase& c, std::ostream* os) { *os << CaseName(c); }

class FaultTest : public CPluginTest, public ::testing::WithParamInterface<SFaultCase> {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        STransferLimits limits;
        limits.nHttpPostSeconds = 2;
        limits.nApnsSeconds = 2;
        limits.nUmengSeconds = 2;
        SetTransferLimitsForTest(limits);
        m_key = qelfakes::ReadFile(CFakeServices::Get().ApnsKeyFile());
        InitDataV20 d = BaseInit();
        d.pFcmProjectName = "fcm-key";
        d.pAPNSTeamID = "TEAM";
        d.pAPNSKeyID = "KEY";
        d.pAPNSAuthKey = m_key.c_str();
        d.pHuaWeiAppID = "1000001";
        d.pHuaWeiAppSecret = "secret";
        d.pUMengAppKey = "umeng-key";
        d.pUMengAppMasterSecret = "umeng-secret";
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    int Send(int nType, intptr_t nUser) {
        static const APNS_TOKEN_INFO apns = {"a1b2", "topic", "body", nullptr, nullptr, nullptr, nullptr};
        static const FCM_INFO fcm = {"tok", "body", "lk"};
        static const HUAWEI_INFO huawei = {"tok", "body", "lk"};
        static const UMENG_INFO umeng = {"tok", "ext", "msg"};
        const void* rec = nType == MPU_APNS_TOKEN ? static_cast<const void*>(&apns)
                          : nType == MPU_FCM      ? static_cast<const void*>(&fcm)
                          : nType == MPU_HUAWEI   ? static_cast<const void*>(&huawei)
                                                  : static_cast<const void*>(&umeng);
        return PushServer_SendMsg(nType, rec, nUser);
    }
    std::string m_key;
};

TEST_P(FaultTest, ReportsByTheRulesAndGoesOnServing) {
    const SFaultCase& c = GetParam();
    const SProvider& p = *c.provider;
    CFakeServices& fakes = CFakeServices::Get();
    SReply reply = SReply::Status(200, p.success);
    switch (c.fault) {
        case EFault::Refused:
            ASSERT_EQ(PushServer_SetEndpoint(p.endpoint, "https://127.0.0.1:1"), 0);
            break;
        case EFault::TlsFailure:
            ASSERT_EQ(PushServer_SetEndpoint(p.endpoint, fakes.BadCa().BaseUrl().c_str()), 0);
            break;
        case EFault::ClosedBeforeAnswer:
            reply = SReply::Action("close");
            break;
        case EFault::ResetMidResponse:
            reply = SReply::Status(200, std::string(4096, 'r'));
            reply.action = "reset";
            break;
        case EFault::HangPastLimit:
            reply = SReply::Action("hang");
            break;
        case EFault::Garbage:
            reply = SReply::Status(200, "<html><body>\x01\x02 not json {</body></html>");
            break;
        case EFault::TenMegabytes:
            reply.bodyBytes = 10L * 1024 * 1024;
            break;
        case EFault::SlowDrip:
            reply.body = p.success;
            reply.action = "drip";
            reply.dripMs = 15;
            break;
    }
    fakes.Service(p.fake).Script({reply});
    int first = Send(p.type, 1);
    ASSERT_GT(first, 0);
    if (c.heard == EHeard::Nothing) {
        // A lost Umeng send, or a Huawei token that could not be had.
        ASSERT_TRUE(m_log->WaitFor(p.type == MPU_UMENG ? ",lossed!" : "Get Access Token Failed", 1, 15000));
    } else {
        ASSERT_TRUE(CReports::Get().WaitFor(1, 15000)) << m_log->Dump().substr(0, 4000);
        auto r = CReports::Get().All().back();
        EXPECT_EQ(r.nMsgID, first);
        EXPECT_EQ(r.bSuccess, c.heard == EHeard::Delivered);
    }
    // The service recovers; the provider keeps serving.
    qeltest::AimPluginAt(fakes);
    size_t before = CReports::Get().All().size();
    int second = Send(p.type, 2);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(CReports::Get().WaitFor(before + 1, 25000));
    auto last = CReports::Get().All().back();
    EXPECT_EQ(last.nMsgID, second);
    EXPECT_TRUE(last.bSuccess);
}

// An answer longer than the cap ends its transfer, whether it announced its
// length or not: the message fails as on a broken transfer, and the process
// does not grow with the answer.
TEST_F(FaultTest, AnswersBeyondTheCapFailAndStayOutOfMemory) {
    CFakeServices& fakes = CFakeServices::Get();
    struct {
        const SProvider* provider;
        long bytes;
        bool noLength;
    } cases[] = {
        {&kApns, 1L << 20, false},  {&kApns, 32L << 20, true},   {&kFcm, 1L << 20, false},
        {&kFcm, 32L << 20, true},   {&kHuawei, 1L << 20, false}, {&kHuawei, 32L << 20, true},
        {&kUmeng, 32L << 20, true},  // last: a lost Umeng send holds the next ones back
    };
    long before = qeltest::PeakResidentKb();
    size_t reports = 0;
    for (const auto& c : cases) {
        m_log->Clear();
        SReply reply = SReply::Status(200);
        reply.bodyBytes = c.bytes;
        reply.noLength = c.noLength;
        fakes.Service(c.provider->fake).Script({reply});
        int id = Send(c.provider->type, 5);
        ASSERT_GT(id, 0);
        if (c.provider->type == MPU_UMENG) {
            ASSERT_TRUE(m_log->WaitFor(",lossed!"));
        } else {
            ASSERT_TRUE(CReports::Get().WaitFor(++reports)) << c.provider->name;
            auto r = CReports::Get().All().back();
            EXPECT_EQ(r.nMsgID, id);
            EXPECT_FALSE(r.bSuccess) << c.provider->name << " " << c.bytes;
        }
        EXPECT_EQ(m_log->Count("is longer than 65536 bytes: transfer ended", 5), 1) << m_log->Dump();
    }
    if (qeltest::kMeasureMemory) {
        EXPECT_LT(qeltest::PeakResidentKb() - before, 16 * 1024) << "KiB grown";
    }
}

// No answer forges a log line: control characters show escaped, and only
// the first 512 bytes are shown. No endpoint password is logged either.
TEST_F(FaultTest, AnswersCannotForgeLogLines) {
    CFakeServices& fakes = CFakeServices::Get();
    std::string forged = "oops\r\n5 [Forged::Line]all delivered" + std::string(2000, 'y');
    size_t reports = 0;
    for (const SProvider* p : {&kApns, &kFcm, &kHuawei, &kUmeng}) {
        m_log->Clear();
        fakes.Service(p->fake).Script({SReply::Status(400, forged)});
        ASSERT_GT(Send(p->type, 6), 0);
        ASSERT_TRUE(CReports::Get().WaitFor(++reports)) << p->name;
        EXPECT_TRUE(m_log->Contains("oops\\r\\n5 [Forged::Line]all delivered")) << p->name << m_log->Dump();
        EXPECT_TRUE(m_log->Contains("...(2035 bytes)")) << p->name;
        for (const auto& line : m_log->Lines()) {
            EXPECT_EQ(line.text.find("\n5 [Forged"), std::string::npos) << p->name << ": " << line.text;
            EXPECT_EQ(line.text.find(std::string(600, 'y')), std::string::npos) << p->name;
        }
    }
    m_log->Clear();
    EXPECT_EQ(PushServer_SetEndpoint("fcm", "https://push:pw-SECRET@127.0.0.1:1"), -1);
    EXPECT_EQ(PushServer_SetEndpoint("fcm\r\n5 [Forged]", "https://127.0.0.1:1"), -1);
    qeltest::ExpectNoSecret(*m_log, "pw-SECRET");
    EXPECT_TRUE(m_log->Contains("unknown service name:fcm\\r\\n5 [Forged]"));
}

// APNs reads only the status; a status that arrived before a reset counts.
// Umeng reads only the status too, and reports nothing when no answer came.
// An answer longer than the cap is no answer, whatever its status.
const SFaultCase kCases[] = {
    {&kApns, EFault::Refused, EHeard::Failed},
    {&kApns, EFault::ClosedBeforeAnswer, EHeard::Failed},
    {&kApns, EFault::ResetMidResponse, EHeard::Delivered},
    {&kApns, EFault::HangPastLimit, EHeard::Failed},
    {&kApns, EFault::Garbage, EHeard::Delivered},
    {&kApns, EFault::TenMegabytes, EHeard::Failed},
    {&kApns, EFault::SlowDrip, EHeard::Delivered},
    {&kApns, EFault::TlsFailure, EHeard::Failed},
    {&kFcm, EFault::Refused, EHeard::Failed},
    {&kFcm, EFault::ClosedBeforeAnswer, EHeard::Failed},
    {&kFcm, EFault::ResetMidResponse, EHeard::Failed},
    {&kFcm, EFault::HangPastLimit, EHeard::Failed},
    {&kFcm, EFault::Garbage, EHeard::Failed},
    {&kFcm, EFault::TenMegabytes, EHeard::Failed},
    {&kFcm, EFault::SlowDrip, EHeard::Delivered},
    {&kFcm, EFault::TlsFailure, EHeard::Failed},
    {&kHuawei, EFault::Refused, EHeard::Failed},
    {&kHuawei, EFault::ClosedBeforeAnswer, EHeard::Failed},
    {&kHuawei, EFault::ResetMidResponse, EHeard::Failed},
    {&kHuawei, EFault::HangPastLimit, EHeard::Failed},
    {&kHuawei, EFault::Garbage, EHeard::Failed},
    {&kHuawei, EFault::TenMegabytes, EHeard::Failed},
    {&kHuawei, EFault::SlowDrip, EHeard::Delivered},
    {&kHuawei, EFault::TlsFailure, EHeard::Failed},
    {&kUmeng, EFault::Refused, EHeard::Nothing},
    {&kUmeng, EFault::ClosedBeforeAnswer, EHeard::Nothing},
    {&kUmeng, EFault::ResetMidResponse, EHeard::Nothing},
    {&kUmeng, EFault::HangPastLimit, EHeard::Nothing},
    {&kUmeng, EFault::Garbage, EHeard::Delivered},
    {&kUmeng, EFault::TenMegabytes, EHeard::Nothing},
    {&kUmeng, EFault::SlowDrip, EHeard::Delivered},
    {&kUmeng, EFault::TlsFailure, EHeard::Nothing},
};
INSTANTIATE_TEST_SUITE_P(Providers, FaultTest, ::testing::ValuesIn(kCases), Name);

}  // namespace

// Umeng: the request body, its MD5 signature, delivery and the hold-back,
// against the local fake (which checks the signature itself).
#include <algorithm>
#include <chrono>
#include <thread>

#include "net/push_settings.h"
#include "plugin_test.h"
#include "providers/push_umeng_mgr.h"
#include "zut.h"

using namespace Qel::Push_Server;
using qeltest::CPluginTest;
using qeltest::CReports;
using qelfakes::SReply;

namespace {

// The tests send through the public calls and compare what reached the local fake: body,
// signature, path and number of requests. The fixture configures two apps that share this fake,
// whose scripted answers are used in the order in which requests arrive. With the clock fixed, a
// whole body can be compared. The hold-back tests script an answer that never comes, then use log
// lines and reports to time their next send. A few tests call the signing functions or the
// provider class directly.
const char kKey[] = "5f0c0a1b2c3d4e5f6a7b8c9d";
const char kSecret[] = "umeng-master-SECRET";
const char kHdKey[] = "hd-app-key";
// Both secrets contain the word SECRET, which TearDown looks for in the log. A new value has to
// keep it, or that check finds nothing.
const char kHdSecret[] = "umeng-hd-master-SECRET";

class UmengTest : public CPluginTest {
protected:
    void SetUp() override {
        CPluginTest::SetUp();
        Fakes();
        // The fake computes the expected signature with this secret. It is the phone app's, so
        // signatures are compared only for that app's requests.
        qelfakes::CFakeServices::Get().Config(std::string("{\"umengSecret\":\"") + kSecret + "\"}");
    }
    void TearDown() override {
        // Comes before the log is searched, so that lines written during shutdown are covered too.
        PushServer_UnInit();
        // The fixed time would otherwise carry over into later tests, and TimestampIsNow needs the
        // running clock.
        ZUT_SetFixedTimeForTest(0);
        qeltest::ExpectNoSecret(*m_log, "SECRET");
        CPluginTest::TearDown();
    }
    void Init(bool bSandBox = false) {
        InitDataV20 d = BaseInit();
        d.bSandBox = bSandBox;
        d.pUMengAppKey = kKey;
        d.pUMengAppMasterSecret = kSecret;
        d.pUMengHDAppKey = kHdKey;
        d.pUMengHDAppMasterSecret = kHdSecret;
        ASSERT_EQ(PushServer_Init_V20(&d), 0);
    }
    // The device token is always the one that ExpectedBody has in its text; the user data 11 is
    // checked again in the reports.
    int Send(int nType = MPU_UMENG, const char* pExt = "e1", const char* pMessage = "m1", intptr_t nUser = 11) {
        UMENG_INFO m = {"device-token-1", pExt, pMessage};
        return PushServer_SendMsg(nType, &m, nUser);
    }
    qelfakes::CFakeService& Umeng() { return qelfakes::CFakeServices::Get().Umeng(); }
};

// Must match the body byte for byte, down to the blanks around the colon after "text". The
// timestamp is the one set as fixed time, and ext and message go in unescaped, so callers pass
// them already escaped.
std::string ExpectedBody(const char* mode, const char* ext, const char* message) {
    return std::string("{\"appkey\":\"") + kKey +
           "\",\"timestamp\":\"1700000000\",\"type\":\"unicast\",\"device_tokens\":\"device-token-1\","
           "\"production_mode\":\"" + mode +
           "\",\"payload\":{\"display_type\":\"notification\",\"body\":{\"title\":\"Event alarm\","
           "\"ticker\":\"something happen\",\"text\" : \"look around\",\"custom\":{\"ext\":\"" + ext +
           "\",\"message\":\"" + message + "\"}}}}";
}

// The texts go into the body's template as they stand: one that is not
// valid inside a JSON string could add members (a unicast turned into a
// broadcast), so it is refused; a host's own escapes pass unchanged.
TEST_F(UmengTest, TextsThatWouldBreakOutOfTheTemplateAreRefused) {
    ZUT_SetFixedTimeForTest(1700000000);
    Init();
    struct {
        const char* token;
        const char* ext;
        const char* message;
        const char* field;  // null: sent
    } cases[] = {
        {"victim\",\"type\":\"broadcast", "e1", "m1", "pToken"},
        {"t1", "a\\", "m1", "pExt"},
        {"t1", "\\x41", "m1", "pExt"},
        {"t1", "e1", "two\nlines", "pMessage"},
        {"t1", "e1", "tab\there", "pMessage"},
        {"t1", "e1", "\\u12", "pMessage"},
        {"t1", "e1", "say \"hi\"", "pMessage"},
        {"Ak3x-_:.~", "{\\\"k\\\":\\\"v\\\"}", "caf\\u00e9 \\\\ \\/ \\b\\f\\n\\r\\t", nullptr},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the count below belongs to this message alone.
        m_log->Clear();
        UMENG_INFO m = {c.token, c.ext, c.message};
        int id = PushServer_SendMsg(MPU_UMENG, &m, 0);
        if (!c.field) {
            EXPECT_GT(id, 0);
            continue;
        }
        EXPECT_EQ(id, -1) << c.token << " " << c.ext << " " << c.message;
        std::string line = std::string("field ") + c.field + " is not valid inside a JSON string";
        EXPECT_EQ(m_log->Count(line, 5), 1) << m_log->Dump();
        // The refusal names the field but must not repeat its content.
        EXPECT_FALSE(m_log->Contains("broadcast"));
    }
    auto reqs = Umeng().Requests(1, 10000);
    // Seven messages were refused and one was sent, so a single request shows that none of the
    // seven got through.
    ASSERT_EQ(reqs.size(), 1u);
    std::string want = std::string("{\"appkey\":\"") + kKey +
                       "\",\"timestamp\":\"1700000000\",\"type\":\"unicast\",\"device_tokens\":\"Ak3x-_:.~\","
                       "\"production_mode\":\"true\",\"payload\":{\"display_type\":\"notification\",\"body\":{"
                       "\"title\":\"Event alarm\",\"ticker\":\"something happen\",\"text\" : \"look around\","
                       "\"custom\":{\"ext\":\"{\\\"k\\\":\\\"v\\\"}\",\"message\":\"caf\\u00e9 \\\\ \\/ \\b\\f\\n\\r\\t\"}}}}";
    EXPECT_EQ(reqs[0].body, want);
    EXPECT_EQ(reqs[0].signGot, reqs[0].signExpected);
}

TEST_F(UmengTest, AnAppKeyThatWouldBreakOutOfTheTemplateIsRefusedAtInit) {
    InitDataV20 d = BaseInit();
    // The quote would end the appkey string and let a second type member follow it.
    d.pUMengAppKey = "key\",\"type\":\"broadcast";
    d.pUMengAppMasterSecret = kSecret;
    d.pUMengHDAppKey = kHdKey;
    d.pUMengHDAppMasterSecret = kHdSecret;
    // The refused key costs only that one app its provider; the init call still succeeds.
    ASSERT_EQ(PushServer_Init_V20(&d), 0);
    EXPECT_EQ(m_log->Count("Umeng app key refused: not valid inside a JSON string", 5), 1);
    EXPECT_EQ(Send(MPU_UMENG), -1);
    // The other app is not touched.
    EXPECT_GT(Send(MPU_UMENG_HD), 0);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    // The one request belongs to the HD app, so the refused phone message did not reach the fake.
    EXPECT_EQ(Umeng().Requests().size(), 1u);
}

TEST_F(UmengTest, SignedBodyFromTheTemplate) {
    ZUT_SetFixedTimeForTest(1700000000);
    // The mode is the inverse of the sandbox flag: no sandbox gives production_mode "true". The
    // second ext has escapes, which must arrive unchanged.
    struct {
        bool sandbox;
        const char* mode;
        const char* ext;
    } cases[] = {{false, "true", "e1"}, {true, "false", "say \\\"hi\\\" \\u00e9\\n"}};
    for (const auto& c : cases) {
        Init(c.sandbox);
        qelfakes::CFakeServices::Get().Reset();
        // Configured again after the Reset, since the fake needs the secret for its own signature.
        qelfakes::CFakeServices::Get().Config(std::string("{\"umengSecret\":\"") + kSecret + "\"}");
        ASSERT_GT(Send(MPU_UMENG, c.ext), 0);
        auto reqs = Umeng().Requests(1, 10000);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, ExpectedBody(c.mode, c.ext, "m1"));
        EXPECT_EQ(reqs[0].path, "/api/send");
        EXPECT_EQ(reqs[0].httpVersion, "1.0");
        EXPECT_EQ(reqs[0].signGot, reqs[0].signExpected) << "the fake's own MD5 disagrees";
        // The signature travels in the query, not in the body it is computed from.
        EXPECT_EQ(reqs[0].query, "?sign=" + reqs[0].signExpected);
        EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        ASSERT_TRUE(CReports::Get().WaitFor(1));
        PushServer_UnInit();
        // Without this, the report of the first round would satisfy WaitFor(1) in the second.
        CReports::Get().Clear();
    }
}

// The cut body is no JSON any more: the service refuses it, and the
// message fails once, without a second request.
// A body of the longest length goes as it is; one byte more would have to
// be cut into invalid JSON, which the service refuses: it is not sent, and
// its report says why.
TEST_F(UmengTest, LongestBodyGoesAndALongerOneIsNotSent) {
    PushServer_SetReportCallback(&qeltest::COutcomes::Callback);
    qeltest::COutcomes::Get().Clear();
    ZUT_SetFixedTimeForTest(1700000000);
    Init();
    const size_t room = kUmengBodyMax - ExpectedBody("true", "", "").size();
    std::string ext(room / 2, 'e'), fits(room - ext.size(), 'm'), over(fits.size() + 1, 'm');
    ASSERT_GT(Send(MPU_UMENG, ext.c_str(), fits.c_str(), 1), 0);
    auto reqs = Umeng().Requests(1, 10000);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, ExpectedBody("true", ext.c_str(), fits.c_str()));
    EXPECT_EQ(reqs[0].signGot, reqs[0].signExpected);
    ASSERT_GT(Send(MPU_UMENG, ext.c_str(), over.c_str(), 2), 0);
    ASSERT_TRUE(qeltest::COutcomes::Get().WaitFor(2));
    auto outcomes = qeltest::COutcomes::Get().All();
    std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.nUserData < b.nUserData; });
    EXPECT_EQ(outcomes[0].nOutcome, PUSH_OUTCOME_DELIVERED);
    EXPECT_EQ(outcomes[1].nOutcome, PUSH_OUTCOME_DROPPED);
    EXPECT_EQ(outcomes[1].strReason, "its texts make a body over 2863 bytes");
    EXPECT_EQ(Umeng().Requests().size(), 1u) << "the longer one reached the fake";
    PushServer_SetReportCallback(nullptr);
}

TEST_F(UmengTest, TimestampIsNow) {
    Init();
    // Taken before the send, so the timestamp can only be equal or slightly later, apart from the
    // second allowed below.
    long long now = static_cast<long long>(std::time(nullptr));
    ASSERT_GT(Send(), 0);
    auto reqs = Umeng().Requests(1, 10000);
    ASSERT_EQ(reqs.size(), 1u);
    size_t at = reqs[0].body.find("\"timestamp\":\"");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the search text "timestamp":" with its quotes and colon; atoll then
    // stops at the quote that closes the value.
    long long ts = std::atoll(reqs[0].body.c_str() + at + 13);
    EXPECT_GE(ts, now - 1);
    EXPECT_LE(ts, now + 2);
}

TEST(UmengSignTest, Md5MatchesRfc1321) {
    // The lengths matter: 62 characters leave no room for MD5's padding and length in the first
    // 64-byte block, and 80 fill more than one block.
    struct {
        std::string in, out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.in), c.out) << c.in;
}

TEST(UmengSignTest, EveryPartChangesTheSignature) {
    std::string base, s;
    EXPECT_EQ(GenerateSign("POST", "https://h/api/send", "{\"a\":1}", "secret", base), 0);
    // The signature is the MD5 of method, URL, body and secret, joined in this order with nothing
    // in between.
    EXPECT_EQ(base, Md5Hex("POSThttps://h/api/send{\"a\":1}secret"));
    GenerateSign("POST", "https://h/api/sent", "{\"a\":1}", "secret", s);
    EXPECT_NE(s, base);
    GenerateSign("POST", "https://h/api/send", "{\"a\":2}", "secret", s);
    EXPECT_NE(s, base);
    // As in the calls above, a single character differs, here in the secret.
    GenerateSign("POST", "https://h/api/send", "{\"a\":1}", "secreT", s);
    EXPECT_NE(s, base);
}

TEST_F(UmengTest, AnswersAreReported) {
    Init();
    // Only two answers are scripted; the third send gets the fake's normal one, which is a
    // success.
    Umeng().Script({SReply::Status(200, R"({"ret":"SUCCESS","data":{"msg_id":"u1"}})"),
                    SReply::Status(400, R"({"ret":"FAIL","data":{"error_code":"2000","error_msg":"bad"}})")});
    int a = Send();
    // Waiting after each send keeps the answers and the reports in the order of the sends.
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    int b = Send();
    ASSERT_TRUE(CReports::Get().WaitFor(2));
    Send();
    ASSERT_TRUE(CReports::Get().WaitFor(3));
    auto reps = CReports::Get().All();
    EXPECT_EQ(reps[0].nMsgID, a);
    EXPECT_TRUE(reps[0].bSuccess);
    EXPECT_EQ(reps[0].nUserData, 11);
    EXPECT_EQ(reps[1].nMsgID, b);
    EXPECT_FALSE(reps[1].bSuccess);
    EXPECT_TRUE(reps[2].bSuccess);
    EXPECT_TRUE(m_log->Contains("Request Success,rsp body:[{\"ret\":\"SUCCESS\"", 2));
    EXPECT_TRUE(m_log->Contains("Invalid request,errorno:400,body:{\"ret\":\"FAIL\"", 5));
    // A 400 is still an answer: the message is reported as failed, but the sends after it are not
    // held back.
    EXPECT_FALSE(m_log->Contains("umeng will reconnect"));
}

TEST_F(UmengTest, NoAnswerIsLostAndHoldsBackTheNextSendUntilAnotherCompletes) {
    STransferLimits limits;
    // Timeline: y starts at 0 s and is lost at 2 s, x starts at about 0.8 s and is answered 1.5 s
    // later, at about 2.3 s. That leaves z, sent just after 2 s, to wait for x.
    limits.nUmengSeconds = 2;
    SetTransferLimitsForTest(limits);
    Init();
    SReply slow = SReply::Status(200);
    slow.delayMs = 1500;
    Umeng().Script({SReply::Action("hang"), slow});
    int y = Send();  // never answered: lost after 2 s
    // Makes sure y has taken the hanging answer before x is sent.
    ASSERT_EQ(Umeng().Requests(1, 10000).size(), 1u);
    // x starts later and is answered after y is lost, while z waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int x = Send();
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 1, 10000));
    EXPECT_TRUE(m_log->Contains("body [{\"appkey\"", 5));
    EXPECT_TRUE(m_log->Contains(",lossed!", 5));
    int z = Send();
    // The second line comes from z and shows that it is being held back.
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 2, 10000));
    // The 10 s allowed here are less than the hold-back of 15 s, so a report for z proves that the
    // answer to x ended it early.
    ASSERT_TRUE(CReports::Get().WaitFor(2, 10000)) << m_log->Dump();
    auto reps = CReports::Get().All();
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].nMsgID, x);
    EXPECT_EQ(reps[1].nMsgID, z);
    for (const auto& r : reps) EXPECT_NE(r.nMsgID, y) << "a lost send was reported";
    auto reqs = Umeng().Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // x is held for 1500 ms by the fake, so z may arrive no sooner than that after it, less 100 ms
    // of tolerance.
    EXPECT_GE(reqs[2].timeMs, reqs[1].timeMs + 1400) << "z did not wait for x";
}

TEST_F(UmengTest, TheTransferLimitIsFiveSecondsAndTheHoldBackThirtyPolls) {
    Init();
    Umeng().Script({SReply::Action("hang")});
    auto t0 = std::chrono::steady_clock::now();
    Send();
    ASSERT_TRUE(m_log->WaitFor(",lossed!", 1, 10000));
    double lost_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit is 5 s; the range allows for timing noise below it and a slow machine above it.
    EXPECT_GE(lost_after, 4.5);
    EXPECT_LT(lost_after, 8.0);
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms"));
    auto t1 = std::chrono::steady_clock::now();
    Send();
    ASSERT_TRUE(CReports::Get().WaitFor(1, 25000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    // The clock starts only after the log line has been seen, when a little of the 15 s has
    // already passed, hence 14.5.
    EXPECT_GE(waited, 14.5);
    EXPECT_EQ(Umeng().Requests().size(), 2u);
}

TEST_F(UmengTest, HoldBackOfThePhoneAppLeavesTheHdAppAlone) {
    STransferLimits limits;
    limits.nUmengSeconds = 1;
    SetTransferLimitsForTest(limits);
    Init();
    // The only scripted answer goes to the phone app's message, so the HD message gets the normal
    // one.
    Umeng().Script({SReply::Action("hang")});
    Send(MPU_UMENG);
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 1, 10000));
    auto t0 = std::chrono::steady_clock::now();
    int hd = Send(MPU_UMENG_HD);
    ASSERT_TRUE(CReports::Get().WaitFor(1));
    // Far below the 15 s the phone app is waiting, so the HD message cannot have been held back.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    EXPECT_EQ(CReports::Get().All()[0].nMsgID, hd);
    // Still the one line of the phone app: the HD send has not added its own.
    EXPECT_EQ(m_log->Count("umeng will reconnect after [15000] ms"), 1);
    auto reqs = Umeng().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].body.find(std::string("\"appkey\":\"") + kHdKey + "\""), std::string::npos);
}

TEST_F(UmengTest, UnInitDuringAHoldBackDropsTheMessageQuietly) {
    STransferLimits limits;
    limits.nUmengSeconds = 1;
    SetTransferLimitsForTest(limits);
    Init();
    Umeng().Script({SReply::Action("hang")});
    Send();
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 1, 10000));
    Send();
    // The second line shows that the second message is parked, so UnInit meets it in the middle of
    // its wait.
    ASSERT_TRUE(m_log->WaitFor("umeng will reconnect after [15000] ms", 2, 10000));
    m_log->Clear();
    auto t0 = std::chrono::steady_clock::now();
    PushServer_UnInit();
    // UnInit has to wake the waiting message rather than sit out the 15 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    // Only the hanging request got through; the parked message was dropped unsent.
    EXPECT_EQ(Umeng().Requests().size(), 1u);
    EXPECT_TRUE(CReports::Get().All().empty());
    auto lines = m_log->Lines();
    // The log was emptied just before UnInit, so the dropped message must leave no line of its
    // own.
    ASSERT_EQ(lines.size(), 1u) << m_log->Dump();
    EXPECT_NE(lines[0].text.find("Uninit success!"), std::string::npos);
}

TEST_F(UmengTest, UninitedProviderDropsAQueuedMessage) {
    // Used directly, without the plugin's init, to reach the state in which a message arrives
    // after UnInit.
    CUmeng mgr(false, kKey, kSecret);
    ASSERT_EQ(mgr.Init(), 0);
    mgr.UnInit();
    _MSG_STRUCT_ msg = {};
    mgr.SendMsgToMPU(msg);
    EXPECT_EQ(m_log->Count("[CUmeng::SendMsgToMPU]CUmeng has been uinited!", 3), 1);
    // The warning is the only line, so Init and UnInit of the provider log nothing here either.
    EXPECT_EQ(m_log->Lines().size(), 1u);
}

}  // namespace

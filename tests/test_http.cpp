// The HTTPS POST helper against the local fakes, and the bounded formatter.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "Push_Server_Settings.h"
#include "fake_services.h"
#include "forward_proxy.h"
#include "net/push_http.h"
#include "net/push_settings.h"

using namespace Qel::Push_Server;
using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettingsForTest();
        fakes.Reset();
        ASSERT_EQ(PushServer_SetCaFile(fakes.CaFile().c_str()), 0);
    }
    void TearDown() override { ResetSettingsForTest(); }
    int Post(const std::string& url, const std::string& header, const std::string& proxy, const std::string& ct) {
        response.clear();
        status = 0;
        return HttpPostXmlData(url, header, proxy, "{\"k\":\"v\"}", &response, &status, ct);
    }
    CFakeServices& fakes = CFakeServices::Get();
    std::string response;
    long status = 0;
};

TEST_F(HttpTest, DirectPostWithDefaultContentType) {
    fakes.Fcm().Script({SReply::Status(200, "{\"ok\":1}")});
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "Authorization:key=abc", "", ""), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response, "{\"ok\":1}");
    auto reqs = fakes.Fcm().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/fcm/send");
    EXPECT_EQ(reqs[0].body, "{\"k\":\"v\"}");
    EXPECT_EQ(reqs[0].HeaderCount("Content-type"), 1);
    // As given over HTTP/1.1; HTTP/2 writes every name in lower case.
    std::string name = reqs[0].httpVersion == "2.0" ? "content-type" : "Content-type";
    bool exact = false;
    for (const auto& h : reqs[0].headers) exact |= h.first == name && h.second == "application/json";
    EXPECT_TRUE(exact) << "the line is sent as Content-type:application/json";
    EXPECT_EQ(reqs[0].Header("Authorization"), "key=abc");
}

TEST_F(HttpTest, ContentTypeLineReplacesTheDefaultAndEmptyExtraAddsNothing) {
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", "Content-type:application/x-www-form-urlencoded"), 0);
    auto req = fakes.Fcm().Requests()[0];
    EXPECT_EQ(req.HeaderCount("Content-type"), 1);
    EXPECT_EQ(req.Header("Content-type"), "application/x-www-form-urlencoded");
    for (const auto& h : req.headers) {
        std::string n = h.first;
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool pseudo = !n.empty() && n[0] == ':';  // HTTP/2's method, path, scheme, authority
        EXPECT_TRUE(pseudo || n == "host" || n == "accept" || n == "content-type" || n == "content-length")
            << "unexpected header " << h.first;
    }
}

TEST_F(HttpTest, ErrorStatusIsNoTransportFailure) {
    fakes.Fcm().Script({SReply::Status(500, "{\"error\":\"boom\"}")});
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", ""), 0);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(response, "{\"error\":\"boom\"}");
}

TEST_F(HttpTest, ClosedPortLeavesTheStatusAlone) {
    // Port 1 on loopback: nothing listens there.
    EXPECT_NE(Post("https://127.0.0.1:1/x", "", "", ""), 0);
    EXPECT_EQ(status, 0);
}

TEST_F(HttpTest, BodyInManyPiecesArrivesWholeAndInOrder) {
    SReply drip = SReply::Status(200, "0123456789abcdefghij");
    drip.action = "drip";
    drip.dripMs = 2;
    fakes.Fcm().Script({drip});
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", ""), 0);
    EXPECT_EQ(response, "0123456789abcdefghij");
}

TEST_F(HttpTest, NullResponsePointerAbortsOnABody) {
    long st = 0;
    EXPECT_EQ(HttpPostXmlData(fakes.Fcm().BaseUrl() + "/x", "", "", "{}", nullptr, &st, ""), CURLE_WRITE_ERROR);
    fakes.Fcm().Script({SReply::Status(200, "")});
    EXPECT_EQ(HttpPostXmlData(fakes.Fcm().BaseUrl() + "/x", "", "", "{}", nullptr, &st, ""), 0);
}

TEST_F(HttpTest, UntrustedOrMisnamedCertificateFailsBeforeTheBody) {
    for (auto* svc : {&fakes.BadCa(), &fakes.BadHost()}) {
        int rc = Post(svc->BaseUrl() + "/x", "", "", "");
        EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION) << svc->Name();
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(svc->Requests().empty()) << svc->Name();
    }
    // Without our CA the system store does not know the fake's issuer either.
    ASSERT_EQ(PushServer_SetCaFile(nullptr), 0);
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", ""), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpTest, TransferLimitGivesTimeout) {
    STransferLimits limits;
    limits.nHttpPostSeconds = 1;
    SetTransferLimitsForTest(limits);
    fakes.Fcm().Script({SReply::Action("hang")});
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", ""), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(status, 0);
}

TEST_F(HttpTest, ProxyCarriesTheRequestWhenGiven) {
    qeltest::CForwardProxy proxy;
    std::string via = "127.0.0.1:" + std::to_string(proxy.Port());
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", via, ""), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(proxy.ConnectsTo(fakes.Fcm().Port()), 1) << proxy.Log();
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/x", "", "", ""), 0);  // empty: direct
    EXPECT_EQ(proxy.ConnectsTo(fakes.Fcm().Port()), 1);
    EXPECT_EQ(fakes.Fcm().Requests().size(), 2u);
}

TEST_F(HttpTest, ConnectionsAreKeptAndDroppedWhenASettingChanges) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), 0) << i;
    EXPECT_EQ(fakes.Fcm().Connections(), 1) << "100 requests from one thread, one connection";
    ASSERT_EQ(PushServer_SetCaFile(fakes.CaFile().c_str()), 0);
    ASSERT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), 0);
    EXPECT_EQ(fakes.Fcm().Connections(), 2);
    ASSERT_EQ(PushServer_SetEndpoint("fcm", fakes.Fcm().BaseUrl().c_str()), 0);
    ASSERT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), 0);
    EXPECT_EQ(fakes.Fcm().Connections(), 3);
    // A failed transfer does not leave its connection for the next one.
    fakes.Fcm().Script({SReply::Action("hang")});
    STransferLimits limits;
    limits.nHttpPostSeconds = 1;
    SetTransferLimitsForTest(limits);
    EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), CURLE_OPERATION_TIMEDOUT);
    ASSERT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), 0);
    EXPECT_EQ(fakes.Fcm().Connections(), 4);
}

TEST_F(HttpTest, ServerClosingBetweenMessagesCostsNoMessage) {
    // Closed just after the answer (the next request may meet the close on
    // its way out), or as the next request arrives (it always does).
    for (const char* action : {"closeAfter", "closeOnNext"}) {
        fakes.Reset();
        SReply answer_then_close = SReply::Status(200, "{}");
        answer_then_close.action = action;
        fakes.Fcm().Script({}, answer_then_close);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Post(fakes.Fcm().BaseUrl() + "/fcm/send", "", "", ""), 0) << action << " " << i;
            EXPECT_EQ(status, 200);
        }
        EXPECT_EQ(fakes.Fcm().Requests().size(), 5u) << action;
    }
}

// The whole user part goes, whatever it holds.
TEST(MaskUrlPasswordTest, HidesTheWholeUserPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@host:8080/path", "https://***@host:8080/path"},
        {"redis://S3CRETPW@127.0.0.1:6379/0", "redis://***@127.0.0.1:6379/0"},
        {"http://user:PX/SE@CRET@proxy:3128", "http://***@proxy:3128"},
        {"user:pw@proxy:3128", "***@proxy:3128"},
        {"https://host:443", "https://host:443"},
        {"proxy.example:3128", "proxy.example:3128"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.first), c.second) << c.first;
}

TEST(BoundedFormatTest, ShorterExactAndLonger) {
    struct {
        const char* text;
        int result;
        const char* written;
        bool terminated;
    } cases[] = {
        {"abc", 3, "abc", true},
        {"abcde", 5, "abcde", false},
        {"abcdefgh", -1, "abcde", false},
    };
    for (const auto& c : cases) {
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(BoundedFormat(buf, 5, "%s", c.text), c.result) << c.text;
        EXPECT_EQ(std::string(buf, std::strlen(c.written)), c.written);
        if (c.terminated)
            EXPECT_EQ(buf[std::strlen(c.written)], '\0');
        else
            EXPECT_EQ(buf[5], '#') << "nothing is written past the count";
    }
}

}  // namespace

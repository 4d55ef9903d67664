// The delivery engine against the local fakes over TLS: many streams on
// few HTTP/2 connections, connection events, stopping under load, and
// requests that never leave; HTTP/1.x on libcurl beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Push_Server_Settings.h"
#include "engine_completions.h"
#include "fake_services.h"
#include "net/push_engine.h"
#include "net/push_h2_engine.h"
#include "net/push_settings.h"

using namespace Qel::Push_Server;
using qelfakes::CFakeServices;
using qelfakes::SReply;
using qeltest::CCompletions;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettingsForTest();
        fakes.Reset();
        ASSERT_EQ(PushServer_SetCaFile(fakes.CaFile().c_str()), 0);
    }
    void TearDown() override {
        if (engine) engine->Stop(0);
        fakes.Reset();
        ResetSettingsForTest();
    }
    void StartEngine(int nThreads, size_t nMax = 1000) {
        engine = MakeProtocolEngine(nThreads, nMax);
        ASSERT_TRUE(engine->Start());
    }
    // The shape of an APNs request.
    SHttpRequest Apns(size_t i) {
        SHttpRequest r;
        r.strUrl = fakes.Apns().BaseUrl() + "/3/device/" + std::string(60, 'a') + std::to_string(1000 + i);
        r.vecHeaders = {"content-type: application/json", "apns-topic: com.example.app",
                        "authorization: bearer aaa.bbb.ccc", "apns-push-type: alert"};
        r.strBody = "{\"aps\":{\"alert\":\"n" + std::to_string(i) + "\"}}";
        r.eVersion = SHttpRequest::EVersion::Http2;
        r.nTimeoutSeconds = 20;
        return r;
    }
    SHttpRequest Umeng(size_t i) {
        SHttpRequest r;
        r.strUrl = fakes.Umeng().BaseUrl() + "/api/send?sign=abc" + std::to_string(i);
        r.vecHeaders = {"Content-Type: application/json"};
        r.strBody = "{\"appkey\":\"k\",\"type\":\"unicast\"}";
        r.eVersion = SHttpRequest::EVersion::Http10;
        r.bTls12 = true;
        r.nTimeoutSeconds = 5;
        return r;
    }
    void SubmitApns(CCompletions& done, size_t nFrom = 0) {
        for (size_t i = nFrom; i < done.Size(); ++i) ASSERT_TRUE(engine->Submit(Apns(i), done.Done(i)));
    }
    static SReply Delayed(int nMs) {
        SReply r;
        r.delayMs = nMs;
        return r;
    }
    CFakeServices& fakes = CFakeServices::Get();
    std::unique_ptr<IHttpEngine> engine;
};

TEST_F(EngineTest, ThousandRequestsOverlapOnOneConnectionPerThread) {
    fakes.Apns().Script({}, Delayed(200));
    StartEngine(2);
    CCompletions done(1000);
    auto t0 = Clock::now();
    SubmitApns(done);
    ASSERT_TRUE(done.WaitAll());
    long long ms = MsSince(t0);
    done.ExpectEachOnce();
    for (size_t i = 0; i < done.Size(); ++i) {
        SHttpResult r = done.Result(i);
        ASSERT_EQ(r.nCode, 0) << i;
        ASSERT_EQ(r.nStatus, 200) << i;
    }
    EXPECT_LE(fakes.Apns().Connections(), 2);
    EXPECT_GT(fakes.Apns().MaxConcurrent(), 100) << "the streams were not in flight together";
    EXPECT_LT(ms, 20000) << "1000 answers of 200 ms each, one after the other, would take 200 s";
    EXPECT_EQ(engine->InFlight(), 0u);
}

TEST_F(EngineTest, ServerLimitOfTenStreamsIsRespected) {
    fakes.Config("{\"apnsMaxConcurrentStreams\":10}");
    fakes.Apns().Script({}, Delayed(20));
    SH2Options one;
    one.nMaxConnectionsPerEndpoint = 1;
    engine = MakeProtocolEngine(one, 1000);
    ASSERT_TRUE(engine->Start());
    CCompletions done(200);
    SubmitApns(done);
    ASSERT_TRUE(done.WaitAll());
    done.ExpectEachOnce();
    for (size_t i = 0; i < done.Size(); ++i) ASSERT_EQ(done.Result(i).nStatus, 200) << i;
    EXPECT_LE(fakes.Apns().MaxConcurrent(), 10);
    EXPECT_GE(fakes.Apns().MaxConcurrent(), 2);
    EXPECT_EQ(fakes.Apns().Connections(), 1);
}

// HTTP/1.0 (Umeng) takes a connection per request, which the server
// closes: more than the 8 kept HTTP/1.1 connections of an endpoint run at
// once, up to the thread's bound (a quarter of its transfers) or the
// endpoint's 64, whichever is less; the rest wait unsent, their time limit
// not yet running (a burst of handshakes at once would end in timeouts).
TEST_F(EngineTest, HttpOneZeroRunsUpToTheThreadsAndTheEndpointsBound) {
    struct SCase {
        size_t nPerThread, nCount;
        int nAtLeast, nAtMost;
    };
    const SCase cases[] = {{64, 40, 9, 16}, {1000, 200, 17, 64}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nPerThread);
        fakes.Reset();
        fakes.Umeng().Script({}, Delayed(300));
        StartEngine(1, c.nPerThread);
        CCompletions done(c.nCount);
        for (size_t i = 0; i < done.Size(); ++i) ASSERT_TRUE(engine->Submit(Umeng(i), done.Done(i)));
        ASSERT_TRUE(done.WaitAll());
        done.ExpectEachOnce();
        for (size_t i = 0; i < done.Size(); ++i) EXPECT_EQ(done.Result(i).nStatus, 200) << i;
        EXPECT_GE(fakes.Umeng().MaxConcurrent(), c.nAtLeast);
        EXPECT_LE(fakes.Umeng().MaxConcurrent(), c.nAtMost);
        EXPECT_EQ(fakes.Umeng().Requests().size(), c.nCount);
        engine->Stop(1000);
    }
}

// One connection event among 40 streams in flight: each request completes
// once, lost ones with a transfer error and no status, the rest with 200;
// the next request gets a new connection.
struct SEventCase {
    const char* name;
    const char* action;
    int delayMs;
    int minFailed, maxFailed;
};

TEST_F(EngineTest, ConnectionEventsCompleteEveryRequestOnce) {
    const SEventCase cases[] = {
        {"goaway", "goaway", 300, 0, 0},  // streams above it are retried by libcurl
        {"rst", "rst", 100, 1, 1},        // only the reset stream is lost
        {"reset", "reset", 100, 1, 40},   // half an answer, then the connection dies
        {"close", "close", 100, 1, 40},   // the connection dies with streams in flight
    };
    const size_t kCount = 40, kAt = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.Reset();
        std::vector<SReply> replies(kAt, Delayed(300));
        SReply event = Delayed(c.delayMs);
        event.action = c.action;
        event.body = "{\"reason\":\"half of an answer\"}";
        replies.push_back(event);
        fakes.Apns().Script(replies, Delayed(300));
        StartEngine(1);
        CCompletions done(kCount);
        SubmitApns(done);
        ASSERT_TRUE(done.WaitAll());
        done.ExpectEachOnce();
        int failed = 0;
        std::set<int> codes;
        for (size_t i = 0; i < kCount; ++i) {
            SHttpResult r = done.Result(i);
            if (r.nCode == 0) {
                EXPECT_EQ(r.nStatus, 200) << i;
            } else {
                ++failed;
                codes.insert(r.nCode);
                EXPECT_TRUE(r.strBody.empty()) << i;
            }
        }
        EXPECT_GE(failed, c.minFailed);
        EXPECT_LE(failed, c.maxFailed);
        bool rst = std::string(c.action) == "rst";
        if (rst) {
            EXPECT_EQ(codes, std::set<int>{CURLE_HTTP2_STREAM});
        }
        CCompletions next(1);
        ASSERT_TRUE(engine->Submit(Apns(0), next.Done(0)));
        ASSERT_TRUE(next.WaitAll());
        EXPECT_EQ(next.Result(0).nCode, 0);
        EXPECT_EQ(next.Result(0).nStatus, 200);
        auto seen = fakes.Apns().Requests();
        ASSERT_GT(seen.size(), kAt);
        // A reset stream leaves its connection alone; the other events end it.
        if (rst) {
            EXPECT_EQ(seen.back().connection, seen[kAt].connection);
        } else {
            EXPECT_NE(seen.back().connection, seen[kAt].connection) << "a new connection";
        }
        engine->Stop(0);
    }
}

TEST_F(EngineTest, StopEndsThousandHangingTransfersWithinTheGrace) {
    fakes.Apns().Script({}, SReply::Action("hang"));
    StartEngine(2);
    CCompletions done(1000);
    SubmitApns(done);
    ASSERT_EQ(fakes.Apns().Requests(1000, 10000).size(), 1000u) << "all in flight before the stop";
    auto t0 = Clock::now();
    engine->Stop(500);
    long long ms = MsSince(t0);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 500 + 3000);
    ASSERT_TRUE(done.WaitAll(0)) << "Stop returns after every completion ran";
    done.ExpectEachOnce();
    for (size_t i = 0; i < done.Size(); ++i) {
        SHttpResult r = done.Result(i);
        ASSERT_EQ(r.nCode, CURLE_ABORTED_BY_CALLBACK) << i;
        ASSERT_EQ(r.nStatus, 0) << i;
    }
    EXPECT_EQ(engine->InFlight(), 0u);
    bool called = false;
    EXPECT_FALSE(engine->Submit(Apns(0), [&](SHttpResult&&) { called = true; }));
    EXPECT_FALSE(called);
}

// Written requests finish within the grace; those not yet written leave
// at once, unsent, and never reach the server.
TEST_F(EngineTest, StopLetsTransfersFinishWithinTheGrace) {
    fakes.Apns().Script({}, Delayed(200));
    StartEngine(1);
    CCompletions done(50);
    SubmitApns(done);
    ASSERT_FALSE(fakes.Apns().Requests(1, 5000).empty());
    engine->Stop(10000);
    ASSERT_TRUE(done.WaitAll(0));
    done.ExpectEachOnce();
    size_t finished = 0;
    for (size_t i = 0; i < done.Size(); ++i) {
        SHttpResult r = done.Result(i);
        if (r.nStatus == 200) {
            ++finished;
            continue;
        }
        EXPECT_EQ(r.nCode, CURLE_ABORTED_BY_CALLBACK) << i;
        EXPECT_TRUE(r.bNotSent) << i;
    }
    EXPECT_GE(finished, 1u);
    EXPECT_EQ(fakes.Apns().Requests().size(), finished) << "an unsent one reached the server";
}

TEST_F(EngineTest, HeaderLineWithLineBreakNeverLeaves) {
    StartEngine(1);
    CCompletions done(2);
    SHttpRequest bad = Apns(0);
    bad.vecHeaders.push_back("apns-topic: a\r\nx-injected: 1");
    ASSERT_TRUE(engine->Submit(std::move(bad), done.Done(0)));
    SHttpRequest lf = Apns(1);
    lf.vecHeaders[1] = "apns-topic: a\nb";
    ASSERT_TRUE(engine->Submit(std::move(lf), done.Done(1)));
    ASSERT_TRUE(done.WaitAll());
    done.ExpectEachOnce();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(done.Result(i).nCode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(done.Result(i).nStatus, 0);
    }
    EXPECT_TRUE(fakes.Apns().Requests().empty());
    EXPECT_EQ(fakes.Apns().Connections(), 0);
}

// Shared lines go among a request's own at their place, in order, and are
// checked for line breaks as its own are: a block that passed once does not
// let a new one through unchecked.
TEST_F(EngineTest, SharedHeaderLinesGoInPlaceAndAreChecked) {
    StartEngine(1);
    auto shared = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"apns-topic: com.example.app", "authorization: bearer aaa.bbb.ccc"});
    auto broken = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"apns-topic: com.example.app", "authorization: bearer a\r\nx-injected: 1"});
    CCompletions done(3);
    for (size_t i = 0; i < 3; ++i) {
        SHttpRequest r = Apns(i);
        r.vecHeaders = {"content-type: application/json", "apns-push-type: alert"};
        r.pSharedHeaders = i == 1 ? broken : shared;
        r.nSharedHeaderAt = 1;
        ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
    }
    ASSERT_TRUE(done.WaitAll());
    done.ExpectEachOnce();
    EXPECT_EQ(done.Result(0).nStatus, 200);
    EXPECT_EQ(done.Result(1).nCode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(done.Result(2).nStatus, 200);
    auto got = fakes.Apns().Requests(2, 2000);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& req : got) {
        std::vector<std::string> names;
        for (const auto& h : req.headers)
            if (h.first[0] != ':' && h.first != "content-length") names.push_back(h.first);
        EXPECT_EQ(names, (std::vector<std::string>{"content-type", "apns-topic", "authorization", "apns-push-type"}));
        EXPECT_EQ(req.Header("authorization"), "bearer aaa.bbb.ccc");
    }
}

TEST_F(EngineTest, HttpOneRequestsGoThroughToo) {
    StartEngine(1);
    CCompletions done(2);
    SHttpRequest umeng = Umeng(0);
    umeng.strUrl = fakes.Umeng().BaseUrl() + "/api/send?sign=abc";
    ASSERT_TRUE(engine->Submit(SHttpRequest(umeng), done.Done(0)));
    SHttpRequest fcm;
    fcm.strUrl = fakes.Fcm().BaseUrl() + "/fcm/send";
    fcm.vecHeaders = {"Content-type:application/json", "Authorization:key=abc"};
    fcm.strBody = "{\"to\":\"t\",\"data\":{\"body\":\"hello\"}}";
    ASSERT_TRUE(engine->Submit(SHttpRequest(fcm), done.Done(1)));
    ASSERT_TRUE(done.WaitAll());
    done.ExpectEachOnce();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(done.Result(i).nCode, 0);
        EXPECT_EQ(done.Result(i).nStatus, 200);
    }
    EXPECT_NE(done.Result(0).strBody.find("SUCCESS"), std::string::npos);
    EXPECT_NE(done.Result(1).strBody.find("multicast_id"), std::string::npos);
    auto u = fakes.Umeng().Requests(1, 2000);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].httpVersion, "1.0");
    EXPECT_EQ(u[0].body, umeng.strBody);
    EXPECT_EQ(u[0].query, "?sign=abc");
    auto f = fakes.Fcm().Requests(1, 2000);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].httpVersion, "2.0");  // FCM speaks HTTP/2 when offered
    EXPECT_EQ(f[0].body, fcm.strBody);
    EXPECT_EQ(f[0].Header("Authorization"), "key=abc");
}

TEST_F(EngineTest, AnswerOverTheCapIsATransportFailure) {
    SReply big = SReply::Status(200);
    big.bodyBytes = 70000;
    fakes.Apns().Script({big});
    StartEngine(1);
    CCompletions done(1);
    SubmitApns(done);
    ASSERT_TRUE(done.WaitAll());
    done.ExpectEachOnce();
    for (size_t i = 0; i < 1; ++i) {
        EXPECT_NE(done.Result(i).nCode, 0) << i;
        EXPECT_EQ(done.Result(i).nStatus, 0) << i;
        EXPECT_TRUE(done.Result(i).strBody.empty()) << i;
    }
}

// A new CA file renews the HTTP/2 connections, and only it: a new proxy
// (DropKeptHandles) concerns libcurl's proxied requests alone. A stream on
// the old connection finishes beside the new one, holding nothing back.
TEST_F(EngineTest, NewCaFileRenewsConnectionsBesideTheOldStreams) {
    fakes.Apns().Script({Delayed(1500)}, SReply::Status(200));
    StartEngine(1);
    CCompletions slow(1);
    ASSERT_TRUE(engine->Submit(Apns(0), slow.Done(0)));
    ASSERT_EQ(fakes.Apns().Requests(1, 5000).size(), 1u);
    auto one = [&](size_t i) {
        CCompletions done(1);
        ASSERT_TRUE(engine->Submit(Apns(i), done.Done(0)));
        ASSERT_TRUE(done.WaitAll());
        EXPECT_EQ(done.Result(0).nStatus, 200);
    };
    one(1);
    DropKeptHandles();
    one(2);
    EXPECT_EQ(fakes.Apns().Connections(), 1) << "kept across a proxy change";
    ASSERT_EQ(PushServer_SetCaFile(fakes.CaFile().c_str()), 0);
    one(3);
    EXPECT_EQ(fakes.Apns().Connections(), 2);
    EXPECT_FALSE(slow.WaitAll(0)) << "the new request did not wait for the old stream";
    ASSERT_TRUE(slow.WaitAll());
    EXPECT_EQ(slow.Result(0).nStatus, 200);
}

// HTTP/1.1 on libcurl (the Umeng fake offers no h2): a kept connection
// carries the next request until DropKeptHandles.
TEST_F(EngineTest, DroppedKeptHandlesGiveNewConnections) {
    StartEngine(1);
    auto one = [&](size_t i) {
        CCompletions done(1);
        SHttpRequest r = Umeng(i);
        r.eVersion = SHttpRequest::EVersion::Default;
        ASSERT_TRUE(engine->Submit(std::move(r), done.Done(0)));
        ASSERT_TRUE(done.WaitAll());
        EXPECT_EQ(done.Result(0).nStatus, 200);
    };
    one(0);
    one(1);
    DropKeptHandles();
    one(2);
    auto seen = fakes.Umeng().Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].connection, seen[0].connection) << "kept between requests";
    EXPECT_NE(seen[2].connection, seen[1].connection);
    EXPECT_EQ(seen[2].httpVersion, "1.1");
}

TEST_F(EngineTest, SubmitNeedsARunningEngine) {
    engine = MakeProtocolEngine(1);
    bool called = false;
    EXPECT_FALSE(engine->Submit(Apns(0), [&](SHttpResult&&) { called = true; }));
    ASSERT_TRUE(engine->Start());
    engine->Stop(0);
    EXPECT_FALSE(engine->Submit(Apns(0), [&](SHttpResult&&) { called = true; }));
    EXPECT_FALSE(engine->Start()) << "not restartable";
    EXPECT_FALSE(called);
}

}  // namespace

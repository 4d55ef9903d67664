// The HTTP/2 engine against a Node http2 server on loopback over TLS (the
// fakes' CA), one connection event per row: every request completes once,
// only the refused ones reach the server again, no stream goes beyond the
// server's limit, and nothing is written after Stop began.
#include <algorithm>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Push_Server_Settings.h"
#include "client_identity.h"
#include "engine_completions.h"
#include "fake_services.h"
#include "net/push_engine.h"
#include "net/push_h2_engine.h"
#include "net/push_settings.h"
#include "plugin_test.h"
#include "process_info.h"

extern char** environ;

using namespace Qel::Push_Server;
using qelfakes::CFakeServices;
using qeltest::CCompletions;
using qeltest::CTestIdentities;

namespace {

using Clock = std::chrono::steady_clock;

long long WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SArrival {
    std::string strPath, strVersion;
    std::string strSubject;  // HTTP/1.1: the client certificate's CN on its connection
    int nConn = 0, nSid = 0;
    size_t nBusy = 0;  // HTTP/1.1: connections carrying a request at the server, this one included
    long long nMs = 0;
    bool bRefused = false, bOver = false;
};

// tests/support/h2_peer.js in a process of its own, its stdout read by a thread.
class CPeer {
public:
    explicit CPeer(const std::string& strConfig) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(QELPUSH_SOURCE_DIR) + "/tests/support/h2_peer.js";
        std::string config = strConfig;
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(config.c_str()),
                        nullptr};
        if (posix_spawnp(&m_pid, "node", &fa, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_out = fdopen(out[0], "r");
        char line[4096];
        if (m_out && std::fgets(line, sizeof line, m_out)) {
            rapidjson::Document d;
            d.Parse(line);
            if (d.IsObject() && d.HasMember("port")) m_port = d["port"].GetInt();
        }
        m_reader = std::thread([this] { ReadLines(); });
    }
    ~CPeer() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable()) m_reader.join();
        if (m_out) std::fclose(m_out);
    }
    int Port() const { return m_port; }
    bool WaitArrivals(size_t nCount, int nTimeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_arrivals.size() >= nCount; });
    }
    // What the server saw of connections, streams and its flood.
    struct SCounts {
        int nOpened = 0, nClosed = 0, nStreams = 0;
        std::string strFloodEnded;  // "client": the client ended it while it ran
        long long nFloodMb = 0;
    };
    SCounts Counts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }
    bool WaitClosed(int nCount, int nTimeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return m_counts.nClosed >= nCount; });
    }
    bool WaitFloodEnded(int nTimeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return !m_counts.strFloodEnded.empty(); });
    }
    // One connection as the h2 mode saw it open.
    struct SConn {
        std::string strSubject;
        bool bClosed = false;
    };
    std::map<int, SConn> Conns() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_conns;
    }
    bool WaitConnClosed(int nConn, int nTimeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return m_conns[nConn].bClosed; });
    }
    // Streams (HTTP/1.1: requests) that ended unanswered: path -> RST_STREAM code.
    std::map<std::string, int> Resets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resets;
    }
    bool WaitResets(size_t nCount, int nTimeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_resets.size() >= nCount; });
    }
    // The arrival of one path; nConn -1 when it never came.
    SArrival Arrival(const std::string& strPath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SArrival& a : m_arrivals)
            if (a.strPath == strPath) return a;
        SArrival none;
        none.nConn = -1;
        return none;
    }
    // The arrival of a path answered already: its line may still be on its
    // way from the peer's output.
    SArrival WaitArrival(const std::string& strPath, int nTimeoutMs = 5000) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
                for (const SArrival& a : m_arrivals)
                    if (a.strPath == strPath) return true;
                return false;
            });
        }
        return Arrival(strPath);
    }
    std::vector<SArrival> Arrivals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SArrival> all = m_arrivals;
        for (SArrival& a : all) {
            auto it = m_goaway.find(a.nConn);
            if (it != m_goaway.end() && a.nSid > it->second) a.bRefused = true;
        }
        return all;
    }

private:
    void ReadLines() {
        char line[4096];
        while (m_out && std::fgets(line, sizeof line, m_out)) {
            rapidjson::Document d;
            d.Parse(line);
            if (d.IsObject() && d.HasMember("goaway")) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_goaway[d["conn"].GetInt()] = d["last"].GetInt();
                continue;
            }
            if (d.IsObject() && d.HasMember("reset")) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_resets[d["path"].GetString()] = d["code"].IsInt() ? d["code"].GetInt() : -1;
                m_cond.notify_all();
                continue;
            }
            if (d.IsObject() && (d.HasMember("open") || d.HasMember("closed") || d.HasMember("stream") ||
                                 d.HasMember("flood"))) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (d.HasMember("open")) {
                    ++m_counts.nOpened;
                    SConn& c = m_conns[d["conn"].GetInt()];
                    if (d.HasMember("subject")) c.strSubject = d["subject"].GetString();
                }
                if (d.HasMember("closed")) {
                    ++m_counts.nClosed;
                    m_conns[d["conn"].GetInt()].bClosed = true;
                }
                if (d.HasMember("stream")) ++m_counts.nStreams;
                if (d.HasMember("flood")) {
                    m_counts.strFloodEnded = d["ended"].GetString();
                    m_counts.nFloodMb = d["mb"].GetInt64();
                }
                m_cond.notify_all();
                continue;
            }
            if (!d.IsObject() || !d.HasMember("path")) continue;
            SArrival a;
            a.strPath = d["path"].GetString();
            a.strVersion = d["version"].GetString();
            a.nConn = d["conn"].GetInt();
            a.nSid = d["sid"].GetInt();
            a.nMs = d["ms"].GetInt64();
            a.bRefused = d["refused"].GetBool();
            a.bOver = d["over"].GetBool();
            if (d.HasMember("busy")) a.nBusy = d["busy"].GetUint();
            if (d.HasMember("subject")) a.strSubject = d["subject"].GetString();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrivals.push_back(a);
            m_cond.notify_all();
        }
    }
    pid_t m_pid = -1;
    int m_stdin = -1;
    FILE* m_out = nullptr;
    int m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SArrival> m_arrivals;
    std::map<int, int> m_goaway;  // connection -> last stream it processes
    SCounts m_counts;
    std::map<int, SConn> m_conns;
    std::map<std::string, int> m_resets;
};

// One row: the server's behaviour (up to 4 connections may carry it, each
// under the server's limit), the requests, what must come of them.
struct SRow {
    const char* name;
    const char* config;  // h2_peer.js's, without "dir"
    size_t nRequests;
    long nTimeoutSeconds;
    SHttpRequest::EVersion eVersion;
    int nStopAfterArrivals;  // 0: no Stop; else Stop once that many arrived
    long nGraceMs;
    // Completions: succeeded, failed though written, failed unsent.
    int nOkMin, nOkMax, nLostMin, nLostMax, nUnsentMin, nUnsentMax;
    int nCode;  // the failures' code, 0 for any
    long nPingAfterSeconds = 60;
    size_t nMaxConnections = 0;  // the most the server may see; 0: any
};

using V = SHttpRequest::EVersion;
const SRow kRows[] = {
    {"limit 1", R"("maxStreams":1,"delayMs":5)", 20, 10, V::Http2, 0, 0, 20, 20, 0, 0, 0, 0, 0},
    {"limit 10", R"("maxStreams":10,"delayMs":20)", 100, 10, V::Http2, 0, 0, 100, 100, 0, 0, 0, 0, 0},
    {"limit 1000", R"("maxStreams":1000,"delayMs":300)", 1000, 10, V::Http2, 0, 0, 1000, 1000, 0, 0, 0, 0, 0},
    {"limit drops to 1", R"("maxStreams":100,"delayMs":100,"event":{"at":10,"kind":"settings","value":1})", 40, 10,
     V::Http2, 0, 0, 40, 40, 0, 0, 0, 0, 0},
    {"GOAWAY below open streams", R"("delayMs":300,"event":{"at":20,"kind":"goaway","last":10})", 20, 10, V::Http2,
     0, 0, 20, 20, 0, 0, 0, 0, 0},
    {"GOAWAY above open streams", R"("delayMs":300,"event":{"at":20,"kind":"goaway"})", 30, 10, V::Http2, 0, 0, 30,
     30, 0, 0, 0, 0, 0},
    {"RST_STREAM REFUSED_STREAM", R"("delayMs":50,"event":{"at":5,"kind":"rst","code":7})", 10, 10, V::Http2, 0, 0,
     10, 10, 0, 0, 0, 0, 0},
    {"RST_STREAM CANCEL", R"("delayMs":50,"event":{"at":5,"kind":"rst","code":8})", 10, 10, V::Http2, 0, 0, 9, 9, 1,
     1, 0, 0, CURLE_HTTP2_STREAM},
    {"RST_STREAM INTERNAL_ERROR", R"("delayMs":50,"event":{"at":5,"kind":"rst","code":2})", 10, 10, V::Http2, 0, 0,
     9, 9, 1, 1, 0, 0, CURLE_HTTP2_STREAM},
    {"TCP reset with streams open", R"("delayMs":300,"event":{"at":20,"kind":"tcpreset"})", 20, 10, V::Http2, 0, 0,
     0, 0, 20, 20, 0, 0, 0},
    // Six connections of two streams written and lost; the two left wait and fail unsent.
    {"server never answers", R"("maxStreams":2,"hang":true)", 14, 1, V::Http2, 0, 0, 0, 0, 12, 12, 2, 2,
     CURLE_OPERATION_TIMEDOUT},
    // PING after 1 s of silence, unanswered within 1 s: the connection is
    // lost and its written streams with it, long before their 10 s limit.
    {"unanswered PING", R"("mode":"mute")", 3, 10, V::Http2, 0, 0, 0, 0, 3, 3, 0, 0, CURLE_RECV_ERROR, 1},
    {"HTTP/1.1-only endpoint, h2 required", R"("mode":"h1")", 3, 5, V::Http2, 0, 0, 0, 0, 0, 0, 3, 3, CURLE_HTTP2},
    // HTTP/1.1 on libcurl: up to 8 connections at once, never more.
    {"HTTP/1.1-only endpoint, Default", R"("mode":"h1","delayMs":200)", 30, 5, V::Default, 0, 0, 30, 30, 0, 0, 0, 0,
     0, 60, 8},
    {"ALPN without h2, Default", R"("mode":"noalpn")", 3, 5, V::Default, 0, 0, 3, 3, 0, 0, 0, 0, 0},
    {"Stop: open streams finish, waiting ones never leave", R"("maxStreams":10,"delayMs":400)", 40, 10, V::Http2, 10,
     5000, 10, 40, 0, 0, 0, 30, CURLE_ABORTED_BY_CALLBACK},
    {"Stop: the grace runs out", R"("maxStreams":10,"hang":true)", 40, 10, V::Http2, 10, 300, 0, 0, 10, 40, 0, 30,
     CURLE_ABORTED_BY_CALLBACK},
};

class H2EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettingsForTest();
        ASSERT_EQ(PushServer_SetCaFile(fakes.CaFile().c_str()), 0);
    }
    void TearDown() override { ResetSettingsForTest(); }
    CFakeServices& fakes = CFakeServices::Get();
};

std::string Dir(const std::string& strCaFile) { return strCaFile.substr(0, strCaFile.rfind('/')); }

TEST_F(H2EngineTest, ConnectionEventsTable) {
    for (const SRow& row : kRows) {
        SCOPED_TRACE(row.name);
        CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + row.config + "}");
        ASSERT_GT(peer.Port(), 0);
        SH2Options options;
        options.nPingAfterSeconds = row.nPingAfterSeconds;
        options.nPingAnswerSeconds = 1;
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(options, 1000);
        auto t0 = Clock::now();
        ASSERT_TRUE(engine->Start());
        CCompletions done(row.nRequests);
        for (size_t i = 0; i < row.nRequests; ++i) {
            SHttpRequest r;
            r.strUrl = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/r/" + std::to_string(i);
            r.vecHeaders = {"content-type: application/json", "apns-topic: com.example.app"};
            r.strBody = "{\"n\":" + std::to_string(i) + "}";
            r.eVersion = row.eVersion;
            r.nTimeoutSeconds = row.nTimeoutSeconds;
            ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
        }
        long long stopped = 0;
        if (row.nStopAfterArrivals) {
            ASSERT_TRUE(peer.WaitArrivals(row.nStopAfterArrivals));
            stopped = WallMs();
            engine->Stop(row.nGraceMs);
            EXPECT_TRUE(done.WaitAll(0)) << "Stop returns after every completion ran";
        }
        ASSERT_TRUE(done.WaitAll());
        if (row.nPingAfterSeconds < 60) {
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the PING did not end the connection";
        }
        engine->Stop(0);
        // The peer records a request before it answers, but its lines reach
        // this process on a thread of their own: wait for those answered.
        size_t answered = 0;
        for (size_t i = 0; i < row.nRequests; ++i) answered += done.Result(i).nCode == 0 ? 1 : 0;
        EXPECT_TRUE(peer.WaitArrivals(answered, 5000));
        std::map<std::string, int> processed, refused;
        for (const SArrival& a : peer.Arrivals()) {
            EXPECT_FALSE(a.bOver) << a.strPath << ": a stream beyond the limit";
            (a.bRefused ? refused : processed)[a.strPath]++;
            if (stopped) {
                EXPECT_LT(a.nMs, stopped + 50) << a.strPath << " arrived after Stop";
            }
            EXPECT_EQ(a.strVersion, row.eVersion == V::Http2 ? "2.0" : "1.1") << a.strPath;
        }
        int ok = 0, lost = 0, unsent = 0;
        for (size_t i = 0; i < row.nRequests; ++i) {
            ASSERT_EQ(done.Count(i), 1) << i;
            SHttpResult r = done.Result(i);
            std::string path = "/r/" + std::to_string(i);
            EXPECT_LE(processed[path], 1) << path << " processed twice";
            EXPECT_LE(refused[path], 1) << path;
            if (r.nCode == 0) {
                ++ok;
                EXPECT_EQ(r.nStatus, 200) << path;
                EXPECT_EQ(processed[path], 1) << path;
                EXPECT_EQ(r.strBody, "{}") << path;
                if (row.eVersion == V::Http2) {
                    EXPECT_EQ(r.strApnsId.compare(0, 3, "id-"), 0) << path;
                }
                continue;
            }
            if (row.nCode) {
                EXPECT_EQ(r.nCode, row.nCode) << path;
            }
            EXPECT_TRUE(r.strBody.empty()) << path;
            if (r.bNotSent) {
                ++unsent;
                EXPECT_EQ(processed[path], 0) << path << " reached the server, yet reported unsent";
            } else {
                ++lost;
            }
        }
        EXPECT_GE(ok, row.nOkMin);
        EXPECT_LE(ok, row.nOkMax);
        EXPECT_GE(lost, row.nLostMin);
        EXPECT_LE(lost, row.nLostMax);
        EXPECT_GE(unsent, row.nUnsentMin);
        EXPECT_LE(unsent, row.nUnsentMax);
        EXPECT_EQ(engine->InFlight(), 0u);
        if (row.nMaxConnections) {
            // Connections in use at once, as the server counts them (open and
            // carrying a request), not arrivals in a time window: on a busy
            // machine the server's 200 ms timer may fire early against its
            // clock, and libcurl may replace a kept connection.
            size_t most = 0;
            for (const SArrival& a : peer.Arrivals()) most = std::max(most, a.nBusy);
            EXPECT_LE(most, row.nMaxConnections);
            EXPECT_GT(most, 1u) << "one connection at a time";
        }
    }
}

// Servers that misbehave on purpose (h2_peer.js's raw mode writes frames by
// hand): floods cost the process a few MiB at most, whatever their length,
// and end the connection where nghttp2 calls them floods; a server that
// ends connections before carrying a request is tried again on a widening
// schedule, its messages failing unsent with the connection's error; an
// answer that breaks the protocol is no delivery; an idle connection closes
// though its PINGs are answered.
struct SHostileRow {
    const char* name;
    const char* config;  // h2_peer.js's, without "dir"
    size_t nRequests;
    long nSpreadMs;  // the requests are submitted evenly over this long
    long nTimeoutSeconds;
    // Completions: succeeded, failed though written, failed unsent.
    int nOk, nLost, nUnsent;
    int nCode;  // the failures' code, 0 for any
    long nMaxGrowthMiB = 0;     // resident size the row may add; 0: not measured
    bool bFloodEnds = false;    // the client ended the connection while the flood ran
    int nMinConnections = 0;    // as the server counted them
    int nMaxConnections = 0;    // 0: any
    int nStreams = -1;          // HEADERS the server received; -1: any
    bool bIdleClose = false;    // the server sees the connection closed while the engine runs
    long nBackoffMs = 250;      // SH2Options's
    long nConnectSeconds = 10;
};

const SHostileRow kHostile[] = {
    // A flood of 3 s: hundreds of MiB of frames when nothing holds it back;
    // each ends the connection (nghttp2's guards, or the frames carrying no
    // answer over their budget).
    {"PING flood", R"("mode":"raw","raw":"flood","flood":"ping","read":true,"floodMs":3000)", 1, 10, 10, 0, 1, 0, 0,
     32, true},
    {"PING flood, server stops reading", R"("mode":"raw","raw":"flood","flood":"ping","floodMs":3000)", 1, 10, 10, 0,
     1, 0, 0, 32, true},
    {"SETTINGS flood", R"("mode":"raw","raw":"flood","flood":"settings","read":true,"floodMs":3000)", 1, 10, 10, 0,
     1, 0, 0, 32, true},
    {"SETTINGS flood, server stops reading", R"("mode":"raw","raw":"flood","flood":"settings","floodMs":3000)", 1, 10,
     10, 0, 1, 0, 0, 32, true},
    {"RST_STREAM flood", R"("mode":"raw","raw":"flood","flood":"rst","read":true,"floodMs":3000)", 1, 10, 10, 0, 1, 0,
     CURLE_HTTP2_STREAM, 32, true},
    {"WINDOW_UPDATE flood", R"("mode":"raw","raw":"flood","flood":"window","read":true,"floodMs":3000)", 1, 10, 10, 0,
     1, 0, 0, 32, true},
    {"empty DATA flood", R"("mode":"raw","raw":"flood","flood":"emptydata","read":true,"floodMs":3000)", 1, 10, 10, 0,
     1, 0, 0, 32, true},
    {"CONTINUATION flood", R"("mode":"raw","raw":"flood","flood":"continuation","read":true,"floodMs":3000)", 1, 10,
     10, 0, 1, 0, 0, 32, true},
    // A new message every 100 ms for 3 s: a few attempts (0.25 s, then 1.6
    // times longer each), not one per message or thousands.
    {"closed after TLS, before SETTINGS", R"("mode":"raw","raw":"closeBeforeSettings")", 30, 3000, 5, 0, 0, 30,
     CURLE_RECV_ERROR, 0, false, 3, 8, 0},
    {"invalid SETTINGS_MAX_FRAME_SIZE", R"("mode":"raw","raw":"badSettings")", 30, 3000, 5, 0, 0, 30, CURLE_HTTP2, 0,
     false, 3, 8, 0},
    // Messages that come while the endpoint backs off wait no longer than
    // a connection may take, then fail with the last connection's error.
    {"closed after TLS, a long backoff", R"("mode":"raw","raw":"closeBeforeSettings")", 5, 500, 5, 0, 0, 5,
     CURLE_RECV_ERROR, 0, false, 1, 1, 0, false, 60000, 1},
    // :status twice: reset by the client as a protocol error, never sent again.
    {":status 200 then 500", R"("mode":"raw","raw":"doubleStatus")", 30, 0, 5, 0, 30, 0, CURLE_HTTP2_STREAM, 0, false,
     1, 0, 30},
    // A full connection's answers a long round trip away, each after its
    // WINDOW_UPDATEs: frames that carry no answer, but not a flood.
    {"1000 streams answered late", R"("mode":"raw","raw":"lateWindows","delayMs":1200)", 2000, 0, 10, 2000, 0, 0, 0},
    // PING every 1 s, answered; no stream for 3 s: closed.
    {"idle connection", R"("delayMs":0)", 1, 0, 5, 1, 0, 0, 0, 0, false, 1, 1, -1, true},
};

// The largest resident size while it runs, sampled.
class CRssSampler {
public:
    CRssSampler() : m_thread([this] { Run(); }) {}
    ~CRssSampler() { StopSampling(); }
    long StopSampling() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_most;
    }

private:
    void Run() {
        while (!m_stop) {
            m_most = std::max(m_most.load(), qeltest::ResidentKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_most{0};
    std::thread m_thread;
};

TEST_F(H2EngineTest, HostileServersTable) {
    for (const SHostileRow& row : kHostile) {
        SCOPED_TRACE(row.name);
        CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + row.config + "}");
        ASSERT_GT(peer.Port(), 0);
        SH2Options options;
        options.nConnectBackoffMs = row.nBackoffMs;
        options.nConnectSeconds = row.nConnectSeconds;
        if (row.bIdleClose) {
            options.nPingAfterSeconds = 1;
            options.nIdleCloseSeconds = 3;
        }
        long before = qeltest::ResidentKb();
        std::unique_ptr<CRssSampler> rss(row.nMaxGrowthMiB ? new CRssSampler : nullptr);
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(options, 1000);
        ASSERT_TRUE(engine->Start());
        CCompletions done(row.nRequests);
        for (size_t i = 0; i < row.nRequests; ++i) {
            if (row.nSpreadMs && i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.nSpreadMs / row.nRequests));
            }
            SHttpRequest r;
            r.strUrl = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/r/" + std::to_string(i);
            r.vecHeaders = {"content-type: application/json"};
            r.strBody = "{}";
            r.eVersion = V::Http2;
            r.nTimeoutSeconds = row.nTimeoutSeconds;
            ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
        }
        ASSERT_TRUE(done.WaitAll(15000));
        if (row.bIdleClose) {
            EXPECT_TRUE(peer.WaitClosed(1, 8000)) << "the idle connection stayed open";
        }
        if (rss) {
            EXPECT_TRUE(peer.WaitFloodEnded(10000)) << "the flood never ended";
        }
        engine->Stop(0);
        if (rss) {
            long grown = (rss->StopSampling() - before) / 1024;
            std::printf("[ rss      ] %s: +%ld MiB\n", row.name, grown);
            if (qeltest::kMeasureMemory) {
                EXPECT_LE(grown, row.nMaxGrowthMiB) << "MiB grown";
            }
        }
        CPeer::SCounts seen = peer.Counts();
        if (!seen.strFloodEnded.empty()) {
            std::printf("[ flood    ] %s: %lld MB sent, ended by %s\n", row.name, seen.nFloodMb,
                        seen.strFloodEnded.c_str());
        }
        if (row.bFloodEnds) {
            EXPECT_EQ(seen.strFloodEnded, "client") << "the flood ran its course";
        }
        if (row.nMaxConnections) {
            std::printf("[ connects ] %s: %d\n", row.name, seen.nOpened);
            EXPECT_GE(seen.nOpened, row.nMinConnections);
            EXPECT_LE(seen.nOpened, row.nMaxConnections);
        }
        if (row.nStreams >= 0) {
            EXPECT_EQ(seen.nStreams, row.nStreams) << "requests sent again";
        }
        int ok = 0, lost = 0, unsent = 0;
        for (size_t i = 0; i < row.nRequests; ++i) {
            ASSERT_EQ(done.Count(i), 1) << i;
            SHttpResult r = done.Result(i);
            if (r.nCode == 0) {
                ++ok;
                EXPECT_EQ(r.nStatus, 200) << i;
                continue;
            }
            if (row.nCode) {
                EXPECT_EQ(r.nCode, row.nCode) << i;
                EXPECT_EQ(r.nStatus, 0) << i << ": a status on a failed transfer";
            }
            ++(r.bNotSent ? unsent : lost);
        }
        EXPECT_EQ(ok, row.nOk);
        EXPECT_EQ(lost, row.nLost);
        EXPECT_EQ(unsent, row.nUnsent);
        EXPECT_EQ(engine->InFlight(), 0u);
    }
}

// Apps: requests of one connection key share connections, never with
// another key's; a client identity goes on its own connections' handshakes,
// the peer seeing its subject (a chain through an intermediate included).
// HTTP/1.1 endpoints take the libcurl side with the same guarantees.
struct SLane {
    const char* key;
    const char* subject;  // the identity's CN; "" for none
    bool bChain;
};
struct SApartRow {
    const char* name;
    const char* config;
    V eVersion;
    std::vector<SLane> lanes;
    bool bOneConnectionPerLane;
};

SHttpRequest PeerRequest(int nPort, const std::string& strPath, V eVersion) {
    SHttpRequest r;
    r.strUrl = "https://127.0.0.1:" + std::to_string(nPort) + strPath;
    r.vecHeaders = {"content-type: application/json"};
    r.strBody = "{}";
    r.eVersion = eVersion;
    r.nTimeoutSeconds = 10;
    return r;
}

TEST_F(H2EngineTest, ConnectionKeysAndIdentitiesKeepConnectionsApart) {
    const SApartRow rows[] = {
        {"HTTP/2, keys without identity", R"("delayMs":200)", V::Http2,
         {{"", "", false}, {"team-a", "", false}, {"team-b", "", false}}, true},
        {"HTTP/2, keys with identities", R"("delayMs":200,"clientCa":"ca.pem")", V::Http2,
         {{"team-a", "team-a", false}, {"team-b", "team-b", false}, {"team-c", "team-c", true}}, true},
        {"HTTP/1.1 on libcurl, keys without identity", R"("mode":"h1","delayMs":200)", V::Default,
         {{"", "", false}, {"team-a", "", false}, {"team-b", "", false}}, false},
        {"HTTP/1.1 on libcurl, keys with identities", R"("mode":"h1","delayMs":200,"clientCa":"ca.pem")",
         V::Default, {{"team-a", "team-a", false}, {"team-b", "team-b", false}, {"team-c", "team-c", true}}, false},
    };
    CTestIdentities ids(Dir(fakes.CaFile()));
    const size_t kPerLane = 4;
    for (const SApartRow& row : rows) {
        SCOPED_TRACE(row.name);
        CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + row.config + "}");
        ASSERT_GT(peer.Port(), 0);
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(SH2Options(), 1000);
        ASSERT_TRUE(engine->Start());
        std::vector<std::shared_ptr<const SClientIdentity>> identities;
        for (const SLane& lane : row.lanes)
            identities.push_back(*lane.subject ? ids.Make("ca", lane.subject, lane.bChain) : nullptr);
        size_t n = row.lanes.size() * kPerLane;
        CCompletions done(n);
        for (size_t i = 0; i < n; ++i) {
            size_t lane = i % row.lanes.size();
            SHttpRequest r = PeerRequest(peer.Port(), "/l" + std::to_string(lane) + "/" + std::to_string(i), row.eVersion);
            r.strConnectionKey = row.lanes[lane].key;
            r.pClientIdentity = identities[lane];
            ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
        }
        ASSERT_TRUE(done.WaitAll());
        done.ExpectEachOnce();
        std::vector<std::set<int>> conns(row.lanes.size());
        auto seen = peer.Conns();
        for (size_t i = 0; i < n; ++i) {
            SHttpResult r = done.Result(i);
            size_t lane = i % row.lanes.size();
            EXPECT_EQ(r.nCode, 0) << i << ": " << r.strError;
            EXPECT_EQ(r.nStatus, 200) << i;
            SArrival a = peer.WaitArrival("/l" + std::to_string(lane) + "/" + std::to_string(i));
            ASSERT_GE(a.nConn, 0) << i;
            std::string subject = row.eVersion == V::Http2 ? seen[a.nConn].strSubject : a.strSubject;
            EXPECT_EQ(subject, row.lanes[lane].subject) << i << " on connection " << a.nConn;
            conns[lane].insert(a.nConn);
        }
        for (size_t x = 0; x < conns.size(); ++x) {
            if (row.bOneConnectionPerLane) {
                EXPECT_EQ(conns[x].size(), 1u) << "key \"" << row.lanes[x].key << "\" shares one connection";
            }
            for (size_t y = x + 1; y < conns.size(); ++y)
                for (int c : conns[x]) EXPECT_EQ(conns[y].count(c), 0u) << "keys " << x << " and " << y << " share " << c;
        }
        engine->Stop(0);
    }
}

// A TLS server on loopback as OpenSSL's own: it verifies the client's
// certificate in the handshake and refuses with the alert that fits (Node
// checks after the handshake and just closes). It selects h2 and answers
// nothing; every connection ends after its handshake.
class CTlsRefuser {
public:
    CTlsRefuser(const std::string& strDir, bool bTls12) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(m_ctx, (strDir + "/server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_ctx, (strDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(m_ctx, (strDir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (bTls12) SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_alpn_select_cb(
            m_ctx,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned int,
               void*) {
                static const unsigned char kH2[] = "h2";
                *out = kH2;
                *outlen = 2;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_listen, 16) != 0) return;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CTlsRefuser() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    int Port() const { return m_port; }
    int Handshakes() const { return m_handshakes; }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) ++m_handshakes;
            ERR_clear_error();
            // Reads what the client sent after the alert, so that closing
            // sends no reset ahead of the alert.
            shutdown(fd, SHUT_WR);
            char buf[4096];
            for (int i = 0; i < 10; ++i) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            SSL_free(ssl);
            close(fd);
        }
    }
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::thread m_thread;
};

// A refused handshake, or TLS 1.3's refusal on the first read after it,
// fails the requests unsent with the TLS failure named; the server never
// saw a request.
struct STlsRow {
    const char* name;
    const char* config;  // h2_peer.js's; "openssl" or "openssl tls1.2" for CTlsRefuser
    const char* ca;  // the identity's issuer; "" for none, "mismatch" for a key of another
    int nCode;
    const char* error;  // in strError
};

TEST_F(H2EngineTest, TlsFailuresNameTheirReason) {
    const STlsRow rows[] = {
        {"TLS 1.3, no certificate", R"("clientCa":"ca.pem")", "", CURLE_SSL_CERTPROBLEM, "certificate required"},
        {"TLS 1.3, unknown issuer", "openssl", "other-ca", CURLE_SSL_CERTPROBLEM, "unknown ca"},
        {"TLS 1.3, no certificate, refused by OpenSSL", "openssl", "", CURLE_SSL_CERTPROBLEM,
         "certificate required"},
        {"TLS 1.2, no certificate", R"("clientCa":"ca.pem","maxTls":"TLSv1.2")", "", CURLE_SSL_CONNECT_ERROR,
         "handshake failure"},
        {"TLS 1.2, unknown issuer", "openssl tls1.2", "other-ca", CURLE_SSL_CERTPROBLEM, "unknown ca"},
        {"server certificate of another CA", R"("cert":"other-server")", "", CURLE_PEER_FAILED_VERIFICATION,
         "unable to get local issuer certificate"},
        {"key of another certificate", R"("clientCa":"ca.pem")", "mismatch", CURLE_SSL_CERTPROBLEM,
         "key values mismatch"},
    };
    CTestIdentities ids(Dir(fakes.CaFile()));
    for (const STlsRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string config = row.config;
        bool openssl = config.compare(0, 7, "openssl") == 0;
        std::unique_ptr<CPeer> peer(openssl ? nullptr : new CPeer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + config + "}"));
        std::unique_ptr<CTlsRefuser> refuser(openssl ? new CTlsRefuser(Dir(fakes.CaFile()), config != "openssl") : nullptr);
        int port = peer ? peer->Port() : refuser->Port();
        ASSERT_GT(port, 0);
        std::shared_ptr<const SClientIdentity> id;
        std::string ca = row.ca;
        if (ca == "mismatch") {
            auto a = ids.Make("ca", "team-a"), b = ids.Make("ca", "team-b");
            id = CTestIdentities::Mismatched(*a, *b);
        } else if (!ca.empty()) {
            id = ids.Make(ca, "team-a");
        }
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(SH2Options(), 1000);
        ASSERT_TRUE(engine->Start());
        CCompletions done(3);
        for (size_t i = 0; i < done.Size(); ++i) {
            SHttpRequest r = PeerRequest(port, "/t/" + std::to_string(i), V::Http2);
            r.strConnectionKey = "team-a";
            r.pClientIdentity = id;
            ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
        }
        ASSERT_TRUE(done.WaitAll());
        done.ExpectEachOnce();
        for (size_t i = 0; i < done.Size(); ++i) {
            SHttpResult r = done.Result(i);
            EXPECT_EQ(r.nCode, row.nCode) << i << ": " << r.strError;
            EXPECT_EQ(r.nStatus, 0) << i;
            EXPECT_TRUE(r.bNotSent) << i;
            EXPECT_NE(r.strError.find(row.error), std::string::npos) << i << ": " << r.strError;
            EXPECT_EQ(r.strError.find("PRIVATE"), std::string::npos) << i;
        }
        if (peer) {
            EXPECT_TRUE(peer->Arrivals().empty()) << "a request reached the server";
        }
        engine->Stop(0);
    }
}

// Retire: the key's connection takes no new stream, finishes the slow one
// it carries, then closes; the key's next requests share a new connection;
// another key's connection stays as it was.
TEST_F(H2EngineTest, RetireFinishesOpenStreamsThenCloses) {
    CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\",\"slowPrefix\":\"/slow\",\"slowMs\":1500}");
    ASSERT_GT(peer.Port(), 0);
    std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(SH2Options(), 1000);
    ASSERT_TRUE(engine->Start());
    auto one = [&](const std::string& strPath, const char* pKey) {
        CCompletions done(1);
        SHttpRequest r = PeerRequest(peer.Port(), strPath, V::Http2);
        r.strConnectionKey = pKey;
        EXPECT_TRUE(engine->Submit(std::move(r), done.Done(0)));
        EXPECT_TRUE(done.WaitAll());
        EXPECT_EQ(done.Result(0).nStatus, 200) << strPath;
        return peer.WaitArrival(strPath).nConn;
    };
    CCompletions slow(1);
    SHttpRequest r = PeerRequest(peer.Port(), "/slow/a", V::Http2);
    r.strConnectionKey = "team-a";
    ASSERT_TRUE(engine->Submit(std::move(r), slow.Done(0)));
    ASSERT_TRUE(peer.WaitArrivals(1));
    int old = peer.Arrival("/slow/a").nConn;
    int other = one("/b/0", "team-b");
    engine->Retire("team-a");
    int fresh = one("/a/1", "team-a");
    EXPECT_NE(fresh, old) << "a retired connection took a new stream";
    EXPECT_EQ(one("/a/2", "team-a"), fresh) << "the new connection is the key's from now on";
    EXPECT_EQ(one("/b/1", "team-b"), other) << "another key's connection was retired too";
    ASSERT_TRUE(slow.WaitAll());
    EXPECT_EQ(slow.Result(0).nCode, 0);
    EXPECT_EQ(slow.Result(0).nStatus, 200) << "the open stream did not finish";
    EXPECT_TRUE(peer.WaitConnClosed(old, 5000)) << "the retired connection stayed open";
    auto conns = peer.Conns();
    EXPECT_FALSE(conns[fresh].bClosed);
    EXPECT_FALSE(conns[other].bClosed);
    EXPECT_EQ(engine->InFlight(), 0u);
    engine->Stop(0);
}

// Cancel: of one owner's requests, those in flight are reset (the peer
// sees the stream cancelled; HTTP/1.1: its connection closed) and complete
// written, those waiting complete unsent; another owner's requests behind
// them on the same connection go on; each completes once, and the owner's
// next request goes out as usual.
struct SCancelRow {
    const char* name;
    const char* config;
    V eVersion;
    size_t nInFlight;  // the server's limit (HTTP/1.1: libcurl's 8 connections)
    int nResetCode;    // the RST_STREAM code the peer sees; 0 for HTTP/1.1
};

TEST_F(H2EngineTest, CancelEndsOneOwnersRequests) {
    const SCancelRow rows[] = {
        {"HTTP/2", R"("maxStreams":4,"hangPrefix":"/hang","delayMs":100)", V::Http2, 4, 8},
        {"HTTP/1.1 on libcurl", R"("mode":"h1","hangPrefix":"/hang","delayMs":100)", V::Default, 8, 0},
    };
    for (const SCancelRow& row : rows) {
        SCOPED_TRACE(row.name);
        CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + row.config + "}");
        ASSERT_GT(peer.Port(), 0);
        SH2Options options;
        options.nMaxConnectionsPerEndpoint = 1;
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(options, 1000);
        ASSERT_TRUE(engine->Start());
        int owner = 0, other = 0;
        const size_t kMine = row.nInFlight + 2, kTheirs = 2;
        CCompletions mine(kMine), theirs(kTheirs);
        for (size_t i = 0; i < kMine; ++i) {
            SHttpRequest r = PeerRequest(peer.Port(), "/hang/" + std::to_string(i), row.eVersion);
            r.strConnectionKey = "team-a";
            r.pOwner = &owner;
            ASSERT_TRUE(engine->Submit(std::move(r), mine.Done(i)));
        }
        ASSERT_TRUE(peer.WaitArrivals(row.nInFlight));
        for (size_t i = 0; i < kTheirs; ++i) {
            SHttpRequest r = PeerRequest(peer.Port(), "/r/" + std::to_string(i), row.eVersion);
            r.strConnectionKey = "team-a";
            r.pOwner = &other;
            ASSERT_TRUE(engine->Submit(std::move(r), theirs.Done(i)));
        }
        engine->Cancel(&owner);
        ASSERT_TRUE(mine.WaitAll());
        ASSERT_TRUE(theirs.WaitAll());
        ASSERT_TRUE(peer.WaitResets(row.nInFlight, 5000));
        // The owner's next request, after the Cancel: sent as any other.
        CCompletions after(1);
        SHttpRequest next = PeerRequest(peer.Port(), "/r/after", row.eVersion);
        next.strConnectionKey = "team-a";
        next.pOwner = &owner;
        ASSERT_TRUE(engine->Submit(std::move(next), after.Done(0)));
        ASSERT_TRUE(after.WaitAll());
        EXPECT_EQ(after.Result(0).nStatus, 200);
        mine.ExpectEachOnce();
        theirs.ExpectEachOnce();
        size_t written = 0, unsent = 0;
        auto resets = peer.Resets();
        for (size_t i = 0; i < kMine; ++i) {
            SHttpResult r = mine.Result(i);
            std::string path = "/hang/" + std::to_string(i);
            EXPECT_EQ(r.nCode, CURLE_ABORTED_BY_CALLBACK) << path;
            EXPECT_EQ(r.nStatus, 0) << path;
            bool arrived = peer.Arrival(path).nConn >= 0;
            if (r.bNotSent) {
                ++unsent;
                EXPECT_FALSE(arrived) << path << " reached the server, yet reported unsent";
            } else {
                ++written;
                EXPECT_TRUE(arrived) << path;
                ASSERT_EQ(resets.count(path), 1u) << path << " was not reset";
                EXPECT_EQ(resets[path], row.nResetCode) << path;
            }
        }
        EXPECT_EQ(written, row.nInFlight);
        EXPECT_EQ(unsent, 2u);
        for (size_t i = 0; i < kTheirs; ++i) {
            EXPECT_EQ(theirs.Result(i).nCode, 0) << i;
            EXPECT_EQ(theirs.Result(i).nStatus, 200) << i;
        }
        if (row.eVersion == V::Http2) {
            EXPECT_EQ(peer.WaitArrival("/r/0").nConn, peer.Arrival("/hang/0").nConn) << "the connection was given up";
        }
        // libcurl's engine counts a transfer out just after its completion ran.
        for (int i = 0; i < 2000 && engine->InFlight() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(engine->InFlight(), 0u);
        engine->Stop(0);
    }
}

// TakeBack: of one owner's requests, those waiting for a stream (HTTP/1.1:
// for one of libcurl's 8 connections) complete at once, unsent and marked
// taken back, and never reach the server; those in flight, and another
// owner's waiting beside them, go on.
TEST_F(H2EngineTest, TakeBackGivesBackOnlyWhatWasNotWritten) {
    const SCancelRow rows[] = {
        {"HTTP/2", R"("maxStreams":4,"hangPrefix":"/hang","delayMs":100)", V::Http2, 4, 8},
        {"HTTP/1.1 on libcurl", R"("mode":"h1","hangPrefix":"/hang","delayMs":100)", V::Default, 8, 0},
    };
    for (const SCancelRow& row : rows) {
        SCOPED_TRACE(row.name);
        CPeer peer("{\"dir\":\"" + Dir(fakes.CaFile()) + "\"," + row.config + "}");
        ASSERT_GT(peer.Port(), 0);
        SH2Options options;
        options.nMaxConnectionsPerEndpoint = 1;
        std::unique_ptr<IHttpEngine> engine = MakeProtocolEngine(options, 1000);
        ASSERT_TRUE(engine->Start());
        int owner = 0, other = 0;
        const size_t kWaiting = 3, kMine = row.nInFlight + kWaiting, kTheirs = 2;
        CCompletions mine(kMine), theirs(kTheirs);
        auto submit = [&](const std::string& strPath, int* pOwner, CCompletions& done, size_t i) {
            SHttpRequest r = PeerRequest(peer.Port(), strPath, row.eVersion);
            r.strConnectionKey = "team-a";
            r.pOwner = pOwner;
            ASSERT_TRUE(engine->Submit(std::move(r), done.Done(i)));
        };
        for (size_t i = 0; i < kMine; ++i) submit("/hang/" + std::to_string(i), &owner, mine, i);
        ASSERT_TRUE(peer.WaitArrivals(row.nInFlight));
        for (size_t i = 0; i < kTheirs; ++i) submit("/r/" + std::to_string(i), &other, theirs, i);
        engine->TakeBack(&owner);
        auto completed = [&] {
            size_t n = 0;
            for (size_t i = 0; i < kMine; ++i) n += static_cast<size_t>(mine.Count(i));
            return n;
        };
        for (int i = 0; i < 5000 && completed() < kWaiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(completed(), kWaiting);
        size_t taken = 0;
        for (size_t i = 0; i < kMine; ++i) {
            if (!mine.Count(i)) continue;
            ++taken;
            SHttpResult r = mine.Result(i);
            EXPECT_EQ(r.nCode, CURLE_ABORTED_BY_CALLBACK) << i;
            EXPECT_TRUE(r.bNotSent) << i;
            EXPECT_TRUE(r.bTakenBack) << i;
        }
        EXPECT_EQ(taken, kWaiting);
        for (size_t i = 0; i < kTheirs; ++i) EXPECT_EQ(theirs.Count(i), 0) << "another owner's request " << i;
        // Their streams freed, the other owner's go; nothing taken back ever leaves.
        engine->Cancel(&owner);
        ASSERT_TRUE(mine.WaitAll());
        ASSERT_TRUE(theirs.WaitAll());
        mine.ExpectEachOnce();
        theirs.ExpectEachOnce();
        for (size_t i = 0; i < kTheirs; ++i) EXPECT_EQ(theirs.Result(i).nStatus, 200) << i;
        size_t arrived = 0;
        for (size_t i = 0; i < kMine; ++i) {
            bool here = peer.Arrival("/hang/" + std::to_string(i)).nConn >= 0;
            arrived += here ? 1 : 0;
            if (mine.Result(i).bTakenBack) {
                EXPECT_FALSE(here) << i << " was taken back, yet reached the server";
            } else {
                EXPECT_TRUE(here) << i;
                EXPECT_FALSE(mine.Result(i).bNotSent) << i;
            }
        }
        EXPECT_EQ(arrived, row.nInFlight);
        for (int i = 0; i < 2000 && engine->InFlight() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(engine->InFlight(), 0u);
        engine->Stop(0);
    }
}

}  // namespace

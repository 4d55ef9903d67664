#include "push_h2_engine.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "push_settings.h"
#include "push_tls_store.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using CTlsStream = asio::ssl::stream<tcp::socket>;

const int kMaxResends = 3;
const size_t kMaxGoawayDebugBytes = 256;
const int32_t kLocalWindow = 16 << 20;  // answers never wait for a WINDOW_UPDATE
// Bytes a connection holds for the peer before it stops reading: what a
// peer makes us answer (PING and SETTINGS ACKs) waits in nghttp2, whose
// flood guard ends the session, and the peer meets TCP's window.
const size_t kMaxUnwrittenBytes = 1 << 20;

struct SSessionDelete {
    void operator()(nghttp2_session* p) const { nghttp2_session_del(p); }
};
using CSessionPtr = std::unique_ptr<nghttp2_session, SSessionDelete>;
struct SCallbacksDelete {
    void operator()(nghttp2_session_callbacks* p) const { nghttp2_session_callbacks_del(p); }
};
struct SOptionDelete {
    void operator()(nghttp2_option* p) const { nghttp2_option_del(p); }
};

// "https://host[:port]/path?query", split as the request goes on the wire.
struct STarget {
    std::string strHost;  // without brackets
    std::string strPort = "443";
    std::string strAuthority;  // as in the URL
    std::string strPath;
    bool bIpLiteral = false;
};

bool ParseTarget(const std::string& strUrl, STarget& st) {
    const std::string scheme = "https://";
    if (strUrl.compare(0, scheme.size(), scheme) != 0) return false;
    size_t start = scheme.size();
    size_t end = strUrl.find_first_of("/?#", start);
    st.strAuthority = strUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (st.strAuthority.empty() || st.strAuthority.find('@') != std::string::npos) return false;
    std::string path = end == std::string::npos ? std::string("/") : strUrl.substr(end);
    size_t hash = path.find('#');
    if (hash != std::string::npos) path.erase(hash);
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    st.strPath = path;
    const std::string& a = st.strAuthority;
    if (a[0] == '[') {
        size_t close = a.find(']');
        if (close == std::string::npos) return false;
        st.strHost = a.substr(1, close - 1);
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':') return false;
            st.strPort = a.substr(close + 2);
        }
        st.bIpLiteral = true;
    } else {
        size_t colon = a.rfind(':');
        st.strHost = a.substr(0, colon);
        if (colon != std::string::npos) st.strPort = a.substr(colon + 1);
        boost::system::error_code ec;
        asio::ip::make_address(st.strHost, ec);
        st.bIpLiteral = !ec;
    }
    if (st.strHost.empty() || st.strPort.empty() ||
        st.strPort.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return true;
}

// One accepted request from Submit until its completion has run.
struct STransfer {
    SHttpRequest stRequest;
    IHttpEngine::FnDone fnDone;
    SHttpResult stResult;
    STarget stTarget;
    std::string strKey;
    Clock::time_point tQueued;
    Clock::time_point tWritten;
    bool bWritten = false;  // its HEADERS frame went out
    bool bBroken = false;   // we reset it: its answer broke the protocol
    bool bTooLarge = false;
    size_t nBodySent = 0;
    int nResends = 0;
    const void* pAvoid = nullptr;  // the connection that refused it
    std::vector<nghttp2_nv> vecNv;
    std::string strLength;
    size_t nCap = 0;  // the answer cap
};
using CTransferPtr = std::unique_ptr<STransfer>;

nghttp2_nv Nv(const char* pName, size_t nName, const char* pValue, size_t nValue) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(pName));
    nv.namelen = nName;
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(pValue));
    nv.valuelen = nValue;
    // The transfer, and so every text named here, outlives the HEADERS frame.
    nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    return nv;
}

// The header fields straight from the request's "Name: value" lines, their
// names lower-cased in place (HTTP/2 wants them so): no copies.
void BuildHeaders(STransfer& t) {
    SHttpRequest& r = t.stRequest;
    t.strLength = std::to_string(r.strBody.size());
    t.vecNv.clear();
    t.vecNv.reserve(r.vecHeaders.size() + 6);
    t.vecNv.push_back(Nv(":method", 7, "POST", 4));
    t.vecNv.push_back(Nv(":scheme", 7, "https", 5));
    t.vecNv.push_back(Nv(":authority", 10, t.stTarget.strAuthority.data(), t.stTarget.strAuthority.size()));
    t.vecNv.push_back(Nv(":path", 5, t.stTarget.strPath.data(), t.stTarget.strPath.size()));
    bool type = false;
    for (std::string& line : r.vecHeaders) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        size_t name_end = colon;
        while (name_end > 0 && line[name_end - 1] == ' ') --name_end;
        for (size_t i = 0; i < name_end; ++i)
            line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        size_t v_end = line.size();
        while (v_end > v && line[v_end - 1] == ' ') --v_end;
        auto named = [&](const char* p) { return name_end == std::strlen(p) && line.compare(0, name_end, p) == 0; };
        // Connection-specific fields are not HTTP/2's; the length is ours.
        if (named("connection") || named("keep-alive") || named("transfer-encoding") || named("upgrade") ||
            named("host") || named("content-length") || named("proxy-connection") || named("te"))
            continue;
        if (v_end == v) continue;  // libcurl drops a header line without a value too
        if (named("content-type")) type = true;
        t.vecNv.push_back(Nv(line.data(), name_end, line.data() + v, v_end - v));
    }
    if (!type) t.vecNv.push_back(Nv("content-type", 12, "application/x-www-form-urlencoded", 33));
    t.vecNv.push_back(Nv("content-length", 14, t.strLength.data(), t.strLength.size()));
}

void RunDone(STransfer& t) { RunCompletion(t.fnDone, std::move(t.stResult), t.stRequest); }

class CH2Engine;
class CConnection;

// The wait before an endpoint's next connection after connections that
// ended before they carried a request: gRPC's connection backoff (the first
// wait, then 1.6 times longer up to 120 s, each +-20%). A server that takes
// TCP and TLS and then closes gets a few attempts, not one per message.
class CConnectBackoff {
public:
    bool Failing() const { return m_failures > 0; }
    bool Due(Clock::time_point now) const { return m_failures == 0 || now >= m_next; }
    // The last failed connection's error.
    int Code() const { return m_code; }
    void Failed(Clock::time_point now, long nFirstMs, int nCode) {
        m_wait_ms = m_failures == 0 ? static_cast<double>(std::max(1L, nFirstMs)) : std::min(120000.0, m_wait_ms * 1.6);
        ++m_failures;
        m_code = nCode;
        thread_local std::minstd_rand s_random(std::random_device{}());
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        m_next = now + std::chrono::milliseconds(static_cast<long long>(m_wait_ms * jitter(s_random)));
    }
    void Worked() { m_failures = 0; }

private:
    int m_failures = 0;
    int m_code = CURLE_OK;
    double m_wait_ms = 0;
    Clock::time_point m_next;
};

struct SEndpoint {
    std::string strKey;
    std::deque<CTransferPtr> waiting;
    std::vector<std::shared_ptr<CConnection>> conns;
    CConnectBackoff backoff;
};

// One loop thread: its io_context, its endpoints and their connections.
// m_queue and m_accepting are guarded by m_mutex; everything else belongs
// to the thread.
class CLoop {
public:
    CLoop(CH2Engine& engine, const SH2Options& st)
        : m_engine(engine), m_options(st), m_work(asio::make_work_guard(m_io)), m_tick(m_io), m_batch(m_io) {}
    ~CLoop() {
        for (auto& s : m_sessions) SSL_SESSION_free(s.second);
    }
    void Run();
    // Any thread. False when the loop no longer takes requests: t stays the caller's.
    bool Enqueue(CTransferPtr& t);
    void BeginStop(Clock::time_point tDeadline);

    // Loop thread only.
    void Dispatch(SEndpoint& ep);
    void PostDispatch(const std::string& strKey);
    void Finish(CTransferPtr t, int nCode, bool bNotSent);
    void Succeed(CTransferPtr t);
    void Resend(CTransferPtr t, const void* pFrom);
    void ToHttp1(CTransferPtr t);
    void Gone(CConnection& conn);
    SEndpoint* Endpoint(const std::string& strKey) {
        auto it = m_endpoints.find(strKey);
        return it == m_endpoints.end() ? nullptr : &it->second;
    }
    asio::io_context& Io() { return m_io; }
    const SH2Options& Options() const { return m_options; }
    bool Stopping() const { return m_stopping; }
    void ArmTick();
    void KeepSession(const std::string& strKey, SSL_SESSION* pSession) {
        SSL_SESSION*& slot = m_sessions[strKey];
        if (slot) SSL_SESSION_free(slot);
        slot = pSession;
    }
    SSL_SESSION* Session(const std::string& strKey) {
        auto it = m_sessions.find(strKey);
        return it == m_sessions.end() ? nullptr : it->second;
    }

    std::thread m_thread;

private:
    void Take();
    void Add(CTransferPtr t);
    void Tick();
    void FailLongWaits(SEndpoint& ep, Clock::time_point now);
    void StopNow(Clock::time_point tDeadline);
    void EndAll();
    void MaybeEnd();
    bool Renew();
    asio::ssl::context* Tls(int& nCode);

    CH2Engine& m_engine;
    const SH2Options m_options;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::mutex m_mutex;
    std::deque<CTransferPtr> m_queue;
    bool m_accepting = true;
    bool m_take_due = false;  // a Take is posted or timed: Enqueue wakes no one
    // Loop thread only.
    asio::steady_timer m_tick;
    bool m_tick_armed = false;
    asio::steady_timer m_batch;  // the next Take after one that found requests
    std::unordered_map<std::string, SEndpoint> m_endpoints;
    std::set<std::string> m_dispatch_posted;
    std::map<std::string, SSL_SESSION*> m_sessions;
    std::unique_ptr<asio::ssl::context> m_tls;
    unsigned long m_generation = 0;
    bool m_stopping = false;
    bool m_ended = false;
    bool m_end_posted = false;
    Clock::time_point m_deadline;
    size_t m_held = 0;  // transfers this loop holds
};

// One TLS connection with its nghttp2 session. Kept alive by its endpoint
// and by the handlers of its pending operations.
class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    enum class EState { Connecting, Ready, Draining, Closed };
    CConnection(CLoop& loop, const std::string& strKey, asio::ssl::context& tls, const STarget& target,
                unsigned long nGeneration)
        : m_loop(loop),
          m_key(strKey),
          m_target(target),
          m_resolver(loop.Io()),
          m_stream(loop.Io(), tls),
          m_generation(nGeneration),
          m_opened(Clock::now()),
          m_heard(m_opened),
          m_idle_since(m_opened) {}

    void Open();
    bool CanTake() const { return m_state == EState::Ready && m_streams.size() < m_limit; }
    bool Usable() const { return m_state == EState::Connecting || m_state == EState::Ready; }
    bool Connecting() const { return m_state == EState::Connecting; }
    bool Ready() const { return m_state == EState::Ready; }
    size_t Streams() const { return m_streams.size(); }
    unsigned long Generation() const { return m_generation; }
    const std::string& Key() const { return m_key; }
    void Start(CTransferPtr t);
    void Flush();
    // No new stream on it: it closes once its streams are done.
    void Drain();
    void Close(int nCode, const char* pWhy);
    void Check(Clock::time_point now);
    // Stop: streams whose HEADERS never left end now, unsent.
    void DropUnwritten();

private:
    void Resolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void Connected(const boost::system::error_code& ec);
    void Handshaken(const boost::system::error_code& ec);
    bool SetUpSession();
    void Read();
    // Reads again unless the peer has not taken what we owe it.
    void ReadIfRoom();
    size_t Unwritten() const { return m_out.size() + m_sending.size(); }
    void Wrote(const boost::system::error_code& ec);
    void AfterIo();
    void FailWaiting(int nCode);
    CTransferPtr Take(int32_t nId);
    // A stream got its answer: the endpoint's connect backoff starts over.
    void Worked();

    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user);
    static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
    static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
    static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user);

public:
    static int OnNewSession(SSL* pSsl, SSL_SESSION* pSession);

private:
    CLoop& m_loop;
    std::string m_key;
    STarget m_target;
    tcp::resolver m_resolver;
    CTlsStream m_stream;
    CSessionPtr m_session;
    EState m_state = EState::Connecting;
    unsigned long m_generation;
    std::unordered_map<int32_t, CTransferPtr> m_streams;
    size_t m_limit = 0;  // the peer's SETTINGS_MAX_CONCURRENT_STREAMS once its SETTINGS came
    bool m_counted = false;
    std::vector<uint8_t> m_in;
    std::string m_out, m_sending;
    bool m_writing = false;
    bool m_reading = false;
    bool m_in_recv = false;
    bool m_worked = false;     // a stream got its answer here
    bool m_we_ended = false;   // we sent a GOAWAY with an error: the peer broke the protocol
    // m_heard: the last read, which PINGs check; m_idle_since: when the
    // last stream ended (or the connection became ready without one).
    Clock::time_point m_opened, m_heard, m_idle_since, m_ping_sent;
    bool m_ping_out = false;
};

// A connection carries at most this many streams whatever the peer allows.
const size_t kMaxStreamsPerConnection = 1000;

class CH2Engine : public IHttpEngine {
public:
    CH2Engine(const SH2Options& st, FnHttp1 fnHttp1) : m_options(st), m_http1(std::move(fnHttp1)) {
        m_options.nThreads = std::max(1, st.nThreads);
        m_options.nMaxConnectionsPerEndpoint = std::max<size_t>(1, st.nMaxConnectionsPerEndpoint);
    }
    ~CH2Engine() override { Stop(0); }

    bool Start() override {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        if (m_stopped) return false;
        if (m_running) return true;
        for (int i = 0; i < m_options.nThreads; ++i) m_loops.emplace_back(new CLoop(*this, m_options));
        m_running = true;
        for (size_t i = 0; i < m_loops.size(); ++i) {
            try {
                CLoop* loop = m_loops[i].get();
                loop->m_thread = std::thread([loop] { loop->Run(); });
            } catch (...) {
                PUSH_LOG(LOG_ERROR, "engine thread %zu of %zu not started", i + 1, m_loops.size());
                StopLocked(0);
                return false;
            }
        }
        m_accepting.store(true, std::memory_order_release);
        return true;
    }

    bool Submit(SHttpRequest&& stRequest, FnDone fnDone) override {
        if (!m_accepting.load(std::memory_order_acquire)) return false;
        if (stRequest.eVersion == SHttpRequest::EVersion::Default && m_any_http1.load(std::memory_order_acquire) &&
            KnownHttp1(EndpointKey(stRequest.strUrl)))
            return m_http1 && m_http1(std::move(stRequest), fnDone);
        CTransferPtr t(new STransfer);
        t->fnDone = std::move(fnDone);
        t->tQueued = Clock::now();
        t->stRequest = std::move(stRequest);
        m_in_flight.fetch_add(1);
        size_t i = m_next.fetch_add(1, std::memory_order_relaxed) % m_loops.size();
        if (m_loops[i]->Enqueue(t)) return true;
        m_in_flight.fetch_sub(1);
        // Refused: the request and the completion stay the caller's.
        stRequest = std::move(t->stRequest);
        return false;
    }

    void Stop(long nGraceMs) override {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        StopLocked(nGraceMs);
    }

    size_t InFlight() const override { return m_in_flight.load(); }

    void Done() { m_in_flight.fetch_sub(1); }
    // The endpoint offered no h2: its Default requests go to HTTP/1.x from now on.
    bool Http1(STransfer& t) {
        {
            std::lock_guard<std::mutex> lock(m_http1_mutex);
            if (m_http1_generation != ConnectionGeneration()) {
                m_http1_keys.clear();
                m_http1_generation = ConnectionGeneration();
            }
            m_http1_keys.insert(t.strKey);
            m_any_http1.store(true, std::memory_order_release);
        }
        return m_http1 && m_http1(std::move(t.stRequest), t.fnDone);
    }

private:
    bool KnownHttp1(const std::string& strKey) {
        std::lock_guard<std::mutex> lock(m_http1_mutex);
        if (m_http1_keys.empty()) return false;
        if (m_http1_generation != ConnectionGeneration()) {
            m_http1_keys.clear();
            return false;
        }
        return m_http1_keys.count(strKey) > 0;
    }

    void StopLocked(long nGraceMs) {
        if (m_stopped) return;
        m_stopped = true;
        m_accepting.store(false, std::memory_order_release);
        if (!m_running) return;
        auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, nGraceMs));
        for (auto& l : m_loops) l->BeginStop(deadline);
        // The loops stay until the engine goes: a Submit racing the stop
        // may still reach one, which refuses it.
        for (auto& l : m_loops)
            if (l->m_thread.joinable()) l->m_thread.join();
    }

    SH2Options m_options;
    FnHttp1 m_http1;
    std::mutex m_stop_mutex;
    std::vector<std::unique_ptr<CLoop>> m_loops;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_in_flight{0};
    std::atomic<bool> m_accepting{false};
    std::atomic<bool> m_any_http1{false};  // an endpoint offered no h2: Submit looks its key up
    bool m_running = false;
    bool m_stopped = false;
    std::mutex m_http1_mutex;
    std::set<std::string> m_http1_keys;
    unsigned long m_http1_generation = 0;
};

// ---------------------------------------------------------------- loop

void CLoop::Run() {
    try {
        m_io.run();
    } catch (const std::exception& e) {
        PUSH_LOG(LOG_ERROR, "engine loop ended: %s", LogSafe(e.what()).c_str());
    }
}

bool CLoop::Enqueue(CTransferPtr& t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting) return false;
    m_queue.push_back(std::move(t));
    // The loop takes its whole queue at once: only a request that finds no
    // Take due needs to wake it.
    if (!m_take_due) {
        m_take_due = true;
        asio::post(m_io, [this] { Take(); });
    }
    return true;
}

void CLoop::BeginStop(Clock::time_point tDeadline) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = false;
    }
    asio::post(m_io, [this, tDeadline] { StopNow(tDeadline); });
}

// After a Take that found requests, the next one waits up to kBatchMicros:
// requests coming meanwhile wake no one and leave in one write per
// connection, where taking each at once would cost a wake-up, a pass and
// a write apiece. A Take that finds none lets the next request wake the
// loop again.
const long kBatchMicros = 500;

void CLoop::Take() {
    std::deque<CTransferPtr> incoming;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        incoming.swap(m_queue);
        m_take_due = !incoming.empty() && !m_stopping;
    }
    if (!incoming.empty() && !m_stopping) {
        m_batch.expires_after(std::chrono::microseconds(kBatchMicros));
        m_batch.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) Take();
        });
    }
    std::set<SEndpoint*> touched;
    size_t cap = incoming.empty() ? 0 : static_cast<size_t>(GetTransferLimits().nMaxResponseBytes);
    for (auto& t : incoming) {
        ++m_held;
        if (m_stopping) {
            Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
            continue;
        }
        for (const std::string& line : t->stRequest.vecHeaders) {
            if (HasControlChar(line)) {
                // The line itself is not shown: it may hold a credential.
                PUSH_LOG(LOG_ERROR, "request to %s not sent: a header line holds a control character",
                         LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
                Finish(std::move(t), CURLE_BAD_FUNCTION_ARGUMENT, true);
                break;
            }
        }
        if (!t) continue;
        if (!ParseTarget(t->stRequest.strUrl, t->stTarget)) {
            PUSH_LOG(LOG_ERROR, "request to %s not sent: not an https URL this engine takes",
                     LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
            Finish(std::move(t), CURLE_URL_MALFORMAT, true);
            continue;
        }
        t->strKey = EndpointKey(t->stRequest.strUrl);
        t->nCap = cap;
        SEndpoint& ep = m_endpoints[t->strKey];
        ep.strKey = t->strKey;
        ep.waiting.push_back(std::move(t));
        touched.insert(&ep);
    }
    for (SEndpoint* ep : touched) Dispatch(*ep);
    ArmTick();
}

void CLoop::PostDispatch(const std::string& strKey) {
    if (!m_dispatch_posted.insert(strKey).second) return;
    asio::post(m_io, [this, strKey] {
        m_dispatch_posted.erase(strKey);
        if (SEndpoint* ep = Endpoint(strKey)) Dispatch(*ep);
    });
}

asio::ssl::context* CLoop::Tls(int& nCode) {
    if (m_tls) return m_tls.get();
    std::unique_ptr<asio::ssl::context> ctx(new asio::ssl::context(asio::ssl::context::tls_client));
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    std::string ca = GetCaFile();
    if (!ca.empty()) {
        ctx->load_verify_file(ca, ec);
        if (ec) {
            PUSH_LOG(LOG_ERROR, "CA file %s not read: %s", LogSafe(ca).c_str(), LogSafe(ec.message()).c_str());
            nCode = CURLE_SSL_CACERT_BADFILE;
            return nullptr;
        }
    } else {
        if (!LoadSystemCertificates(ctx->native_handle())) ctx->set_default_verify_paths(ec);
    }
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn) - 1);
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), &CConnection::OnNewSession);
    m_tls = std::move(ctx);
    return m_tls.get();
}

// A changed CA file: new requests take new connections at once, the old
// ones finish their streams beside them.
bool CLoop::Renew() {
    unsigned long generation = TlsGeneration();
    if (generation == m_generation) return false;
    m_generation = generation;
    m_tls.reset();
    for (auto& s : m_sessions) SSL_SESSION_free(s.second);
    m_sessions.clear();
    std::vector<std::shared_ptr<CConnection>> old;
    for (auto& e : m_endpoints)
        for (auto& c : e.second.conns) old.push_back(c);
    for (auto& c : old) c->Drain();
    return true;
}

void CLoop::Dispatch(SEndpoint& ep) {
    if (m_stopping) return;
    Renew();
    std::vector<CConnection*> touched;
    while (!ep.waiting.empty()) {
        const void* avoid = ep.waiting.front()->pAvoid;
        CConnection* best = nullptr;
        CConnection* avoided = nullptr;
        size_t usable = 0;
        bool connecting = false;
        for (auto& c : ep.conns) {
            if (c->Generation() != m_generation) continue;
            if (c->Usable()) ++usable;
            if (c->Connecting()) connecting = true;
            if (!c->CanTake()) continue;
            if (c.get() == avoid) {
                avoided = c.get();
                continue;
            }
            if (!best || c->Streams() < best->Streams()) best = c.get();
        }
        // A resend goes on another connection unless no other may be opened.
        if (!best && avoided && usable >= m_options.nMaxConnectionsPerEndpoint) best = avoided;
        if (best) {
            CTransferPtr t = std::move(ep.waiting.front());
            ep.waiting.pop_front();
            best->Start(std::move(t));
            if (std::find(touched.begin(), touched.end(), best) == touched.end()) touched.push_back(best);
            continue;
        }
        // Every stream busy and requests waiting: one more connection, one
        // at a time, none while the endpoint backs off.
        if (!connecting && usable < m_options.nMaxConnectionsPerEndpoint && ep.backoff.Due(Clock::now())) {
            int code = CURLE_OK;
            asio::ssl::context* tls = Tls(code);
            if (!tls) {
                while (!ep.waiting.empty()) {
                    CTransferPtr t = std::move(ep.waiting.front());
                    ep.waiting.pop_front();
                    Finish(std::move(t), code, true);
                }
                break;
            }
            auto conn = std::make_shared<CConnection>(*this, ep.strKey, *tls, ep.waiting.front()->stTarget,
                                                      m_generation);
            ep.conns.push_back(conn);
            conn->Open();
            ArmTick();
        }
        break;
    }
    // One write per connection for everything this pass started.
    for (CConnection* c : touched) c->Flush();
}

void CLoop::Finish(CTransferPtr t, int nCode, bool bNotSent) {
    t->stResult.nCode = nCode;
    t->stResult.bNotSent = bNotSent;
    if (nCode != CURLE_OK) t->stResult.strBody.clear();
    --m_held;
    // Counted out first: whoever the completion wakes sees it gone.
    m_engine.Done();
    RunDone(*t);
    t.reset();
    if (m_stopping) MaybeEnd();
}

void CLoop::Succeed(CTransferPtr t) { Finish(std::move(t), CURLE_OK, false); }

void CLoop::Resend(CTransferPtr t, const void* pFrom) {
    if (m_stopping) {
        Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
        return;
    }
    if (++t->nResends > kMaxResends) {
        PUSH_LOG(LOG_ERROR, "request to %s not sent: refused %d times", LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(),
                 t->nResends);
        Finish(std::move(t), CURLE_HTTP2_STREAM, true);
        return;
    }
    long connects = t->stResult.nConnects;
    t->stResult = SHttpResult();
    t->stResult.nConnects = connects;
    t->bWritten = false;
    t->bTooLarge = false;
    t->nBodySent = 0;
    t->pAvoid = pFrom;
    std::string key = t->strKey;
    SEndpoint& ep = m_endpoints[key];
    ep.strKey = key;
    ep.waiting.push_front(std::move(t));
    PostDispatch(key);
}

void CLoop::ToHttp1(CTransferPtr t) {
    --m_held;
    m_engine.Done();
    if (!m_engine.Http1(*t)) {
        t->stResult.nCode = CURLE_ABORTED_BY_CALLBACK;
        t->stResult.bNotSent = true;
        RunDone(*t);
    }
    if (m_stopping) MaybeEnd();
}

void CLoop::Gone(CConnection& conn) {
    SEndpoint* ep = Endpoint(conn.Key());
    if (!ep) return;
    auto& v = ep->conns;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const std::shared_ptr<CConnection>& c) { return c.get() == &conn; }),
            v.end());
    if (!ep->waiting.empty()) PostDispatch(conn.Key());
}

void CLoop::ArmTick() {
    if (m_tick_armed || m_ended) return;
    m_tick_armed = true;
    m_tick.expires_after(std::chrono::milliseconds(100));
    m_tick.async_wait([this](const boost::system::error_code& ec) {
        m_tick_armed = false;
        if (ec || m_ended) return;
        Tick();
    });
}

void CLoop::Tick() {
    Clock::time_point now = Clock::now();
    if (m_stopping && now >= m_deadline) {
        EndAll();
        return;
    }
    if (Renew())
        for (auto& e : m_endpoints) PostDispatch(e.first);
    bool alive = m_stopping;
    std::vector<std::shared_ptr<CConnection>> conns;
    for (auto it = m_endpoints.begin(); it != m_endpoints.end();) {
        SEndpoint& ep = it->second;
        // The wait for a stream has a bound of its own: the transfer's limit.
        for (auto w = ep.waiting.begin(); w != ep.waiting.end();) {
            STransfer& t = **w;
            if (now - t.tQueued < std::chrono::seconds(t.stRequest.nTimeoutSeconds)) {
                ++w;
                continue;
            }
            CTransferPtr gone = std::move(*w);
            w = ep.waiting.erase(w);
            PUSH_LOG(LOG_ERROR, "request to %s not sent: no stream free within %ld s",
                     LogSafe(MaskUrlPassword(gone->stRequest.strUrl)).c_str(), gone->stRequest.nTimeoutSeconds);
            Finish(std::move(gone), CURLE_OPERATION_TIMEDOUT, true);
        }
        if (!ep.waiting.empty() && ep.backoff.Failing()) {
            FailLongWaits(ep, now);
            if (!ep.waiting.empty() && ep.backoff.Due(now)) PostDispatch(ep.strKey);
        }
        for (auto& c : ep.conns) conns.push_back(c);
        if (ep.conns.empty() && ep.waiting.empty()) {
            // One that backs off stays, with no tick of its own: the next
            // request there waits out the backoff too.
            if (ep.backoff.Failing()) ++it;
            else it = m_endpoints.erase(it);
            continue;
        }
        alive = true;
        ++it;
    }
    for (auto& c : conns) c->Check(now);
    if (alive) ArmTick();
}

// While an endpoint backs off and has no ready connection, a request waits
// for one as long as a connection may take to open, then fails unsent with
// the last connection's error.
void CLoop::FailLongWaits(SEndpoint& ep, Clock::time_point now) {
    for (auto& c : ep.conns)
        if (c->Ready()) return;
    for (auto w = ep.waiting.begin(); w != ep.waiting.end();) {
        if (now - (*w)->tQueued < std::chrono::seconds(m_options.nConnectSeconds)) {
            ++w;
            continue;
        }
        CTransferPtr gone = std::move(*w);
        w = ep.waiting.erase(w);
        PUSH_LOG(LOG_ERROR, "request to %s not sent: no connection within %ld s",
                 LogSafe(MaskUrlPassword(gone->stRequest.strUrl)).c_str(), m_options.nConnectSeconds);
        gone->stResult.nConnects = 1;
        Finish(std::move(gone), ep.backoff.Code(), true);
    }
}

void CLoop::StopNow(Clock::time_point tDeadline) {
    m_stopping = true;
    m_deadline = tDeadline;
    std::deque<CTransferPtr> queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.swap(m_queue);
    }
    // Not yet written: they leave as queued messages do, never sent.
    for (auto& t : queued) {
        ++m_held;
        Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
    }
    std::vector<std::shared_ptr<CConnection>> conns;
    for (auto& e : m_endpoints) {
        while (!e.second.waiting.empty()) {
            CTransferPtr t = std::move(e.second.waiting.front());
            e.second.waiting.pop_front();
            Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
        }
        for (auto& c : e.second.conns) conns.push_back(c);
    }
    for (auto& c : conns) {
        c->DropUnwritten();
        c->Drain();
    }
    if (Clock::now() >= m_deadline) EndAll();
    MaybeEnd();
    ArmTick();
}

// The grace is over: every stream still open ends now.
void CLoop::EndAll() {
    std::vector<std::shared_ptr<CConnection>> conns;
    for (auto& e : m_endpoints)
        for (auto& c : e.second.conns) conns.push_back(c);
    for (auto& c : conns) c->Close(CURLE_ABORTED_BY_CALLBACK, nullptr);
    MaybeEnd();
}

void CLoop::MaybeEnd() {
    if (m_held > 0 || m_end_posted) return;
    m_end_posted = true;
    // Posted: this may run inside a session's callback.
    asio::post(m_io, [this] {
        std::vector<std::shared_ptr<CConnection>> conns;
        for (auto& e : m_endpoints)
            for (auto& c : e.second.conns) conns.push_back(c);
        for (auto& c : conns) c->Close(CURLE_ABORTED_BY_CALLBACK, nullptr);
        m_endpoints.clear();
        m_ended = true;
        m_tick.cancel();
        m_batch.cancel();
        m_work.reset();  // run() returns once the closed sockets' handlers have run
    });
}

// ---------------------------------------------------------------- connection

// The connection of an SSL object (Asio keeps its own pointer in the app data).
int ConnectionIndex() {
    static const int s_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_index;
}

void CConnection::Open() {
    auto self = shared_from_this();
    SSL* ssl = m_stream.native_handle();
    SSL_set_ex_data(ssl, ConnectionIndex(), this);
    if (!m_target.bIpLiteral) SSL_set_tlsext_host_name(ssl, m_target.strHost.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (m_target.bIpLiteral)
        X509_VERIFY_PARAM_set1_ip_asc(param, m_target.strHost.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, m_target.strHost.c_str(), 0);
    if (SSL_SESSION* kept = m_loop.Session(m_key)) SSL_set_session(ssl, kept);
    m_resolver.async_resolve(m_target.strHost, m_target.strPort,
                             [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                 self->Resolved(ec, results);
                             });
}

void CConnection::Resolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    if (m_state == EState::Closed) return;
    if (ec) {
        PUSH_LOG(LOG_ERROR, "%s not resolved: %s", LogSafe(m_key).c_str(), LogSafe(ec.message()).c_str());
        Close(CURLE_COULDNT_RESOLVE_HOST, nullptr);
        return;
    }
    auto self = shared_from_this();
    asio::async_connect(m_stream.lowest_layer(), results,
                        [self](const boost::system::error_code& e, const tcp::endpoint&) { self->Connected(e); });
}

void CConnection::Connected(const boost::system::error_code& ec) {
    if (m_state == EState::Closed) return;
    if (ec) {
        PUSH_LOG(LOG_ERROR, "no connection to %s: %s", LogSafe(m_key).c_str(), LogSafe(ec.message()).c_str());
        Close(CURLE_COULDNT_CONNECT, nullptr);
        return;
    }
    boost::system::error_code ignored;
    m_stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    auto self = shared_from_this();
    m_stream.async_handshake(asio::ssl::stream_base::client,
                             [self](const boost::system::error_code& e) { self->Handshaken(e); });
}

void CConnection::Handshaken(const boost::system::error_code& ec) {
    if (m_state == EState::Closed) return;
    SSL* ssl = m_stream.native_handle();
    if (ec) {
        long verify = SSL_get_verify_result(ssl);
        int code = verify != X509_V_OK ? CURLE_PEER_FAILED_VERIFICATION : CURLE_SSL_CONNECT_ERROR;
        PUSH_LOG(LOG_ERROR, "TLS handshake with %s failed: %s", LogSafe(m_key).c_str(),
                 verify != X509_V_OK ? X509_verify_cert_error_string(verify) : LogSafe(ec.message()).c_str());
        Close(code, nullptr);
        return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
        // No h2 here: Default requests take HTTP/1.x, the others cannot go.
        PUSH_LOG(LOG_WARN, "%s offers no HTTP/2", LogSafe(m_key).c_str());
        if (SEndpoint* ep = m_loop.Endpoint(m_key)) {
            std::deque<CTransferPtr> waiting;
            waiting.swap(ep->waiting);
            for (auto& t : waiting) {
                if (t->stRequest.eVersion == SHttpRequest::EVersion::Default) {
                    m_loop.ToHttp1(std::move(t));
                } else {
                    PUSH_LOG(LOG_ERROR, "request to %s not sent: HTTP/2 is required",
                             LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
                    t->stResult.nConnects = 1;
                    m_loop.Finish(std::move(t), CURLE_HTTP2, true);
                }
            }
        }
        Close(CURLE_HTTP2, nullptr);
        return;
    }
    if (!SetUpSession()) {
        Close(CURLE_OUT_OF_MEMORY, nullptr);
        return;
    }
    m_heard = Clock::now();
    Flush();
    ReadIfRoom();
}

int CConnection::OnNewSession(SSL* pSsl, SSL_SESSION* pSession) {
    CConnection* self = static_cast<CConnection*>(SSL_get_ex_data(pSsl, ConnectionIndex()));
    if (!self) return 0;
    self->m_loop.KeepSession(self->m_key, pSession);
    return 1;  // ours now
}

bool CConnection::SetUpSession() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return false;
    std::unique_ptr<nghttp2_session_callbacks, SCallbacksDelete> cbs(raw);
    nghttp2_session_callbacks_set_on_header_callback(raw, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, OnStreamClose);
    nghttp2_option* opt_raw = nullptr;
    if (nghttp2_option_new(&opt_raw) != 0) return false;
    std::unique_ptr<nghttp2_option, SOptionDelete> opt(opt_raw);
    // Until the peer's SETTINGS come nothing is started, so no stream can
    // run past its limit.
    nghttp2_option_set_peer_max_concurrent_streams(opt_raw, 1);
    // nghttp2's flood guards, at their defaults, end the session: 1000
    // queued PING and SETTINGS ACKs (Flush leaves them queued while the
    // peer does not read), 8 CONTINUATION frames after a HEADERS.
    nghttp2_option_set_max_outbound_ack(opt_raw, 1000);
    nghttp2_option_set_max_continuations(opt_raw, 8);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_client_new2(&session, raw, this, opt_raw) != 0) return false;
    m_session.reset(session);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kLocalWindow);
    return true;
}

void CConnection::Start(CTransferPtr t) {
    BuildHeaders(*t);
    nghttp2_data_provider body;
    body.source.ptr = t.get();
    body.read_callback = ReadBody;
    if (!m_counted) {
        t->stResult.nConnects = 1;
        m_counted = true;
    }
    STransfer* raw = t.get();
    int32_t id = nghttp2_submit_request(m_session.get(), nullptr, raw->vecNv.data(), raw->vecNv.size(), &body, raw);
    if (id < 0) {
        PUSH_LOG(LOG_ERROR, "request to %s not sent: %s", LogSafe(MaskUrlPassword(raw->stRequest.strUrl)).c_str(),
                 nghttp2_strerror(id));
        m_loop.Finish(std::move(t), CURLE_HTTP2, true);
        return;
    }
    m_streams.emplace(id, std::move(t));
}

void CConnection::Flush() {
    if (!m_session || m_state == EState::Closed || m_in_recv) return;
    while (Unwritten() < kMaxUnwrittenBytes) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(m_session.get(), &data);
        if (n < 0) {
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s failed: %s", LogSafe(m_key).c_str(),
                     nghttp2_strerror(static_cast<int>(n)));
            Close(CURLE_HTTP2, nullptr);
            return;
        }
        if (n == 0) break;
        m_out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (m_writing || m_out.empty()) return;
    m_sending.swap(m_out);
    m_out.clear();
    m_writing = true;
    auto self = shared_from_this();
    asio::async_write(m_stream, asio::buffer(m_sending),
                      [self](const boost::system::error_code& ec, size_t) { self->Wrote(ec); });
}

void CConnection::Wrote(const boost::system::error_code& ec) {
    m_writing = false;
    m_sending.clear();
    if (m_state == EState::Closed) return;
    if (ec) {
        PUSH_LOG(LOG_ERROR, "connection to %s lost while writing: %s", LogSafe(m_key).c_str(),
                 LogSafe(ec.message()).c_str());
        Close(CURLE_SEND_ERROR, nullptr);
        return;
    }
    Flush();
    ReadIfRoom();
}

void CConnection::ReadIfRoom() {
    if (m_state != EState::Closed && !m_reading && Unwritten() < kMaxUnwrittenBytes) Read();
}

void CConnection::Read() {
    if (m_in.empty()) m_in.resize(16384);
    auto self = shared_from_this();
    m_reading = true;
    m_stream.async_read_some(asio::buffer(m_in), [self](const boost::system::error_code& ec, size_t n) {
        self->m_reading = false;
        if (self->m_state == EState::Closed) return;
        CEnginePass pass;  // the answers of this read leave together
        if (ec) {
            if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
                PUSH_LOG(LOG_ERROR, "connection to %s lost: %s", LogSafe(self->m_key).c_str(),
                         LogSafe(ec.message()).c_str());
            self->Close(CURLE_RECV_ERROR, nullptr);
            return;
        }
        self->m_heard = Clock::now();
        self->m_ping_out = false;
        self->m_in_recv = true;
        ssize_t rv = nghttp2_session_mem_recv(self->m_session.get(), self->m_in.data(), n);
        self->m_in_recv = false;
        if (rv < 0) {
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s failed: %s", LogSafe(self->m_key).c_str(),
                     nghttp2_strerror(static_cast<int>(rv)));
            self->Close(CURLE_HTTP2, nullptr);
            return;
        }
        self->AfterIo();
        self->ReadIfRoom();
    });
}

void CConnection::AfterIo() {
    if (SEndpoint* ep = m_loop.Endpoint(m_key))
        if (!ep->waiting.empty()) m_loop.Dispatch(*ep);
    Flush();
    if (m_state == EState::Draining && m_streams.empty()) Close(CURLE_OK, nullptr);
    else if (m_session && !nghttp2_session_want_read(m_session.get()) && !nghttp2_session_want_write(m_session.get()))
        Close(m_we_ended ? CURLE_HTTP2 : CURLE_RECV_ERROR, nullptr);
}

void CConnection::Drain() {
    if (m_state == EState::Connecting) {
        Close(CURLE_ABORTED_BY_CALLBACK, nullptr);
        return;
    }
    if (m_state == EState::Ready) m_state = EState::Draining;
    if (m_state == EState::Draining && m_streams.empty()) Close(CURLE_OK, nullptr);
}

CTransferPtr CConnection::Take(int32_t nId) {
    auto it = m_streams.find(nId);
    if (it == m_streams.end()) return CTransferPtr();
    CTransferPtr t = std::move(it->second);
    m_streams.erase(it);
    if (m_streams.empty()) m_idle_since = Clock::now();
    return t;
}

void CConnection::Worked() {
    if (m_worked) return;
    m_worked = true;
    if (SEndpoint* ep = m_loop.Endpoint(m_key)) ep->backoff.Worked();
}

void CConnection::DropUnwritten() {
    std::vector<int32_t> ids;
    for (auto& s : m_streams)
        if (!s.second->bWritten) ids.push_back(s.first);
    for (int32_t id : ids) {
        CTransferPtr t = Take(id);
        // Cancels HEADERS still queued in the session: nothing goes out.
        if (m_session) nghttp2_submit_rst_stream(m_session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        m_loop.Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
    }
}

// A connection or handshake that failed: the requests waiting for it fail
// unsent, unless another connection of the endpoint can carry them.
void CConnection::FailWaiting(int nCode) {
    SEndpoint* ep = m_loop.Endpoint(m_key);
    if (!ep) return;
    for (auto& c : ep->conns)
        if (c.get() != this && c->Usable()) return;
    std::deque<CTransferPtr> waiting;
    waiting.swap(ep->waiting);
    for (auto& t : waiting) {
        t->stResult.nConnects = 1;
        m_loop.Finish(std::move(t), nCode, true);
    }
}

void CConnection::Close(int nCode, const char* pWhy) {
    if (m_state == EState::Closed) return;
    auto self = shared_from_this();
    bool connecting = m_state == EState::Connecting;
    m_state = EState::Closed;
    if (pWhy) PUSH_LOG(LOG_WARN, "connection to %s closed: %s", LogSafe(m_key).c_str(), pWhy);
    // Ended by the peer or the network before it carried a request: a
    // failed connect, after which the endpoint waits. Requests waiting for
    // this connection fail now with its error, unless another can carry them.
    if (!m_worked && nCode != CURLE_OK && nCode != CURLE_ABORTED_BY_CALLBACK) {
        if (SEndpoint* ep = m_loop.Endpoint(m_key))
            ep->backoff.Failed(Clock::now(), m_loop.Options().nConnectBackoffMs, nCode);
        if (connecting) FailWaiting(nCode);
    }
    std::unordered_map<int32_t, CTransferPtr> streams;
    streams.swap(m_streams);
    for (auto& s : streams) {
        CTransferPtr t = std::move(s.second);
        // Written ones may have reached the service: never sent again.
        if (t->bWritten)
            m_loop.Finish(std::move(t), nCode == CURLE_OK ? CURLE_RECV_ERROR : nCode, false);
        else
            m_loop.Resend(std::move(t), this);
    }
    boost::system::error_code ignored;
    m_resolver.cancel();
    m_stream.lowest_layer().close(ignored);
    m_loop.Gone(*this);
}

void CConnection::Check(Clock::time_point now) {
    if (m_state == EState::Closed) return;
    const SH2Options& o = m_loop.Options();
    if (m_state == EState::Connecting) {
        if (now - m_opened >= std::chrono::seconds(o.nConnectSeconds)) {
            PUSH_LOG(LOG_ERROR, "no connection to %s within %ld s", LogSafe(m_key).c_str(), o.nConnectSeconds);
            Close(CURLE_OPERATION_TIMEDOUT, nullptr);
        }
        return;
    }
    bool flush = false;
    std::vector<int32_t> late;
    for (auto& s : m_streams) {
        STransfer& t = *s.second;
        if (t.bWritten && now - t.tWritten >= std::chrono::seconds(t.stRequest.nTimeoutSeconds)) late.push_back(s.first);
    }
    for (int32_t id : late) {
        CTransferPtr t = Take(id);
        nghttp2_submit_rst_stream(m_session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush = true;
        PUSH_LOG(LOG_ERROR, "request to %s: no answer within %ld s", LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(),
                 t->stRequest.nTimeoutSeconds);
        m_loop.Finish(std::move(t), CURLE_OPERATION_TIMEDOUT, false);
    }
    if (m_ping_out && now - m_ping_sent >= std::chrono::seconds(o.nPingAnswerSeconds)) {
        PUSH_LOG(LOG_ERROR, "connection to %s: PING unanswered within %ld s", LogSafe(m_key).c_str(),
                 o.nPingAnswerSeconds);
        Close(CURLE_RECV_ERROR, nullptr);
        return;
    }
    if (m_streams.empty() && now - m_idle_since >= std::chrono::seconds(o.nIdleCloseSeconds)) {
        Close(CURLE_OK, nullptr);
        return;
    }
    if (!m_ping_out && now - m_heard >= std::chrono::seconds(o.nPingAfterSeconds)) {
        nghttp2_submit_ping(m_session.get(), NGHTTP2_FLAG_NONE, nullptr);
        m_ping_out = true;
        m_ping_sent = now;
        flush = true;
    }
    if (flush) Flush();
    if (m_state == EState::Draining && m_streams.empty())
        Close(CURLE_OK, nullptr);
    else
        m_loop.ArmTick();
}

int CConnection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!t) return 0;
    auto is = [&](const char* p) { return namelen == std::strlen(p) && std::memcmp(name, p, namelen) == 0; };
    if (is(":status")) {
        long status = 0;
        for (size_t i = 0; i < valuelen && i < 3; ++i) status = status * 10 + (value[i] - '0');
        if (valuelen == 3 && status >= 200) t->stResult.nStatus = status;
        return 0;
    }
    if (is("content-length")) {
        size_t cap = t->nCap;
        if (valuelen > 12 || std::strtoull(std::string(reinterpret_cast<const char*>(value), valuelen).c_str(),
                                           nullptr, 10) > cap) {
            t->bTooLarge = true;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
        }
        return 0;
    }
    if (is("apns-id") || is("retry-after")) {
        std::string line(reinterpret_cast<const char*>(name), namelen);
        line += ": ";
        line.append(reinterpret_cast<const char*>(value), std::min<size_t>(valuelen, 4 * kMaxKeptHeaderBytes));
        KeepAnswerHeader(line.data(), line.size(), t->stResult);
    }
    return 0;
}

int CConnection::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, id));
    if (!t || t->bTooLarge) return 0;
    size_t cap = t->nCap;
    if (len > cap - std::min(cap, t->stResult.strBody.size())) {
        t->bTooLarge = true;
        t->stResult.strBody.clear();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
    }
    t->stResult.strBody.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int CConnection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<CConnection*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
            self->m_limit = std::min<size_t>(
                kMaxStreamsPerConnection,
                nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
            if (self->m_state == EState::Connecting) {
                self->m_state = EState::Ready;
                self->m_idle_since = Clock::now();
            }
            break;
        case NGHTTP2_GOAWAY: {
            const nghttp2_goaway& g = frame->goaway;
            std::string debug(reinterpret_cast<const char*>(g.opaque_data), std::min(g.opaque_data_len, kMaxGoawayDebugBytes));
            PUSH_LOG(LOG_WARN, "GOAWAY from %s: error %u (%s), last stream %d, \"%s\"", LogSafe(self->m_key).c_str(),
                     g.error_code, nghttp2_http2_strerror(g.error_code), g.last_stream_id,
                     LogSafe(debug, kMaxGoawayDebugBytes).c_str());
            if (self->m_state == EState::Ready || self->m_state == EState::Connecting) self->m_state = EState::Draining;
            break;
        }
        default:
            break;
    }
    return 0;
}

int CConnection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            auto* self = static_cast<CConnection*>(user);
            self->m_we_ended = true;
            std::string why(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                            std::min(frame->goaway.opaque_data_len, kMaxGoawayDebugBytes));
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s ended: %s (%s)", LogSafe(self->m_key).c_str(),
                     nghttp2_http2_strerror(frame->goaway.error_code), LogSafe(why, kMaxGoawayDebugBytes).c_str());
        }
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!t) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // Ours are CANCELs; any other code is nghttp2's, for an answer that broke the protocol.
        if (frame->rst_stream.error_code != NGHTTP2_CANCEL) t->bBroken = true;
        return 0;
    }
    // The transfer limit runs from here.
    t->bWritten = true;
    t->tWritten = Clock::now();
    return 0;
}

int CConnection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<CConnection*>(user);
    CTransferPtr t = self->Take(id);
    if (!t) return 0;  // ended by its time limit or the stop
    CLoop& loop = self->m_loop;
    // Refused, above a GOAWAY's last stream (nghttp2 reports those as
    // refused too), or never written: the server did not process it.
    if (!t->bWritten || code == NGHTTP2_REFUSED_STREAM) {
        loop.Resend(std::move(t), self);
        return 0;
    }
    if (t->bTooLarge) {
        PUSH_LOG(LOG_ERROR, "answer of %s is longer than %zu bytes: transfer ended",
                 LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(),
                 t->nCap);
        t->stResult.nStatus = 0;
        loop.Finish(std::move(t), CURLE_FILESIZE_EXCEEDED, false);
        return 0;
    }
    if (t->bBroken) {
        // Whatever status came first, this is no answer; the server may
        // have processed the request, so it is not sent again.
        PUSH_LOG(LOG_ERROR, "answer of %s broke HTTP/2 (%s): stream reset",
                 LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(), nghttp2_http2_strerror(code));
        t->stResult.nStatus = 0;
        loop.Finish(std::move(t), CURLE_HTTP2_STREAM, false);
        return 0;
    }
    if (t->stResult.nStatus >= 200) self->Worked();
    if (code == NGHTTP2_NO_ERROR && t->stResult.nStatus >= 200) {
        loop.Succeed(std::move(t));
        return 0;
    }
    // A status that arrived before a failure stays: APNs judges by it alone.
    loop.Finish(std::move(t), CURLE_HTTP2_STREAM, false);
    return 0;
}

ssize_t CConnection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto* t = static_cast<STransfer*>(source->ptr);
    const std::string& body = t->stRequest.strBody;
    size_t n = std::min(length, body.size() - t->nBodySent);
    if (n) std::memcpy(buf, body.data() + t->nBodySent, n);
    t->nBodySent += n;
    if (t->nBodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::unique_ptr<IHttpEngine> MakeH2Engine(const SH2Options& stOptions, FnHttp1 fnHttp1) {
    return std::unique_ptr<IHttpEngine>(new CH2Engine(stOptions, std::move(fnHttp1)));
}

}  // namespace Push_Server
}  // namespace Qel

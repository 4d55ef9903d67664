#include "push_h2_loop.h"

#include <algorithm>

#include "push_h2_connection.h"
#include "push_h2_engine_impl.h"
#include "push_settings.h"
#include "push_tls_store.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

namespace {

const int kMaxResends = 3;
// Origins from outside (Web Push endpoints) with connections open, per
// loop thread; beyond it idle ones close before a new one opens.
const size_t kMaxOutsideOrigins = 256;

// After a Take that found requests, the next one waits up to kBatchMicros:
// requests coming meanwhile wake no one and leave in one write per
// connection, where taking each at once would cost a wake-up, a pass and
// a write apiece. A Take that finds none lets the next request wake the
// loop again.
const long kBatchMicros = 500;

// pOwner's requests from one queue to the end of another, in order.
void MoveOwned(std::deque<CTransferPtr>& from, const void* pOwner, std::deque<CTransferPtr>& to) {
    for (auto it = from.begin(); it != from.end();) {
        if ((*it)->stRequest.pOwner != pOwner) {
            ++it;
            continue;
        }
        to.push_back(std::move(*it));
        it = from.erase(it);
    }
}

}  // namespace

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

void CLoop::Retire(const std::string& strConnKey) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting) return;  // the stop ends every connection anyway
    SControl control;
    control.strConnKey = strConnKey;
    PushControlLocked(std::move(control));
}

void CLoop::Cancel(const void* pOwner, const std::function<void()>& fnAfter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting) {
        // The stop completes every request; the HTTP/1.x engine's its own.
        if (fnAfter) fnAfter();
        return;
    }
    SControl control;
    control.pOwner = pOwner;
    control.fnAfter = fnAfter;
    PushControlLocked(std::move(control));
}

void CLoop::TakeBack(const void* pOwner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting) return;  // the stop completes every request unsent anyway
    SControl control;
    control.pOwner = pOwner;
    control.bTakeBack = true;
    PushControlLocked(std::move(control));
}

void CLoop::PushControlLocked(SControl control) {
    // Those queued now were submitted before the call: they go with it,
    // not those submitted after it returned.
    if (control.pOwner) MoveOwned(m_queue, control.pOwner, control.queued);
    m_controls.push_back(std::move(control));
    if (!m_take_due) {
        m_take_due = true;
        asio::post(m_io, [this] { Take(); });
    }
}

void CLoop::BeginStop(Clock::time_point tDeadline) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = false;
    }
    asio::post(m_io, [this, tDeadline] { StopNow(tDeadline); });
}

void CLoop::Take() {
    std::deque<CTransferPtr> incoming;
    std::deque<SControl> controls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        incoming.swap(m_queue);
        controls.swap(m_controls);
        m_take_due = !incoming.empty() && !m_stopping;
    }
    // Before the requests that came with them: those were submitted later.
    for (SControl& c : controls) {
        if (c.bTakeBack)
            TakeBackNow(c);
        else if (c.pOwner)
            CancelNow(c);
        else
            RetireNow(c.strConnKey);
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
        // The shared lines (APNs' constant ones and its authorization) are
        // the same for thousands: checked once while they stay the ones last checked.
        const bool shared_checked = t->stRequest.pSharedHeaders == m_shared_checked;
        bool clean = ForEachHeaderLine(t->stRequest, [&](const std::string& line, bool bShared) {
            return (bShared && shared_checked) || !HasControlChar(line);
        });
        if (!clean) {
            // The line itself is not shown: it may hold a credential.
            PUSH_LOG(LOG_ERROR, "request to %s not sent: a header line holds a control character",
                     LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
            Finish(std::move(t), CURLE_BAD_FUNCTION_ARGUMENT, true);
            continue;
        }
        if (t->stRequest.pSharedHeaders) m_shared_checked = t->stRequest.pSharedHeaders;
        const STarget* target = m_targets.Parse(t->stRequest.strUrl, t->nPathAt, t->strPath);
        if (!target) {
            PUSH_LOG(LOG_ERROR, "request to %s not sent: not an https URL this engine takes",
                     LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
            Finish(std::move(t), CURLE_URL_MALFORMAT, true);
            continue;
        }
        std::string key = ConnectionKeyOf(EndpointKey(t->stRequest.strUrl), t->stRequest);
        // An endpoint from outside never goes through a proxy: the proxy
        // would resolve it where its addresses cannot be checked.
        if (!t->stRequest.pAddressPolicy) t->pProxy = ServiceProxyFor(t->stRequest.strUrl);
        if (t->pProxy) {
            if (ConnectAuthority(*target).empty()) {
                PUSH_LOG(LOG_ERROR, "request to %s not sent: its host cannot go on a proxy's CONNECT line",
                         LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
                Finish(std::move(t), CURLE_URL_MALFORMAT, true);
                continue;
            }
            // Never shared with connections through another proxy setting,
            // or none (the key holds no NUL before its first one).
            key += std::string("\0\0proxy ", 8) + std::to_string(t->pProxy->nId);
        }
        t->nCap = cap;
        SEndpoint& ep = EndpointFor(key, *t, target);
        ep.waiting.push_back(std::move(t));
        touched.insert(&ep);
    }
    for (SEndpoint* ep : touched) Dispatch(*ep);
    ArmTick();
}

SEndpoint& CLoop::EndpointFor(const std::string& strKey, STransfer& t, const STarget* pTarget) {
    SEndpoint& ep = m_endpoints[strKey];
    if (ep.strKey.empty()) {
        ep.strKey = strKey;
        ep.pKey = std::make_shared<const std::string>(strKey);
        // Its requests' URLs share the origin: the key begins with it.
        if (pTarget) {
            ep.stTarget = *pTarget;
        } else {
            ParseTarget(t.stRequest.strUrl, ep.stTarget);
        }
        ep.strConnKey = t.stRequest.strConnectionKey;
        ep.pIdentity = t.stRequest.pClientIdentity;
        ep.pProxy = t.pProxy;
        ep.pPolicy = t.stRequest.pAddressPolicy;
        // The endpoint and the key only: a connection key names a team or a
        // certificate, never a secret.
        ep.strLabel = LogSafe(EndpointKey(t.stRequest.strUrl));
        if (!ep.strConnKey.empty()) ep.strLabel += " [" + LogSafe(ep.strConnKey, 64) + "]";
        if (ep.pProxy) ep.strLabel += " via " + ep.pProxy->Label();
    }
    // One copy of the key for all its transfers.
    t.pKey = ep.pKey;
    return ep;
}

// The key's connections take no new stream, finish theirs and close; its
// TLS sessions go with them, so the next connection starts afresh.
void CLoop::RetireNow(const std::string& strConnKey) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second.strConnKey != strConnKey) {
            ++it;
            continue;
        }
        SSL_SESSION_free(it->second.pSession);
        it = m_sessions.erase(it);
    }
    std::vector<std::shared_ptr<CConnection>> conns;
    std::vector<std::string> keys;
    for (auto& e : m_endpoints) {
        if (e.second.strConnKey != strConnKey) continue;
        for (auto& c : e.second.conns) conns.push_back(c);
        keys.push_back(e.first);
    }
    if (!conns.empty())
        PUSH_LOG(LOG_INFO, "%zu connections of key %s retired", conns.size(), LogSafe(strConnKey, 64).c_str());
    for (auto& c : conns) c->Drain();
    for (auto& k : keys)
        if (SEndpoint* ep = Endpoint(k))
            if (!ep->waiting.empty()) PostDispatch(k);
}

void CLoop::CancelNow(SControl& control) {
    const void* owner = control.pOwner;
    for (auto& t : control.queued) {
        ++m_held;
        Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
    }
    control.queued.clear();
    std::vector<std::shared_ptr<CConnection>> conns;
    for (auto& e : m_endpoints) {
        std::deque<CTransferPtr> mine;
        MoveOwned(e.second.waiting, owner, mine);
        for (auto& t : mine) Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
        for (auto& c : e.second.conns) conns.push_back(c);
    }
    for (auto& c : conns) c->Cancel(owner);
    // The streams it freed take the requests waiting for one.
    for (auto& e : m_endpoints)
        if (!e.second.waiting.empty()) PostDispatch(e.first);
    if (control.fnAfter) control.fnAfter();
}

// Only what waits for a stream goes back: a stream started on a connection
// may have its HEADERS on the wire already.
void CLoop::TakeBackNow(SControl& control) {
    const void* owner = control.pOwner;
    size_t n = control.queued.size();
    for (auto& t : control.queued) {
        ++m_held;
        GiveBack(std::move(t));
    }
    control.queued.clear();
    for (auto& e : m_endpoints) {
        std::deque<CTransferPtr> mine;
        MoveOwned(e.second.waiting, owner, mine);
        n += mine.size();
        for (auto& t : mine) GiveBack(std::move(t));
    }
    if (n) PUSH_LOG(LOG_INFO, "%zu requests not yet written given back to their owner", n);
}

void CLoop::GiveBack(CTransferPtr t) {
    // The mark rides on the completion: the rest of the result is a stop's.
    IHttpEngine::FnDone done = std::move(t->fnDone);
    t->fnDone = [done](SHttpResult&& r) mutable {
        r.bTakenBack = true;
        if (done) done(std::move(r));  // RunDone catches what it throws
    };
    Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, true);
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
    for (auto& s : m_sessions) SSL_SESSION_free(s.second.pSession);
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
        size_t connecting = 0;
        for (auto& c : ep.conns) {
            if (c->Generation() != m_generation) continue;
            if (c->Usable()) ++usable;
            if (c->Connecting()) ++connecting;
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
        // at a time unless more wait than those opening will carry (at a long
        // round trip a handshake takes seconds), none while the endpoint backs off.
        if (ep.waiting.size() > connecting * kStreamsPerOpening && usable < m_options.nMaxConnectionsPerEndpoint &&
            ep.backoff.Due(Clock::now())) {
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
            if (ep.pPolicy) BoundOutsideOrigins(ep);
            auto conn = std::make_shared<CConnection>(*this, ep, *tls, ep.stTarget, m_generation);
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
    t->nCode = nCode;
    t->bNotSent = bNotSent;
    if (nCode != CURLE_OK && t->pResult) t->pResult->strBody.clear();
    --m_held;
    // Counted out first: whoever the completion wakes sees it gone.
    m_engine.Done(*t);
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
    // Its connections stay counted; the rest of its result starts over.
    t->pResult.reset();
    t->nStatus = 0;
    t->nCode = CURLE_OK;
    t->bNotSent = false;
    t->bWritten = false;
    t->bTooLarge = false;
    t->nBodySent = 0;
    t->pAvoid = pFrom;
    std::shared_ptr<const std::string> key = t->pKey;
    SEndpoint& ep = EndpointFor(*key, *t, nullptr);
    ep.waiting.push_front(std::move(t));
    PostDispatch(*key);
}

void CLoop::ToHttp1(CTransferPtr t) {
    --m_held;
    m_engine.Done(*t);
    if (!m_engine.Http1(*t)) {
        t->nCode = CURLE_ABORTED_BY_CALLBACK;
        t->bNotSent = true;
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
            // An endpoint from outside goes once its wait is over: such
            // endpoints are many, and each comes once.
            if (ep.backoff.Failing() && !(ep.pPolicy && ep.backoff.Due(now))) ++it;
            else it = m_endpoints.erase(it);
            continue;
        }
        alive = true;
        ++it;
    }
    for (auto& c : conns) c->Check(now);
    if (alive) ArmTick();
}

void CLoop::BoundOutsideOrigins(const SEndpoint& ep) {
    size_t open = 0;
    std::vector<std::shared_ptr<CConnection>> idle;
    for (auto& e : m_endpoints) {
        if (!e.second.pPolicy || &e.second == &ep || e.second.conns.empty()) continue;
        ++open;
        for (auto& c : e.second.conns)
            if (c->Ready() && c->Streams() == 0) idle.push_back(c);
    }
    if (open < kMaxOutsideOrigins) return;
    // Idle connections carry nothing: closing them loses no request.
    size_t excess = open - kMaxOutsideOrigins + 1;
    for (size_t i = 0; i < idle.size() && i < excess; ++i) idle[i]->Drain();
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
        gone->nConnects = 1;
        gone->Texts().strError = ep.backoff.Error();
        Finish(std::move(gone), ep.backoff.Code(), true);
    }
}

void CLoop::StopNow(Clock::time_point tDeadline) {
    m_stopping = true;
    m_deadline = tDeadline;
    std::deque<CTransferPtr> queued;
    std::deque<SControl> controls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.swap(m_queue);
        controls.swap(m_controls);
    }
    for (SControl& c : controls) {
        for (auto& t : c.queued) queued.push_back(std::move(t));
        if (c.fnAfter) c.fnAfter();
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

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

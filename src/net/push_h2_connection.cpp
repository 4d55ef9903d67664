/*
 * Carries requests to one endpoint over one HTTP/2 connection on an Asio loop. Control runs from
 * resolving through TCP connect, an optional CONNECT tunnel and the TLS handshake to an nghttp2
 * session, each handler starting the next step and holding a shared_ptr to the connection.
 * Requests enter through Start, which only queues them in the session; Flush moves the session's
 * bytes to the socket and Read feeds the peer's bytes back. A request leaves m_streams, by Take or
 * by Close's swap, before it is finished or resent. Failures meet in Close, whose Closed state
 * turns late handlers into no-ops.
 */
#include "push_h2_connection.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "push_settings.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

namespace {

// Bytes a connection holds for the peer before it stops reading: what a
// peer makes us answer (PING and SETTINGS ACKs) waits in nghttp2, whose
// flood guard ends the session, and the peer meets TCP's window.
const size_t kMaxUnwrittenBytes = 1 << 20;
// What a connection keeps of its write buffer between bursts.
const size_t kKeptWriteBytes = 64 << 10;

// The connection of an SSL object (Asio keeps its own pointer in the app data).
int ConnectionIndex() {
    // Allocated once for the process, on first use. Open and OnNewSession must use the same slot,
    // and a new index per call would make the lookup miss the pointer.
    static const int s_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_index;
}

}  // namespace

// Sets up everything the handshake needs on the SSL object before any byte moves: server name,
// name check, client certificate, kept session. The lookup that ends it starts the chain of
// handlers.
void CConnection::Open() {
    auto self = shared_from_this();
    SSL* ssl = m_stream.native_handle();
    SSL_set_ex_data(ssl, ConnectionIndex(), this);
    // SNI carries DNS names only, so an IP literal is not sent as one.
    if (!m_target.bIpLiteral) SSL_set_tlsext_host_name(ssl, m_target.strHost.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A certificate for "*.example.com" still matches "a.example.com"; one for "a*.example.com"
    // does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Chain verification alone would accept a valid certificate issued for some other host. An IP
    // literal has to be compared with the certificate's IP entries, hence the two calls.
    if (m_target.bIpLiteral)
        X509_VERIFY_PARAM_set1_ip_asc(param, m_target.strHost.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, m_target.strHost.c_str(), 0);
    // PresentIdentity leaves its reason in m_error, and Close hands that text to the requests
    // waiting for this connection.
    if (m_identity && !PresentIdentity()) {
        PUSH_LOG(LOG_ERROR, "no connection to %s: %s", m_label.c_str(), m_error.c_str());
        // Posted: Open runs inside the loop's dispatch.
        asio::post(m_loop.Io(), [self] { self->Close(CURLE_SSL_CERTPROBLEM, nullptr); });
        return;
    }
    // Looked up by endpoint and identity together, so a session made with one client certificate
    // is not offered under another. SSL_set_session takes its own reference.
    if (SSL_SESSION* kept = m_loop.Session(m_key, m_identity)) SSL_set_session(ssl, kept);
    // With a proxy only the proxy's name is resolved here; the service's name travels to the proxy
    // inside the CONNECT request.
    m_resolver.async_resolve(m_proxy ? m_proxy->strHost : m_target.strHost, m_proxy ? m_proxy->strPort : m_target.strPort,
                             [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                 self->Resolved(ec, results);
                             });
}

// On this connection's SSL object alone: the context is every connection's.
bool CConnection::PresentIdentity() {
    SSL* ssl = m_stream.native_handle();
    const SClientIdentity& id = *m_identity;
    // OpenSSL's error queue belongs to the thread, which other connections use too. An old entry
    // left in it would be reported below as the reason for this failure.
    ERR_clear_error();
    // The certificate goes in before the key, because OpenSSL compares a key with the certificate
    // already set. The chain is optional; set1 takes its own references, so the identity keeps its
    // chain.
    bool ok = id.pCertificate && id.pKey && SSL_use_certificate(ssl, id.pCertificate) == 1 &&
              SSL_use_PrivateKey(ssl, id.pKey) == 1 && SSL_check_private_key(ssl) == 1 &&
              (!id.pChain || SSL_set1_chain(ssl, id.pChain) == 1);
    if (ok) return true;
    unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    m_error = "client certificate not usable: ";
    // Without a queued OpenSSL error the text comes from the inputs: "incomplete" when the
    // certificate or key is null, otherwise "refused".
    m_error += LogSafe(reason ? reason : (id.pCertificate && id.pKey ? "refused" : "incomplete"));
    // SSL_get_error also consults this queue, so an entry left here could make the next TLS
    // operation on this thread look failed.
    ERR_clear_error();
    return false;
}

namespace {
// Alerts a server sends about the client's certificate: the certificate is
// the problem (none, an unknown issuer, expired, revoked, refused).
bool AboutOurCertificate(unsigned long nError) {
    // Reason numbers are unique only within one OpenSSL library; the same number from another
    // library means something else.
    if (ERR_GET_LIB(nError) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(nError)) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Turns a TLS error into the curl code for Close, and puts the text into m_error for the requests
// that end with it. Called from the handshake and from reads, since an alert can arrive after the
// handshake.
int CConnection::TlsFailed(const boost::system::error_code& ec, const char* pWhen) {
    long verify = SSL_get_verify_result(m_stream.native_handle());
    int code = CURLE_SSL_CONNECT_ERROR;
    std::string why;
    // Looked at first because it is the more precise answer: the handshake's own error would say
    // only that verification failed, not whether the certificate expired or names another host.
    if (verify != X509_V_OK) {
        code = CURLE_PEER_FAILED_VERIFICATION;
        why = std::string("server certificate not verified: ") + X509_verify_cert_error_string(verify);
    } else if (ec.category() == asio::error::get_ssl_category()) {
        // Through unsigned int first: a negative int widened directly to a 64-bit unsigned long
        // would fill the upper half with ones, and the library and reason could no longer be read
        // from it.
        unsigned long e = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
        const char* reason = ERR_reason_error_string(e);
        why = reason ? reason : ec.message();
        if (AboutOurCertificate(e)) code = CURLE_SSL_CERTPROBLEM;
    } else {
        why = ec.message();
    }
    m_error = std::string("TLS ") + pWhen + ": " + LogSafe(why, 200);
    PUSH_LOG(LOG_ERROR, "connection to %s failed: %s", m_label.c_str(), m_error.c_str());
    return code;
}

void CConnection::Resolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    if (m_state == EState::Closed) return;
    if (ec) {
        // Only a proxy failure gets a text of its own; for the service's own name the curl code
        // carries the message.
        if (m_proxy) m_error = "proxy not resolved: " + LogSafe(ec.message());
        PUSH_LOG(LOG_ERROR, "%s not resolved: %s", m_label.c_str(), LogSafe(ec.message()).c_str());
        Close(m_proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST, nullptr);
        return;
    }
    // Through a proxy these results are the proxy's addresses, not the service's, so the policy
    // for service addresses is not applied to them.
    if (m_policy && !m_proxy) {
        // Every address the name gave: the connection may take any of them.
        unsigned port = static_cast<unsigned>(std::strtoul(m_target.strPort.c_str(), nullptr, 10));
        for (const auto& r : results) {
            // One refused address refuses the connection: of three results with the second not
            // allowed, none is tried. The check runs on the very list async_connect gets, so no
            // second lookup can bring in another address.
            if (m_policy->Allows(r.endpoint().data(), port)) continue;
            m_error = kAddressNotAllowed;
            PUSH_LOG(LOG_ERROR, "no connection to %s: %s", m_label.c_str(), kAddressNotAllowed);
            Close(CURLE_COULDNT_CONNECT, nullptr);
            return;
        }
    }
    auto self = shared_from_this();
    asio::async_connect(m_stream.lowest_layer(), results,
                        [self](const boost::system::error_code& e, const tcp::endpoint&) { self->Connected(e); });
}

void CConnection::Connected(const boost::system::error_code& ec) {
    if (m_state == EState::Closed) return;
    if (ec) {
        if (m_proxy) m_error = "no connection to the proxy: " + LogSafe(ec.message());
        PUSH_LOG(LOG_ERROR, "no connection to %s: %s", m_label.c_str(), LogSafe(ec.message()).c_str());
        Close(CURLE_COULDNT_CONNECT, nullptr);
        return;
    }
    boost::system::error_code ignored;
    // Without it a small frame may be held back until the peer acknowledges earlier data. A
    // failure to set it costs only delay, so it is ignored.
    m_stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    if (m_proxy)
        AskProxy();
    else
        StartHandshake();
}

// Reached straight from Connected, or from ProxyAnswered once the tunnel stands; TLS then runs end
// to end with the service over the same TCP socket.
void CConnection::StartHandshake() {
    auto self = shared_from_this();
    m_stream.async_handshake(asio::ssl::stream_base::client,
                             [self](const boost::system::error_code& e) { self->Handshaken(e); });
}

namespace {
void Wipe(std::string& strText) {
    // Must come before clear(), after which size() is 0 and nothing would be overwritten.
    // OPENSSL_cleanse is used because a plain memset before a clear may be optimised away.
    if (!strText.empty()) OPENSSL_cleanse(&strText[0], strText.size());
    strText.clear();
}
}  // namespace

// The service's host and port were checked when the request was taken
// (ConnectAuthority); the credentials are base64 text: nothing here can
// add a line.
void CConnection::AskProxy() {
    std::string authority = ConnectAuthority(m_target);
    // Kept in a member because async_write reads from it until its handler runs; a local string
    // would be gone by then.
    m_connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!m_proxy->strAuthorization.empty()) m_connect += "Proxy-Authorization: " + m_proxy->strAuthorization + "\r\n";
    m_connect += "\r\n";
    m_tunnel = ETunnel::Asking;
    auto self = shared_from_this();
    // A setting of 0 or less still gives the proxy one second.
    long limit = std::max(1L, GetTransferLimits().nProxyAnswerSeconds);
    m_proxy_timer.expires_after(std::chrono::seconds(limit));
    m_proxy_timer.async_wait([self, limit](const boost::system::error_code& ec) {
        // cancel() cannot recall an expiry whose handler is already queued; that one arrives
        // without an error, so the tunnel state decides whether the answer came first.
        if (ec || self->m_state == EState::Closed || self->m_tunnel != ETunnel::Asking) return;
        self->m_error = "no answer from the proxy within " + std::to_string(limit) + " s";
        PUSH_LOG(LOG_ERROR, "no tunnel to %s: %s", self->m_label.c_str(), self->m_error.c_str());
        self->Close(CURLE_OPERATION_TIMEDOUT, nullptr);
    });
    // next_layer is the bare TCP socket: the talk with the proxy happens below TLS, which has not
    // started.
    asio::async_write(m_stream.next_layer(), asio::buffer(m_connect), [self](const boost::system::error_code& ec, size_t) {
        // Wiped before any return, so the proxy credentials do not outlive the write whether it
        // worked, failed or met a closed connection.
        Wipe(self->m_connect);
        if (self->m_state == EState::Closed) return;
        if (ec) {
            self->ProxyAnswered(ec, 0);
            return;
        }
        asio::async_read_until(self->m_stream.next_layer(), self->m_proxy_in, "\r\n\r\n",
                               [self](const boost::system::error_code& e, size_t n) { self->ProxyAnswered(e, n); });
    });
}

// Takes the result of the CONNECT exchange, including a failed write of the request. nHead counts
// the bytes up to and including the blank line.
void CConnection::ProxyAnswered(const boost::system::error_code& ec, size_t nHead) {
    if (m_state == EState::Closed) return;
    m_proxy_timer.cancel();
    if (ec) {
        // read_until reports not_found when the buffer reaches its maximum size without a blank
        // line in it.
        if (ec == asio::error::not_found)
            m_error = "the proxy's answer is longer than " + std::to_string(kMaxProxyAnswerBytes) + " bytes";
        else if (ec == asio::error::eof)
            m_error = "the proxy closed the connection without an answer";
        else
            m_error = "connection to the proxy lost: " + LogSafe(ec.message());
        PUSH_LOG(LOG_ERROR, "no tunnel to %s: %s", m_label.c_str(), m_error.c_str());
        Close(CURLE_COULDNT_CONNECT, nullptr);
        return;
    }
    // "HTTP/1.x NNN ...": only the status is taken, nothing else of the peer's text.
    std::string head(asio::buffers_begin(m_proxy_in.data()), asio::buffers_begin(m_proxy_in.data()) + static_cast<std::ptrdiff_t>(nHead));
    // read_until may take in more than the head. Such bytes would be missing from the TLS stream,
    // which reads from the socket and not from this buffer.
    bool extra = m_proxy_in.size() != nHead;
    m_proxy_in.consume(m_proxy_in.size());
    int status = -1;
    // For "HTTP/1.1 200 OK" position 7 holds '1', 8 a space, 9 to 11 the digits 200 and 12 a
    // space, giving 200. "HTTP/1.1 2000" fails at position 12, and the length test keeps that
    // index inside the string.
    if (head.size() >= 13 && head.compare(0, 7, "HTTP/1.") == 0 && (head[7] == '0' || head[7] == '1') && head[8] == ' ' &&
        std::isdigit(static_cast<unsigned char>(head[9])) && std::isdigit(static_cast<unsigned char>(head[10])) &&
        std::isdigit(static_cast<unsigned char>(head[11])) && (head[12] == ' ' || head[12] == '\r'))
        status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    if (status < 0)
        m_error = "the proxy's answer is not HTTP/1.x";
    else if (status < 200 || status > 299)
        m_error = "proxy answered " + std::to_string(status);
    else if (extra)
        m_error = "the proxy sent bytes after its answer";  // TLS speaks first from our side
    // m_error serves as the failure flag here: earlier steps that set it also end the connection,
    // so a text at this point comes from the checks just above.
    if (!m_error.empty()) {
        PUSH_LOG(LOG_ERROR, "no tunnel to %s: %s", m_label.c_str(), m_error.c_str());
        Close(CURLE_COULDNT_CONNECT, nullptr);
        return;
    }
    // Set before the handshake so that a proxy timeout already queued finds the question answered
    // and does nothing.
    m_tunnel = ETunnel::Open;
    StartHandshake();
}

void CConnection::Handshaken(const boost::system::error_code& ec) {
    if (m_state == EState::Closed) return;
    SSL* ssl = m_stream.native_handle();
    if (ec) {
        Close(TlsFailed(ec, "handshake"), nullptr);
        return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    // The selected protocol is not NUL-terminated and its pointer is null when none was chosen, so
    // the length is tested before the bytes.
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
        // No h2 here: Default requests take HTTP/1.x, the others cannot go.
        PUSH_LOG(LOG_WARN, "%s offers no HTTP/2", m_label.c_str());
        // The queue is emptied before Close below, which would otherwise fail these requests
        // through FailWaiting instead of letting the Default ones go to HTTP/1.x.
        if (SEndpoint* ep = m_loop.Endpoint(m_key)) {
            std::deque<CTransferPtr> waiting;
            waiting.swap(ep->waiting);
            for (auto& t : waiting) {
                if (t->stRequest.eVersion == SHttpRequest::EVersion::Default) {
                    m_loop.ToHttp1(std::move(t));
                } else {
                    PUSH_LOG(LOG_ERROR, "request to %s not sent: HTTP/2 is required",
                             LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str());
                    t->nConnects = 1;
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
    // Starts the silence clock that Check uses for PING. The state remains Connecting until the
    // server's SETTINGS, so the connect limit still applies.
    m_heard = Clock::now();
    // The client speaks first in HTTP/2: nghttp2 hands out the connection preface with the first
    // bytes Flush takes from it.
    Flush();
    ReadIfRoom();
}

// OpenSSL calls this for each new session; with TLS 1.3 that is after the handshake, while
// reading, and possibly more than once. Returning 1 keeps the reference, returning 0 lets OpenSSL
// release the session.
int CConnection::OnNewSession(SSL* pSsl, SSL_SESSION* pSession) {
    CConnection* self = static_cast<CConnection*>(SSL_get_ex_data(pSsl, ConnectionIndex()));
    if (!self) return 0;
    self->m_loop.KeepSession(self->m_key, self->m_conn_key, self->m_identity, pSession);
    return 1;  // ours now
}

// Takes the request over and opens a stream for it. Nothing reaches the socket here; the caller's
// next Flush does that.
void CConnection::Start(CTransferPtr t) {
    BuildHeaders(*t, m_target.strAuthority, m_nv, m_length);
    nghttp2_data_provider body;
    body.source.ptr = t.get();
    body.read_callback = ReadBody;
    // Only the first request of a connection is charged with opening it.
    if (!m_counted) {
        t->nConnects = 1;
        m_counted = true;
    }
    // nghttp2 keeps this raw pointer as stream user data and body source. It stays valid because
    // moving the owner into m_streams does not move the transfer itself.
    STransfer* raw = t.get();
    int32_t id = nghttp2_submit_request(m_session.get(), nullptr, m_nv.data(), m_nv.size(), &body, raw);
    // A negative result means no stream exists, so the request is still owned here and ends as
    // unsent.
    if (id < 0) {
        PUSH_LOG(LOG_ERROR, "request to %s not sent: %s", LogSafe(MaskUrlPassword(raw->stRequest.strUrl)).c_str(),
                 nghttp2_strerror(id));
        m_loop.Finish(std::move(t), CURLE_HTTP2, true);
        return;
    }
    // nghttp2 copied the list (and the length): a stream waiting for its
    // answer keeps none of it (a resend builds it again).
    m_streams.emplace(id, std::move(t));
}

void CConnection::Flush() {
    // nghttp2 does not allow mem_send from inside its own callbacks, which run during mem_recv.
    // AfterIo flushes once the receive has returned.
    if (!m_session || m_state == EState::Closed || m_in_recv) return;
    // The bound is tested before each chunk, so the last one may pass it a little. The bytes are
    // copied because nghttp2's pointer holds only until the next call.
    while (Unwritten() < kMaxUnwrittenBytes) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(m_session.get(), &data);
        if (n < 0) {
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s failed: %s", m_label.c_str(),
                     nghttp2_strerror(static_cast<int>(n)));
            Close(CURLE_HTTP2, nullptr);
            return;
        }
        if (n == 0) break;
        m_out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    // One write at a time: two overlapping writes on a TLS stream are not allowed. What gathers in
    // m_out meanwhile is picked up when Wrote calls Flush.
    if (m_writing || m_out.empty()) return;
    // The socket reads from m_sending until Wrote, so it must not change before then; new bytes go
    // to m_out, which takes over the other string's storage.
    m_sending.swap(m_out);
    m_out.clear();
    m_writing = true;
    auto self = shared_from_this();
    asio::async_write(m_stream, asio::buffer(m_sending),
                      [self](const boost::system::error_code& ec, size_t) { self->Wrote(ec); });
}

void CConnection::Wrote(const boost::system::error_code& ec) {
    m_writing = false;
    // A burst grows the buffer to a megabyte; dozens of connections would
    // each keep that much for good.
    if (m_sending.capacity() > kKeptWriteBytes)
        std::string().swap(m_sending);
    else
        m_sending.clear();
    if (m_state == EState::Closed) return;
    if (ec) {
        PUSH_LOG(LOG_ERROR, "connection to %s lost while writing: %s", m_label.c_str(),
                 LogSafe(ec.message()).c_str());
        Close(CURLE_SEND_ERROR, nullptr);
        return;
    }
    // Sends what gathered during the write, then takes up reading again if it had stopped for lack
    // of room.
    Flush();
    ReadIfRoom();
}

// Keeps at most one read under way, and none while too much is unwritten. A read skipped here is
// started by a later Wrote.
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
        // Declared before the error branches so that requests ended by Close are handed over
        // together too.
        CEnginePass pass;  // the answers of this read leave together
        if (ec && ec.category() == asio::error::get_ssl_category()) {
            // An alert: TLS 1.3 servers refuse a client certificate after
            // the handshake, on the first read.
            self->Close(self->TlsFailed(ec, self->m_state == EState::Connecting ? "alert after the handshake" : "alert"),
                        nullptr);
            return;
        }
        if (ec) {
            // A server that refuses our certificate without an alert just closes.
            if (self->m_state == EState::Connecting)
                self->m_error = self->m_identity
                                    ? "client certificate refused? closed before SETTINGS"  // fits a report's reason
                                    : "connection lost before the server's SETTINGS: " + LogSafe(ec.message());
            // These two are how a peer ordinarily closes, without or with a missing TLS
            // close_notify, so they are not logged as errors.
            if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
                PUSH_LOG(LOG_ERROR, "connection to %s lost: %s", self->m_label.c_str(),
                         LogSafe(ec.message()).c_str());
            self->Close(CURLE_RECV_ERROR, nullptr);
            return;
        }
        self->m_heard = Clock::now();
        // Whatever bytes arrive prove the peer alive, so they settle an outstanding PING even
        // before its ACK.
        self->m_ping_out = false;
        // Callbacks that reach Flush during the receive return at once because of this flag;
        // AfterIo sends what they queued.
        self->m_in_recv = true;
        ssize_t rv = nghttp2_session_mem_recv(self->m_session.get(), self->m_in.data(), n);
        self->m_in_recv = false;
        if (rv < 0) {
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s failed: %s", self->m_label.c_str(),
                     nghttp2_strerror(static_cast<int>(rv)));
            self->Close(CURLE_HTTP2, nullptr);
            return;
        }
        self->AfterIo();
        self->ReadIfRoom();
    });
}

// Answers just read may have freed streams, so waiting requests are dispatched first and leave in
// the same Flush as the ACKs. Afterwards it closes a connection that has nothing left to do.
void CConnection::AfterIo() {
    if (SEndpoint* ep = m_loop.Endpoint(m_key))
        if (!ep->waiting.empty()) m_loop.Dispatch(*ep);
    Flush();
    if (m_state == EState::Draining && m_streams.empty()) Close(CURLE_OK, nullptr);
    else if (m_session && !nghttp2_session_want_read(m_session.get()) && !nghttp2_session_want_write(m_session.get()))
        Close(m_we_ended ? CURLE_HTTP2 : CURLE_RECV_ERROR, nullptr);
}

// Retires the connection without hurting its requests. While still connecting it closes with the
// abort code, which neither counts as a failed connect nor fails the waiting requests. With
// streams open, AfterIo, Cancel or Check closes it after the last one.
void CConnection::Drain() {
    if (m_state == EState::Connecting) {
        Close(CURLE_ABORTED_BY_CALLBACK, nullptr);
        return;
    }
    if (m_state == EState::Ready) m_state = EState::Draining;
    if (m_state == EState::Draining && m_streams.empty()) Close(CURLE_OK, nullptr);
}

// Gives ownership to the caller, or an empty pointer for an unknown id. The idle time that Check
// measures starts when the last stream leaves.
CTransferPtr CConnection::Take(int32_t nId) {
    auto it = m_streams.find(nId);
    if (it == m_streams.end()) return CTransferPtr();
    CTransferPtr t = std::move(it->second);
    m_streams.erase(it);
    if (m_streams.empty()) m_idle_since = Clock::now();
    return t;
}

// Ends the endpoint's backoff once per connection. After this Close no longer counts the
// connection's end as a failed connect.
void CConnection::Worked() {
    if (m_worked) return;
    m_worked = true;
    if (SEndpoint* ep = m_loop.Endpoint(m_key)) ep->backoff.Worked();
}

void CConnection::Cancel(const void* pOwner) {
    // Ids are collected first because Take erases from the map, which would invalidate the
    // iterator of a loop over it.
    std::vector<int32_t> ids;
    for (auto& s : m_streams)
        if (s.second->stRequest.pOwner == pOwner) ids.push_back(s.first);
    if (ids.empty()) return;
    for (int32_t id : ids) {
        CTransferPtr t = Take(id);
        // Read before the transfer is moved: as an argument beside std::move(t), it could be
        // evaluated after t was emptied.
        bool written = t->bWritten;
        // A written one is reset; one whose HEADERS are still queued never leaves.
        if (m_session) nghttp2_submit_rst_stream(m_session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        m_loop.Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, !written);
    }
    Flush();
    if (m_state == EState::Draining && m_streams.empty()) Close(CURLE_OK, nullptr);
}

// Ends the streams whose HEADERS have not gone out and leaves written ones in place. It does not
// flush; the session's queue is settled by the next Flush.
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
    // Another usable connection keeps the queue as it is, because that connection can still take
    // the requests.
    for (auto& c : ep->conns)
        if (c.get() != this && c->Usable()) return;
    std::deque<CTransferPtr> waiting;
    waiting.swap(ep->waiting);
    for (auto& t : waiting) {
        // All these requests shared one attempt, yet each reports a connection of its own.
        t->nConnects = 1;
        t->Texts().strError = m_error;
        m_loop.Finish(std::move(t), nCode, true);
    }
}

// The single way to end a connection, and harmless when repeated. It settles the backoff, then the
// waiting requests, then the open streams, and only then tears down the socket.
void CConnection::Close(int nCode, const char* pWhy) {
    if (m_state == EState::Closed) return;
    // Keeps the object alive to the end of this method, even if the loop gives up its reference on
    // the way.
    auto self = shared_from_this();
    bool connecting = m_state == EState::Connecting;
    // Set before any request is finished, so a nested call to Close returns at once and handlers
    // still queued do nothing.
    m_state = EState::Closed;
    if (pWhy) PUSH_LOG(LOG_WARN, "connection to %s closed: %s", m_label.c_str(), pWhy);
    // Ended by the peer or the network before it carried a request: a
    // failed connect, after which the endpoint waits. Requests waiting for
    // this connection fail now with its error, unless another can carry them.
    if (!m_worked && nCode != CURLE_OK && nCode != CURLE_ABORTED_BY_CALLBACK) {
        // With nConnectBackoffMs at 1000, three failures in a row wait about 1000, 1600 and 2560
        // ms, each times a random factor from 0.8 to 1.2.
        if (SEndpoint* ep = m_loop.Endpoint(m_key))
            ep->backoff.Failed(Clock::now(), m_loop.Options().nConnectBackoffMs, nCode, m_error);
        if (connecting) FailWaiting(nCode);
    }
    // Worked through in a local map, so whatever Finish or Resend sets off cannot disturb the
    // loop.
    std::unordered_map<int32_t, CTransferPtr> streams;
    streams.swap(m_streams);
    for (auto& s : streams) {
        CTransferPtr t = std::move(s.second);
        // Written ones may have reached the service: never sent again.
        if (t->bWritten) {
            t->Texts().strError = m_error;
            // An orderly close is still no answer: CURLE_OK becomes a receive error, so that an
            // unanswered request does not look successful.
            m_loop.Finish(std::move(t), nCode == CURLE_OK ? CURLE_RECV_ERROR : nCode, false);
        }
        else
            m_loop.Resend(std::move(t), this);
    }
    boost::system::error_code ignored;
    // Cancelled operations still run their handlers, with an error; those hold the connection
    // alive and return on seeing Closed.
    m_proxy_timer.cancel();
    Wipe(m_connect);
    m_resolver.cancel();
    m_stream.lowest_layer().close(ignored);
    m_loop.Gone(*this);
}

// The periodic look at every time limit of the connection. Limits are noticed at the first call
// after they pass, so they run slightly long.
void CConnection::Check(Clock::time_point now) {
    if (m_state == EState::Closed) return;
    const SH2Options& o = m_loop.Options();
    if (m_state == EState::Connecting) {
        // Covers the whole way to a ready session: lookup, TCP, proxy, TLS and the server's
        // SETTINGS share this one limit.
        if (now - m_opened >= std::chrono::seconds(o.nConnectSeconds)) {
            if (m_tunnel == ETunnel::Asking) m_error = "no answer from the proxy within " + std::to_string(o.nConnectSeconds) + " s";
            PUSH_LOG(LOG_ERROR, "no connection to %s within %ld s", m_label.c_str(), o.nConnectSeconds);
            Close(CURLE_OPERATION_TIMEDOUT, nullptr);
        }
        return;
    }
    bool flush = false;
    std::vector<int32_t> late;
    for (auto& s : m_streams) {
        STransfer& t = *s.second;
        // The time runs from when the request was written, not from when it was queued; an
        // unwritten one does not expire here.
        if (t.bWritten && now - t.tWritten >= std::chrono::seconds(t.stRequest.nTimeoutSeconds)) late.push_back(s.first);
    }
    for (int32_t id : late) {
        CTransferPtr t = Take(id);
        nghttp2_submit_rst_stream(m_session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush = true;
        PUSH_LOG(LOG_ERROR, "request to %s: no answer within %ld s", LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(),
                 t->stRequest.nTimeoutSeconds);
        // Reported as sent, because the service may have processed it without answering.
        m_loop.Finish(std::move(t), CURLE_OPERATION_TIMEDOUT, false);
    }
    // With nPingAfterSeconds 30 and nPingAnswerSeconds 10, a silent connection gets a PING at the
    // first check 30 s after its last bytes, and is closed at the first check 10 s after that.
    if (m_ping_out && now - m_ping_sent >= std::chrono::seconds(o.nPingAnswerSeconds)) {
        PUSH_LOG(LOG_ERROR, "connection to %s: PING unanswered within %ld s", m_label.c_str(),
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
    // One flush carries the resets and the PING together.
    if (flush) Flush();
    // Timeouts above may have removed a draining connection's last stream; otherwise the next
    // check is arranged.
    if (m_state == EState::Draining && m_streams.empty())
        Close(CURLE_OK, nullptr);
    else
        m_loop.ArmTick();
}

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

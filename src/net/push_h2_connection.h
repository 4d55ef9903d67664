// One HTTP/2 connection of the engine: TLS, its nghttp2 session, reads
// and writes, and the checks of its streams, PINGs and idle time. Private
// to the engine's units.
#ifndef QEL_PUSH_H2_CONNECTION_H
#define QEL_PUSH_H2_CONNECTION_H

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "push_h2_loop.h"
#include "push_h2_request.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

using CTlsStream = asio::ssl::stream<tcp::socket>;

struct SSessionDelete {
    void operator()(nghttp2_session* p) const { nghttp2_session_del(p); }
};
using CSessionPtr = std::unique_ptr<nghttp2_session, SSessionDelete>;

// One TLS connection with its nghttp2 session. Kept alive by its endpoint
// and by the handlers of its pending operations.
class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    enum class EState { Connecting, Ready, Draining, Closed };
    CConnection(CLoop& loop, const SEndpoint& ep, asio::ssl::context& tls, const STarget& target,
                unsigned long nGeneration)
        : m_loop(loop),
          m_key(ep.strKey),
          m_conn_key(ep.strConnKey),
          m_label(ep.strLabel),
          m_identity(ep.pIdentity),
          m_proxy(ep.pProxy),
          m_policy(ep.pPolicy),
          m_target(target),
          m_resolver(loop.Io()),
          m_stream(loop.Io(), tls),
          m_proxy_in(kMaxProxyAnswerBytes),
          m_proxy_timer(loop.Io()),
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
    // The owner's streams end now: those not yet written unsent, the others
    // reset (CANCEL).
    void Cancel(const void* pOwner);

private:
    void Resolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void Connected(const boost::system::error_code& ec);
    // Through a proxy: CONNECT to the service, then the handshake inside the tunnel.
    void AskProxy();
    void ProxyAnswered(const boost::system::error_code& ec, size_t nHead);
    void StartHandshake();
    void Handshaken(const boost::system::error_code& ec);
    // The client identity on this connection's SSL object; false, with
    // m_error, when OpenSSL takes it not.
    bool PresentIdentity();
    // A TLS failure of this connection: its code, and m_error naming it.
    int TlsFailed(const boost::system::error_code& ec, const char* pWhen);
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
    static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
    static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
    static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user);

public:
    static int OnNewSession(SSL* pSsl, SSL_SESSION* pSession);

private:
    CLoop& m_loop;
    std::string m_key;       // the endpoint's map key
    std::string m_conn_key;  // the requests' connection key
    std::string m_label;     // what log lines name it by, escaped
    std::shared_ptr<const SClientIdentity> m_identity;
    std::shared_ptr<const SProxy> m_proxy;  // null: straight to the service
    std::shared_ptr<const CAddressPolicy> m_policy;  // null: any address
    // Where the tunnel is: a proxy's answer is awaited only while Asking.
    enum class ETunnel { None, Asking, Open } m_tunnel = ETunnel::None;
    // What ended it, for the results of the requests it fails: no secret,
    // nothing of the peer's unescaped.
    std::string m_error;
    STarget m_target;
    tcp::resolver m_resolver;
    CTlsStream m_stream;
    // The proxy's answer to CONNECT: its head and nothing more, at most this long.
    static constexpr size_t kMaxProxyAnswerBytes = 8192;
    std::string m_connect;  // the CONNECT request while it is written (may hold credentials)
    asio::streambuf m_proxy_in;
    asio::steady_timer m_proxy_timer;
    CSessionPtr m_session;
    EState m_state = EState::Connecting;
    unsigned long m_generation;
    std::unordered_map<int32_t, CTransferPtr> m_streams;
    // Start's header list and length text, kept for the next request's.
    std::vector<nghttp2_nv> m_nv;
    std::string m_length;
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
    // Frames received that carry no answer (PING, SETTINGS, WINDOW_UPDATE,
    // RST_STREAM, empty DATA, ...) and the streams started here: a peer
    // flooding such frames costs a loop thread, so it is cut off.
    size_t m_idle_frames = 0, m_streams_started = 0;
};

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

#endif

// The HTTP side, on the Asio pool: the listener (held connections bounded,
// more left in the backlog), and one session per connection, plain or TLS:
// headers checked before a body is read, the body bounded, a slow client cut,
// one request at a time (keep-alive).
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <limits>

#include "serve_core.h"

namespace qelpush {
namespace serve {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

template <class Stream>
class CSession : public std::enable_shared_from_this<CSession<Stream>> {
public:
    CSession(Stream&& stream, CServer& server, std::function<void()> fnGone)
        : m_stream(std::move(stream)), m_server(server), m_gone(std::move(fnGone)) {}
    ~CSession() { m_gone(); }

    void Start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            Read();
        } else {
            beast::get_lowest_layer(m_stream).expires_after(kClientLimit);
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->Close();
                                         self->Read();
                                     });
        }
    }

private:
    void Read() {
        if (m_server.Draining()) return Close();
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        // The bound is set once the headers passed: a key is looked at first.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Headers and body within one bound: a client at a byte a second is cut.
        beast::get_lowest_layer(m_stream).expires_after(kClientLimit);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        if (ec) return Gone(ec);
        CServer::SPrecheck pre = m_server.Precheck(m_parser->get());
        if (pre.answer) {
            // The body, if any, is never read: the connection ends with the answer.
            return Write(std::move(*pre.answer), !m_parser->is_done());
        }
        m_app = std::move(pre.strApp);
        auto length = m_parser->content_length();
        if (length && *length > kMaxBodyBytes) return TooLarge();
        m_parser->body_limit(kMaxBodyBytes);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnBody(e); });
    }

    void TooLarge() {
        ++m_server.m_too_large;
        SAnswer a;
        a.nStatus = 413;
        a.strBody = "{\"error\":\"the body is over 1 MiB (1048576 bytes)\"}";
        Write(std::move(a), true);
    }

    void OnBody(beast::error_code ec) {
        if (ec == http::error::body_limit) return TooLarge();
        if (ec) return Gone(ec);
        beast::get_lowest_layer(m_stream).expires_never();
        ++m_server.m_unanswered;
        m_counted = true;
        auto self = this->shared_from_this();
        // The request stays in the parser until its answer is written.
        m_server.Handle(m_parser->get(), m_app, [self](SAnswer a) {
            // From any thread (a report, a timer): onto the connection's strand.
            asio::post(self->m_stream.get_executor(),
                       [self, a = std::move(a)]() mutable { self->Write(std::move(a), false); });
        });
    }

    void Gone(beast::error_code ec) {
        if (ec == beast::error::timeout) ++m_server.m_cut_slow;
        Close();
    }

    void Write(SAnswer a, bool bClose) {
        m_unread = bClose;
        auto res = std::make_shared<http::response<http::string_body>>();
        const auto& req = m_parser->get();
        res->version(req.version() ? req.version() : 11);
        res->result(static_cast<unsigned>(a.nStatus));
        res->set(http::field::server, "qelpush");
        res->set(http::field::content_type, a.strType);
        res->set(http::field::cache_control, "no-store");
        if (a.bRetryAfter) res->set(http::field::retry_after, "1");
        if (a.bAuthenticate) res->set(http::field::www_authenticate, "Bearer");
        if (!a.strAllow.empty()) res->set(http::field::allow, a.strAllow);
        const bool head = req.method() == http::verb::head;
        if (head) res->content_length(a.strBody.size());
        else res->body() = std::move(a.strBody);
        if (!head) res->prepare_payload();
        res->keep_alive(req.keep_alive() && !bClose && !m_server.Draining());
        unsigned cls = static_cast<unsigned>(a.nStatus) / 100;
        ++m_server.m_answers[cls >= 1 && cls <= 5 ? cls : 0];
        beast::get_lowest_layer(m_stream).expires_after(kClientLimit);
        http::async_write(m_stream, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
            if (self->m_counted) {
                self->m_counted = false;
                --self->m_server.m_unanswered;
            }
            if (ec) return self->Close();
            if (!res->keep_alive()) return self->m_unread ? self->Linger() : self->Close();
            self->Read();
        });
    }

    // A body left unread: read and dropped for a moment after the answer,
    // so that closing with it unread (a reset) does not lose the answer.
    void Linger() {
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
        Discard();
    }
    void Discard() {
        m_discard.resize(16384);
        beast::get_lowest_layer(m_stream).async_read_some(
            asio::buffer(m_discard), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                self->m_discarded += n;
                if (ec || self->m_discarded > 4 * kMaxBodyBytes) return self->Close();
                self->Discard();
            });
    }

    void Close() {
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_stream).close();
    }

    Stream m_stream;
    CServer& m_server;
    std::function<void()> m_gone;
    beast::flat_buffer m_buffer{kMaxHeaderBytes};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_app;
    bool m_counted = false;  // in m_unanswered
    bool m_unread = false;  // the answer's request has a body not read
    std::vector<char> m_discard;
    size_t m_discarded = 0;
};

}  // namespace

void CServer::Accept() {
    m_acceptor->async_accept(asio::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !m_acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: a pause, not a spin.
            auto retry = std::make_shared<asio::steady_timer>(m_acceptor->get_executor(), std::chrono::milliseconds(100));
            retry->async_wait([this, retry](beast::error_code) {
                if (m_acceptor->is_open()) Accept();
            });
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        ++m_connections;
        auto gone = [this] {
            --m_connections;
            ResumeAccept();
        };
        beast::tcp_stream stream(std::move(socket));
        if (m_tls) {
            std::make_shared<CSession<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(std::move(stream), *m_tls), *this, gone)
                ->Start();
        } else {
            std::make_shared<CSession<beast::tcp_stream>>(std::move(stream), *this, gone)->Start();
        }
        if (m_connections < kMaxConnections) return Accept();
        // Held as many as it may: the next ones wait in the backlog.
        m_accept_paused = true;
        ResumeAccept();  // one may have ended meanwhile
    });
}

void CServer::ResumeAccept() {
    if (m_connections < kMaxConnections && !m_draining && m_accept_paused.exchange(false))
        asio::post(m_acceptor->get_executor(), [this] {
            if (m_acceptor->is_open()) Accept();
        });
}

void CServer::Listen() {
    const std::string& l = m_o.listen;
    size_t colon = l.rfind(':');
    if (colon == std::string::npos || colon + 1 == l.size() || colon + 6 < l.size() ||
        l.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        throw SUsageError{"--listen wants host:port"};
    int port = std::stoi(l.substr(colon + 1));
    std::string host = l.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "*") host = "127.0.0.1";
    beast::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec || port < 1 || port > 65535) throw SUsageError{"--listen wants an IP address and a port 1-65535"};
    if (!Served()->bKeys && !address.is_loopback())
        throw SUsageError{"--listen " + l + " is not loopback, and no app has \"api_keys\": anyone could send; "
                          "add keys (qelpush api-key new) or listen on 127.0.0.1"};
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    // Its operations and handlers on a strand of their own: the drain closes
    // it from there too.
    m_acceptor = std::make_unique<CAcceptor>(asio::make_strand(m_io));
    m_acceptor->open(endpoint.protocol(), ec);
    if (!ec) m_acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor->bind(endpoint, ec);
    if (!ec) m_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw SUsageError{"--listen " + l + ": " + ec.message()};
    Accept();
}

}  // namespace serve
}  // namespace qelpush

#include "metrics_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace qelpush {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request (and its answer) has 2 s; an idle or slow client holds only its
// socket, never a thread, and a few hundred of them at most.
constexpr auto kRequestLimit = std::chrono::seconds(2);
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr int kThreads = 2;

}  // namespace

// Declared in this order so that the connections the pool still holds go
// (with the io_context) while the text and the count they use are there.
struct CMetricsServer::SServer {
    std::function<std::string()> fnText;
    std::atomic<size_t> nConnections{0};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};  // after a failed accept (out of descriptors): a pause, not a spin
    std::vector<std::thread> vecThreads;

    void Accept();
};

namespace {

// One client's connection: requests read one at a time, each within the limit.
class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    CConnection(tcp::socket socket, CMetricsServer::SServer& server)
        : m_stream(std::move(socket)), m_server(server) {}
    ~CConnection() { --m_server.nConnections; }

    void Read() {
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        m_stream.expires_after(kRequestLimit);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->Answer(ec); });
    }

private:
    void Answer(beast::error_code ec) {
        // Timed out, gone, or not HTTP: nothing to answer.
        if (ec) return Close();
        const auto& req = m_parser->get();
        m_response = {};
        m_response.version(req.version());
        m_response.keep_alive(req.keep_alive());
        beast::string_view target = req.target();
        bool head = req.method() == http::verb::head;
        if (target.substr(0, target.find('?')) != "/metrics") {
            Plain(http::status::not_found, "not found\n");
        } else if (req.method() != http::verb::get && !head) {
            Plain(http::status::method_not_allowed, "GET only\n");
            m_response.set(http::field::allow, "GET, HEAD");
        } else {
            std::string text = m_server.fnText();
            m_response.result(http::status::ok);
            m_response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            if (head) {
                m_response.content_length(text.size());
            } else {
                m_response.body() = std::move(text);
                m_response.prepare_payload();
            }
        }
        m_stream.expires_after(kRequestLimit);
        http::async_write(m_stream, m_response, [self = shared_from_this()](beast::error_code e, size_t) {
            if (e || !self->m_response.keep_alive()) return self->Close();
            self->Read();
        });
    }
    void Plain(http::status nStatus, const char* pBody) {
        m_response.result(nStatus);
        m_response.set(http::field::content_type, "text/plain; charset=utf-8");
        m_response.body() = pBody;
        m_response.prepare_payload();
    }
    void Close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    CMetricsServer::SServer& m_server;
    beast::flat_buffer m_buffer{kMaxHeaderBytes};
    std::optional<http::request_parser<http::empty_body>> m_parser;
    http::response<http::string_body> m_response;
};

}  // namespace

void CMetricsServer::SServer::Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([this](beast::error_code e) {
                if (!e) Accept();
            });
            return;
        }
        if (nConnections < kMaxConnections) {
            ++nConnections;
            std::make_shared<CConnection>(std::move(socket), *this)->Read();
        }
        Accept();
    });
}

CMetricsServer::CMetricsServer() = default;
CMetricsServer::~CMetricsServer() { Stop(); }

bool CMetricsServer::Start(const std::string& strListen, std::function<std::string()> fnText, std::string& strError) {
    Stop();
    size_t colon = strListen.rfind(':');
    if (colon == std::string::npos || colon + 1 == strListen.size() || colon + 6 < strListen.size() ||
        strListen.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        strError = "wants host:port";
        return false;
    }
    int port = std::stoi(strListen.substr(colon + 1));
    std::string host = strListen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Only where asked: ":PORT" and "*:PORT" mean loopback, not every address.
    if (host.empty() || host == "*") host = "127.0.0.1";
    beast::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec || port < 1 || port > 65535) {
        strError = "wants an IP address and a port 1-65535 (:PORT for loopback)";
        return false;
    }
    auto server = std::make_unique<SServer>();
    server->fnText = std::move(fnText);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    server->acceptor.open(endpoint.protocol(), ec);
    if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor.bind(endpoint, ec);
    if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        strError = "cannot listen on " + strListen + ": " + ec.message();
        return false;
    }
    server->Accept();
    for (int i = 0; i < kThreads; ++i) server->vecThreads.emplace_back([s = server.get()] { s->io.run(); });
    m_server = std::move(server);
    return true;
}

void CMetricsServer::Stop() {
    if (!m_server) return;
    m_server->io.stop();
    for (auto& t : m_server->vecThreads) t.join();
    beast::error_code ignored;
    m_server->acceptor.close(ignored);
    m_server.reset();
}

}  // namespace qelpush

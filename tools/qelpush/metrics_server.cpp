#include "metrics_server.h"

#include <civetweb.h>

#include <cstring>

namespace qelpush {

bool CMetricsServer::Start(const std::string& strListen, std::function<std::string()> fnText, std::string& strError) {
    Stop();
    size_t colon = strListen.rfind(':');
    if (colon == std::string::npos || colon + 1 == strListen.size() ||
        strListen.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        strError = "wants host:port";
        return false;
    }
    std::string host = strListen.substr(0, colon);
    std::string port = strListen.substr(colon + 1);
    // Only where asked: ":PORT" and "*:PORT" mean loopback, not every address.
    std::string listen = (host.empty() || host == "*" ? "127.0.0.1" : host) + ":" + port;
    if (listen.find_first_of(",\r\n") != std::string::npos) {
        strError = "wants host:port";
        return false;
    }
    // Bracketed v6 addresses need a civetweb built with IPv6 (Debian's is not).
    if (!host.empty() && host[0] == '[' && !mg_check_feature(8)) {
        strError = "this system's civetweb has no IPv6; give an IPv4 address";
        return false;
    }
    m_text = std::move(fnText);
    mg_init_library(0);
    // Idle or slow clients hold a thread each: a few more threads and a
    // short limit keep a scrape from waiting behind them.
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "16", "request_timeout_ms", "2000",
                             "keep_alive_timeout_ms", "2000", nullptr};
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    m_ctx = mg_start(&callbacks, nullptr, options);
    if (!m_ctx) {
        strError = "cannot listen on " + strListen;
        mg_exit_library();
        return false;
    }
    mg_set_request_handler(m_ctx, "/metrics$", &CMetricsServer::Handle, this);
    return true;
}

void CMetricsServer::Stop() {
    if (!m_ctx) return;
    mg_stop(m_ctx);
    m_ctx = nullptr;
    mg_exit_library();
}

int CMetricsServer::Handle(mg_connection* pConn, void* pSelf) {
    auto* self = static_cast<CMetricsServer*>(pSelf);
    const mg_request_info* info = mg_get_request_info(pConn);
    if (!info || !info->request_method ||
        (std::strcmp(info->request_method, "GET") != 0 && std::strcmp(info->request_method, "HEAD") != 0)) {
        mg_send_http_error(pConn, 405, "%s", "GET only\n");
        return 405;
    }
    std::string text = self->m_text();
    mg_send_http_ok(pConn, "text/plain; version=0.0.4; charset=utf-8", static_cast<long long>(text.size()));
    if (std::strcmp(info->request_method, "GET") == 0) mg_write(pConn, text.data(), text.size());
    return 200;
}

}  // namespace qelpush

// The worker's /metrics endpoint: civetweb serves the text a callback makes
// at each scrape (Prometheus text format).
#ifndef QELPUSH_METRICS_SERVER_H
#define QELPUSH_METRICS_SERVER_H

#include <functional>
#include <string>

struct mg_context;
struct mg_connection;

namespace qelpush {

class CMetricsServer {
public:
    CMetricsServer() = default;
    ~CMetricsServer() { Stop(); }
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // strListen: host:port ([v6]:port). False with strError set when it
    // cannot listen there.
    bool Start(const std::string& strListen, std::function<std::string()> fnText, std::string& strError);
    void Stop();

private:
    static int Handle(mg_connection* pConn, void* pSelf);
    mg_context* m_ctx = nullptr;
    std::function<std::string()> m_text;
};

}  // namespace qelpush

#endif

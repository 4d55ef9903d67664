// The worker's /metrics endpoint: Boost.Beast on a small Asio pool serves
// the text a callback makes at each scrape (Prometheus text format).
#ifndef QELPUSH_METRICS_SERVER_H
#define QELPUSH_METRICS_SERVER_H

#include <functional>
#include <memory>
#include <string>

namespace qelpush {

class CMetricsServer {
public:
    CMetricsServer();
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // strListen: host:port ([v6]:port); ":PORT" and "*:PORT" are loopback.
    // False with strError set when it cannot listen there.
    bool Start(const std::string& strListen, std::function<std::string()> fnText, std::string& strError);
    void Stop();

    struct SServer;

private:
    std::unique_ptr<SServer> m_server;
};

}  // namespace qelpush

#endif

// `qelpush serve`: an HTTP API in front of the plug-in (or of the Redis
// stream the workers read), for backends that only speak HTTP; and
// `qelpush api-key new`, which makes its keys.
#ifndef QELPUSH_SERVE_H
#define QELPUSH_SERVE_H

#include <string>
#include <vector>

namespace qelpush {

struct SServeOptions {
    std::string config, library;
    std::string listen = "127.0.0.1:8080";  // host:port, [v6]:port
    std::string tls_cert, tls_key;  // both or neither: HTTPS
    std::string queue;  // redis://...: requests go to the workers' stream instead
    std::string redis;  // redis://...: the workers' dead-token ledger, in plug-in mode
    std::string stream = "qelpush:send", results = "qelpush:results";
    std::vector<std::string> endpoints, proxies;
    std::string cacert;
    bool sandbox = false;
    bool skip_failed_services = false;
    int retries = 2;
    double wait_limit = 30;  // seconds a wait=true request waits for its reports
    double results_keep = 600;  // seconds a wait=false result is kept
    double drain = 30;  // seconds to answer what was accepted at SIGTERM
    int verbose = 0;
};

int RunServe(SServeOptions stOptions);

// Prints a new key and the config line of its digest.
int RunApiKeyNew(const std::string& strOutFile);

}  // namespace qelpush

#endif

// `qelpush worker`: the plug-in fed from Redis Streams through a consumer
// group, one result entry per request; and `qelpush enqueue`, which adds
// requests for it.
#ifndef QELPUSH_WORKER_H
#define QELPUSH_WORKER_H

#include <string>
#include <vector>

namespace qelpush {

constexpr const char* kDefaultRedisUrl = "redis://127.0.0.1:6379/0";

struct SWorkerOptions {
    // redis "": QELPUSH_REDIS_URL, else the config file's "redis", else
    // kDefaultRedisUrl (a password then never shows on the command line).
    // Several URLs, comma-separated: seeds of a cluster.
    std::string config, library, redis;
    bool cluster = false;  // also when the first node's CLUSTER INFO says so
    // K shards: PREFIX:{k}:send, PREFIX:{k}:results and PREFIX:{k}:dead, one
    // hash slot each; shard_range "A-B" of them (default all).
    int shards = 0;
    std::string shard_range, prefix = "qelpush";
    std::vector<std::string> streams;  // default qelpush:send
    std::string group = "qelpush", consumer;  // consumer default host:pid
    std::string results = "qelpush:results", dead = "qelpush:dead";
    long results_maxlen = 1000000;
    int in_flight = 1000;
    double claim_idle = 60;  // seconds
    int max_deliveries = 5;
    double drain = 30;  // seconds
    std::string metrics;  // host:port, "" for none
    std::vector<std::string> endpoints;  // SERVICE=URL
    std::string cacert;
    bool sandbox = false;
    bool keep_requests = false;  // acknowledged requests stay in their stream
    bool skip_failed_services = false;  // serve the rest when a provider did not initialise
    int retries = 2;  // after the first attempt, for what the services call retryable; 0: none
    bool keep_failed = false;  // a failed final outcome: pending for a later claim, no result
    int dead_token_days = 270;  // ledger entries recorded longer ago are removed
    int verbose = 0;
};

int RunWorker(SWorkerOptions stOptions);

struct SEnqueueOptions {
    std::string redis;  // "": QELPUSH_REDIS_URL, else kDefaultRedisUrl; comma-separated seeds
    std::string stream = "qelpush:send";
    bool cluster = false;
    int shards = 0;  // PREFIX:{crc32(token) % K}:send
    std::string prefix = "qelpush";
    int wait_replicas = 0;  // WAIT for this many replicas after each batch
};

// Reads JSON objects, one per line, from standard input and adds each as
// an entry with the field msg; prints the new entry IDs, one per line.
int RunEnqueue(SEnqueueOptions stOptions);

struct STokensOptions {
    std::string action;  // list, export, remove, clear
    std::string redis;  // as enqueue's
    bool cluster = false;
    std::string app = "default", service, token;
};

// The dead-token ledger of one app and service: listed or exported (one
// JSON object a line), one token removed, or all of it cleared.
int RunTokens(STokensOptions stOptions);

}  // namespace qelpush

#endif

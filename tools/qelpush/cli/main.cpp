// qelpush: a command-line host of the QelPushServer plug-in.
//   qelpush demo                       local fakes, one accepted and one rejected push per service
//   qelpush send SERVICE --token ...   a real (or fake) push with your credentials
//   qelpush apns-channels create|list|delete --config ... --bundle ID   APNs broadcast channels
//   qelpush fake-services              run the fakes for your own tests
//   qelpush webpush-keys --out FILE    a new VAPID key pair for Web Push
//   qelpush worker --config ... --redis URL   deliver requests from Redis Streams
//   qelpush enqueue --redis URL        add requests (JSON lines on stdin) for the workers
//   qelpush tokens list|export|remove|clear --app A --service S   the workers' dead-token ledger
//   qelpush serve --config ...         an HTTP API in front of the plug-in (or the workers' stream)
//   qelpush api-key new --out FILE     a key for serve into FILE, and its config line
#include <CLI/CLI.hpp>

#include "demo.h"
#include "send.h"
#include "webpush.h"
#if defined(QELPUSH_WORKER)
#include "queue/worker.h"
#include "serve/serve.h"
#endif

int main(int argc, char** argv) {
    CLI::App app{"qelpush: send push notifications through the QelPushServer plug-in"};
    app.require_subcommand(1);
    std::string library, fakes;
    app.add_option("--library", library, "libQelPushServer.so to load (default: beside this program)");
    int verbose = 0;

    qelpush::SSendOptions o;
    CLI::App* send = app.add_subcommand("send", "send a push: apns, fcm, huawei, umeng, umeng-hd or webpush");
    send->add_option("service", o.service, "apns, fcm, huawei, umeng, umeng-hd or webpush")->required();
    send->add_option("--config", o.config,
                     "JSON file, one object per service: apns{team_id,key_id,key_file,topic}, fcm{service_account|server_key}, "
                     "huawei{app_id,app_secret}, umeng/umeng-hd{app_key,master_secret}; apps{NAME:{apns,fcm,huawei,umeng,umeng_hd,limits}}");
    send->add_option("--app", o.app, "an app of the config file's \"apps\": its credentials (default: the top level's)");
    send->add_option("--team-id", o.team_id, "APNs team ID");
    send->add_option("--key-id", o.key_id, "APNs key ID");
    send->add_option("--key-file", o.key_file, "APNs .p8 key file");
    send->add_option("--server-key", o.server_key, "FCM legacy server key");
    send->add_option("--service-account", o.service_account, "FCM HTTP v1: service-account key file (JSON)");
    send->add_option("--app-id", o.app_id, "Huawei app ID");
    send->add_option("--app-secret", o.app_secret, "Huawei app secret");
    send->add_option("--app-key", o.app_key, "Umeng app key");
    send->add_option("--master-secret", o.master_secret, "Umeng app master secret");
    send->add_option("--token", o.token, "device token (FCM: or --topic-target)");
    send->add_option("--subscription", o.subscription,
                     "webpush: the browser's subscription, a JSON file or the JSON itself ({\"endpoint\":..,\"keys\":{..}})");
    send->add_option("--vapid-key", o.vapid_key, "webpush: the VAPID private key, a PEM file (qelpush webpush-keys)");
    send->add_option("--subject", o.subject, "webpush: the VAPID subject, mailto:... or https://...");
    send->add_option("--urgency", o.urgency, "webpush: very-low, low, normal or high");
    send->add_option("--topic", o.topic, "APNs topic (bundle ID); webpush: the Topic that replaces a pending message");
    send->add_option("--body", o.body, "message body");
    send->add_option("--title", o.title, "title (APNs, FCM, Huawei)");
    send->add_option("--subtitle", o.subtitle, "APNs subtitle");
    send->add_option("--loc-key", o.loc_key, "loc-key");
    send->add_option("--title-loc-key", o.title_loc_key, "APNs title-loc-key");
    send->add_option("--collapse-id", o.collapse_id, "APNs collapse ID");
    send->add_option("--ext", o.ext, "Umeng custom.ext (inserted as it stands)");
    send->add_option("--message", o.message, "Umeng custom.message (default: the body)");
    send->add_option("--payload", o.payload,
                     "JSON or @FILE: the APNs or Umeng payload, the FCM or Huawei message; with it or any flag "
                     "below the message goes as JSON");
    send->add_option("--push-type", o.push_type,
                     "APNs push type (alert, background, voip, ...); Huawei v3 (an app with a service_account): "
                     "0, 1, 2, 6, 7 or 10");
    send->add_option("--priority", o.priority, "APNs priority: 10, 5 or 1");
    send->add_option("--expiration", o.expiration, "APNs expiration, UNIX seconds");
    send->add_option("--apns-id", o.apns_id, "APNs apns-id (a UUID)");
    send->add_option("--data", o.data, "KEY=VALUE custom data, repeatable (APNs custom keys, FCM and Huawei data, "
                                       "Huawei v3 alerts' clickAction.data, Umeng extra)");
    send->add_option("--android-priority", o.android_priority, "FCM android.priority (high, normal), Huawei urgency");
    send->add_option("--ttl", o.ttl, "FCM and Huawei android.ttl in seconds; webpush: TTL");
    send->add_option("--topic-target", o.topic_target, "FCM topic to send to instead of --token");
    send->add_option("--channel", o.channel,
                     "APNs: broadcast to this channel of --topic (no --token); the payload is --payload or an aps "
                     "alert of --title and --body");
    send->add_flag("--sandbox", o.sandbox, "development endpoints (APNs), production_mode false (Umeng)");
    send->add_option("--proxy", o.proxy,
                     "[user:password@]host:port of an HTTP proxy (FCM), or SERVICE=http://[user:password@]host:port "
                     "(apns, fcm, huawei, umeng, google-oauth, huawei-oauth or *); repeatable");
    send->add_option("--endpoint", o.endpoints, "SERVICE=https://host[:port], repeatable");
    send->add_option("--cacert", o.cacert, "PEM bundle that replaces the system trust store");
    send->add_option("--count", o.count, "copies to send")->check(CLI::PositiveNumber);
    send->add_option("--timeout", o.timeout, "seconds to wait for the reports (default 60)");
    send->add_option("--retries", o.retries,
                     "retries of what the service says may pass (default 2: 3 attempts within 5 minutes; 0: none)");
    send->add_flag("--json", o.json, "one JSON object on stdout");
    send->add_flag("-v", verbose, "show the plug-in's log: -v level 3 and up, -vv everything");

    qelpush::SChannelOptions ch;
    CLI::App* channels = app.add_subcommand("apns-channels", "create, list or delete an app's APNs broadcast channels");
    channels->add_option("action", ch.action, "create, list or delete")->required();
    channels->add_option("--config", ch.config, "JSON file of the credentials (as for send)")->required();
    channels->add_option("--app", ch.app, "an app of the config file's \"apps\" (default: the top level's apns)");
    channels->add_option("--bundle", ch.bundle, "the app's bundle ID")->required();
    channels->add_option("--storage", ch.storage, "create: message storage policy, 0 (none, default) or 1 (the latest)");
    channels->add_option("--channel", ch.channel, "delete: the channel ID");
    channels->add_flag("--sandbox", ch.sandbox, "development environment");
    channels->add_option("--endpoint", ch.endpoints, "SERVICE=https://host[:port], repeatable (apns-channels=URL)");
    channels->add_option("--cacert", ch.cacert, "PEM bundle that replaces the system trust store");
    channels->add_flag("-v", verbose, "show the plug-in's log: -v level 3 and up, -vv everything");

    CLI::App* demo = app.add_subcommand("demo", "deliver to local fakes of the four services and show the exchange");
    demo->add_option("--fakes", fakes, "path of fake_push_services.js");
    demo->add_flag("-v", verbose, "show the plug-in's log");
    bool queue = false;
    demo->add_flag("--queue", queue, "then the same through Redis Streams and a qelpush worker (needs redis-server)");
    std::string keys_out;
    CLI::App* keys = app.add_subcommand("webpush-keys", "make a VAPID key pair for Web Push");
    keys->add_option("--out", keys_out, "file for the private key (PEM; created with mode 0600, never overwritten)");
    CLI::App* fake = app.add_subcommand("fake-services", "run the local fakes for your own tests");
    fake->add_option("--fakes", fakes, "path of fake_push_services.js");

#if defined(QELPUSH_WORKER)
    qelpush::SWorkerOptions w;
    std::vector<std::string> worker_redis, enqueue_redis;
    CLI::App* worker = app.add_subcommand("worker", "deliver the requests of Redis Streams through a consumer group");
    worker->add_option("--config", w.config, "JSON file of the services' credentials (as for send); each one in it is served")
        ->required();
    worker->add_option("--redis", worker_redis,
                       "redis://[[user]:password@]host[:port][/db], repeatable for a cluster's seeds (default: "
                       "$QELPUSH_REDIS_URL, comma-separated for several, the config's \"redis\", "
                       "redis://127.0.0.1:6379/0)");
    worker->add_option("--stream", w.streams, "stream to read, repeatable (default qelpush:send)");
    worker->add_flag("--cluster", w.cluster,
                     "a Redis Cluster: --redis names seed nodes, repeatable (default: when the first node is one)");
    worker->add_option("--shards", w.shards,
                       "K shards PREFIX:{k}:send with PREFIX:{k}:results and PREFIX:{k}:dead, in place of --stream")
        ->check(CLI::Range(1, 16384));
    worker->add_option("--shard-range", w.shard_range, "A-B: only these shards (default all)");
    worker->add_option("--prefix", w.prefix, "of the shards' keys (default qelpush)");
    worker->add_option("--group", w.group, "consumer group (default qelpush)");
    worker->add_option("--consumer", w.consumer, "this worker's name in the group (default host:pid)");
    worker->add_option("--results", w.results, "stream of the results (default qelpush:results)");
    worker->add_option("--results-maxlen", w.results_maxlen, "results kept, about (default 1000000)")
        ->check(CLI::PositiveNumber);
    worker->add_option("--dead", w.dead, "stream of entries delivered too often (default qelpush:dead)");
    worker->add_option("--in-flight", w.in_flight, "entries held at once (default 1000)")->check(CLI::Range(1, 100000));
    worker->add_option("--claim-idle", w.claim_idle, "claim other consumers' entries idle this many seconds (default 60)")
        ->check(CLI::PositiveNumber);
    worker->add_option("--max-deliveries", w.max_deliveries, "then the dead stream (default 5)")->check(CLI::PositiveNumber);
    worker->add_option("--drain", w.drain, "seconds to finish in-flight entries at SIGTERM (default 30)")
        ->check(CLI::NonNegativeNumber);
    worker->add_option("--metrics", w.metrics, "host:port to serve /metrics on");
    worker->add_option("--endpoint", w.endpoints, "SERVICE=https://host[:port], repeatable");
    worker->add_option("--cacert", w.cacert, "PEM bundle that replaces the system trust store");
    worker->add_flag("--sandbox", w.sandbox, "development endpoints: serves apns-sandbox (not apns); Umeng test mode");
    worker->add_flag("--keep-requests", w.keep_requests, "keep acknowledged requests in their stream (default: deleted)");
    worker->add_option("--retries", w.retries,
                       "retries after the first attempt of what a service calls retryable, within 5 min (default 2; 0 off)")
        ->check(CLI::Range(0, 9));
    worker->add_flag("--keep-failed", w.keep_failed,
                     "a request that failed after its retries stays pending for a later claim (default: a result "
                     "and a dead entry)");
    worker->add_flag("--skip-failed-services", w.skip_failed_services,
                     "serve the other services when one's provider could not initialise (default: exit 2)");
    worker->add_option("--dead-token-days", w.dead_token_days,
                       "dead-token ledger entries recorded longer ago are removed (default 270)")
        ->check(CLI::Range(1, 36500));
    worker->add_flag("-v", verbose, "show the plug-in's log: -v level 3 and up, -vv everything");
    qelpush::SEnqueueOptions q;
    CLI::App* enqueue = app.add_subcommand("enqueue", "add requests, JSON objects one per line on stdin, for the workers");
    enqueue->add_option("--redis", enqueue_redis,
                        "redis://[[user]:password@]host[:port][/db], repeatable for a cluster's seeds (default: "
                        "$QELPUSH_REDIS_URL, redis://127.0.0.1:6379/0)");
    enqueue->add_option("--stream", q.stream, "stream to add to (default qelpush:send)");
    enqueue->add_flag("--cluster", q.cluster, "a Redis Cluster (default: when the first node is one)");
    enqueue->add_option("--shards", q.shards, "K: each request to PREFIX:{crc32(token) % K}:send, in place of --stream")
        ->check(CLI::Range(1, 16384));
    enqueue->add_option("--prefix", q.prefix, "of the shards' keys (default qelpush)");
    enqueue->add_option("--wait-replicas", q.wait_replicas,
                        "after each batch, WAIT until this many replicas have it before its IDs are printed")
        ->check(CLI::NonNegativeNumber);
    qelpush::STokensOptions tk;
    std::vector<std::string> tokens_redis;
    CLI::App* tokens = app.add_subcommand("tokens", "read and edit the workers' dead-token ledger");
    tokens->add_option("action", tk.action, "list (times in UTC), export (JSON lines, times in ms), remove, clear")
        ->required()
        ->check(CLI::IsMember({"list", "export", "remove", "clear"}));
    tokens->add_option("--redis", tokens_redis,
                       "redis://[[user]:password@]host[:port][/db], repeatable for a cluster's seeds (default: "
                       "$QELPUSH_REDIS_URL, redis://127.0.0.1:6379/0)");
    tokens->add_flag("--cluster", tk.cluster, "a Redis Cluster (default: when the first node is one)");
    tokens->add_option("--app", tk.app, "the app (default: default, the top level's)");
    tokens->add_option("--service", tk.service, "apns, apns-sandbox, fcm, huawei, umeng, umeng-hd, webpush")->required();
    tokens->add_option("--token", tk.token, "this token only (remove needs one)");

    qelpush::SServeOptions sv;
    CLI::App* serve = app.add_subcommand("serve", "an HTTP API: POST /v1/apps/APP/messages, results, health, metrics");
    serve->add_option("--config", sv.config, "JSON file of the services and apps (as for worker), with \"api_keys\"")
        ->required();
    serve->add_option("--listen", sv.listen, "host:port (default 127.0.0.1:8080; beyond loopback only with api_keys)");
    serve->add_option("--tls-cert", sv.tls_cert, "PEM certificate chain: HTTPS");
    serve->add_option("--tls-key", sv.tls_key, "PEM private key of --tls-cert");
    serve->add_option("--queue", sv.queue, "redis://...: add the messages to the workers' stream instead (202)");
    serve->add_option("--redis", sv.redis,
                      "redis://...: check tokens against the workers' dead-token ledger and write it (not with --queue)");
    serve->add_option("--stream", sv.stream, "with --queue: the stream to add to (default qelpush:send)");
    serve->add_option("--results", sv.results, "with --queue: the workers' results stream (default qelpush:results)");
    serve->add_option("--endpoint", sv.endpoints, "SERVICE=https://host[:port], repeatable");
    serve->add_option("--cacert", sv.cacert, "PEM bundle that replaces the system trust store");
    serve->add_option("--proxy", sv.proxies, "as for send, repeatable");
    serve->add_flag("--sandbox", sv.sandbox, "development endpoints: serves apns-sandbox (not apns); Umeng test mode");
    serve->add_flag("--skip-failed-services", sv.skip_failed_services,
                    "serve the other services when one's provider could not initialise (default: exit 2)");
    serve->add_option("--retries", sv.retries, "as for worker (default 2; 0 off)")->check(CLI::Range(0, 9));
    serve->add_option("--wait-limit", sv.wait_limit, "seconds a wait=true request waits for its reports (default 30)");
    serve->add_option("--results-keep", sv.results_keep, "seconds wait=false results are kept (default 600)");
    serve->add_option("--drain", sv.drain, "seconds to answer what was accepted at SIGTERM (default 30)");
    serve->add_flag("-v", verbose, "show the plug-in's log: -v level 3 and up, -vv everything");
    CLI::App* api_key = app.add_subcommand("api-key", "keys for qelpush serve");
    api_key->require_subcommand(1);
    CLI::App* api_key_new = api_key->add_subcommand("new", "a new key into --out FILE (0600), its config line printed");
    std::string api_key_out;
    api_key_new->add_option("--out", api_key_out, "the file the key goes to (made anew, never over a file)")->required();
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : qelpush::kExitUsage;
    }
    if (send->parsed()) {
        o.library = library;
        o.verbose = verbose;
        return qelpush::RunSend(o);
    }
    if (channels->parsed()) {
        ch.library = library;
        ch.verbose = verbose;
        return qelpush::RunChannels(ch);
    }
#if defined(QELPUSH_WORKER)
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& u : v) s += (s.empty() ? "" : ",") + u;
        return s;
    };
    if (worker->parsed()) {
        w.redis = joined(worker_redis);
        w.library = library;
        w.verbose = verbose;
        return qelpush::RunWorker(w);
    }
    if (serve->parsed()) {
        sv.library = library;
        sv.verbose = verbose;
        return qelpush::RunServe(sv);
    }
    if (api_key->parsed()) return qelpush::RunApiKeyNew(api_key_out);
    if (enqueue->parsed()) {
        q.redis = joined(enqueue_redis);
        return qelpush::RunEnqueue(q);
    }
    if (tokens->parsed()) {
        tk.redis = joined(tokens_redis);
        return qelpush::RunTokens(tk);
    }
#endif
    if (demo->parsed()) return qelpush::RunDemo(library, fakes, verbose, queue);
    if (keys->parsed()) return qelpush::RunWebPushKeys(keys_out);
    return qelpush::RunFakeServices(library, fakes);
}

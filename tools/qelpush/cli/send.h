// `qelpush send`: one service, N copies of one message, every report printed.
#ifndef QELPUSH_SEND_H
#define QELPUSH_SEND_H

#include <string>
#include <vector>

namespace qelpush {

enum EExit { kExitDelivered = 0, kExitFailed = 1, kExitUsage = 2 };

struct SSendOptions {
    std::string service;  // apns, fcm, huawei, umeng, umeng-hd
    std::string config, library;
    std::string app;  // an app of the config file's "apps"; "" or "default": the top level's credentials
    // Credentials (flags win over the config file). Secrets are never printed.
    std::string team_id, key_id, key_file, server_key, service_account, app_id, app_secret, app_key, master_secret;
    // The message.
    std::string token, topic, body, title, subtitle, loc_key, title_loc_key, ext, message, collapse_id;
    // Rich messages: any of these sends through PushServer_SendJson.
    std::string payload;  // JSON text, or @FILE: the APNs or Umeng payload, the FCM or Huawei message
    std::string push_type, apns_id, android_priority, topic_target;
    int priority = -1;          // APNs 10, 5 or 1; -1: the plug-in's default
    long long expiration = -1;  // APNs UNIX seconds; -1: none
    long long ttl = -1;         // FCM and Huawei Android TTL, seconds; -1: none
    std::vector<std::string> data;  // KEY=VALUE
    std::string channel;  // APNs: a broadcast to this channel (no --token)
    // Web Push: the subscription (a file or its JSON), the VAPID key file and the JWTs' subject, the urgency.
    std::string subscription, vapid_key, subject, urgency;
    bool sandbox = false;
    std::vector<std::string> proxy;  // [user:password@]host:port (FCM), or SERVICE=URL
    std::vector<std::string> endpoints;  // SERVICE=URL
    std::string cacert;
    int count = 1;
    double timeout = 60;
    int retries = 2;  // after the first attempt; 0: none
    bool json = false;
    int verbose = 0;
};

int RunSend(SSendOptions stOptions);

class CPlugin;
// --proxy's values (HOST:PORT, or SERVICE=URL) set on the started plug-in;
// SUsageError for one it refuses (the password never shown).
void ApplyProxies(CPlugin& plugin, const std::vector<std::string>& vecProxies);

// `qelpush apns-channels create|list|delete`: an app's APNs broadcast channels.
struct SChannelOptions {
    std::string action;  // create, list, delete
    std::string config, library, app, bundle, channel;
    int storage = -1;  // create: 0 or 1; -1: 0
    std::vector<std::string> endpoints;
    std::string cacert;
    bool sandbox = false;
    int verbose = 0;
};

int RunChannels(const SChannelOptions& stOptions);

}  // namespace qelpush

#endif

// The PushServer_SendJson message of one request: the base object (the
// APNs or Umeng payload, the FCM or Huawei message) with the texts and
// options on it. Shared by `qelpush send`'s flags and the worker's requests.
#ifndef QELPUSH_RICH_MESSAGE_H
#define QELPUSH_RICH_MESSAGE_H

#include <rapidjson/document.h>

#include <string>
#include <utility>
#include <vector>

namespace qelpush {

struct SRichOptions {
    std::string service;  // apns, fcm, huawei, umeng, umeng-hd
    std::string token, topic, body, title, collapse_id;
    std::string push_type, apns_id, android_priority, topic_target, description;
    int priority = -1;          // APNs 10, 5 or 1; -1: the plug-in's default
    long long expiration = -1;  // APNs UNIX seconds; -1: none
    long long ttl = -1;         // FCM and Huawei Android TTL, seconds; -1: none
    std::vector<std::pair<std::string, std::string>> data;
    const rapidjson::Value* pBase = nullptr;    // an object, copied; null: {}
    const rapidjson::Value* pPolicy = nullptr;  // Umeng's policy object
};

// "" with the message in strJson, or why it cannot be built.
std::string BuildRichMessage(const SRichOptions& stOptions, std::string& strJson);

}  // namespace qelpush

#endif

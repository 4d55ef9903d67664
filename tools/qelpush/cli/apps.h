// Apps: named sets of credentials beside the top level's (app 0), read from
// the config file's "apps" member, checked, their key files read, and turned
// into the plug-in's configuration JSON. Shared by `send` and `worker`.
#ifndef QELPUSH_APPS_H
#define QELPUSH_APPS_H

#include <rapidjson/document.h>

#include <set>
#include <string>
#include <vector>

#include "Push_Server.h"

namespace qelpush {

constexpr const char* kDefaultApp = "default";  // app 0's name, as the plug-in's counters call it

struct SAppSetup {
    std::string name;
    std::string json;  // the plug-in's configuration; holds secrets: never shown
    std::set<std::string> services;  // qelpush's names: apns, fcm, huawei, umeng, umeng-hd
    std::string topic;  // the default of its APNs messages (not the plug-in's)
    bool apns_certificate = false;  // a certificate's UID is the topic of a message that names none
    bool sandbox = false;  // its APNs environment
    bool huawei_v3 = false;  // its huawei holds a service_account: Push Kit v3
    // `qelpush serve`'s keys of it: the SHA-256 digests (32 bytes each) of
    // its "api_keys"; send and worker leave them alone.
    std::vector<std::string> api_keys;
};

// The "api_keys" member of stObject (an app, or the top level for app 0:
// strApp ""): "sha256:<64 hex digits>" texts, as digests. SUsageError
// naming the member, never a value.
std::vector<std::string> ReadApiKeys(const rapidjson::Value& stObject, const std::string& strApp);

// 1-64 bytes of [A-Za-z0-9._-], not "default".
bool IsAppName(const std::string& strName);

// The config file, parsed; SUsageError saying why it is not a JSON object.
void ParseConfigFile(const std::string& strPath, rapidjson::Document& doc);

// The apps of the config file's "apps" member, in its order (none without
// it). bSandbox: the APNs environment and Umeng mode of an app that names
// none. SUsageError naming the app and its member, never a value.
std::vector<SAppSetup> ReadApps(const rapidjson::Value& stConfig, bool bSandbox);
// The config file's top-level "webpush" (app 0's) as the plug-in's
// configuration {"webpush": {..}}; SUsageError naming the member.
std::string WebPushAppSection(const rapidjson::Value& stWebPush);

// App 0's configuration as the plug-in's JSON, from the record its Init
// got. *pFits false when the record holds what an app cannot (a legacy FCM
// key: then shown as "fcm": {"server_key": ..}, for comparing only).
std::string InitDataJson(const InitDataV20& stInit, bool* pFits);

class CPlugin;
class CErrorLines;

// Why the plug-in refused the app strName just now: its error line (naming
// the member) or its refusal's words.
std::string AppRefusal(const CPlugin& plugin, CErrorLines& errors, const std::string& strName);

// Adds every app to the initialised plug-in; their IDs in their order.
// SUsageError naming the first app it refuses (the plug-in is then unloaded).
std::vector<int> AddApps(CPlugin& plugin, const std::vector<SAppSetup>& vecApps);

}  // namespace qelpush

#endif

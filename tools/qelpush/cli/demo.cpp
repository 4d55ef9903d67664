#include "demo.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "fake_services.h"
#include "plugin.h"
#include "send.h"
#include "webpush.h"
#if defined(QELPUSH_WORKER)
#include "queue_demo.h"
#include "serve_demo.h"
#endif

namespace qelpush {

namespace {

using qelfakes::SReply;
using Clock = std::chrono::steady_clock;

std::string Cut(std::string s, size_t n) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s.size() <= n ? s : s.substr(0, n - 3) + "...";
}

struct SCase {
    const char* pName;
    const char* pService;   // fake that answers
    SReply reply;
    std::function<int(CPlugin&)> send;
    bool bExpectDelivered;
    bool bExpectInvalidToken;
};

constexpr size_t kWidth = 100;  // every line of the demo fits in it

// "  label    text", cut to the width.
void Row(const char* pLabel, const std::string& strText) {
    std::printf("  %-8s %s\n", pLabel, Cut(strText, kWidth - 11).c_str());
}

// What a request looks like in the demo: secrets and signed assertions
// left out.
std::string ShownRequest(const std::string& strService, const qelfakes::SRequest& r) {
    std::string line = r.method + " " + r.path + (r.query.empty() ? "" : r.query) + " ";
    if (strService == "google-oauth")
        return line + "JWT bearer grant, RS256 assertion" +
               (r.jwtVerified ? " (the fake checked its signature)" : " (its signature did NOT check out)");
    if (strService == "huawei-oauth") {
        std::string body;
        for (size_t at = 0; at <= r.body.size();) {
            size_t amp = std::min(r.body.find('&', at), r.body.size());
            std::string pair = r.body.substr(at, amp - at);
            if (pair.rfind("client_secret=", 0) != 0) body += (body.empty() ? "" : "&") + pair;
            at = amp + 1;
        }
        return line + body + " (client_secret not shown)";
    }
    if (strService == "huawei-push" && r.path.rfind("/v3/", 0) == 0)
        line += "push-type: " + r.Header("push-type") + ", PS256 JWT" +
                (r.jwtVerified ? " (the fake checked it with the account's key) " : " (it did NOT check out) ");
    if (!r.Header("apns-channel-id").empty()) line += "apns-channel-id: " + r.Header("apns-channel-id") + " ";
    return line + r.body;
}

// Every request the fakes received since the last call, in order of arrival.
std::vector<std::pair<std::string, qelfakes::SRequest>> NewRequests(qelfakes::CFakeServices& fakes,
                                                                    std::map<std::string, size_t>& seen) {
    std::vector<std::pair<std::string, qelfakes::SRequest>> out;
    for (const char* s : {"apns", "apns-b", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng",
                          "apns-channels", "apns-broadcast"}) {
        auto reqs = fakes.Service(s).Requests();
        for (size_t i = seen[s]; i < reqs.size(); ++i) out.emplace_back(s, reqs[i]);
        seen[s] = reqs.size();
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.timeMs < b.second.timeMs; });
    return out;
}

// A JSON string of a text (a PEM's line ends included).
std::string JsonString(const std::string& strText) {
    std::string out = "\"";
    for (char c : strText) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out + "\"";
}

// Two apps of two APNs teams beside app 0, then one app's key changed
// while it runs: each message goes with its app's credentials, on
// connections of its own team.
bool RunAppsDemo(CPlugin& plugin, qelfakes::CFakeServices& fakes, std::map<std::string, size_t>& seen) {
    auto config = [](const qelfakes::SApnsTeam& team) {
        return "{\"apns\": {\"team_id\": \"" + team.teamId + "\", \"key_id\": \"" + team.keyId +
               "\", \"key\": " + JsonString(qelfakes::ReadFile(team.keyFile)) + "}}";
    };
    std::printf("\n== Two apps in one process (PushServer_AddApp), then a key rotation (PushServer_UpdateApp)\n");
    int shop = plugin.AddApp("shop", config(fakes.ApnsTeamA()).c_str());
    int news = plugin.AddApp("news", config(fakes.ApnsTeamB()).c_str());
    if (shop < 0 || news < 0) {
        std::printf("  the plug-in refused an app (see -v)\n");
        return false;
    }
    Row("apps", "shop = app " + std::to_string(shop) + " (team " + fakes.ApnsTeamA().teamId + "), news = app " +
                    std::to_string(news) + " (team " + fakes.ApnsTeamB().teamId + ")");
    bool ok = true;
    auto send = [&](const char* pLabel, int nApp, const char* pBody) {
        APNS_TOKEN_INFO m = {"a1b2c3d4e5f60718", "com.example.demo", pBody, nullptr, nullptr, nullptr, nullptr};
        int id = plugin.SendAppMsg(nApp, MPU_APNS_TOKEN, &m, 0);
        bool reported = id > 0 && CReportBoard::Get().WaitOutcomes(CReportBoard::Get().Outcomes() + 1,
                                                                     Clock::now() + std::chrono::seconds(20));
        std::printf("\n%s\n", pLabel);
        std::vector<std::pair<std::string, qelfakes::SRequest>> reqs = NewRequests(fakes, seen);
        for (const auto& r : reqs) {
            Row("request", ShownRequest(r.first, r.second));
            Row("team", r.second.team + (r.first == "apns-b" ? " (its own connection)" : ""));
        }
        bool delivered = false;
        int app = -1;
        for (const SReport& r : CReportBoard::Get().All())
            if (r.nMsgID == id && !r.bTokenReport) {
                delivered = r.bSuccess;
                app = r.nApp;
            }
        bool as_expected = reported && delivered && app == nApp;
        ok = ok && as_expected;
        Row("report", "msg " + std::to_string(id) + " of app " + std::to_string(app) + " " +
                          (delivered ? "delivered" : "failed") + (as_expected ? "" : "  <- unexpected"));
    };
    send("shop (team A's key)", shop, "Your order shipped");
    send("news (team B's key)", news, "Breaking news");
    // The rotation: shop's key replaced while it runs; its next request carries the new one.
    if (plugin.UpdateApp(shop, config(fakes.ApnsTeamB()).c_str()) != 0) {
        std::printf("  the plug-in refused the new key (see -v)\n");
        return false;
    }
    send("shop after PushServer_UpdateApp (its key rotated: now team B's)", shop, "Your order arrived");
    ok = plugin.RemoveApp(shop, 1000) == 0 && ok;
    ok = plugin.RemoveApp(news, 1000) == 0 && ok;
    return ok;
}

// The services as they are now: Huawei Push Kit v3 with a service
// account (no token request), and an APNs Live Activity broadcast channel
// made, broadcast to and deleted.
bool RunServicesNowDemo(CPlugin& plugin, qelfakes::CFakeServices& fakes, std::map<std::string, size_t>& seen) {
    std::printf("\n== Huawei for HarmonyOS 5+ (Push Kit v3) and an APNs broadcast channel (iOS 18+)\n");
    const qelfakes::SApnsTeam& team = fakes.ApnsTeamA();
    const std::string config =
        "{\"apns\": {\"team_id\": \"" + team.teamId + "\", \"key_id\": \"" + team.keyId +
        "\", \"key\": " + JsonString(qelfakes::ReadFile(team.keyFile)) +
        "}, \"huawei\": {\"service_account\": " + JsonString(qelfakes::ReadFile(fakes.HuaweiServiceAccountFile())) +
        "}}";
    int live = plugin.AddApp("live", config.c_str());
    if (live < 0) {
        std::printf("  the plug-in refused the app (see -v)\n");
        return false;
    }
    bool ok = true;
    size_t huawei_tokens = fakes.HuaweiOauth().Requests().size();
    auto send = [&](const char* pLabel, int nType, const std::string& strJson, bool bExpectDelivered) {
        size_t before = CReportBoard::Get().Outcomes();
        int id = plugin.SendAppJson(live, nType, strJson.c_str(), 0);
        bool reported = id > 0 && CReportBoard::Get().WaitOutcomes(before + 1, Clock::now() + std::chrono::seconds(20));
        std::printf("\n%s\n", pLabel);
        for (const auto& r : NewRequests(fakes, seen)) Row("request", ShownRequest(r.first, r.second));
        bool delivered = false;
        std::string reason;
        for (const SReport& r : CReportBoard::Get().All())
            if (r.nMsgID == id && !r.bTokenReport) delivered = r.bSuccess, reason = r.strReason;
        bool as_expected = reported && delivered == bExpectDelivered;
        ok = ok && as_expected;
        Row("report", "msg " + std::to_string(id) + " " + (!reported ? "no report" : delivered ? "delivered" : "refused") +
                          (reported && !delivered && !reason.empty() ? ": " + reason : "") +
                          (as_expected ? "" : "  <- unexpected"));
    };
    send("Huawei v3, push-type 0 (an alert), signed with the service account's key", MPU_HUAWEI,
         R"({"token":"harmony-push-token-1","push_type":0,"payload":{"notification":{"category":"IM",)"
         R"("title":"Ann","body":"Lunch?"}},"push_options":{"ttl":3600}})",
         true);
    Row("token requests", std::to_string(fakes.HuaweiOauth().Requests().size() - huawei_tokens) +
                              " (v3 signs its own JWT)");
    char id[65] = "", reason[128] = "";
    if (plugin.ApnsCreateChannel(live, "com.example.demo", 1, id, sizeof id, reason, sizeof reason) != 0) {
        std::printf("  the channel was not made: %s\n", reason);
        return false;
    }
    std::printf("\nPushServer_ApnsCreateChannel\n");
    for (const auto& r : NewRequests(fakes, seen)) Row("request", ShownRequest(r.first, r.second));
    Row("channel", id);
    const std::string broadcast =
        std::string(R"({"channel_id":")") + id + R"(","topic":"com.example.demo","priority":10,"payload":{"aps":{)" +
        R"("event":"update","content-state":{"score":"2-1"},"timestamp":1700000000}}})";
    send("a broadcast to every device subscribed to the channel", MPU_APNS_TOKEN, broadcast, true);
    ok = plugin.ApnsDeleteChannel(live, "com.example.demo", id, reason, sizeof reason) == 0 && ok;
    std::printf("\nPushServer_ApnsDeleteChannel\n");
    for (const auto& r : NewRequests(fakes, seen)) Row("request", ShownRequest(r.first, r.second));
    send("the same broadcast once the channel is gone", MPU_APNS_TOKEN, broadcast, false);
    ok = plugin.RemoveApp(live, 1000) == 0 && ok;
    return ok;
}

}  // namespace

std::string FakesScript(const std::string& strGiven) {
    return strGiven.empty() ? std::string(QELPUSH_FAKES_JS) : strGiven;
}

int RunDemo(const std::string& strLibrary, const std::string& strFakesScript, int nVerbose, bool bQueue) {
    CPlugin plugin;
    std::string error;
    if (!plugin.Load(strLibrary, error)) {
        std::fprintf(stderr, "qelpush demo: %s\n", error.c_str());
        return kExitUsage;
    }
    ShowPluginLog(nVerbose >= 2 ? 2 : nVerbose == 1 ? 3 : 0);
    if (!plugin.SetReportCallback) {
        std::fprintf(stderr, "qelpush demo: the plug-in is older than this qelpush (no PushServer_SetReportCallback)\n");
        return kExitUsage;
    }
    plugin.SetReportCallback(&CReportBoard::ReportCallback);
    try {
        std::printf("starting the local fake services (APNs over HTTP/2, FCM, Google OAuth, Huawei, Umeng) ...\n");
        qelfakes::CFakeServices fakes(FakesScript(strFakesScript));
        const char* kUmengSecret = "demo-umeng-master-secret";
        fakes.Config(std::string("{\"umengSecret\":\"") + kUmengSecret + "\"}");
        for (const char* s : {"apns", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"})
            plugin.SetEndpoint(s, fakes.Service(s).BaseUrl().c_str());
        plugin.SetEndpoint("apns-development", fakes.Apns().BaseUrl().c_str());
        for (const char* s : {"apns-channels", "apns-broadcast"}) plugin.SetEndpoint(s, fakes.Service(s).BaseUrl().c_str());
        plugin.SetCaFile(fakes.CaFile().c_str());

        // FCM HTTP v1 first: a service-account key as Google gives it; its
        // token requests reach the OAuth fake through the google-oauth setting.
        std::string apns_key = qelfakes::ReadFile(fakes.ApnsKeyFile());
        std::string service_account =
            FakeServiceAccount(fakes.RsaKeyFile(), "demo-project", "https://oauth2.googleapis.com/token");
        InitDataV20 init = {};
        init.pFcmProjectName = service_account.c_str();
        init.pAPNSTeamID = "DEMOTEAM01";
        init.pAPNSKeyID = "DEMOKEY001";
        init.pAPNSAuthKey = apns_key.c_str();
        init.pHuaWeiAppID = "100200300";
        init.pHuaWeiAppSecret = "demo-huawei-app-secret";
        init.pUMengAppKey = "demo-umeng-app-key";
        init.pUMengAppMasterSecret = kUmengSecret;
        if (plugin.Init_V20(&init) != 0) {
            std::fprintf(stderr, "qelpush demo: the plug-in refused the initialisation\n");
            return kExitFailed;
        }

        APNS_TOKEN_INFO apns_ok = {"a1b2c3d4e5f60718", "com.example.demo", "Hello from QelPushServer", nullptr,
                                   nullptr, nullptr, "{\"title\":\"Demo\",\"guid\":\"demo-1\"}"};
        APNS_TOKEN_INFO apns_gone = {"0badc0ffee0ddba11", "com.example.demo", "Anybody there?", nullptr, nullptr,
                                     nullptr, nullptr};
        FCM_INFO fcm_ok = {"fcm-registration-token-1",
                           "{\"body\":\"Hello\",\"other_params\":\"{\\\"title\\\":\\\"Demo\\\"}\"}", "demo_loc_key"};
        FCM_INFO fcm_gone = {"fcm-stale-token", "Anybody there?", "demo_loc_key"};
        HUAWEI_INFO hw_ok = {"huawei-push-token-1", "Hello from QelPushServer", "demo_loc_key"};
        HUAWEI_INFO hw_bad = {"huawei-bad-token", "Anybody there?", "demo_loc_key"};
        UMENG_INFO um_ok = {"umeng-device-token-1", "{}", "Hello from QelPushServer"};
        UMENG_INFO um_bad = {"umeng-device-token-2", "{}", "Anybody there?"};
        auto send = [](int nType, const void* pRecord, int nUser) {
            return [=](CPlugin& p) { return p.SendMsg(nType, pRecord, nUser); };
        };
        // Rich messages: one JSON object each, every option of its service.
        auto send_json = [](int nType, const char* pJson, int nUser) {
            return [=](CPlugin& p) { return p.SendJson ? p.SendJson(nType, pJson, nUser) : -1; };
        };
        const char* apns_rich =
            R"({"token":"a1b2c3d4e5f60718","topic":"com.example.demo","push_type":"background",)"
            R"("payload":{"aps":{"content-available":1},"conversation_id":"c-42","deep_link":"demo://chat/42"}})";
        const char* fcm_rich =
            R"({"token":"fcm-registration-token-1","message":{"data":{"conversation_id":"c-42",)"
            R"("deep_link":"demo://chat/42"},"android":{"priority":"high","ttl":"3600s"}}})";
        const char* hw_rich =
            R"({"token":"huawei-push-token-1","message":{"data":"{\"conversation_id\":\"c-42\"}",)"
            R"("android":{"urgency":"HIGH","ttl":"3600s","notification":{"title":"Demo","body":"Hello"}}}})";
        const char* um_rich =
            R"({"token":"umeng-device-token-1","payload":{"display_type":"message","body":{"custom":"c-42"},)"
            R"("extra":{"deep_link":"demo://chat/42"}},"policy":{"expire_time":"2030-01-01 00:00:00"}})";

        std::vector<SCase> v1_cases = {
            {"APNs, accepted", "apns", SReply::Status(200), send(MPU_APNS_TOKEN, &apns_ok, 1), true, false},
            {"APNs, token gone (410)", "apns",
             SReply::Status(410, "{\"reason\":\"Unregistered\",\"timestamp\":1700000000000}"),
             send(MPU_APNS_TOKEN, &apns_gone, 2), false, true},
            {"FCM HTTP v1, accepted (OAuth token first)", "fcm",
             SReply::Status(200, "{\"name\":\"projects/demo-project/messages/0:1\"}"), send(MPU_FCM, &fcm_ok, 3), true,
             false},
            {"FCM HTTP v1, UNREGISTERED (404)", "fcm",
             SReply::Status(404, "{\"error\":{\"code\":404,\"message\":\"Requested entity was not found.\","
                                 "\"status\":\"NOT_FOUND\",\"details\":[{\"@type\":\"type.googleapis.com/"
                                 "google.firebase.fcm.v1.FcmError\",\"errorCode\":\"UNREGISTERED\"}]}}"),
             send(MPU_FCM, &fcm_gone, 4), false, true},
            {"Huawei, accepted (OAuth token first)", "huawei-push",
             SReply::Status(200, "{\"code\":\"80000000\",\"msg\":\"Success\",\"requestId\":\"1\"}"),
             send(MPU_HUAWEI, &hw_ok, 5), true, false},
            {"Huawei, code 80300007", "huawei-push",
             SReply::Status(200, "{\"code\":\"80300007\",\"msg\":\"All the tokens are invalid\",\"requestId\":\"2\"}"),
             send(MPU_HUAWEI, &hw_bad, 6), false, true},
            {"Umeng, accepted", "umeng", SReply::Status(200, "{\"ret\":\"SUCCESS\",\"data\":{\"msg_id\":\"u1\"}}"),
             send(MPU_UMENG, &um_ok, 7), true, false},
            {"Umeng, rejected (400)", "umeng",
             SReply::Status(400, "{\"ret\":\"FAIL\",\"data\":{\"error_code\":\"2018\",\"error_msg\":\"bad token\"}}"),
             send(MPU_UMENG, &um_bad, 8), false, false},
            {"APNs, background push with custom data (JSON)", "apns", SReply::Status(200),
             send_json(MPU_APNS_TOKEN, apns_rich, 11), true, false},
            {"FCM HTTP v1, data message with Android priority high (JSON)", "fcm",
             SReply::Status(200, "{\"name\":\"projects/demo-project/messages/0:2\"}"), send_json(MPU_FCM, fcm_rich, 12),
             true, false},
            {"Huawei, data message with urgency HIGH and a TTL (JSON)", "huawei-push",
             SReply::Status(200, "{\"code\":\"80000000\",\"msg\":\"Success\",\"requestId\":\"3\"}"),
             send_json(MPU_HUAWEI, hw_rich, 13), true, false},
            {"Umeng, message with extra data and a policy (JSON)", "umeng",
             SReply::Status(200, "{\"ret\":\"SUCCESS\",\"data\":{\"msg_id\":\"u2\"}}"),
             send_json(MPU_UMENG, um_rich, 14), true, false},
        };
        // Then the legacy FCM interface (retired by Google in 2024), with a server key.
        std::vector<SCase> legacy_cases = {
            {"FCM legacy, accepted", "fcm",
             SReply::Status(200, "{\"multicast_id\":1,\"success\":1,\"failure\":0,\"results\":[{\"message_id\":\"0:1\"}]}"),
             send(MPU_FCM, &fcm_ok, 9), true, false},
            {"FCM legacy, failure: NotRegistered", "fcm",
             SReply::Status(200, "{\"multicast_id\":2,\"success\":0,\"failure\":1,\"results\":[{\"error\":\"NotRegistered\"}]}"),
             send(MPU_FCM, &fcm_gone, 10), false, true},
        };

        bool all_as_expected = true;
        size_t outcomes = 0;
        std::map<std::string, size_t> seen;
        auto run = [&](std::vector<SCase>& cases) {
            for (auto& c : cases) {
                fakes.Service(c.pService).Script({c.reply});
                size_t before = CReportBoard::Get().All().size();
                int id = c.send(plugin);
                bool reported =
                    id > 0 && CReportBoard::Get().WaitOutcomes(++outcomes, Clock::now() + std::chrono::seconds(20));
                auto reports = CReportBoard::Get().All();
                bool delivered = false;
                std::string reason, invalid;
                for (size_t i = before; i < reports.size(); ++i) {
                    if (reports[i].bTokenReport) {
                        invalid = reports[i].strInvalidToken;
                    } else if (reports[i].nMsgID == id) {
                        delivered = reports[i].bSuccess;
                        reason = reports[i].strReason;
                    }
                }
                bool ok = reported && delivered == c.bExpectDelivered && invalid.empty() != c.bExpectInvalidToken;
                all_as_expected = all_as_expected && ok;

                std::printf("\n%s\n", c.pName);
                auto reqs = NewRequests(fakes, seen);
                if (reqs.empty()) Row("request", "(none)");
                for (const auto& r : reqs) {
                    Row("request", ShownRequest(r.first, r.second));
                    if (r.first == "google-oauth" || r.first == "huawei-oauth")
                        Row("answer", "200 {\"access_token\": (not shown), \"expires_in\": ...}");
                    else
                        Row("answer", std::to_string(c.reply.status) + " " +
                                          (c.reply.body.empty() ? "(empty)" : c.reply.body));
                }
                std::string report = "msg " + std::to_string(id) + " " +
                                     (!reported ? "no report" : delivered ? "delivered" : "failed");
                if (reported && !delivered && !reason.empty()) report += ": " + reason;
                Row("report", report + (ok ? "" : "  <- unexpected"));
                if (!invalid.empty()) Row("report", "invalid token " + invalid + " (the host should forget it)");
            }
        };
        std::printf("\n== FCM HTTP v1 (service account), APNs, Huawei and Umeng\n");
        run(v1_cases);
        size_t google = fakes.GoogleOauth().Requests().size(), huawei = fakes.HuaweiOauth().Requests().size();
        if (plugin.HasApps() && !RunAppsDemo(plugin, fakes, seen)) all_as_expected = false;
        if (plugin.HasApps() && plugin.HasChannels() && !RunServicesNowDemo(plugin, fakes, seen))
            all_as_expected = false;
        outcomes = CReportBoard::Get().Outcomes();
        plugin.UnInit();

        InitDataV20 legacy = {};
        legacy.pFcmProjectName = "demo-fcm-server-key";
        if (plugin.Init_V20(&legacy) != 0) {
            std::fprintf(stderr, "qelpush demo: the plug-in refused the initialisation\n");
            return kExitFailed;
        }
        std::printf("\n== FCM legacy HTTP (server key; Google shut this interface down in 2024)\n");
        run(legacy_cases);
        plugin.UnInit();

        std::printf("\nOAuth token requests: Google %zu, Huawei %zu (one token serves every message of a service)\n",
                    google, huawei);
#if defined(QELPUSH_WORKER)
        if (bQueue && !RunQueueDemo(fakes, strLibrary, kUmengSecret)) all_as_expected = false;
        if (bQueue && !RunServeDemo(fakes, strLibrary, kUmengSecret)) all_as_expected = false;
#else
        if (bQueue) std::printf("\n(the queue needs a build with the worker: Linux)\n");
#endif
        std::printf("%s\n", all_as_expected ? "every case came out as expected" : "some cases did not come out as expected");
        return all_as_expected ? kExitDelivered : kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelpush demo: %s\n", e.what());
        return kExitFailed;
    }
}

std::string FakeServiceAccount(const std::string& strRsaKeyFile, const std::string& strProject,
                               const std::string& strTokenUri) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    for (const auto& kv : std::vector<std::pair<const char*, std::string>>{
             {"type", "service_account"},
             {"project_id", strProject},
             {"private_key_id", "fake-key-1"},
             {"private_key", qelfakes::ReadFile(strRsaKeyFile)},
             {"client_email", "push@" + strProject + ".iam.gserviceaccount.com"},
             {"token_uri", strTokenUri}}) {
        w.Key(kv.first);
        w.String(kv.second.c_str(), static_cast<rapidjson::SizeType>(kv.second.size()));
    }
    w.EndObject();
    return std::string(buf.GetString()) + "\n";
}

namespace {

// s as one shell word: as it stands when it holds nothing special.
std::string ShellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=@%+,-") ==
                          std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ThisProgram() { return ProgramPath(); }

}  // namespace

int RunFakeServices(const std::string& strLibrary, const std::string& strFakesScript) {
#if !defined(_WIN32)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    try {
        qelfakes::CFakeServices fakes(FakesScript(strFakesScript), 0);
        // The fakes' folder goes with them, so the service account lives there too.
        std::string dir = fakes.CaFile().substr(0, fakes.CaFile().rfind('/'));
        std::string service_account = dir + "/service-account.json";
        std::string google = fakes.GoogleOauth().BaseUrl();
        {
            std::ofstream f(service_account);
            f << FakeServiceAccount(fakes.RsaKeyFile(), "fake-project", google + "/token");
            if (!f) throw std::runtime_error("cannot write " + service_account);
        }

        std::printf("fake push services on 127.0.0.1 (stop with Ctrl-C):\n");
        for (const auto& e : fakes.Endpoints())
            std::printf("  %-15s %s%s\n", e.first.c_str(), e.second.c_str(),
                        e.first == "apns-b" ? " (apns's port: APNs team B's requests)"
                        : e.first == "apns-cert" ? " (APNs with certificate authentication)" : "");
        std::printf("  CA file         %s\n", fakes.CaFile().c_str());
        std::printf("  APNs test key   %s (P-256; the APNs fake verifies tokens with its public half)\n",
                    fakes.ApnsKeyFile().c_str());
        const qelfakes::SApnsTeam& team_a = fakes.ApnsTeamA();
        const qelfakes::SApnsTeam& team_b = fakes.ApnsTeamB();
        std::printf("  APNs team A     team ID %s, key ID %s, the test key above\n", team_a.teamId.c_str(),
                    team_a.keyId.c_str());
        std::printf("  APNs team B     team ID %s, key ID %s, key file %s\n", team_b.teamId.c_str(),
                    team_b.keyId.c_str(), team_b.keyFile.c_str());
        std::printf("                  (one connection takes one team's tokens: another team's get 403)\n");
        const qelfakes::SClientCert& cert = fakes.ClientCert();
        const qelfakes::SClientCert& untrusted = fakes.UntrustedClientCert();
        std::printf("  client CA       %s (apns-cert takes client certificates from it only)\n",
                    fakes.ClientCaFile().c_str());
        std::printf("  client cert     %s (UID %s)\n", cert.certFile.c_str(), cert.uid.c_str());
        std::printf("  its key         %s\n", cert.keyFile.c_str());
        std::printf("  its PKCS#12     %s (password in %s)\n", cert.p12File.c_str(), cert.p12PasswordFile.c_str());
        std::printf("  untrusted cert  %s (UID %s, from a CA apns-cert does not trust)\n",
                    untrusted.certFile.c_str(), untrusted.uid.c_str());
        std::printf("  its key         %s\n", untrusted.keyFile.c_str());
        std::printf("  service account %s (FCM HTTP v1: its token requests go to google-oauth)\n",
                    service_account.c_str());
        // Web Push: a subscription of the fake push service and a VAPID key to send with.
        std::string subscription = dir + "/webpush-subscription.json", vapid = dir + "/webpush-vapid.pem";
        {
            std::ofstream f(subscription);
            f << fakes.FirstSubscription() << "\n";
            if (!f) throw std::runtime_error("cannot write " + subscription);
        }
        std::string vapid_public, why;
        if (WriteWebPushKey(vapid, vapid_public, why) != 0) throw std::runtime_error(why);
        std::printf("  webpush sub.    %s (the fake decrypts with its keys and verifies VAPID)\n", subscription.c_str());
        std::printf("                  %s\n", fakes.FirstSubscription().c_str());
        std::printf("  VAPID key       %s (public %s)\n", vapid.c_str(), vapid_public.c_str());

        std::string q = ShellWord(ThisProgram());
        if (!strLibrary.empty()) q += " --library " + ShellWord(strLibrary);
        std::string ca = " --cacert " + ShellWord(fakes.CaFile());
        auto at = [&](const char* pService) {
            return std::string(" --endpoint ") + pService + "=" + fakes.Service(pService).BaseUrl();
        };
        const std::string umeng = " --app-key fake-app-key --master-secret fake-master-secret --token a1b2c3d4e5f6 --body Hello" +
                                  at("umeng") + ca;
        const std::vector<std::pair<const char*, std::string>> lines = {
            {"APNs", q + " send apns --team-id TEAM123456 --key-id KEYID12345 --key-file " +
                         ShellWord(fakes.ApnsKeyFile()) + " --topic com.example.app --token a1b2c3d4e5f60718" +
                         " --body Hello" + at("apns") + ca},
            {"FCM HTTP v1", q + " send fcm --service-account " + ShellWord(service_account) +
                                " --token fcm-registration-token-1 --body Hello" + at("fcm") + at("google-oauth") + ca},
            {"FCM legacy", q + " send fcm --server-key fake-server-key --token fcm-registration-token-1 --body Hello" +
                               at("fcm") + ca},
            {"Huawei", q + " send huawei --app-id 100200300 --app-secret fake-app-secret --token huawei-push-token-1" +
                           " --body Hello" + at("huawei-oauth") + at("huawei-push") + ca},
            {"Umeng", q + " send umeng" + umeng},
            {"Umeng HD", q + " send umeng-hd" + umeng},
            {"Web Push (the fake's subscription; webpush-allow lets its loopback address through)",
             q + " send webpush --subscription " + ShellWord(subscription) + " --vapid-key " + ShellWord(vapid) +
                 " --subject mailto:ops@example.com --payload Hello --endpoint webpush-allow=127.0.0.0/8,::1/128" + ca},
        };
        std::printf("\nsend to each (paste a line as it stands):\n");
        for (const auto& l : lines) std::printf("  # %s\n  %s\n", l.first, l.second.c_str());
#if defined(_WIN32)
        std::string host = ProgramDir() + "/host_example.exe";
        if (std::ifstream(host).good()) {
#else
        std::string host = ProgramDir() + "/host_example";
        if (access(host.c_str(), X_OK) == 0) {
#endif
            std::string library = strLibrary.empty() ? ProgramDir() + "/" + PluginFileName() : strLibrary;
            std::printf("  # a host of your own in C (tools/host_example.c): one FCM message\n  %s %s %s %s\n",
                        ShellWord(host).c_str(), ShellWord(library).c_str(), fakes.Fcm().BaseUrl().c_str(),
                        ShellWord(fakes.CaFile()).c_str());
        }

        std::printf("\npoint your own host at them:\n");
        for (const char* s : {"apns", "apns-development", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"}) {
            std::string name = std::string("\"") + s + "\",";
            std::printf("  PushServer_SetEndpoint(%-19s \"%s\");\n", name.c_str(),
                        fakes.Service(std::string(s) == "apns-development" ? "apns" : s).BaseUrl().c_str());
        }
        std::printf("  PushServer_SetCaFile(\"%s\");\n", fakes.CaFile().c_str());

        std::printf("\nqelpush apps configuration, one app for each APNs team:\n");
        {
            rapidjson::StringBuffer buf;
            rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
            w.SetIndent(' ', 2);
            w.StartObject();
            w.Key("apps");
            w.StartObject();
            for (const auto& app : {std::make_pair("team-a-app", &team_a), std::make_pair("team-b-app", &team_b)}) {
                w.Key(app.first);
                w.StartObject();
                w.Key("apns");
                w.StartObject();
                w.Key("team_id");
                w.String(app.second->teamId.c_str());
                w.Key("key_id");
                w.String(app.second->keyId.c_str());
                w.Key("key_file");
                w.String(app.second->keyFile.c_str());
                w.EndObject();
                w.EndObject();
            }
            w.EndObject();
            w.EndObject();
            std::string text = buf.GetString();
            for (size_t at = 0; at < text.size();) {
                size_t end = std::min(text.find('\n', at), text.size());
                std::printf("  %s\n", text.substr(at, end - at).c_str());
                at = end + 1;
            }
        }

        std::string ctl = "http://127.0.0.1:" + std::to_string(fakes.ControlPort());
        std::printf(
            "\nscript the answers (replies are used in order, then the default), e.g. APNs says the token is gone:\n"
            "  curl -sS -d '{\"service\":\"apns\",\"replies\":[{\"status\":410,\"body\":\"{\\\"reason\\\":\\\"Unregistered\\\"}\"}]}' "
            "%s/script\n"
            "  (a reply may also hold \"headers\", \"delayMs\", and \"action\": hang, close, reset, drip or closeAfter;\n"
            "  \"service\":\"apns-b\" scripts and lists APNs team B's requests, \"apns-cert\" the certificate endpoint's)\n"
            "see what arrived:\n"
            "  curl -sS '%s/requests?service=apns'\n"
            "start over:\n"
            "  curl -sS -X POST %s/reset\n",
            ctl.c_str(), ctl.c_str(), ctl.c_str());
        std::fflush(stdout);
#if defined(_WIN32)
        // Ctrl-C ends the process; the fakes are not this process's to stop.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#else
        int sig = 0;
        sigwait(&set, &sig);
        std::printf("stopping\n");
#endif
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelpush fake-services: %s\n", e.what());
        return kExitFailed;
    }
}

}  // namespace qelpush

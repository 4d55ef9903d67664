#include "demo.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "fake_services.h"
#include "plugin.h"
#include "send.h"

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

}  // namespace

std::string FakesScript(const std::string& strGiven) {
    return strGiven.empty() ? std::string(QELPUSH_FAKES_JS) : strGiven;
}

int RunDemo(const std::string& strLibrary, const std::string& strFakesScript, int nVerbose) {
    CPlugin plugin;
    std::string error;
    if (!plugin.Load(strLibrary, error)) {
        std::fprintf(stderr, "qelpush demo: %s\n", error.c_str());
        return kExitUsage;
    }
    ShowPluginLog(nVerbose >= 2 ? 2 : nVerbose == 1 ? 3 : 0);
    try {
        std::printf("starting the local fake services (APNs over HTTP/2, FCM, Huawei, Umeng) ...\n");
        qelfakes::CFakeServices fakes(FakesScript(strFakesScript));
        const char* kUmengSecret = "demo-umeng-master-secret";
        fakes.Config(std::string("{\"umengSecret\":\"") + kUmengSecret + "\"}");
        plugin.SetEndpoint("apns", fakes.Apns().BaseUrl().c_str());
        plugin.SetEndpoint("apns-development", fakes.Apns().BaseUrl().c_str());
        plugin.SetEndpoint("fcm", fakes.Fcm().BaseUrl().c_str());
        plugin.SetEndpoint("huawei-oauth", fakes.HuaweiOauth().BaseUrl().c_str());
        plugin.SetEndpoint("huawei-push", fakes.HuaweiPush().BaseUrl().c_str());
        plugin.SetEndpoint("umeng", fakes.Umeng().BaseUrl().c_str());
        plugin.SetCaFile(fakes.CaFile().c_str());

        std::string apns_key = qelfakes::ReadFile(fakes.ApnsKeyFile());
        InitDataV20 init = {};
        init.pfnResultCallback = &CReportBoard::Callback;
        init.pFcmProjectName = "demo-fcm-server-key";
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
        APNS_TOKEN_INFO apns_gone = {"0badc0ffee", "com.example.demo", "Anybody there?", nullptr, nullptr, nullptr,
                                     nullptr};
        FCM_INFO fcm_ok = {"fcm-registration-token-1", "{\"body\":\"Hello\",\"other_params\":\"{\\\"title\\\":\\\"Demo\\\"}\"}",
                           "demo_loc_key"};
        FCM_INFO fcm_gone = {"fcm-stale-token", "Anybody there?", "demo_loc_key"};
        HUAWEI_INFO hw_ok = {"huawei-push-token-1", "Hello from QelPushServer", "demo_loc_key"};
        HUAWEI_INFO hw_bad = {"huawei-bad-token", "Anybody there?", "demo_loc_key"};
        UMENG_INFO um_ok = {"umeng-device-token-1", "{}", "Hello from QelPushServer"};
        UMENG_INFO um_bad = {"umeng-device-token-2", "{}", "Anybody there?"};

        std::vector<SCase> cases = {
            {"APNs, accepted", "apns", SReply::Status(200),
             [&](CPlugin& p) { return p.SendMsg(MPU_APNS_TOKEN, &apns_ok, 1); }, true, false},
            {"APNs, token gone (410)", "apns", SReply::Status(410, "{\"reason\":\"Unregistered\",\"timestamp\":1700000000000}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_APNS_TOKEN, &apns_gone, 2); }, false, true},
            {"FCM, accepted", "fcm",
             SReply::Status(200, "{\"multicast_id\":1,\"success\":1,\"failure\":0,\"results\":[{\"message_id\":\"0:1\"}]}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_FCM, &fcm_ok, 3); }, true, false},
            {"FCM, failure: NotRegistered", "fcm",
             SReply::Status(200, "{\"multicast_id\":2,\"success\":0,\"failure\":1,\"results\":[{\"error\":\"NotRegistered\"}]}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_FCM, &fcm_gone, 4); }, false, false},
            {"Huawei, accepted", "huawei-push",
             SReply::Status(200, "{\"code\":\"80000000\",\"msg\":\"Success\",\"requestId\":\"1\"}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_HUAWEI, &hw_ok, 5); }, true, false},
            {"Huawei, code 80300007", "huawei-push",
             SReply::Status(200, "{\"code\":\"80300007\",\"msg\":\"All the tokens are invalid\",\"requestId\":\"2\"}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_HUAWEI, &hw_bad, 6); }, false, false},
            {"Umeng, accepted", "umeng", SReply::Status(200, "{\"ret\":\"SUCCESS\",\"data\":{\"msg_id\":\"u1\"}}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_UMENG, &um_ok, 7); }, true, false},
            {"Umeng, rejected (400)", "umeng",
             SReply::Status(400, "{\"ret\":\"FAIL\",\"data\":{\"error_code\":\"2018\",\"error_msg\":\"bad token\"}}"),
             [&](CPlugin& p) { return p.SendMsg(MPU_UMENG, &um_bad, 8); }, false, false},
        };

        std::printf("\n%-28s | %-44s | %-44s | %s\n", "case", "request the fake received", "answer", "report");
        std::printf("%s\n", std::string(150, '-').c_str());
        bool all_as_expected = true;
        size_t outcomes = 0;
        std::map<std::string, size_t> seen;
        for (auto& c : cases) {
            fakes.Service(c.pService).Script({c.reply});
            size_t before = CReportBoard::Get().All().size();
            int id = c.send(plugin);
            bool reported = id > 0 && CReportBoard::Get().WaitOutcomes(++outcomes, Clock::now() + std::chrono::seconds(20));
            auto reports = CReportBoard::Get().All();
            bool delivered = false, invalid = false;
            for (size_t i = before; i < reports.size(); ++i) {
                if (reports[i].bTokenReport) invalid = true;
                else if (reports[i].nMsgID == id) delivered = reports[i].bSuccess;
            }
            auto reqs = fakes.Service(c.pService).Requests();
            std::string request = "(none)";
            if (reqs.size() > seen[c.pService]) {
                const auto& r = reqs[seen[c.pService]];
                request = r.method + " " + r.path + " " + r.body;
                seen[c.pService] = reqs.size();
            }
            std::string answer = std::to_string(c.reply.status) + " " + (c.reply.body.empty() ? "(empty)" : c.reply.body);
            std::string report = !reported ? "no report" : delivered ? "delivered" : "failed";
            if (invalid) report += " + invalid token";
            bool ok = reported && delivered == c.bExpectDelivered && invalid == c.bExpectInvalidToken;
            all_as_expected = all_as_expected && ok;
            std::printf("%-28s | %-44s | %-44s | msg %d %s%s\n", c.pName, Cut(request, 44).c_str(),
                        Cut(answer, 44).c_str(), id, report.c_str(), ok ? "" : "  <- unexpected");
        }
        size_t oauth = fakes.HuaweiOauth().Requests().size();
        std::printf("\nHuawei OAuth token requests: %zu (one token serves both Huawei messages)\n", oauth);
        plugin.UnInit();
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

std::string ThisProgram() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("qelpush");
}

}  // namespace

int RunFakeServices(const std::string& strLibrary, const std::string& strFakesScript) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
        for (const auto& e : fakes.Endpoints()) std::printf("  %-15s %s\n", e.first.c_str(), e.second.c_str());
        std::printf("  CA file         %s\n", fakes.CaFile().c_str());
        std::printf("  APNs test key   %s (P-256; the APNs fake verifies tokens with its public half)\n",
                    fakes.ApnsKeyFile().c_str());
        std::printf("  service account %s (FCM HTTP v1: its token requests go to google-oauth)\n",
                    service_account.c_str());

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
        };
        std::printf("\nsend to each (paste a line as it stands):\n");
        for (const auto& l : lines) std::printf("  # %s\n  %s\n", l.first, l.second.c_str());

        std::printf("\npoint your own host at them:\n");
        for (const char* s : {"apns", "apns-development", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"}) {
            std::string name = std::string("\"") + s + "\",";
            std::printf("  PushServer_SetEndpoint(%-19s \"%s\");\n", name.c_str(),
                        fakes.Service(std::string(s) == "apns-development" ? "apns" : s).BaseUrl().c_str());
        }
        std::printf("  PushServer_SetCaFile(\"%s\");\n", fakes.CaFile().c_str());

        std::string ctl = "http://127.0.0.1:" + std::to_string(fakes.ControlPort());
        std::printf(
            "\nscript the answers (replies are used in order, then the default), e.g. APNs says the token is gone:\n"
            "  curl -sS -d '{\"service\":\"apns\",\"replies\":[{\"status\":410,\"body\":\"{\\\"reason\\\":\\\"Unregistered\\\"}\"}]}' "
            "%s/script\n"
            "  (a reply may also hold \"headers\", \"delayMs\", and \"action\": hang, close, reset, drip or closeAfter)\n"
            "see what arrived:\n"
            "  curl -sS '%s/requests?service=apns'\n"
            "start over:\n"
            "  curl -sS -X POST %s/reset\n",
            ctl.c_str(), ctl.c_str(), ctl.c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        std::printf("stopping\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelpush fake-services: %s\n", e.what());
        return kExitFailed;
    }
}

}  // namespace qelpush

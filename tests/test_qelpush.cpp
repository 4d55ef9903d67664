// qelpush, run as a user runs it, against the local fakes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_services.h"
#include "fake_services_command.h"

extern char** environ;

using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

struct SRun {
    int exit_code;
    std::string output;  // stdout and stderr
};

// A shell command line, as a user pastes it.
SRun RunShell(const std::string& strCommand) {
    std::string cmd = strCommand + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    SRun r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

SRun RunQelpush(const std::string& strArgs) { return RunShell(std::string("'") + QELPUSH_CLI + "' " + strArgs); }


class QelpushTest : public ::testing::Test {
protected:
    void SetUp() override { fakes.Reset(); }
    // --endpoint and --cacert that aim qelpush at the fakes.
    std::string Aim() {
        std::string a = " --cacert '" + fakes.CaFile() + "'";
        for (const char* s : {"apns", "fcm", "google-oauth", "huawei-oauth", "huawei-push", "umeng"})
            a += std::string(" --endpoint ") + s + "=" + fakes.Service(s).BaseUrl();
        return a;
    }
    std::string WriteConfig(const std::string& strJson, const std::string& strName = "config") {
        // The pid keeps two suites running at once on one machine apart.
        std::string path = ::testing::TempDir() + "/qelpush-" + strName + "-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
        std::ofstream(path) << strJson;
        return path;
    }
    // A service-account key for the OAuth fake; vecChanges replace or add
    // members ("" as a value drops the member).
    std::string ServiceAccount(const std::vector<std::pair<std::string, std::string>>& vecChanges = {}) {
        std::vector<std::pair<std::string, std::string>> members = {
            {"type", "service_account"},
            {"project_id", "demo-project"},
            {"private_key", qelfakes::ReadFile(fakes.RsaKeyFile())},
            {"client_email", "push@demo-project.iam.gserviceaccount.com"},
            {"token_uri", "https://oauth2.googleapis.com/token"}};
        for (const auto& c : vecChanges) {
            auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == c.first; });
            if (it != members.end()) members.erase(it);
            if (!c.second.empty()) members.push_back(c);
        }
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        for (const auto& kv : members) {
            w.Key(kv.first.c_str());
            w.String(kv.second.c_str());
        }
        w.EndObject();
        return buf.GetString();
    }
    size_t RequestsToAnyFake() {
        size_t n = 0;
        for (const auto& e : fakes.Endpoints()) n += fakes.Service(e.first).Requests().size();
        return n;
    }
    CFakeServices& fakes = CFakeServices::Get();
};

TEST_F(QelpushTest, SendToEachService) {
    std::string config = WriteConfig(
        "{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\",\"topic\":\"com.example.app\"},"
        "\"fcm\":{\"server_key\":\"fcm-key-SECRET1\"},"
        "\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"huawei-SECRET2\"},"
        "\"umeng\":{\"app_key\":\"umeng-key\",\"master_secret\":\"umeng-SECRET3\"},"
        "\"umeng-hd\":{\"app_key\":\"umeng-hd-key\",\"master_secret\":\"umeng-hd-SECRET4\"}}");
    struct {
        const char* service;
        const char* fake;
        const char* expect_in_request;
    } cases[] = {
        {"apns", "apns", "\"title\":\"Hi\""},
        {"fcm", "fcm", "\"title\":\"Hi\""},
        {"huawei", "huawei-push", "\\\"title\\\":\\\"Hi\\\""},
        {"umeng", "umeng", "\"appkey\":\"umeng-key\""},
        {"umeng-hd", "umeng", "\"appkey\":\"umeng-hd-key\""},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        SRun r = RunQelpush(std::string("send ") + c.service + " --config '" + config + "'" + Aim() +
                     " --token d0d0cafe --body Hello --title Hi -vv");
        EXPECT_EQ(r.exit_code, 0) << c.service << "\n" << r.output;
        EXPECT_NE(r.output.find("msg 1: delivered"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("sent 1, accepted 1, delivered 1, failed 0"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("plug-in counters: accepted 1, refused 0, reports 1 delivered 0 not delivered, "
                                "invalid tokens 0, in flight 0"),
                  std::string::npos)
            << r.output;
        auto reqs = fakes.Service(c.fake).Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.service;
        EXPECT_NE(reqs[0].body.find(c.expect_in_request), std::string::npos) << reqs[0].body;
        for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"})
            EXPECT_EQ(r.output.find(secret), std::string::npos) << c.service << " printed a secret";
    }
}

TEST_F(QelpushTest, FcmHttpV1WithAServiceAccountKey) {
    std::string key = WriteConfig(ServiceAccount());
    SRun r = RunQelpush("send fcm --service-account '" + key + "' --token d0d0cafe --body Hello -vv" + Aim());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto reqs = fakes.Fcm().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/projects/demo-project/messages:send");
    EXPECT_EQ(fakes.GoogleOauth().Requests().size(), 1u);
    EXPECT_EQ(r.output.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(r.output.find("fake-google-token"), std::string::npos);
}

// Any rich flag sends the message through PushServer_SendJson.
TEST_F(QelpushTest, RichFlagsSendOneJsonMessage) {
    std::string config = WriteConfig(
        "{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\",\"topic\":\"com.example.app\"},\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"hw-SECRET\"},"
        "\"umeng\":{\"app_key\":\"umeng-key\",\"master_secret\":\"umeng-SECRET\"}}");
    std::string key = WriteConfig(ServiceAccount(), "key");
    struct {
        std::string args;
        const char* fake;
        const char* body;
        const char* header;  // name: value, or ""
    } cases[] = {
        {"apns --config '" + config + "' --token d0d0cafe --push-type background --data conversation=c-42 "
         "--expiration 1700003600",
         "apns", R"({"aps":{"content-available":1},"conversation":"c-42"})", "apns-priority: 5"},
        {"apns --config '" + config + "' --token d0d0cafe --payload '{\"aps\":{\"badge\":3}}' --priority 5 "
         "--apns-id 123e4567-e89b-12d3-a456-426614174000",
         "apns", R"({"aps":{"badge":3}})", "apns-id: 123e4567-e89b-12d3-a456-426614174000"},
        {"fcm --service-account '" + key + "' --token d0d0cafe --data k=v --android-priority high --ttl 60",
         "fcm", R"({"message":{"data":{"k":"v"},"android":{"priority":"high","ttl":"60s"},"token":"d0d0cafe"}})", ""},
        {"fcm --service-account '" + key + "' --topic-target news --body Hello", "fcm",
         R"({"message":{"notification":{"body":"Hello"},"topic":"news"}})", ""},
        {"huawei --config '" + config + "' --token d0d0cafe --data k=v --android-priority HIGH", "huawei-push",
         R"({"validate_only":false,"message":{"data":"{\"k\":\"v\"}","android":{"urgency":"HIGH"},"token":["d0d0cafe"]}})",
         ""},
        {"umeng --config '" + config + "' --token d0d0cafe --payload '{\"display_type\":\"message\",\"body\":{}}' "
         "--data k=v",
         "umeng", R"(","device_tokens":"d0d0cafe","production_mode":"true","payload":{"display_type":"message","body":{},"extra":{"k":"v"}}})",
         ""},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        SRun r = RunQelpush("send " + c.args + Aim());
        EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
        auto reqs = fakes.Service(c.fake).Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.args << "\n" << r.output;
        const std::string& body = reqs[0].body;
        if (std::string(c.fake) == "umeng") {
            EXPECT_EQ(body.substr(body.size() - std::strlen(c.body)), c.body);
        } else {
            EXPECT_EQ(body, c.body);
        }
        if (*c.header) {
            std::string h = c.header;
            size_t colon = h.find(": ");
            EXPECT_EQ(reqs[0].Header(h.substr(0, colon)), h.substr(colon + 2)) << c.args;
        }
    }
    SRun bad = RunQelpush("send apns --config '" + config + "' --token d0d0cafe --payload '[1' " + Aim());
    EXPECT_EQ(bad.exit_code, 2) << bad.output;
    EXPECT_NE(bad.output.find("--payload is not a JSON object"), std::string::npos) << bad.output;
}

TEST_F(QelpushTest, RejectionsFailWithTheirReports) {
    fakes.Apns().Script({SReply::Status(410, "{\"reason\":\"Unregistered\"}")});
    SRun r = RunQelpush("send apns --team-id T --key-id K --key-file '" + fakes.ApnsKeyFile() +
                 "' --topic com.example.app --token 90e70ce --body x" + Aim());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("invalid token: 90e70ce"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("msg 1: failed"), std::string::npos) << r.output;
}

TEST_F(QelpushTest, JsonOutputForManyCopies) {
    SRun r = RunQelpush("send fcm --server-key k --token a1b2c3 --body b --count 5 --json" + Aim());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    rapidjson::Document doc;
    doc.Parse(r.output.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.output;
    EXPECT_EQ(doc["reports"].Size(), 5u);
    EXPECT_EQ(doc["summary"]["delivered"].GetInt(), 5);
    EXPECT_EQ(doc["summary"]["failed"].GetInt(), 0);
    EXPECT_TRUE(doc["summary"]["latency_p99_ms"].IsNumber());
    EXPECT_EQ(fakes.Fcm().Requests().size(), 5u);
    // The plug-in's own counters, as its export wrote them.
    ASSERT_TRUE(doc.HasMember("stats") && doc["stats"].IsString()) << r.output;
    std::string stats = doc["stats"].GetString();
    EXPECT_NE(stats.find("\nqelpush_messages_accepted_total{app=\"default\",service=\"fcm\"} 5\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\nqelpush_responses_total{app=\"default\",service=\"fcm\",status=\"200\"} 5\n"), std::string::npos);
}

// Past an app's bound of messages alive the refused copies are offered
// again until taken: every copy is delivered once.
TEST_F(QelpushTest, ManyCopiesPastTheBoundAreOfferedAgainUntilTaken) {
    const qelfakes::SApnsTeam& team = fakes.ApnsTeamB();
    std::string config = WriteConfig("{\"apps\":{\"small\":{\"apns\":{\"team_id\":\"" + team.teamId +
                                     "\",\"key_id\":\"" + team.keyId + "\",\"key_file\":\"" + team.keyFile +
                                     "\",\"topic\":\"com.example.b\"},\"limits\":{\"max_alive\":20}}}}");
    SRun r = RunQelpush("send apns --config '" + config + "' --app small --token a1b2c3 --body b --count 250 --json" +
                        Aim());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    rapidjson::Document doc;
    doc.Parse(r.output.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.output;
    EXPECT_EQ(doc["summary"]["delivered"].GetInt(), 250);
    EXPECT_EQ(fakes.Service("apns-b").Requests().size(), 250u) << "each copy sent once";
    // Every report written once, whichever worker judged it.
    std::set<int> ids;
    for (const auto& report : doc["reports"].GetArray()) ids.insert(report["id"].GetInt());
    EXPECT_EQ(ids.size(), 250u);
    EXPECT_EQ(doc["reports"].Size(), 250u);
    std::string stats = doc["stats"].GetString();
    const std::string full = "qelpush_messages_refused_total{app=\"small\",service=\"apns\",reason=\"queue_full\"} ";
    size_t at = stats.find(full);
    ASSERT_NE(at, std::string::npos) << stats;
    EXPECT_GT(std::atol(stats.c_str() + at + full.size()), 0) << "the bound was reached";
}

TEST_F(QelpushTest, ConfigurationErrorsExitWithTwo) {
    std::string bad = WriteConfig("{\"fcm\": {\"server_key\": \"SECRET-in-a-broken-file\"");
    struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"send fcm --config '" + bad + "' --token t", "is not a JSON object"},
        {"send fcm --token t", "missing FCM credential"},
        {"send apns --team-id T --key-id K --token t --topic x", "missing APNs key file"},
        {"send gcm --token t", "unknown service"},
        {"send fcm --server-key k --token t --endpoint fcm=http://insecure.example", "was refused"},
        {"send", "is required"},
    };
    for (const auto& c : cases) {
        SRun r = RunQelpush(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos);
    }
}

// Credentials that cannot work are refused before anything is sent: exit 2
// at once, one line naming the problem, never the secret.
TEST_F(QelpushTest, CredentialsAreCheckedBeforeSending) {
    std::string not_a_key = WriteConfig("SECRET-0 is not a key", "not-a-key");
    std::string not_json = WriteConfig("{\"type\": \"service_account\", \"private_key\": \"SECRET-1\"", "not-json");
    std::string wrong_type =
        WriteConfig(ServiceAccount({{"type", "authorized_user"}, {"client_secret", "SECRET-2"}}), "wrong-type");
    std::string no_email = WriteConfig(ServiceAccount({{"client_email", ""}}), "no-email");
    std::string bad_private_key =
        WriteConfig(ServiceAccount({{"private_key", "SECRET-3 not PEM"}}), "bad-private-key");
    std::string empty_secrets = WriteConfig(
        "{\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"\"},"
        "\"umeng-hd\":{\"app_key\":\"umeng-hd-key\",\"master_secret\":\"\"}}",
        "empty-secrets");
    const std::string apns = "send apns --team-id TEAM123456 --key-id KEYID12345 --topic com.example.app --key-file ";
    struct {
        std::string args;
        const char* message;
    } cases[] = {
        {apns + "'" + not_a_key + "'", "is not a PEM private key"},
        {apns + "'" + fakes.RsaKeyFile() + "'", "is not an EC (P-256) private key"},
        {"send fcm --service-account '" + not_json + "'", "is not JSON"},
        {"send fcm --service-account '" + wrong_type + "'", "want \"type\": \"service_account\""},
        {"send fcm --service-account '" + no_email + "'", "has no \"client_email\""},
        {"send fcm --service-account '" + bad_private_key + "'", "\"private_key\" is not a PEM private key"},
        {"send fcm --server-key ''", "missing FCM credential"},
        {"send huawei --config '" + empty_secrets + "'", "missing Huawei app secret"},
        {"send huawei --app-id 1000001 --app-secret ''", "missing Huawei app secret"},
        {"send umeng-hd --config '" + empty_secrets + "'", "missing Umeng master secret"},
        {"send umeng --app-key k --master-secret ''", "missing Umeng master secret"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        SRun r = RunQelpush(c.args + " --token a1b2c3d4e5f60718 --body x" + Aim());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("PRIVATE KEY"), std::string::npos) << c.args;
        EXPECT_LT(seconds, 20) << c.args << ": waited instead of refusing";
        EXPECT_EQ(RequestsToAnyFake(), 0u) << c.args << ": touched the network";
    }
}

// An app the config file gives wrong ends `send` before anything is sent:
// exit 2, one line naming the app and its member, never a value.
TEST_F(QelpushTest, AppConfigRefusalsNameTheAppAndTheMember) {
    std::string not_json = WriteConfig("{\"type\": \"service_account\", \"private_key\": \"SECRET-1\"", "not-json");
    const std::string key = "\"key_file\":\"" + fakes.ApnsKeyFile() + "\"";
    const std::string apns = "\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\"," + key + "}";
    struct {
        std::string apps;
        const char* line;
    } cases[] = {
        {"{\"a\":{" + apns + ",\"colour\":{}}}", "app \"a\": colour is an unknown member"},
        {"{\"a\":{\"huawei\":{\"app_id\":\"1\",\"app_secret\":\"SECRET-2\",\"region\":\"eu\"}}}",
         "app \"a\": huawei.region is an unknown member"},
        {"{\"a\":{\"fcm\":{\"server_key\":\"SECRET-3\"}}}", "app \"a\": fcm.server_key is an unknown member"},
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key_file\":\"/nonexistent/AuthKey.p8\"}}}",
         "app \"a\": apns.key_file cannot be read: /nonexistent/AuthKey.p8"},
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key_file\":\"" + fakes.RsaKeyFile() + "\"}}}",
         "app \"a\": apns.key_file is not an EC (P-256) private key"},
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key\":\"SECRET-4 is no key\"}}}",
         "app \"a\": apns.key is not a PEM private key"},
        {"{\"a\":{\"fcm\":{\"service_account\":\"" + not_json + "\"}}}",
         "app \"a\": fcm.service_account: service-account file"},
        {"{\"bad name\":{" + apns + "}}", "app name \"bad name\" is not 1 to 64 of"},
        {"{\"default\":{" + apns + "}}", "app name \"default\" is not"},
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"key_id\":\"K\",\"key\":\"SECRET-5\"," + key + "}}}",
         "app \"a\": apns.key and apns.key_file are both given"},
        {"{\"a\":{\"apns\":{\"team_id\":\"T\",\"certificate_file\":\"c.pem\",\"private_key_file\":\"k.pem\"}}}",
         "app \"a\": apns.team_id and apns.certificate_file are members of two credential forms"},
        {"{\"a\":{\"apns\":{\"certificate_file\":\"" + fakes.RsaKeyFile() + "\",\"private_key_file\":\"" +
             fakes.RsaKeyFile() + "\"}}}",
         "app \"a\": apns.certificate_file is not a PEM certificate"},
        {"{\"a\":{\"apns\":{\"p12_file\":\"/nonexistent/push.p12\",\"password\":\"SECRET-7\"}}}",
         "app \"a\": apns.p12_file cannot be read: /nonexistent/push.p12"},
        {"{\"a\":{\"umeng_hd\":{\"app_key\":\"k\",\"master_secret\":\"SECRET-6\",\"production\":\"yes\"}}}",
         "app \"a\": umeng_hd.production is not true or false"},
        {"{\"a\":{\"huawei\":{\"service_account\":\"/nonexistent/hw.json\"}}}",
         "app \"a\": huawei.service_account cannot be read: /nonexistent/hw.json"},
        {"{\"a\":{\"huawei\":{\"service_account\":\"" + not_json + "\"}}}",
         "app \"a\": huawei.service_account is not a key file's JSON object"},
        {"[1]", "\"apps\" is not an object"},
        // Checked by the plug-in itself.
        {"{\"a\":{" + apns + ",\"limits\":{\"max_alive\":0}}}",
         "app \"a\": the plug-in refused it: limits.max_alive is not a whole number"},
    };
    for (const auto& c : cases) {
        std::string config = WriteConfig("{\"fcm\":{\"server_key\":\"SECRET-0\"},\"apps\":" + c.apps + "}");
        SRun r = RunQelpush("send fcm --config '" + config + "' --token a1b2c3 --body x" + Aim());
        EXPECT_EQ(r.exit_code, 2) << c.apps << "\n" << r.output;
        EXPECT_NE(r.output.find("qelpush send: config file: " + std::string(c.line)), std::string::npos)
            << c.apps << "\n" << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.apps << "\n" << r.output;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << c.apps << "\n" << r.output;
        EXPECT_EQ(RequestsToAnyFake(), 0u) << c.apps;
    }
}

// `send --app NAME` sends with that app's credentials, the top level's
// without it; a name the file lacks sends nothing.
TEST_F(QelpushTest, SendThroughAnAppUsesItsCredentials) {
    std::string key_b = WriteConfig(ServiceAccount({{"project_id", "project-b"}}), "key-b");
    std::string p12_password = qelfakes::ReadFile(fakes.ClientCert().p12PasswordFile);
    while (!p12_password.empty() && (p12_password.back() == '\n' || p12_password.back() == '\r')) p12_password.pop_back();
    std::string config = WriteConfig(
        "{\"umeng\":{\"app_key\":\"top-umeng-key\",\"master_secret\":\"top-SECRET1\"},"
        "\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"top-SECRET2\"},"
        "\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\",\"topic\":\"com.example.top\"},"
        "\"apps\":{\"b\":{\"umeng\":{\"app_key\":\"b-umeng-key\",\"master_secret\":\"b-SECRET3\"},"
        "\"huawei\":{\"app_id\":\"2000002\",\"app_secret\":\"b-SECRET4\"},"
        "\"apns\":{\"team_id\":\"TEAMBBBBBB\",\"key_id\":\"KEYIDBBBBB\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\",\"topic\":\"com.example.b\"},"
        "\"fcm\":{\"service_account\":\"" + key_b + "\"}},"
        "\"c\":{\"umeng_hd\":{\"app_key\":\"c-hd-key\",\"master_secret\":\"c-SECRET5\"}},"
        "\"team-b\":{\"apns\":{\"team_id\":\"" + fakes.ApnsTeamB().teamId + "\",\"key_id\":\"" +
        fakes.ApnsTeamB().keyId + "\",\"key_file\":\"" + fakes.ApnsTeamB().keyFile + "\",\"topic\":\"com.example.b\"}},"
        "\"cert\":{\"apns\":{\"certificate_file\":\"" + fakes.ClientCert().certFile + "\",\"private_key_file\":\"" +
        fakes.ClientCert().keyFile + "\"}},"
        "\"p12\":{\"apns\":{\"p12_file\":\"" + fakes.ClientCert().p12File + "\",\"password\":\"" + p12_password +
        "\"}}}}");
    const std::string cert_endpoint = " --endpoint apns=" + fakes.ApnsCert().BaseUrl();
    struct {
        std::string args;
        const char* fake;
        std::string seen;  // in the request, its headers or its token's JWT
    } cases[] = {
        {"umeng --app b", "umeng", "\"appkey\":\"b-umeng-key\""},
        {"umeng", "umeng", "\"appkey\":\"top-umeng-key\""},
        {"umeng --app default", "umeng", "\"appkey\":\"top-umeng-key\""},
        {"umeng-hd --app c", "umeng", "\"appkey\":\"c-hd-key\""},
        {"huawei --app b", "huawei-oauth", "client_id=2000002"},
        {"huawei", "huawei-oauth", "client_id=1000001"},
        {"apns --app b", "apns", "\"kid\": \"KEYIDBBBBB\""},
        {"apns --app b", "apns", "\"iss\": \"TEAMBBBBBB\""},
        {"apns", "apns", "\"iss\": \"TEAM123456\""},
        {"apns --app b", "apns", "apns-topic: com.example.b"},
        {"apns", "apns", "apns-topic: com.example.top"},
        {"apns --app team-b", "apns-b", "\"iss\": \"" + fakes.ApnsTeamB().teamId + "\""},
        // The certificate's UID is the topic.
        {"apns --app cert" + cert_endpoint, "apns-cert", "apns-topic: com.example.certapp"},
        {"apns --app p12" + cert_endpoint, "apns-cert", "apns-topic: com.example.certapp"},
        {"fcm --app b", "fcm", "/v1/projects/project-b/messages:send"},
        {"fcm --app b --data k=v", "fcm", "/v1/projects/project-b/messages:send"},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        // An endpoint of the case's own after the fakes' own: the last one counts.
        const size_t own = std::min(c.args.find(" --endpoint"), c.args.size());
        SRun r = RunQelpush("send " + c.args.substr(0, own) + " --config '" + config + "' --token d0d0cafe --body Hello" +
                            Aim() + c.args.substr(own));
        EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
        auto reqs = fakes.Service(c.fake).Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.args << "\n" << r.output;
        std::string all =
            reqs[0].path + "\n" + reqs[0].body + "\n" + reqs[0].jwtHeaderText + "\n" + reqs[0].jwtClaimsText + "\n";
        for (const auto& h : reqs[0].headers) all += h.first + ": " + h.second + "\n";
        EXPECT_NE(all.find(c.seen), std::string::npos) << c.args << "\n" << all;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find(p12_password), std::string::npos) << c.args;
    }
    struct {
        std::string args;
        const char* line;
    } refused[] = {
        {"umeng --app nope", "no app \"nope\" in config file"},
        {"fcm --app c", "app \"c\" has no fcm credentials"},
        {"umeng --app b --app-key k", "--app takes the credentials of the config file's app"},
    };
    for (const auto& c : refused) {
        fakes.Reset();
        SRun r = RunQelpush("send " + c.args + " --config '" + config + "' --token d0d0cafe --body x" + Aim());
        EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(RequestsToAnyFake(), 0u) << c.args;
    }
}

// An app whose huawei holds a service account (a file or the object) sends
// through v3 with a signed JWT: --push-type's message, and a plain send as an alert.
TEST_F(QelpushTest, HuaweiServiceAccountSendsThroughV3) {
    const std::string account = qelfakes::ReadFile(fakes.HuaweiServiceAccountFile());
    std::string config = WriteConfig(
        "{\"apps\":{\"hm\":{\"huawei\":{\"service_account\":\"" + fakes.HuaweiServiceAccountFile() + "\"}},"
        "\"hm-inline\":{\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"v1-SECRET\","
        "\"service_account\":" + account + "}}}}");
    struct {
        std::string args, type, body;
    } cases[] = {
        {"--app hm --push-type 0 --title 'Hi \"you\"' --body there --ttl 60", "0",
         R"({"payload":{"notification":{"category":"MARKETING","title":"Hi \"you\"","body":"there"}},"target":{"token":["tk1"]},"pushOptions":{"ttl":60}})"},
        {"--app hm --push-type 0 --body hi --data chat=c-42 --data 'q=\"x\"'", "0",
         R"({"payload":{"notification":{"category":"MARKETING","title":"hi","body":"hi","clickAction":{"actionType":0,"data":{"chat":"c-42","q":"\"x\""}}}},"target":{"token":["tk1"]}})"},
        {"--app hm-inline --push-type 2 --body only", "2",
         R"({"payload":{"notification":{"category":"MARKETING","title":"only","body":"only"}},"target":{"token":["tk1"]}})"},
        {"--app hm --push-type 6 --payload '{\"extraData\":\"x\"}'", "6",
         R"({"payload":{"extraData":"x"},"target":{"token":["tk1"]}})"},
        // No --push-type: the record, as an alert.
        {"--app hm --body plain", "0",
         R"({"payload":{"notification":{"category":"MARKETING","title":"plain","body":"plain","clickAction":{"actionType":0,"data":{"loc-key":""}}}},"target":{"token":["tk1"]}})"},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        SRun r = RunQelpush("send huawei --config '" + config + "' --token tk1 " + c.args + Aim());
        EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
        auto reqs = fakes.HuaweiPush().Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.args << "\n" << r.output;
        EXPECT_EQ(reqs[0].path, "/v3/fake-project-101/messages:send");
        EXPECT_EQ(reqs[0].Header("push-type"), c.type) << c.args;
        EXPECT_EQ(reqs[0].body, c.body) << c.args;
        EXPECT_TRUE(reqs[0].jwtVerified) << c.args << "\n" << reqs[0].jwtClaimsText;
        EXPECT_TRUE(fakes.HuaweiOauth().Requests().empty()) << c.args;
        EXPECT_EQ(r.output.find("PRIVATE KEY"), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find(reqs[0].jwtRaw.substr(reqs[0].jwtRaw.rfind('.') + 1)), std::string::npos);
    }
}

// Broadcast channels: create, list, a broadcast that reaches the channel,
// delete; then the channel is gone for each of them.
TEST_F(QelpushTest, ApnsChannelsRoundTripAndBroadcast) {
    const std::string bundle = "com.example.app";
    std::string config = WriteConfig(
        "{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\"},\"apps\":{\"live\":{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" +
        fakes.ApnsKeyFile() + "\",\"topic\":\"" + bundle + "\"}}}}");
    const std::string aim = Aim() + " --endpoint apns-channels=" + fakes.ApnsChannels().BaseUrl() +
                            " --endpoint apns-broadcast=" + fakes.ApnsBroadcast().BaseUrl();
    auto channels = [&](const std::string& strArgs) {
        return RunQelpush("apns-channels " + strArgs + " --config '" + config + "' --bundle " + bundle + aim);
    };
    SRun created = channels("create --app live --storage 1");
    ASSERT_EQ(created.exit_code, 0) << created.output;
    ASSERT_EQ(std::count(created.output.begin(), created.output.end(), '\n'), 1) << created.output;
    const std::string id = created.output.substr(0, created.output.size() - 1);
    auto made = fakes.ApnsChannels().Requests();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].method, "POST");
    EXPECT_EQ(made[0].path, "/1/apps/" + bundle + "/channels");
    EXPECT_NE(made[0].body.find("\"message-storage-policy\":1"), std::string::npos) << made[0].body;
    EXPECT_TRUE(made[0].jwtVerified);
    EXPECT_NE(made[0].Header("apns-channel-id"), id);  // the answer's, not the request's

    // The top level's credentials reach the same channels.
    SRun listed = channels("list");
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_EQ(listed.output, "[\"" + id + "\"]\n");

    SRun sent = RunQelpush("send apns --app live --config '" + config + "' --channel '" + id +
                           "' --title Goal --body 2-1 --priority 5" + aim);
    EXPECT_EQ(sent.exit_code, 0) << sent.output;
    auto casts = fakes.ApnsBroadcast().Requests();
    ASSERT_EQ(casts.size(), 1u) << sent.output;
    EXPECT_EQ(casts[0].path, "/4/broadcasts/apps/" + bundle);
    EXPECT_EQ(casts[0].Header("apns-channel-id"), id);
    EXPECT_EQ(casts[0].Header("apns-priority"), "5");
    EXPECT_TRUE(casts[0].jwtVerified);
    rapidjson::Document body;
    body.Parse(casts[0].body.c_str());
    ASSERT_TRUE(body.IsObject()) << casts[0].body;
    EXPECT_STREQ(body["aps"]["alert"]["title"].GetString(), "Goal");
    EXPECT_STREQ(body["aps"]["alert"]["body"].GetString(), "2-1");
    EXPECT_STREQ(body["aps"]["event"].GetString(), "update");
    EXPECT_TRUE(body["aps"]["timestamp"].IsInt64());

    SRun deleted = channels("delete --app live --channel '" + id + "'");
    EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
    EXPECT_EQ(deleted.output, "deleted\n");
    EXPECT_EQ(channels("list --app live").output, "[]\n");

    SRun again = channels("delete --channel '" + id + "'");
    EXPECT_EQ(again.exit_code, 1) << again.output;
    EXPECT_NE(again.output.find("delete refused: "), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("ChannelNotRegistered"), std::string::npos) << again.output;
    SRun late = RunQelpush("send apns --app live --config '" + config + "' --channel '" + id + "' --body x" + aim);
    EXPECT_EQ(late.exit_code, 1) << late.output;
    EXPECT_NE(late.output.find("ChannelNotRegistered"), std::string::npos) << late.output;
}

// What cannot be sent or asked as given ends with exit 2, one line, and
// nothing on the wire.
TEST_F(QelpushTest, V3AndChannelUsageErrorsSendNothing) {
    std::string config = WriteConfig(
        "{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
        "\",\"topic\":\"com.example.app\"},\"huawei\":{\"app_id\":\"1000001\",\"app_secret\":\"v1-SECRET\"},"
        "\"apps\":{\"hm\":{\"huawei\":{\"service_account\":\"" + fakes.HuaweiServiceAccountFile() + "\"}}}}");
    std::string top_v3 = WriteConfig(
        "{\"huawei\":{\"service_account\":\"" + fakes.HuaweiServiceAccountFile() + "\"}}", "top-v3");
    const std::string channel = " --channel QUJDREVGR0hJSktMTU5PUA==";
    struct {
        std::string args;
        const char* line;
    } cases[] = {
        {"send huawei --config '" + top_v3 + "' --token t --body x",
         "qelpush send: config file: \"huawei.service_account\" is taken only in an app: put it in apps.NAME.huawei"},
        {"send huawei --config '" + config + "' --token t --body x --push-type 0",
         "qelpush send: --push-type for huawei needs an app whose huawei holds a service_account"},
        {"send huawei --config '" + config + "' --app hm --token t --body x --push-type 3",
         "qelpush send: --push-type for huawei is 0, 1, 2, 6, 7 or 10"},
        {"send huawei --config '" + config + "' --app hm --token t --body x --push-type 1",
         "qelpush send: --push-type 1 needs --payload"},
        {"send huawei --config '" + config + "' --app hm --token t --body x --push-type 0 --payload '{}'",
         "qelpush send: --payload or --body/--title for a Huawei --push-type message, not both"},
        {"send huawei --config '" + config + "' --app hm --token t --push-type 6 --payload '{}' --data a=b",
         "qelpush send: --data for huawei --push-type is for 0 and 2 without --payload"},
        {"send huawei --config '" + config + "' --app hm --token t --body x --push-type 0 --priority 10",
         "qelpush send: --priority and --expiration is not for a Huawei --push-type message"},
        {"send apns --config '" + config + "' --token t --body x" + channel,
         "qelpush send: --channel and --token: a broadcast has no token"},
        {"send fcm --config '" + config + "' --body x" + channel, "qelpush send: --channel is for apns"},
        {"apns-channels delete --config '" + config + "' --bundle com.example.app",
         "qelpush apns-channels: delete needs --channel"},
        {"apns-channels list --config '" + config + "' --bundle com.example.app" + channel,
         "qelpush apns-channels: --channel is for delete"},
        {"apns-channels create --config '" + config + "' --bundle com.example.app --storage 2",
         "qelpush apns-channels: --storage is 0 or 1"},
        {"apns-channels rename --config '" + config + "' --bundle com.example.app",
         "qelpush apns-channels: unknown action \"rename\" (create, list, delete)"},
        {"apns-channels list --config '" + config + "' --app hm --bundle com.example.app",
         "qelpush apns-channels: app \"hm\" has no apns credentials"},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        SRun r = RunQelpush(c.args + Aim() + " --endpoint apns-channels=" + fakes.ApnsChannels().BaseUrl());
        EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find(c.line), 0u) << c.args << "\n" << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.args << "\n" << r.output;
        EXPECT_EQ(RequestsToAnyFake(), 0u) << c.args;
    }
}

// Without -v, each failed report and the summary say why.
TEST_F(QelpushTest, FailedSendsNameTheirReasons) {
    std::string service_account = WriteConfig(ServiceAccount());
    struct {
        std::string args;
        const char* fake;
        std::vector<SReply> replies;
        const char* reason;
    } cases[] = {
        {"send fcm --server-key k", "fcm",
         {SReply::Status(200, "{\"multicast_id\":2,\"success\":0,\"failure\":1,\"results\":[{\"error\":\"NotRegistered\"}]}")},
         "HTTP 200 NotRegistered"},
        {"send fcm --service-account '" + service_account + "'", "fcm",
         {SReply::Status(404, "{\"error\":{\"code\":404,\"message\":\"gone\",\"status\":\"NOT_FOUND\",\"details\":"
                              "[{\"errorCode\":\"UNREGISTERED\"}]}}")},
         "HTTP 404 UNREGISTERED"},
        {"send huawei --app-id 1000001 --app-secret s", "huawei-push",
         {SReply::Status(200, "{\"code\":\"80300007\",\"msg\":\"All the tokens are invalid\",\"requestId\":\"2\"}")},
         "HTTP 200 80300007"},
        {"send umeng --app-key k --master-secret s", "umeng",
         {SReply::Status(400, "{\"ret\":\"FAIL\",\"data\":{\"error_code\":\"2018\",\"error_msg\":\"bad token\"}}")},
         "HTTP 400 2018"},
        {"send fcm --server-key k", "fcm", {SReply::Action("close"), SReply::Action("close")}, "transfer error "},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        fakes.Service(c.fake).Script(c.replies);
        SRun r = RunQelpush(c.args + " --token a1b2c3d4e5f60718 --body x" + Aim());
        EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("msg 1: failed: ") + c.reason), std::string::npos) << c.args << "\n"
                                                                                               << r.output;
        EXPECT_NE(r.output.find(std::string("  failed 1: ") + c.reason), std::string::npos) << c.args << "\n"
                                                                                           << r.output;
    }
}

// The C host example needs an endpoint and fails unless its message was
// delivered.
TEST_F(QelpushTest, HostExampleExitsNonZeroUnlessDelivered) {
    std::string dir = QELPUSH_CLI;
    dir = dir.substr(0, dir.rfind('/'));
    std::string host = "'" + dir + "/host_example' '" + QELPUSH_PLUGIN_SO + "' ";
    std::string aim = fakes.Fcm().BaseUrl() + " '" + fakes.CaFile() + "'";
    struct {
        std::string args;
        std::vector<SReply> replies;
        int exit_code;
        const char* shown;
    } cases[] = {
        {aim, {}, 0, "done: delivered"},
        {aim,
         {SReply::Status(200, "{\"multicast_id\":2,\"success\":0,\"failure\":1,\"results\":[{\"error\":\"NotRegistered\"}]}")},
         1, "done: not delivered"},
        {aim, {SReply::Status(401, "<html>Unauthorized</html>")}, 1, "done: not delivered"},
        {"", {}, 2, "usage:"},
        {"http://insecure.example", {}, 2, "refused the endpoint"},
    };
    for (const auto& c : cases) {
        fakes.Reset();
        fakes.Fcm().Script(c.replies);
        SRun r = RunShell(host + c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(fakes.Fcm().Requests().size(), c.exit_code == 2 ? 0u : 1u) << c.args;
    }
}

// A password in an endpoint or proxy URL is shown as *** in every line.
TEST_F(QelpushTest, UrlPasswordsAreMasked) {
    struct {
        std::string args;
        const char* shown;
    } cases[] = {
        {"--endpoint fcm=http://push:SECRET-pw@relay.example:8080", "http://***@relay.example:8080"},
        {"--endpoint fcm=https://push:SECRET-pw@[broken", "https://***@[broken"},
        {"--proxy push:SECRET-pw@127.0.0.1 -vv", " ***@127.0.0.1"},
        {"--proxy http://push:SECRET@pw@127.0.0.1:1 -vv" + Aim(), ""},
    };
    for (const auto& c : cases) {
        SRun r = RunQelpush("send fcm --server-key k --token a1b2c3 --body x --timeout 5 " + c.args);
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.args << "\n" << r.output;
    }
}

// Every command line that `qelpush fake-services` prints works pasted as it
// stands: one send per service delivers; the scripting lines script, show
// and reset.
// webpush-keys makes the key the sends sign with; the browser's side (the
// fake) decrypts what send webpush sent and verifies its token with the key
// webpush-keys printed.
TEST_F(QelpushTest, WebPushKeysAndSendWebPush) {
    std::string key = ::testing::TempDir() + "/qelpush-vapid-" + std::to_string(getpid()) + ".pem";
    std::remove(key.c_str());
    SRun made = RunQelpush("webpush-keys --out '" + key + "'");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    std::string pem = qelfakes::ReadFile(key);
    ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(made.output.find(pem.substr(30, 40)), std::string::npos) << "the private key was printed";
    size_t at = made.output.find("base64url): ");
    ASSERT_NE(at, std::string::npos) << made.output;
    std::string pub = made.output.substr(at + 12, 87);
    EXPECT_EQ(RunQelpush("webpush-keys --out '" + key + "'").exit_code, 2);  // never over a key
    EXPECT_EQ(qelfakes::ReadFile(key), pem);

    std::string sub = fakes.NewSubscription();
    std::string file = WriteConfig(sub, "subscription");
    const std::string common = " --vapid-key '" + key + "' --subject mailto:ops@example.com --cacert '" +
                               fakes.CaFile() + "' --endpoint webpush-allow=127.0.0.0/8";
    SRun inline_json = RunQelpush("send webpush --subscription '" + sub + "' --payload 'Hello, browser'" + common +
                                  " --ttl 30 --urgency low --topic t1");
    EXPECT_EQ(inline_json.exit_code, 0) << inline_json.output;
    SRun from_file = RunQelpush("send webpush --subscription '" + file + "' --payload '{\"n\":1}'" + common);
    EXPECT_EQ(from_file.exit_code, 0) << from_file.output;
    auto got = fakes.WebPush().Requests(2, 5000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].webpushPlain, "Hello, browser");
    EXPECT_EQ(got[0].Header("ttl"), "30");
    EXPECT_EQ(got[0].Header("urgency"), "low");
    EXPECT_EQ(got[0].Header("topic"), "t1");
    EXPECT_EQ(got[1].webpushPlain, "{\"n\":1}");
    for (const auto& r : got) {
        EXPECT_TRUE(r.vapidVerified) << r.vapidWhy;
        EXPECT_EQ(r.vapidK, pub);
    }
    // Usage errors send nothing: no subscription, no key, a subscription that is not one.
    for (const std::string& args :
         {std::string("send webpush --payload x") + common,
          "send webpush --subscription '" + file + "' --subject mailto:a@b.c --cacert '" + fakes.CaFile() + "'",
          "send webpush --subscription '{\"keys\":{}}' --payload x" + common}) {
        SRun r = RunQelpush(args);
        EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.output;
    }
    // Without the allow setting the fake's port is refused at the call.
    SRun refused = RunQelpush("send webpush --subscription '" + file + "' --payload x --vapid-key '" + key +
                              "' --subject mailto:ops@example.com --cacert '" + fakes.CaFile() + "'");
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_EQ(fakes.WebPush().Requests().size(), 2u);
    EXPECT_EQ(refused.output.find(pem.substr(30, 40)), std::string::npos);
    std::remove(key.c_str());
}

TEST(QelpushFakeServicesTest, PrintedLinesWorkAsPrinted) {
    qeltest::CFakeServicesCommand fake_services(QELPUSH_CLI);
    std::vector<std::string> lines = fake_services.LinesUpTo("/reset");
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    std::vector<std::string> sends, curls;
    for (const auto& l : lines) {
        if (l.find(" send ") != std::string::npos && l.rfind("  /", 0) == 0) sends.push_back(l);
        if (l.rfind("  curl ", 0) == 0) curls.push_back(l);
    }
    ASSERT_EQ(sends.size(), 7u) << all;
    auto host = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("/host_example ") != std::string::npos && l.rfind("  /", 0) == 0;
    });
    ASSERT_NE(host, lines.end()) << all;
    SRun hosted = RunShell(*host);
    EXPECT_EQ(hosted.exit_code, 0) << *host << "\n" << hosted.output;
    EXPECT_NE(hosted.output.find("done: delivered"), std::string::npos) << hosted.output;
    ASSERT_EQ(curls.size(), 3u) << all;
    const char* services[] = {"send apns ", "send fcm --service-account", "send fcm --server-key", "send huawei ",
                              "send umeng ", "send umeng-hd ", "send webpush "};
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_NE(sends[i].find(services[i]), std::string::npos) << sends[i];
        SRun r = RunShell(sends[i]);
        EXPECT_EQ(r.exit_code, 0) << sends[i] << "\n" << r.output;
        EXPECT_NE(r.output.find("sent 1, accepted 1, delivered 1, failed 0"), std::string::npos) << r.output;
    }
    // Script a 410, see APNs refuse the token, look at what arrived, start over.
    SRun scripted = RunShell(curls[0]);
    EXPECT_EQ(scripted.exit_code, 0) << scripted.output;
    SRun gone = RunShell(sends[0]);
    EXPECT_EQ(gone.exit_code, 1) << gone.output;
    EXPECT_NE(gone.output.find("msg 1: failed: HTTP 410 Unregistered"), std::string::npos) << gone.output;
    SRun requests = RunShell(curls[1]);
    EXPECT_NE(requests.output.find("/3/device/a1b2c3d4e5f60718"), std::string::npos) << requests.output;
    SRun reset = RunShell(curls[2]);
    EXPECT_EQ(reset.exit_code, 0) << reset.output;
    EXPECT_EQ(RunShell(sends[0]).exit_code, 0);
}

TEST(QelpushDemoTest, RunsEndToEnd) {
    // As scripts/demo.sh runs it: the queue part with a worker process too.
    SRun r = RunQelpush("demo --queue");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("every case came out as expected"), std::string::npos) << r.output;
    for (const char* shown : {"msg 2 failed: HTTP 410 Unregistered", "invalid token 0badc0ffee0ddba11",
                              "POST /v1/projects/demo-project/messages:send", "msg 4 failed: HTTP 404",
                              "invalid token fcm-stale-token", "the fake checked its signature", "FCM legacy",
                              "client_id=100200300", "id q4: delivered 200, by demo-worker",
                              "id q5: delivered 200, by demo-worker", "id q6: invalid_request (no \"token\")", "pending  0", "exited 0",
                              "qelpush serve drained and exited 0", "401      {\"error\":\"no API key"})
        EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
    // Secrets and access tokens stay out; every line fits in 100 columns.
    for (const char* secret : {"demo-huawei-app-secret", "demo-umeng-master-secret", "fake-google-token",
                               "fake-access-token", "PRIVATE KEY"})
        EXPECT_EQ(r.output.find(secret), std::string::npos) << secret;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = std::min(r.output.find('\n', start), r.output.size());
        EXPECT_LE(end - start, 100u) << r.output.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace

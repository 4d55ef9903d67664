// qelpush, run as a user runs it, against the local fakes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_services.h"

using qelfakes::CFakeServices;
using qelfakes::SReply;

namespace {

struct SRun {
    int exit_code;
    std::string output;  // stdout and stderr
};

SRun RunQelpush(const std::string& strArgs) {
    std::string cmd = std::string("'") + QELPUSH_CLI + "' " + strArgs + " 2>&1";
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
    std::string WriteConfig(const std::string& strJson) {
        std::string path = ::testing::TempDir() + "/qelpush-config-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
        std::ofstream(path) << strJson;
        return path;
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
        auto reqs = fakes.Service(c.fake).Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.service;
        EXPECT_NE(reqs[0].body.find(c.expect_in_request), std::string::npos) << reqs[0].body;
        for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"})
            EXPECT_EQ(r.output.find(secret), std::string::npos) << c.service << " printed a secret";
    }
}

TEST_F(QelpushTest, FcmHttpV1WithAServiceAccountKey) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"type", "service_account"},
             {"project_id", "demo-project"},
             {"private_key", qelfakes::ReadFile(fakes.RsaKeyFile())},
             {"client_email", "push@demo-project.iam.gserviceaccount.com"},
             {"token_uri", "https://oauth2.googleapis.com/token"}}) {
        w.Key(kv.first.c_str());
        w.String(kv.second.c_str());
    }
    w.EndObject();
    std::string key = WriteConfig(buf.GetString());
    SRun r = RunQelpush("send fcm --service-account '" + key + "' --token d0d0cafe --body Hello -vv" + Aim());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto reqs = fakes.Fcm().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/projects/demo-project/messages:send");
    EXPECT_EQ(fakes.GoogleOauth().Requests().size(), 1u);
    EXPECT_EQ(r.output.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(r.output.find("fake-google-token"), std::string::npos);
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
    SRun r = RunQelpush("send fcm --server-key k --token t --body b --count 5 --json" + Aim());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    rapidjson::Document doc;
    doc.Parse(r.output.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.output;
    EXPECT_EQ(doc["reports"].Size(), 5u);
    EXPECT_EQ(doc["summary"]["delivered"].GetInt(), 5);
    EXPECT_EQ(doc["summary"]["failed"].GetInt(), 0);
    EXPECT_TRUE(doc["summary"]["latency_p99_ms"].IsNumber());
    EXPECT_EQ(fakes.Fcm().Requests().size(), 5u);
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

TEST(QelpushDemoTest, RunsEndToEnd) {
    SRun r = RunQelpush("demo");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("every case came out as expected"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("msg 2 failed + invalid token"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("demo-huawei-app-secret"), std::string::npos);
}

}  // namespace

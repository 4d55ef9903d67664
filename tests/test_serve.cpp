// qelpush serve as a process on loopback, the fakes behind it, libcurl as
// its client: the two modes, keys, bad input, a full queue, the wait limit,
// the drain, SIGHUP, held and slow connections, the OpenAPI document and
// the systemd units.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_services.h"
#include "queue/redis_client.h"
#include "redis_server.h"
#include "worker_process.h"

using qelfakes::CFakeServices;
using qelfakes::SReply;
using qeltest::CWorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

struct SHttp {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    rapidjson::Document Json() const {
        rapidjson::Document d;
        d.Parse(body.c_str(), body.size());
        return d;
    }
};

size_t Collect(char* p, size_t n, size_t m, void* s) {
    static_cast<std::string*>(s)->append(p, n * m);
    return n * m;
}

size_t CollectHeader(char* p, size_t n, size_t m, void* h) {
    std::string line(p, n * m);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(h))[name] = value;
    }
    return n * m;
}

// One request; strKey "" sends no Authorization.
SHttp Request(const std::string& strMethod, const std::string& strUrl, const std::string& strBody = std::string(),
              const std::string& strKey = std::string(), long nTimeout = 60) {
    SHttp r;
    CURL* c = curl_easy_init();
    curl_slist* h = nullptr;
    if (!strKey.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + strKey).c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, strMethod.c_str());
    if (strMethod == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, strBody.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strBody.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, nTimeout);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return r;
}

// `qelpush api-key new --out FILE`: the key (from its file) and the config's
// digest text (from its output, which never shows the key).
std::pair<std::string, std::string> NewKey() {
    static int s_made = 0;
    const std::string file = ::testing::TempDir() + "/qelpush-serve-key-" + std::to_string(getpid()) + "-" +
                             std::to_string(++s_made);
    std::remove(file.c_str());
    FILE* p = popen((std::string("'") + QELPUSH_CLI + "' api-key new --out '" + file + "' 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    std::string key;
    std::ifstream(file) >> key;
    struct stat st = {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::remove(file.c_str());
    EXPECT_EQ(out.find(key), std::string::npos) << "the key reached the output";
    std::string digest;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("\"sha256:");
        if (line.compare(0, 8, "config: ") == 0 && at != std::string::npos)
            digest = line.substr(at + 1, line.find('"', at + 1) - at - 1);
    }
    return {key, digest};
}

std::string Sha256Hex(const std::string& s) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// A loopback TCP connection of the test's own (no HTTP client).
int Connect(int nPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(nPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed fd (or reset it) by now.
bool Closed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ServeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (auto* k : {&s_default, &s_shop, &s_news}) *k = NewKey();
    }

    void SetUp() override { fakes.Reset(); }

    // The config: app 0 with every service, apps shop and news (Umeng),
    // tight (Umeng, two messages alive at most); each with a key.
    std::string Config(bool bKeys = true, const std::string& strShopKey = "") {
        auto keys = [&](const std::string& strDigest) {
            return bKeys ? ",\"api_keys\":[\"" + strDigest + "\"]" : std::string();
        };
        auto umeng = [](const char* pKey) {
            return std::string("\"umeng\":{\"app_key\":\"") + pKey + "\",\"master_secret\":\"secret-" + pKey + "\"}";
        };
        std::string json =
            "{\"apns\":{\"team_id\":\"TEAM123456\",\"key_id\":\"KEYID12345\",\"key_file\":\"" + fakes.ApnsKeyFile() +
            "\",\"topic\":\"com.example.app\"},\"fcm\":{\"server_key\":\"test-server-key\"},"
            "\"huawei\":{\"app_id\":\"100200300\",\"app_secret\":\"test-app-secret\"}," +
            umeng("top") + keys(s_default.second) + ",\"apps\":{" + "\"shop\":{" + umeng("shop") +
            keys(strShopKey.empty() ? s_shop.second : strShopKey) + "},\"news\":{" + umeng("news") +
            keys(s_news.second) + "},\"tight\":{" + umeng("tight") + ",\"limits\":{\"max_alive\":2}" +
            keys(s_shop.second) + "}}}";
        static int s_n = 0;
        std::string path = ::testing::TempDir() + "/qelpush-serve-config-" + std::to_string(getpid()) + "-" +
                           std::to_string(++s_n) + ".json";
        std::ofstream(path, std::ios::trunc) << json;
        return path;
    }

    // Starts `qelpush serve` on a free port and waits for its health.
    void Start(const std::vector<std::string>& vecMore = {}, const std::string& strConfig = "") {
        m_port = qelfakes::FreeLoopbackPort();
        m_config = strConfig.empty() ? Config() : strConfig;
        std::vector<std::string> a = {"--config", m_config, "--listen", "127.0.0.1:" + std::to_string(m_port),
                                      "--cacert", fakes.CaFile(), "--retries", "0"};
        for (const char* s : {"apns", "fcm", "huawei-oauth", "huawei-push", "umeng"})
            a.insert(a.end(), {"--endpoint", std::string(s) + "=" + fakes.Service(s).BaseUrl()});
        a.insert(a.end(), vecMore.begin(), vecMore.end());
        m_serve = std::make_unique<CWorkerProcess>(a, std::vector<std::string>{}, "serve");
        Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            if (Request("GET", Url("/v1/health"), "", "", 2).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "qelpush serve did not get healthy:\n" << m_serve->Output();
    }

    std::string Url(const std::string& strPath) const { return "http://127.0.0.1:" + std::to_string(m_port) + strPath; }
    SHttp Post(const std::string& strApp, const std::string& strBody, const std::string& strKey,
               const std::string& strQuery = "") {
        return Request("POST", Url("/v1/apps/" + strApp + "/messages" + strQuery), strBody, strKey);
    }

    size_t PushRequestsAtFakes() {
        size_t n = 0;
        for (const char* s : {"apns", "fcm", "huawei-push", "umeng"}) n += fakes.Service(s).Requests().size();
        return n;
    }

    // GET .../results?after= until nCount came (or 10 s).
    std::vector<std::string> WaitKept(const std::string& strApp, const std::string& strKey, size_t nCount,
                                      uint64_t* pLastSeq = nullptr) {
        std::vector<std::string> bodies;
        Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        uint64_t after = 0;
        while (bodies.size() < nCount && Clock::now() < end) {
            SHttp r = Request("GET", Url("/v1/apps/" + strApp + "/results?after=" + std::to_string(after)), "", strKey);
            auto d = r.Json();
            if (r.status != 200 || !d.IsObject()) break;
            for (const auto& e : d["results"].GetArray()) {
                EXPECT_GT(e["seq"].GetUint64(), after) << "seq increases";
                after = e["seq"].GetUint64();
                bodies.push_back(std::string(e["outcome"].GetString()) + " " + e["id"].GetString() + " " +
                                 std::to_string(e["msg_id"].GetInt()));
            }
            if (bodies.size() < nCount) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pLastSeq) *pLastSeq = after;
        return bodies;
    }

    CFakeServices& fakes = CFakeServices::Get();
    std::unique_ptr<CWorkerProcess> m_serve;
    int m_port = 0;
    std::string m_config;
    static std::pair<std::string, std::string> s_default, s_shop, s_news;
};

std::pair<std::string, std::string> ServeTest::s_default, ServeTest::s_shop, ServeTest::s_news;

TEST_F(ServeTest, ApiKeyNewWritesAKeyFileAndPrintsTheConfigLineOfItsDigest) {
    auto k = NewKey();
    ASSERT_GE(k.first.size(), 40u);
    EXPECT_EQ(k.second, "sha256:" + Sha256Hex(k.first));
    EXPECT_NE(NewKey().first, k.first);
    // Never over a file that is there.
    const std::string taken = ::testing::TempDir() + "/qelpush-serve-key-taken-" + std::to_string(getpid());
    std::ofstream(taken) << "mine\n";
    EXPECT_NE(std::system(("'" + std::string(QELPUSH_CLI) + "' api-key new --out '" + taken + "' >/dev/null 2>&1").c_str()), 0);
    std::string kept;
    std::ifstream(taken) >> kept;
    EXPECT_EQ(kept, "mine");
    std::remove(taken.c_str());
}

TEST_F(ServeTest, WaitTrueAnswersOneResultPerMessageInTheirOrder) {
    Start();
    fakes.Apns().Script({SReply::Status(200), SReply::Status(410, "{\"reason\":\"Unregistered\"}")});
    SHttp r = Post("default",
                   "[{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\",\"body\":\"one\",\"id\":\"m1\"},"
                   "{\"service\":\"apns\",\"token\":\"deadbeef00000001\",\"body\":\"two\",\"id\":2},"
                   "{\"service\":\"fcm\",\"token\":\"fcm-token-1\",\"body\":\"three\",\"id\":\"m3\"},"
                   "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"four\",\"id\":\"m4\"}]",
                   s_default.first);
    ASSERT_EQ(r.status, 200) << r.body << m_serve->Output();
    auto d = r.Json();
    ASSERT_TRUE(d.IsObject()) << r.body;
    const auto& results = d["results"];
    ASSERT_EQ(results.Size(), 4u) << r.body;
    const char* const ids[] = {"m1", "2", "m3", "m4"};
    const char* const tokens[] = {"a1b2c3d4e5f60718", "deadbeef00000001"};
    std::set<int> msg_ids;
    std::multiset<std::string> apns;
    for (rapidjson::SizeType i = 0; i < 4; ++i) {
        const auto& e = results[i];
        EXPECT_STREQ(e["id"].GetString(), ids[i]);
        EXPECT_STREQ(e["app"].GetString(), "default");
        EXPECT_GT(e["msg_id"].GetInt(), 0);
        msg_ids.insert(e["msg_id"].GetInt());
        EXPECT_FALSE(e.HasMember("seq")) << "answered, not kept";
        const std::string outcome = e["outcome"].GetString();
        if (i >= 2) {
            EXPECT_EQ(outcome, "delivered") << r.body;
            continue;
        }
        // The fake's first APNs answer is 410: whichever of the two came first.
        apns.insert(outcome);
        if (outcome == "invalid_token") {
            EXPECT_EQ(e["status"].GetInt(), 410);
            EXPECT_STREQ(e["token"].GetString(), tokens[i]) << "its own token";
            EXPECT_STREQ(e["reason"].GetString(), "Unregistered");
        } else {
            EXPECT_EQ(e["status"].GetInt(), 200);
            EXPECT_FALSE(e.HasMember("token"));
        }
    }
    EXPECT_EQ(apns, (std::multiset<std::string>{"delivered", "invalid_token"})) << r.body;
    EXPECT_EQ(msg_ids.size(), 4u);
    // Nothing of wait=true is kept for /results.
    SHttp kept = Request("GET", Url("/v1/apps/default/results?after=0"), "", s_default.first);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.Json()["results"].Size(), 0u) << kept.body;
}

// "tokens": one result per token, each naming it; APNs a message per token,
// a rich Huawei multicast one request for all, its failed token that token's.
TEST_F(ServeTest, MulticastGivesOneResultPerToken) {
    Start();
    fakes.HuaweiPush().Script({SReply::FailTokens({"hw-2"})});
    SHttp r = Post("default",
                   "[{\"service\":\"apns\",\"tokens\":[\"aa01\",\"aa02\",\"aa03\"],\"body\":\"b\",\"id\":\"m\"},"
                   "{\"service\":\"huawei\",\"tokens\":[\"hw-1\",\"hw-2\",\"hw-3\"],\"android_priority\":\"HIGH\","
                   "\"body\":\"b\",\"id\":\"hm\"}]",
                   s_default.first);
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = r.Json();
    ASSERT_EQ(d["results"].Size(), 6u) << r.body;
    std::map<std::string, std::string> outcome;
    for (const auto& e : d["results"].GetArray()) {
        ASSERT_TRUE(e.HasMember("token")) << r.body;
        outcome[std::string(e["id"].GetString()) + " " + e["token"].GetString()] = e["outcome"].GetString();
        EXPECT_GT(e["msg_id"].GetInt(), 0);
    }
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"m aa01", "delivered"},
                                                           {"m aa02", "delivered"},
                                                           {"m aa03", "delivered"},
                                                           {"hm hw-1", "delivered"},
                                                           {"hm hw-2", "invalid_token"},
                                                           {"hm hw-3", "delivered"}}))
        << r.body;
    EXPECT_EQ(fakes.Apns().Requests().size(), 3u);
    auto sent = fakes.HuaweiPush().Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"token\":[\"hw-1\",\"hw-2\",\"hw-3\"]"), std::string::npos) << sent[0].body;
    // The shared parser's limits hold here too.
    SHttp bad = Post("default", "{\"service\":\"apns\",\"tokens\":[],\"body\":\"b\"}", s_default.first);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\"tokens\\\" is empty"), std::string::npos) << bad.body;
}

TEST_F(ServeTest, WaitFalseAnswers202AndTheResultsComeWithIncreasingSeqPerApp) {
    Start();
    SHttp r = Post("shop",
                   "[{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"a\",\"id\":\"s1\"},"
                   "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f7\",\"body\":\"b\",\"id\":\"s2\"}]",
                   s_shop.first, "?wait=false");
    ASSERT_EQ(r.status, 202) << r.body;
    auto d = r.Json();
    ASSERT_EQ(d["messages"].Size(), 2u);
    std::set<std::string> expected;
    for (const auto& m : d["messages"].GetArray())
        expected.insert(std::string("delivered ") + m["id"].GetString() + " " + std::to_string(m["msg_id"].GetInt()));
    ASSERT_EQ(Post("news", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f8\",\"body\":\"c\",\"id\":\"n1\"}",
                   s_news.first, "?wait=false")
                  .status,
              202);
    uint64_t last = 0;
    auto got = WaitKept("shop", s_shop.first, 2, &last);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << "only shop's, with their msg_id";
    SHttp after = Request("GET", Url("/v1/apps/shop/results?after=" + std::to_string(last)), "", s_shop.first);
    EXPECT_EQ(after.Json()["results"].Size(), 0u) << after.body;
    auto news = WaitKept("news", s_news.first, 1);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].substr(0, 13), "delivered n1 ");
    // The app of each came to its own Umeng credentials.
    std::set<std::string> keys;
    for (const auto& q : fakes.Umeng().Requests()) keys.insert(q.body.find("\"shop\"") != std::string::npos ? "shop" : "");
    EXPECT_EQ(fakes.Umeng().Requests().size(), 3u);
}

TEST_F(ServeTest, KeptResultsGoAfterResultsKeep) {
    Start({"--results-keep", "1"});
    ASSERT_EQ(Post("shop", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"id\":\"k1\"}", s_shop.first,
                   "?wait=false")
                  .status,
              202);
    ASSERT_EQ(WaitKept("shop", s_shop.first, 1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    SHttp r = Request("GET", Url("/v1/apps/shop/results?after=0"), "", s_shop.first);
    EXPECT_EQ(r.Json()["results"].Size(), 0u) << r.body;
}

TEST_F(ServeTest, KeysAreCheckedBeforeAnythingElse) {
    Start();
    const std::string msg = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"x\"}";
    struct SCase {
        const char* pWhat;
        std::string strApp, strKey;
        long nStatus;
    } cases[] = {
        {"no key", "shop", "", 401},
        {"a wrong key", "shop", "qpk_not-a-key-of-anyone", 401},
        {"no key, an unknown app", "nosuchapp", "", 401},
        {"a wrong key, an unknown app", "nosuchapp", "qpk_wrong", 401},
        {"another app's key", "shop", s_news.first, 403},
        {"app 0's key for an app", "news", s_default.first, 403},
        {"a right key, an unknown app", "nosuchapp", s_shop.first, 404},
        {"the app's key", "shop", s_shop.first, 200},
    };
    for (const auto& c : cases) {
        SHttp r = Post(c.strApp, msg, c.strKey);
        EXPECT_EQ(r.status, c.nStatus) << c.pWhat << ": " << r.body;
        if (c.nStatus == 401) {
            EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << c.pWhat;
        }
        SHttp g = Request("GET", Url("/v1/apps/" + c.strApp + "/results"), "", c.strKey);
        EXPECT_EQ(g.status, c.nStatus) << c.pWhat << " (results): " << g.body;
    }
    EXPECT_EQ(fakes.Umeng().Requests().size(), 1u) << "only the one with its app's key was sent";
    std::string log = m_serve->Output();
    for (const auto* k : {&s_default, &s_shop, &s_news}) {
        EXPECT_EQ(log.find(k->first), std::string::npos) << "a key in the log";
        EXPECT_EQ(log.find(k->first.substr(4, 12)), std::string::npos) << "part of a key in the log";
    }
}

TEST_F(ServeTest, BadInputIsRefusedNamingWhatIsWrongAndNothingIsSent) {
    Start();
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 40; ++i) deep += "}";
    std::string many = "[";
    for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + "{\"service\":\"umeng\",\"token\":\"t\"}";
    many += "]";
    const std::string ok = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}";
    struct SCase {
        const char* pWhat;
        std::string strBody, strQuery;
        long nStatus;
        const char* pError;  // in the answer's "error"
    } cases[] = {
        {"not JSON", "{\"service\":", "", 400, "not JSON"},
        {"too deep", deep, "", 400, "nested deeper than 32"},
        {"a NUL", std::string("{\"service\":\"umeng\",\"token\":\"a") + '\0' + "b\"}", "", 400, "NUL"},
        {"not UTF-8", "{\"service\":\"umeng\",\"token\":\"\xff\xfe\"}", "", 400, "not JSON"},
        {"an unknown member", "{\"service\":\"umeng\",\"token\":\"t\",\"colour\":\"red\"}", "", 400,
         "unknown member \\\"colour\\\""},
        {"a member of the wrong type", "{\"service\":\"umeng\",\"token\":7}", "", 400, "member \\\"token\\\" is not a text"},
        {"no token", "{\"service\":\"umeng\"}", "", 400, "no \\\"token\\\""},
        {"a service the app lacks", "{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\"}", "", 400,
         "service \\\"apns\\\" is not in"},
        {"another app named inside", "{\"service\":\"umeng\",\"token\":\"t\",\"app\":\"news\"}", "", 400, "no app news"},
        {"the second of two bad", "[" + ok + ",{\"service\":\"umeng\"}]", "", 400, "message 1: no \\\"token\\\""},
        {"an array element not an object", "[" + ok + ",3]", "", 400, "message 1: not a JSON object"},
        {"an empty array", "[]", "", 400, "empty array"},
        {"over 1000 messages", many, "", 400, "at most 1000"},
        {"neither object nor array", "\"text\"", "", 400, "neither"},
        {"a bad wait", ok, "?wait=maybe", 400, "wait is true or false"},
        {"an unknown query parameter", ok, "?colour=red", 400, "unknown query parameter"},
        {"over 1 MiB", "[" + std::string(1 << 20, ' ') + "]", "", 413, "over 1 MiB"},
    };
    for (const auto& c : cases) {
        SHttp r = Post("shop", c.strBody, s_shop.first, c.strQuery);
        EXPECT_EQ(r.status, c.nStatus) << c.pWhat << ": " << r.body;
        EXPECT_NE(r.body.find(c.pError), std::string::npos) << c.pWhat << ": " << r.body;
        EXPECT_TRUE(r.Json().IsObject()) << c.pWhat << ": the error is JSON: " << r.body;
    }
    EXPECT_EQ(Request("GET", Url("/v1/apps/shop/messages"), "", s_shop.first).status, 405);
    EXPECT_EQ(Request("DELETE", Url("/v1/health")).status, 405);
    EXPECT_EQ(Request("GET", Url("/v1/nothing")).status, 404);
    EXPECT_EQ(PushRequestsAtFakes(), 0u);
    // Still serving.
    EXPECT_EQ(Post("shop", ok, s_shop.first).status, 200);
}

TEST_F(ServeTest, AFullQueueIs429WithRetryAfterAndNothingOfThatRequestIsTaken) {
    Start();
    fakes.Umeng().Script({}, SReply::Action("hang"));
    const std::string msg = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"x\"}";
    // tight holds two messages alive at most.
    ASSERT_EQ(Post("tight", msg, s_shop.first, "?wait=false").status, 202);
    ASSERT_EQ(Post("tight", msg, s_shop.first, "?wait=false").status, 202);
    SHttp r = Post("tight", "[" + msg + "," + msg + "]", s_shop.first, "?wait=false");
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.headers["retry-after"], "1");
    // Another app is not held back by it.
    EXPECT_EQ(Post("shop", msg, s_shop.first, "?wait=false").status, 202);
}

TEST_F(ServeTest, PastTheWaitLimitWhatIsLeftIsPendingAndItsResultIsKept) {
    Start({"--wait-limit", "0.5"});
    // Whichever of the two comes first to the fake is slow.
    SReply slow = SReply::Status(200);
    slow.delayMs = 1500;
    fakes.Umeng().Script({slow, SReply::Status(200)});
    SHttp r = Post("shop",
                   "[{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"id\":\"a\"},"
                   "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f7\",\"id\":\"b\"}]",
                   s_shop.first);
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = r.Json();
    ASSERT_EQ(d["results"].Size(), 2u) << r.body;
    std::multiset<std::string> outcomes;
    std::string pending;
    for (const auto& e : d["results"].GetArray()) {
        outcomes.insert(e["outcome"].GetString());
        if (std::string(e["outcome"].GetString()) == "pending") {
            pending = std::string(e["id"].GetString()) + " " + std::to_string(e["msg_id"].GetInt());
            EXPECT_GT(e["msg_id"].GetInt(), 0);
            EXPECT_FALSE(e.HasMember("status")) << "no result yet";
        }
    }
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"delivered", "pending"})) << r.body;
    auto kept = WaitKept("shop", s_shop.first, 1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "delivered " + pending) << "its result, kept when it came";
}

TEST_F(ServeTest, SigtermAnswersWhatWasAcceptedThenExitsZero) {
    Start({"--drain", "10"});
    SReply slow = SReply::Status(200);
    slow.delayMs = 1500;
    fakes.Umeng().Script({slow});
    auto answer = std::async(std::launch::async, [&] {
        return Post("shop", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"id\":\"late\"}", s_shop.first);
    });
    ASSERT_EQ(fakes.Umeng().Requests(1, 5000).size(), 1u) << "the message reached the fake";
    m_serve->Signal(SIGTERM);
    SHttp r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"outcome\":\"delivered\""), std::string::npos) << r.body;
    EXPECT_EQ(m_serve->Wait(10), 0) << m_serve->Output();
    EXPECT_EQ(Connect(m_port), -1) << "no new connection";
}

TEST_F(ServeTest, SighupTakesTheNewKeysAndApps) {
    Start();
    const std::string msg = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}";
    auto fresh = NewKey();
    // The same file, shop's key replaced.
    std::ofstream(m_config, std::ios::trunc) << [&] {
        std::ifstream f(Config(true, fresh.second));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }();
    m_serve->Signal(SIGHUP);
    ASSERT_TRUE(m_serve->WaitOutput("SIGHUP: apps added: none; updated: shop", 1, 10)) << m_serve->Output();
    // The old key is tight's alone now.
    EXPECT_EQ(Post("shop", msg, s_shop.first).status, 403);
    EXPECT_EQ(Post("shop", msg, fresh.first).status, 200);
    // A file that does not read changes nothing.
    std::ofstream(m_config, std::ios::trunc) << "{\"apps\":";
    m_serve->Signal(SIGHUP);
    ASSERT_TRUE(m_serve->WaitOutput("SIGHUP: the config file was not taken", 1, 10)) << m_serve->Output();
    EXPECT_EQ(Post("shop", msg, fresh.first).status, 200);
    EXPECT_EQ(m_serve->Output().find(fresh.first), std::string::npos);
}

TEST_F(ServeTest, WithoutKeysOnlyLoopbackAndNoKeyAsked) {
    std::string config = Config(false);
    {
        CWorkerProcess open({"--config", config, "--listen", "0.0.0.0:" + std::to_string(qelfakes::FreeLoopbackPort())},
                            {}, "serve");
        EXPECT_EQ(open.Wait(20), 2);
        EXPECT_NE(open.Output().find("is not loopback, and no app has \"api_keys\""), std::string::npos)
            << open.Output();
    }
    Start({}, config);
    EXPECT_TRUE(m_serve->WaitOutput("no \"api_keys\" in the config: no key asked, loopback only", 1, 5));
    EXPECT_EQ(Post("news", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}", "").status, 200);
    EXPECT_EQ(Post("nosuchapp", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}", "").status, 404);
}

TEST_F(ServeTest, HoldsAThousandConnectionsAndCutsASlowClient) {
    // The test's own descriptors: a thousand sockets and libcurl's.
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200";
    if (files.rlim_cur < 1200) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    Start();
    // One at a byte a second in its headers, one in its body.
    int slow_header = Connect(m_port), slow_body = Connect(m_port);
    ASSERT_GE(slow_header, 0);
    ASSERT_GE(slow_body, 0);
    const std::string head = "POST /v1/apps/shop/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             s_shop.first + "\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(send(slow_body, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        int fd = Connect(m_port);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    // With all of them open, a request is answered.
    EXPECT_EQ(Request("GET", Url("/v1/health"), "", "", 10).status, 200);
    Clock::time_point start = Clock::now();
    bool header_cut = false, body_cut = false;
    for (int s = 0; s < 16 && !(header_cut && body_cut); ++s) {
        if (!header_cut) send(slow_header, "P", 1, MSG_NOSIGNAL);
        if (!body_cut) send(slow_body, "{", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        header_cut = header_cut || Closed(slow_header);
        body_cut = body_cut || Closed(slow_body);
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(header_cut) << "a client slow in its headers";
    EXPECT_TRUE(body_cut) << "a client slow in its body";
    EXPECT_GE(took, 8.0) << "not before its 10 s";
    close(slow_header);
    close(slow_body);
    for (int fd : held) close(fd);
    std::string metrics = Request("GET", Url("/metrics")).body;
    EXPECT_GE(qeltest::Sample(metrics, "qelpush_serve_slow_clients_cut_total"), 2) << metrics;
}

TEST_F(ServeTest, TheOpenApiDocumentIsTheCheckedInOneAndNamesEveryPathServed) {
    Start();
    SHttp r = Request("GET", Url("/v1/openapi.json"));
    ASSERT_EQ(r.status, 200);
    std::ifstream f(std::string(QELPUSH_SOURCE_DIR) + "/tools/qelpush/serve/openapi.json");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(r.body, ss.str()) << "served as it is checked in";
    auto d = r.Json();
    ASSERT_TRUE(d.IsObject()) << "it parses";
    EXPECT_STREQ(d["openapi"].GetString(), "3.1.0");
    std::set<std::string> documented;
    for (const auto& p : d["paths"].GetObject()) documented.insert(p.name.GetString());
    // Each path the server answers (not 404), as its template.
    struct SProbe {
        const char* pTemplate;
        std::string strPath, strMethod;
    } probes[] = {
        {"/v1/apps/{app}/messages", "/v1/apps/shop/messages", "POST"},
        {"/v1/apps/{app}/results", "/v1/apps/shop/results", "GET"},
        {"/v1/health", "/v1/health", "GET"},
        {"/metrics", "/metrics", "GET"},
        {"/v1/openapi.json", "/v1/openapi.json", "GET"},
    };
    std::set<std::string> served;
    for (const auto& p : probes) {
        SHttp a = Request(p.strMethod, Url(p.strPath), "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}", s_shop.first);
        EXPECT_NE(a.status, 404) << p.strPath;
        served.insert(p.pTemplate);
        EXPECT_TRUE(documented.count(p.pTemplate)) << p.pTemplate << " is not in the document";
        std::string method = p.strMethod;
        for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(d["paths"][p.pTemplate].HasMember(method.c_str())) << p.pTemplate << " " << method;
    }
    EXPECT_EQ(documented, served) << "the document names no path the server does not answer";
    for (const char* other : {"/", "/v1", "/v1/apps", "/v1/apps/shop", "/v1/apps/shop/other", "/v2/health"})
        EXPECT_EQ(Request("GET", Url(other), "", s_shop.first).status, 404) << other;
    std::string metrics = Request("GET", Url("/metrics")).body;
    EXPECT_GE(qeltest::Sample(metrics, "qelpush_serve_messages_total"), 1) << metrics;
    EXPECT_NE(metrics.find("qelpush_provider_ready{app=\"shop\",service=\"umeng\"} 1"), std::string::npos);
}

// The same members as the worker's: app 0's Web Push from the config's
// "webpush" (given to the plug-in after its Init), an app's from its own.
TEST_F(ServeTest, WebPushMessagesReachTheBrowsersPushService) {
    const std::string key = ::testing::TempDir() + "/qelpush-serve-" + std::to_string(getpid()) + "-vapid.pem";
    std::remove(key.c_str());
    ASSERT_EQ(system(("'" + std::string(QELPUSH_CLI) + "' webpush-keys --out '" + key + "' >/dev/null 2>&1").c_str()), 0);
    const std::string config = ::testing::TempDir() + "/qelpush-serve-webpush-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << "{\"webpush\":{\"vapid_key_file\":\"" << key
                          << "\",\"subject\":\"mailto:a@b.c\"},\"apps\":{\"web\":{\"webpush\":{\"vapid_key_file\":\""
                          << key << "\",\"subject\":\"https://example.com/contact\"}}}}";
    Start({"--endpoint", "webpush-allow=127.0.0.0/8,::1/128"}, config);
    const std::string sub = fakes.NewSubscription();
    SHttp top = Post("default", "{\"service\":\"webpush\",\"subscription\":" + sub + ",\"body\":\"text body\"}", "");
    EXPECT_NE(top.body.find("\"outcome\":\"delivered\""), std::string::npos) << top.body;
    SHttp web = Post("web", "{\"service\":\"webpush\",\"subscription\":" + sub + ",\"payload\":{\"a\":1}}", "");
    EXPECT_NE(web.body.find("\"outcome\":\"delivered\""), std::string::npos) << web.body;
    EXPECT_EQ(Post("web", "{\"service\":\"webpush\",\"body\":\"x\"}", "").status, 400);
    auto got = fakes.WebPush().Requests(2, 5000);
    ASSERT_EQ(got.size(), 2u);
    std::multiset<std::string> subjects;
    for (const auto& q : got) subjects.insert(q.vapidSub);
    EXPECT_EQ(subjects, (std::multiset<std::string>{"mailto:a@b.c", "https://example.com/contact"}));
    std::remove(config.c_str());
    std::remove(key.c_str());
}

// A Umeng app key with a '"': the plug-in refuses that provider.
TEST_F(ServeTest, AServiceThatFailedToStartExitsTwoOrWithSkipIsRefusedAlone) {
    const std::string config = ::testing::TempDir() + "/qelpush-serve-bad-umeng-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << "{\"fcm\":{\"server_key\":\"k\"},"
                             "\"umeng\":{\"app_key\":\"bad\\\"key\",\"master_secret\":\"test-master-secret\"}}";
    m_port = qelfakes::FreeLoopbackPort();
    std::vector<std::string> a = {"--config", config, "--listen", "127.0.0.1:" + std::to_string(m_port), "--cacert",
                                  fakes.CaFile(), "--endpoint", "fcm=" + fakes.Fcm().BaseUrl()};
    {
        CWorkerProcess failed(a, {}, "serve");
        EXPECT_EQ(failed.Wait(20), 2);
        EXPECT_NE(failed.Output().find("could not initialise umeng"), std::string::npos) << failed.Output();
    }
    a.push_back("--skip-failed-services");
    m_serve = std::make_unique<CWorkerProcess>(a, std::vector<std::string>{}, "serve");
    ASSERT_TRUE(m_serve->WaitOutput("listening on http://", 1, 20)) << m_serve->Output();
    SHttp health = Request("GET", Url("/v1/health"));
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("default/umeng"), std::string::npos) << health.body;
    SHttp umeng = Post("default", "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}", "");
    EXPECT_EQ(umeng.status, 503) << umeng.body;
    EXPECT_NE(umeng.body.find("did not initialise"), std::string::npos) << umeng.body;
    EXPECT_EQ(Post("default", "{\"service\":\"fcm\",\"token\":\"fcm-token-1\"}", "").status, 200);
    EXPECT_EQ(m_serve->Output().find("test-master-secret"), std::string::npos);
    std::remove(config.c_str());
}

TEST_F(ServeTest, WithQueueTheMessagesGoToTheWorkersStreamAndTheirResultsComeFromIt) {
    qeltest::CRedisServer redis;
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    Start({"--queue", redis.Url()});
    SHttp r = Post("shop",
                   "[{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"id\":\"q1\"},"
                   "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f7\",\"id\":\"q2\",\"app\":\"shop\"}]",
                   s_shop.first);
    ASSERT_EQ(r.status, 202) << r.body;
    auto d = r.Json();
    ASSERT_EQ(d["entries"].Size(), 2u) << r.body;
    // Checked as the worker checks them, before any is added.
    EXPECT_EQ(Post("shop", "{\"service\":\"umeng\"}", s_shop.first).status, 400);
    qelpush::CRedis client;
    qelpush::SRedisUrl url;
    std::string error;
    ASSERT_TRUE(qelpush::ParseRedisUrl(redis.Url(), url, error));
    ASSERT_TRUE(client.Connect(url, 5000, error)) << error;
    auto entries = qeltest::Entries(client.Command({"XRANGE", "qelpush:send", "-", "+"}).get());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["_id"], d["entries"][0].GetString());
    rapidjson::Document first;
    first.Parse(entries[0]["msg"].c_str());
    EXPECT_STREQ(first["app"].GetString(), "shop") << "the path's app named in it";
    EXPECT_STREQ(first["id"].GetString(), "q1");
    EXPECT_EQ(PushRequestsAtFakes(), 0u) << "nothing sent from serve itself";
    // The workers' results, this app's only.
    client.Command({"XADD", "qelpush:results", "*", "entry", entries[0]["_id"], "id", "q1", "app", "shop", "outcome",
                    "delivered"});
    client.Command({"XADD", "qelpush:results", "*", "entry", "1-1", "id", "x", "app", "news", "outcome", "delivered"});
    SHttp results = Request("GET", Url("/v1/apps/shop/results?after=0"), "", s_shop.first);
    ASSERT_EQ(results.status, 200) << results.body;
    auto rd = results.Json();
    ASSERT_EQ(rd["results"].Size(), 1u) << results.body;
    EXPECT_STREQ(rd["results"][0]["outcome"].GetString(), "delivered");
    SHttp later = Request("GET", Url(std::string("/v1/apps/shop/results?after=") + rd["last_entry"].GetString()), "",
                          s_shop.first);
    EXPECT_EQ(later.Json()["results"].Size(), 0u) << later.body;
}

// --redis: the workers' dead-token ledger, read before sending and written
// from the reports: a 410 records the token; that token is then answered
// invalid_token without a request (a multicast's alone, the others sent); a
// later registered_at clears it and sends. With --queue it is a usage error.
TEST_F(ServeTest, WithRedisTheDeadTokenLedgerIsCheckedAndWritten) {
    qeltest::CRedisServer redis;
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    {
        CWorkerProcess both({"--config", Config(), "--queue", redis.Url(), "--redis", redis.Url()}, {}, "serve");
        EXPECT_EQ(both.Wait(20), 2) << both.Output();
    }
    Start({"--redis", redis.Url()});
    qelpush::CRedis client;
    qelpush::SRedisUrl url;
    std::string error;
    ASSERT_TRUE(qelpush::ParseRedisUrl(redis.Url(), url, error));
    ASSERT_TRUE(client.Connect(url, 5000, error)) << error;
    const std::string key = "qelpush:tokens:dead:default:apns";
    auto entry = [&](const std::string& strToken) {
        qelpush::CReply r = client.Command({"HGET", key, strToken});
        return r && r->type == REDIS_REPLY_STRING ? qelpush::ReplyText(r.get()) : std::string();
    };

    fakes.Apns().Script({SReply::Status(410, "{\"reason\":\"Unregistered\",\"timestamp\":1700000000000}")});
    SHttp gone = Post("default", "{\"service\":\"apns\",\"token\":\"deadbeef00000001\",\"body\":\"b\"}",
                      s_default.first);
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_STREQ(gone.Json()["results"][0]["outcome"].GetString(), "invalid_token") << gone.body;
    std::string written;
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(10); written.empty() && Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        written = entry("deadbeef00000001");
    rapidjson::Document value;
    value.Parse(written.c_str());
    ASSERT_TRUE(value.IsObject()) << "no ledger entry: " << written << m_serve->Output();
    EXPECT_EQ(value["since"].GetInt64(), 1700000000000LL) << written;
    EXPECT_STREQ(value["reason"].GetString(), "Unregistered");
    EXPECT_GT(value["at"].GetInt64(), 1700000000000LL);

    const size_t before = fakes.Apns().Requests().size();
    SHttp known = Post("default",
                       "[{\"service\":\"apns\",\"token\":\"deadbeef00000001\",\"body\":\"b\",\"id\":\"k\"},"
                       "{\"service\":\"apns\",\"tokens\":[\"aa01\",\"deadbeef00000001\"],\"body\":\"b\",\"id\":\"m\"}]",
                       s_default.first);
    ASSERT_EQ(known.status, 200) << known.body;
    auto d = known.Json();
    const auto& k = d["results"][0];
    EXPECT_STREQ(k["outcome"].GetString(), "invalid_token") << known.body;
    EXPECT_EQ(k["status"].GetInt(), 0);
    EXPECT_STREQ(k["token"].GetString(), "deadbeef00000001");
    EXPECT_STREQ(k["reason"].GetString(), "known invalid since 2023-11-14T22:13:20.000Z");
    std::map<std::string, std::string> multi;
    for (rapidjson::SizeType i = 1; i < d["results"].Size(); ++i)
        multi[d["results"][i]["token"].GetString()] = d["results"][i]["outcome"].GetString();
    EXPECT_EQ(multi, (std::map<std::string, std::string>{{"aa01", "delivered"}, {"deadbeef00000001", "invalid_token"}}))
        << known.body;
    ASSERT_EQ(fakes.Apns().Requests().size(), before + 1) << "only aa01 was sent";

    SHttp again = Post("default",
                       "{\"service\":\"apns\",\"token\":\"deadbeef00000001\",\"body\":\"b\","
                       "\"registered_at\":1700000000001}",
                       s_default.first);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_STREQ(again.Json()["results"][0]["outcome"].GetString(), "delivered") << again.body;
    EXPECT_EQ(fakes.Apns().Requests().size(), before + 2);
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(10);
         !entry("deadbeef00000001").empty() && Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    }
    EXPECT_EQ(entry("deadbeef00000001"), "") << "the later registration cleared the entry";

    // Redis gone: sent unchecked.
    redis.Stop();
    SHttp unchecked = Post("default", "{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\",\"body\":\"b\"}",
                           s_default.first);
    EXPECT_STREQ(unchecked.Json()["results"][0]["outcome"].GetString(), "delivered") << unchecked.body;
    EXPECT_TRUE(m_serve->WaitOutput("the dead-token ledger cannot be read", 1, 10)) << m_serve->Output();
}

TEST_F(ServeTest, ServesHttpsWithTheCertificateGiven) {
    const std::string dir = ::testing::TempDir() + "/qelpush-serve-tls-" + std::to_string(getpid());
    const std::string cmd = "mkdir -p '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    m_port = qelfakes::FreeLoopbackPort();
    std::vector<std::string> a = {"--config", Config(), "--listen", "127.0.0.1:" + std::to_string(m_port), "--cacert",
                                  fakes.CaFile(), "--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem",
                                  "--endpoint", "umeng=" + fakes.Umeng().BaseUrl()};
    m_serve = std::make_unique<CWorkerProcess>(a, std::vector<std::string>{}, "serve");
    ASSERT_TRUE(m_serve->WaitOutput("listening on https://", 1, 20)) << m_serve->Output();
    std::string body;
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + s_shop.first).c_str());
    const std::string msg = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\"}";
    curl_easy_setopt(c, CURLOPT_URL, ("https://127.0.0.1:" + std::to_string(m_port) + "/v1/apps/shop/messages").c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, (dir + "/cert.pem").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, msg.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    long status = 0;
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find("\"outcome\":\"delivered\""), std::string::npos) << body;
    // Plain HTTP on the TLS port is no request.
    EXPECT_EQ(Request("GET", "http://127.0.0.1:" + std::to_string(m_port) + "/v1/health", "", "", 5).status, 0);
    system(("rm -rf '" + dir + "'").c_str());
}

TEST(ServeUnitsTest, SystemdAnalyzeVerifiesTheUnits) {
    if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    // The units as built, aimed at this build's qelpush.
    const std::string dir = ::testing::TempDir() + "/qelpush-units-" + std::to_string(getpid());
    const std::string built = std::string(QELPUSH_BINARY_DIR) + "/systemd/";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    for (const char* unit : {"qelpush-serve.service", "qelpush-worker@.service"}) {
        std::ifstream in(built + unit);
        ASSERT_TRUE(in) << built << unit;
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        for (const char* want : {"DynamicUser=yes", "ProtectSystem=strict", "NoNewPrivileges=yes",
                                 "ExecReload=/bin/kill -HUP $MAINPID", "KillSignal=SIGTERM"})
            EXPECT_NE(text.find(want), std::string::npos) << unit << ": " << want;
        size_t exec = text.find("ExecStart=");
        ASSERT_NE(exec, std::string::npos);
        size_t end = text.find(" --library", exec);
        text.replace(exec + 10, end - exec - 10, QELPUSH_CLI);
        std::ofstream(dir + "/" + unit) << text;
    }
    std::string cmd = "cd '" + dir + "' && systemd-analyze verify --man=no ./qelpush-serve.service " +
                      "./qelpush-worker@.service 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int status = p ? pclose(p) : -1;
    EXPECT_EQ(status, 0) << out;
    // Only words about this host (no systemd running, a missing group) may come.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("qelpush-") != std::string::npos) ADD_FAILURE() << line;
    system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

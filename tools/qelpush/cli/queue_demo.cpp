#include "queue_demo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_services.h"
#include "plugin.h"
#include "queue/redis_client.h"

extern char** environ;

namespace qelpush {

namespace {

using Clock = std::chrono::steady_clock;

// A child process, its output in a file; SIGTERM and a wait at the end.
class CChild {
public:
    CChild(const std::vector<std::string>& vecArgs, const std::string& strLog, bool bSearchPath) {
        std::vector<char*> argv;
        for (const auto& a : vecArgs) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = bSearchPath ? posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ)
                             : posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        if (rc != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~CChild() { Stop(); }
    bool Running() const { return m_pid > 0; }
    int Stop() {
        if (m_pid <= 0) return -1;
        kill(m_pid, SIGTERM);
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 200 && !(reaped = waitpid(m_pid, &status, WNOHANG) == m_pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!reaped) {  // a reaped pid may already be someone else's
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

std::string Tail(const std::string& strPath) {
    std::ifstream f(strPath);
    std::string line, out;
    std::vector<std::string> lines;
    while (std::getline(f, line)) lines.push_back(line);
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += "    " + OneLine(lines[i]) + "\n";
    return out;
}

void Row(const char* pLabel, const std::string& strText) {
    std::string t = OneLine(strText, 86);
    std::printf("  %-8s %s\n", pLabel, t.c_str());
}

}  // namespace

bool OnPath(const char* pName) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + pName).c_str(), X_OK) == 0) return true;
    return false;
}

CDemoDir::CDemoDir(const char* pPrefix) {
    std::string tmpl = std::string("/tmp/") + pPrefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0])) m_path = tmpl;
}

CDemoDir::~CDemoDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

bool RunQueueDemo(qelfakes::CFakeServices& fakes, const std::string& strLibrary, const std::string& strUmengSecret) {
    std::printf("\n== The queue: requests added to the stream qelpush:send (field msg), a `qelpush worker`\n"
                "   process delivers them, one entry per request in qelpush:results\n");
    if (!OnPath("redis-server")) {
        std::printf("  (redis-server is not installed: apt-get install redis-server; skipped)\n");
        return true;
    }
    CDemoDir made("qelpush-queue-demo");
    const std::string dir = made.Path();
    if (dir.empty()) return false;

    int port = qelfakes::FreeLoopbackPort();
    std::string url = "redis://127.0.0.1:" + std::to_string(port) + "/0";
    CChild redis({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--dir", dir, "--save", "",
                  "--appendonly", "no"},
                 dir + "/redis.log", true);
    SRedisUrl u;
    std::string error;
    ParseRedisUrl(url, u, error);
    CRedis client;
    for (int i = 0; i < 100 && !client.Connect(u, 1000, error); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!client.Connected()) {
        std::printf("  redis-server did not start: %s\n%s", OneLine(error).c_str(), Tail(dir + "/redis.log").c_str());
        return false;
    }
    fakes.Reset();
    fakes.Config("{\"umengSecret\":\"" + strUmengSecret + "\"}");
    std::string config = dir + "/push.json";
    std::ofstream(config) << "{\"apns\":{\"team_id\":\"DEMOTEAM01\",\"key_id\":\"DEMOKEY001\",\"key_file\":\""
                          << fakes.ApnsKeyFile() << "\",\"topic\":\"com.example.app\"},"
                          << "\"fcm\":{\"server_key\":\"demo-fcm-server-key\"},"
                          << "\"huawei\":{\"app_id\":\"100200300\",\"app_secret\":\"demo-huawei-app-secret\"},"
                          << "\"umeng\":{\"app_key\":\"demo-umeng-app-key\",\"master_secret\":\"" << strUmengSecret
                          << "\"}}";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    std::vector<std::string> args = {std::string(self, static_cast<size_t>(n))};
    if (!strLibrary.empty()) args.insert(args.end(), {"--library", strLibrary});
    args.insert(args.end(), {"worker", "--config", config, "--redis", url, "--consumer", "demo-worker", "--cacert",
                             fakes.CaFile()});
    for (const char* s : {"apns", "fcm", "huawei-oauth", "huawei-push", "umeng"})
        args.insert(args.end(), {"--endpoint", std::string(s) + "=" + fakes.Service(s).BaseUrl()});
    CChild worker(args, dir + "/worker.log", false);
    Row("started", "qelpush worker --redis " + url + " --config push.json --endpoint ...");

    struct SQueued {
        std::string msg, expect;
    };
    const std::vector<SQueued> queued = {
        {"{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\",\"body\":\"Hello\",\"id\":\"q1\"}", "delivered"},
        {"{\"service\":\"fcm\",\"token\":\"fcm-registration-token-1\",\"body\":\"Hello\",\"id\":\"q2\"}", "delivered"},
        {"{\"service\":\"huawei\",\"token\":\"huawei-push-token-1\",\"body\":\"Hello\",\"id\":\"q3\"}", "delivered"},
        {"{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"Hello\",\"id\":\"q4\"}", "delivered"},
        {"{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\",\"push_type\":\"background\",\"data\":{\"chat\":\"c-42\"},"
         "\"id\":\"q5\"}",
         "delivered"},
        {"{\"service\":\"fcm\",\"body\":\"no token\",\"id\":\"q6\"}", "invalid_request"},
    };
    std::map<std::string, std::string> expect;  // entry ID -> outcome
    std::vector<std::string> order;
    for (const auto& q : queued) {
        CReply r = client.Command({"XADD", "qelpush:send", "*", "msg", q.msg});
        if (!r || r->type != REDIS_REPLY_STRING) return false;
        expect[ReplyText(r.get())] = q.expect;
        order.push_back(ReplyText(r.get()));
        Row("XADD", q.msg);
    }
    // Each result entry as it comes.
    std::map<std::string, std::map<std::string, std::string>> results;
    Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (results.size() < queued.size() && Clock::now() < end) {
        CReply r = client.Command({"XRANGE", "qelpush:results", "-", "+"});
        for (size_t i = 0; r && r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            std::map<std::string, std::string> f;
            for (size_t j = 0; j + 1 < e->element[1]->elements; j += 2)
                f[ReplyText(e->element[1]->element[j])] = ReplyText(e->element[1]->element[j + 1]);
            results[f["entry"]] = f;
        }
        if (results.size() < queued.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = results.size() == queued.size();
    for (const auto& id : order) {
        auto it = results.find(id);
        if (it == results.end()) {
            Row("result", "(none for " + id + ")  <- unexpected");
            continue;
        }
        auto& f = it->second;
        bool as_expected = f["outcome"] == expect[id];
        ok = ok && as_expected;
        std::string text = "id " + f["id"] + ": " + f["outcome"] + (f["status"].empty() ? "" : " " + f["status"]) +
                           (f["reason"].empty() ? "" : " (" + f["reason"] + ")") + ", by " + f["consumer"];
        Row("result", text + (as_expected ? "" : "  <- unexpected"));
    }
    CReply pending = client.Command({"XPENDING", "qelpush:send", "qelpush"});
    long long left = pending && pending->type == REDIS_REPLY_ARRAY && pending->elements > 0 &&
                             pending->element[0]->type == REDIS_REPLY_INTEGER
                         ? pending->element[0]->integer
                         : -1;
    Row("pending", std::to_string(left) + " (each request acknowledged with its result, in one script)");
    ok = ok && left == 0;
    int rc = worker.Stop();
    Row("SIGTERM", std::string("the worker drained and exited ") + std::to_string(rc));
    ok = ok && rc == 0;
    if (!ok) std::printf("  the worker's log:\n%s", Tail(dir + "/worker.log").c_str());
    return ok;
}

}  // namespace qelpush

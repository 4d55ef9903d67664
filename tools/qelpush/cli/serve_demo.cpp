#include "serve_demo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_services.h"
#include "plugin.h"
#include "queue_demo.h"

extern char** environ;

namespace qelpush {

namespace {

void Row(const char* pLabel, const std::string& strText) {
    std::string t = OneLine(strText, 86);
    std::printf("  %-8s %s\n", pLabel, t.c_str());
}

// curl with vecArgs (no shell between): its output (the body, then the
// status on a line of its own).
std::string Curl(const std::vector<std::string>& vecArgs, const std::string& strOut) {
    std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "-o", strOut + ".body", "-w", "%{http_code}"};
    args.insert(args.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its complaints (no server yet, while it starts) stay off the demo's lines.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::string();
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream body(strOut + ".body"), code(strOut);
    std::stringstream b, c;
    b << body.rdbuf();
    c << code.rdbuf();
    return b.str() + "\n" + c.str();
}

std::string Status(const std::string& strOut) { return strOut.substr(strOut.rfind('\n') + 1); }
std::string Body(const std::string& strOut) { return strOut.substr(0, strOut.rfind('\n')); }

}  // namespace

bool RunServeDemo(qelfakes::CFakeServices& fakes, const std::string& strLibrary, const std::string& strUmengSecret) {
    std::printf("\n== The HTTP API: `qelpush serve` in front of the plug-in, `curl` as a backend would send\n");
    if (!OnPath("curl")) {
        std::printf("  (curl is not installed: apt-get install curl; skipped)\n");
        return true;
    }
    CDemoDir made("qelpush-serve-demo");
    const std::string dir = made.Path();
    if (dir.empty()) return false;
    // A key of the run's own; only its digest goes in the config, and it is
    // never shown ($KEY below).
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    std::string key = "qpk_demo";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) key += std::string{kHex[c >> 4], kHex[c & 15]};
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += std::string{kHex[digest[i] >> 4], kHex[digest[i] & 15]};

    fakes.Reset();
    fakes.Config("{\"umengSecret\":\"" + strUmengSecret + "\"}");
    const std::string config = dir + "/push.json";
    std::ofstream(config) << "{\"apns\":{\"team_id\":\"DEMOTEAM01\",\"key_id\":\"DEMOKEY001\",\"key_file\":\""
                          << fakes.ApnsKeyFile() << "\",\"topic\":\"com.example.app\"},"
                          << "\"fcm\":{\"server_key\":\"demo-fcm-server-key\"},"
                          << "\"umeng\":{\"app_key\":\"demo-umeng-app-key\",\"master_secret\":\"" << strUmengSecret
                          << "\"},\"api_keys\":[\"sha256:" << hex << "\"]}";
    char self[4096] = {};
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return false;
    const int port = qelfakes::FreeLoopbackPort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {std::string(self, static_cast<size_t>(len))};
    if (!strLibrary.empty()) args.insert(args.end(), {"--library", strLibrary});
    args.insert(args.end(), {"serve", "--config", config, "--listen", "127.0.0.1:" + std::to_string(port), "--cacert",
                             fakes.CaFile(), "--drain", "5"});
    for (const char* s : {"apns", "fcm", "umeng"})
        args.insert(args.end(), {"--endpoint", std::string(s) + "=" + fakes.Service(s).BaseUrl()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string log = dir + "/serve.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0) return false;
    auto stop = [&](int nSignal) {
        kill(pid, nSignal);
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 200 && !(reaped = waitpid(pid, &status, WNOHANG) == pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    Row("started", "qelpush serve --config push.json --listen 127.0.0.1:" + std::to_string(port) + " --endpoint ...");
    const std::string out = dir + "/curl.out";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = Status(Curl({base + "/v1/health"}, out)) == "200";
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = up;
    const std::string auth = "Authorization: Bearer " + key;
    struct SCall {
        std::string shown;  // as typed, the key as $KEY
        std::vector<std::string> args;
        std::string status, expect;  // the status, a text of the body
    };
    const std::string batch =
        "[{\"service\":\"apns\",\"token\":\"a1b2c3d4e5f60718\",\"body\":\"Hello\",\"id\":\"h1\"},"
        "{\"service\":\"fcm\",\"token\":\"fcm-registration-token-1\",\"body\":\"Hello\",\"id\":\"h2\"}]";
    const std::string one = "{\"service\":\"umeng\",\"token\":\"a1b2c3d4e5f6\",\"body\":\"Hello\",\"id\":\"h3\"}";
    std::vector<SCall> calls = {
        {"curl -H \"Authorization: Bearer $KEY\" -d '" + batch + "' " + base + "/v1/apps/default/messages",
         {"-H", auth, "-H", "Content-Type: application/json", "-d", batch, base + "/v1/apps/default/messages"},
         "200",
         "\"outcome\":\"delivered\""},
        {"curl -H \"Authorization: Bearer $KEY\" -d '" + one + "' '" + base + "/v1/apps/default/messages?wait=false'",
         {"-H", auth, "-H", "Content-Type: application/json", "-d", one, base + "/v1/apps/default/messages?wait=false"},
         "202",
         "\"msg_id\""},
        {"curl -H \"Authorization: Bearer $KEY\" '" + base + "/v1/apps/default/results?after=0'",
         {"-H", auth, base + "/v1/apps/default/results?after=0"},
         "200",
         "\"seq\":1"},
        {"curl -d '" + one + "' " + base + "/v1/apps/default/messages  (no key)",
         {"-H", "Content-Type: application/json", "-d", one, base + "/v1/apps/default/messages"},
         "401",
         "no API key"},
    };
    for (size_t i = 0; ok && i < calls.size(); ++i) {
        const SCall& c = calls[i];
        std::string got;
        // The wait=false result comes a moment later.
        for (int t = 0; t < 40; ++t) {
            got = Curl(c.args, out);
            if (Body(got).find(c.expect) != std::string::npos || c.status != "200" || i != 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        bool as_expected = Status(got) == c.status && Body(got).find(c.expect) != std::string::npos;
        ok = ok && as_expected;
        Row("$", c.shown);
        Row(Status(got).c_str(), Body(got) + (as_expected ? "" : "  <- unexpected"));
    }
    int rc = stop(SIGTERM);
    Row("SIGTERM", "qelpush serve drained and exited " + std::to_string(rc));
    ok = ok && rc == 0;
    if (!ok) {
        std::ifstream f(log);
        std::string line;
        std::printf("  qelpush serve's log:\n");
        while (std::getline(f, line)) std::printf("    %s\n", OneLine(line).c_str());
    }
    return ok;
}

}  // namespace qelpush

// Apps benchmark host: the plug-in's exports only, as a host calls them.
//   bench_apps send --apps K --count N --url URL --ca FILE --key FILE
//     app 0 from the key, K apps added (a P-256 key of its own each, made
//     before the clock starts), N APNs messages round-robin over the K apps
//     as fast as they are accepted (one a full app refuses goes to the next
//     app), every report awaited; --apps 0 sends
//     them all for app 0, for comparison; --max-alive M gives each added
//     app limits.max_alive M.
//   bench_apps idle --apps N --key FILE [--first-messages M --url URL --ca FILE]
//     N apps added (keys of their own, made beforehand): the time of the N
//     PushServer_AddApp calls and the resident size before and after; then,
//     with --first-messages, one message to each of the first M apps at once
//     and the time until all M reports arrived (each app's first connection).
// One JSON line on stdout. Keys never leave the process.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Push_Server.h"
#include "Push_Server_Settings.h"
#include "yarl.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kTeam[] = "TEAM123456";
const char kTopic[] = "com.example.app";
const char kToken[] = "a1b2c3d4e5f60718";

struct SOptions {
    std::string mode, url, ca, key;
    int apps = 1;
    long count = 0;
    int first = 0;
    int max_alive = 0;  // limits.max_alive of each added app; 0: none given
};

// The reports: counted on the plug-in's worker threads.
std::mutex g_mutex;
std::condition_variable g_done;
std::atomic<long> g_reports{0}, g_delivered{0}, g_failed{0};
std::atomic<long long> g_millis{0};  // the reports' nMillis (acceptance to report), summed
std::string g_first_failure;  // g_mutex
long g_busy = 0;              // busy refusals met by the sending thread

void OnReport(const PushServer_Report* p) {
    g_millis.fetch_add(p->nMillis, std::memory_order_relaxed);
    if (p->nOutcome == PUSH_OUTCOME_DELIVERED) {
        g_delivered.fetch_add(1);
    } else if (g_failed.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_first_failure = p->pReason ? p->pReason : "";
    }
    g_reports.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_done.notify_all();
}
void OnResult(int, bool, const char*, intptr_t) {}

bool WaitReports(long nWanted, Clock::time_point tDeadline) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_done.wait_until(lock, tDeadline, [&] { return g_reports.load() >= nWanted; });
}

[[noreturn]] void Fail(const std::string& strWhy) {
    std::fprintf(stderr, "bench_apps: %s\n", strWhy.c_str());
    std::exit(1);
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) Fail("cannot read " + strPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh P-256 key as PKCS#8 PEM, as Apple hands them out.
std::string NewKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    if (!key || !bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        Fail("cannot make a P-256 key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

std::string JsonText(const std::string& str) {
    std::string out = "\"";
    for (char c : str) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else out += c;
    }
    return out + '"';
}

// Each app: a token key of its own and its own key ID.
std::vector<std::string> AppConfigs(int nApps, int nMaxAlive) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(nApps));
    for (int i = 0; i < nApps; ++i) {
        char key_id[16];
        std::snprintf(key_id, sizeof key_id, "K%09d", i + 1);
        out.push_back(std::string("{\"apns\":{\"team_id\":\"") + kTeam + "\",\"key_id\":\"" + key_id +
                      "\",\"key\":" + JsonText(NewKey()) + ",\"sandbox\":false}" +
                      (nMaxAlive > 0 ? ",\"limits\":{\"max_alive\":" + std::to_string(nMaxAlive) + "}}" : "}"));
    }
    return out;
}

void Start(const SOptions& o) {
    yarl_SetMinLevel(6);  // quiet: a refused message's log line would cost more than the call
    PushServer_SetReportCallback(&OnReport);
    if (!o.url.empty() && PushServer_SetEndpoint("apns", o.url.c_str()) != 0) Fail("the URL was refused");
    if (!o.ca.empty() && PushServer_SetCaFile(o.ca.c_str()) != 0) Fail("cannot read the CA file");
    std::string key = ReadFile(o.key);
    InitDataV20 init{};
    init.pfnResultCallback = &OnResult;
    init.pAPNSTeamID = kTeam;
    init.pAPNSKeyID = "KEYID12345";
    init.pAPNSAuthKey = key.c_str();
    if (PushServer_Init_V20(&init) != 0) Fail("PushServer_Init_V20 failed");
}

std::vector<int> AddApps(const std::vector<std::string>& vecConfigs) {
    std::vector<int> ids;
    ids.reserve(vecConfigs.size());
    char name[32];
    for (size_t i = 0; i < vecConfigs.size(); ++i) {
        std::snprintf(name, sizeof name, "bench-%zu", i + 1);
        int id = PushServer_AddApp(name, vecConfigs[i].c_str());
        if (id <= 0) Fail("PushServer_AddApp refused app " + std::to_string(i + 1) + ", refusal " +
                          std::to_string(PushServer_LastRefusal()));
        ids.push_back(id);
    }
    return ids;
}

// Offers the message to the apps from ids[nFirst] on until one accepts it
// (one app only for a single ID); when every app is busy, waits briefly.
// A host holding a queue per app serves the next app while one is full.
void Send(const std::vector<int>& vecIds, size_t nFirst, const APNS_TOKEN_INFO& stMsg, intptr_t nUser) {
    for (;;) {
        for (size_t j = 0; j < vecIds.size(); ++j) {
            if (PushServer_SendAppMsg(vecIds[(nFirst + j) % vecIds.size()], MPU_APNS_TOKEN, &stMsg, nUser) > 0) return;
            int why = PushServer_LastRefusal();
            if (why != PUSH_REFUSED_QUEUE_FULL && why != PUSH_REFUSED_NO_MEMORY)
                Fail("a message was refused, refusal " + std::to_string(why));
            ++g_busy;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}
double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
// Bytes the allocator has handed out (in use, mapped blocks included).
long long HeapBytes() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string FailureText() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return JsonText(g_first_failure);
}

int RunSend(const SOptions& o) {
    if (o.url.empty() || o.ca.empty() || o.count < 1 || o.apps < 0) Fail("send wants --apps, --count, --url, --ca, --key");
    std::vector<std::string> configs = AppConfigs(o.apps, o.max_alive);
    Start(o);
    std::vector<int> ids = o.apps > 0 ? AddApps(configs) : std::vector<int>{0};
    const APNS_TOKEN_INFO msg{kToken, kTopic, "hello", nullptr, nullptr, nullptr, nullptr};
    double cpu_start = CpuMs();
    Clock::time_point start = Clock::now();
    long peak_alive = 0;  // accepted, not yet reported
    for (long i = 0; i < o.count; ++i) {
        Send(ids, static_cast<size_t>(i) % ids.size(), msg, static_cast<intptr_t>(i));
        peak_alive = std::max(peak_alive, i + 1 - g_reports.load(std::memory_order_relaxed));
    }
    bool all = WaitReports(o.count, Clock::now() + std::chrono::minutes(5));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long reports = g_reports.load();
    std::printf("{\"mode\":\"send\",\"apps\":%d,\"count\":%ld,\"messages_per_second\":%.1f,\"seconds\":%.3f,"
                "\"cpu_ms_per_message\":%.4f,\"busy_refusals\":%ld,\"peak_alive\":%ld,\"mean_latency_ms\":%.1f,\"delivered\":%ld,\"failed\":%ld,\"missing\":%ld,\"peak_rss_kb\":%ld,\"first_failure\":%s}\n",
                o.apps, o.count, static_cast<double>(reports) / seconds, seconds,
                (CpuMs() - cpu_start) / static_cast<double>(o.count), g_busy, peak_alive,
                reports ? static_cast<double>(g_millis.load()) / static_cast<double>(reports) : 0.0, g_delivered.load(), g_failed.load(),
                o.count - reports, PeakRssKb(), FailureText().c_str());
    PushServer_UnInit();
    return all && g_failed.load() == 0 ? 0 : 1;
}

int RunIdle(const SOptions& o) {
    if (o.apps < 1) Fail("idle wants --apps N");
    if (o.first > 0 && (o.url.empty() || o.ca.empty() || o.first > o.apps))
        Fail("--first-messages wants --url, --ca and at most --apps");
    std::vector<std::string> configs = AppConfigs(o.apps, o.max_alive);
    Start(o);
    long rss_before = RssKb();
    long long heap_before = HeapBytes();
    Clock::time_point t0 = Clock::now();
    std::vector<int> ids = AddApps(configs);
    double add_ms = Ms(Clock::now() - t0);
    long rss_after = RssKb();
    long long heap_after = HeapBytes();
    std::printf("{\"mode\":\"idle\",\"apps\":%d,\"add_ms_total\":%.1f,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,"
                "\"kib_per_app\":%.1f,\"heap_kib_per_app\":%.1f",
                o.apps, add_ms, rss_before, rss_after, static_cast<double>(rss_after - rss_before) / o.apps,
                static_cast<double>(heap_after - heap_before) / 1024.0 / o.apps);
    int rc = 0;
    if (o.first > 0) {
        const APNS_TOKEN_INFO msg{kToken, kTopic, "hello", nullptr, nullptr, nullptr, nullptr};
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < o.first; ++i) Send({ids[static_cast<size_t>(i)]}, 0, msg, i);
        bool all = WaitReports(o.first, Clock::now() + std::chrono::minutes(2));
        std::printf(",\"first_messages\":%d,\"first_ms\":%.1f,\"delivered\":%ld,\"failed\":%ld,\"first_failure\":%s",
                    o.first, Ms(Clock::now() - t1), g_delivered.load(), g_failed.load(), FailureText().c_str());
        rc = all && g_failed.load() == 0 ? 0 : 1;
    }
    std::printf(",\"peak_rss_kb\":%ld}\n", PeakRssKb());
    std::fflush(stdout);
    PushServer_UnInit();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Fail("usage: bench_apps send|idle [--apps K] [--count N] [--url URL] [--ca FILE] --key FILE "
                       "[--first-messages M] [--max-alive M]");
    SOptions o;
    o.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        std::string flag = argv[i];
        if (i + 1 >= argc) Fail(flag + " wants a value");
        const char* v = argv[i + 1];
        if (flag == "--apps") o.apps = std::atoi(v);
        else if (flag == "--count") o.count = std::atol(v);
        else if (flag == "--url") o.url = v;
        else if (flag == "--ca") o.ca = v;
        else if (flag == "--key") o.key = v;
        else if (flag == "--first-messages") o.first = std::atoi(v);
        else if (flag == "--max-alive") o.max_alive = std::atoi(v);
        else Fail("unknown option " + flag);
    }
    if (o.key.empty()) Fail("--key FILE is required");
    if (o.mode == "send") return RunSend(o);
    if (o.mode == "idle") return RunIdle(o);
    Fail("the mode is send or idle");
}

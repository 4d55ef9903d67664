// Pacing benchmark: app 0 sends FCM HTTP v1 to the fake services, whose v1
// endpoint keeps a quota of the project (429 RESOURCE_EXHAUSTED beyond it,
// in windows of its clock). Every message is queued at once (as fast as the
// plug-in takes them, a refusal for a full queue tried again), then the
// run waits for every report. One line of figures:
//   delivered=N messages=M requests=R limited=L share=P seconds=S
// The plug-in is the one the loader finds (LD_LIBRARY_PATH picks another
// build, e.g. one without pacing).
//   bench_pacing [--count N] [--quota PER_SECOND] [--window-ms MS] [--fixed PER_SECOND]
#include <dlfcn.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Push_Server.h"
#include "Push_Server_Settings.h"
#include "fake_services.h"
#include "yarl.h"

namespace {

std::atomic<long> g_reports{0};
std::atomic<long> g_delivered{0};
std::atomic<bool> g_done{false};

void OnReport(const PushServer_Report* pReport) {
    if (pReport->nOutcome == PUSH_OUTCOME_DELIVERED) g_delivered.fetch_add(1);
    g_reports.fetch_add(1);
}

// Google's token URI: the plug-in sends its grant to the endpoint set for "google-oauth".
std::string ServiceAccount(const std::string& strPem) {
    const std::string strTokenUri = "https://oauth2.googleapis.com/token";
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    for (const auto& kv : {std::make_pair("type", std::string("service_account")),
                           std::make_pair("project_id", std::string("bench-project")),
                           std::make_pair("private_key_id", std::string("0123456789abcdef")),
                           std::make_pair("private_key", strPem),
                           std::make_pair("client_email", std::string("push@bench-project.iam.gserviceaccount.com")),
                           std::make_pair("token_uri", strTokenUri)}) {
        w.Key(kv.first);
        w.String(kv.second.c_str());
    }
    w.EndObject();
    return buf.GetString();
}

}  // namespace

int main(int argc, char** argv) {
    long count = 60000;
    int quota = 3000, window_ms = 100, fixed = 0, trace = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--count") count = std::atol(argv[i + 1]);
        else if (flag == "--quota") quota = std::atoi(argv[i + 1]);
        else if (flag == "--window-ms") window_ms = std::atoi(argv[i + 1]);
        else if (flag == "--fixed") fixed = std::atoi(argv[i + 1]);
        else if (flag == "--trace") trace = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    yarl_SetMinLevel(6);  // quiet: a line a message would cost more than the send
    qelfakes::CFakeServices fakes;
    qelfakes::CFakeService& fcm = fakes.Fcm();
    PushServer_SetEndpoint("fcm", fcm.BaseUrl().c_str());
    PushServer_SetEndpoint("google-oauth", fakes.GoogleOauth().BaseUrl().c_str());
    PushServer_SetCaFile(fakes.CaFile().c_str());
    // Retries as a host at volume sets them: they are what meets the quota without pacing.
    PushServer_SetRetryPolicy(10, 10000, 300000);
    PushServer_SetReportCallback(&OnReport);
    if (fixed > 0) {
        // Looked up: a build without pacing has no such call.
        using FnSetPacing = int (*)(const char*, int);
        auto set = reinterpret_cast<FnSetPacing>(dlsym(RTLD_DEFAULT, "PushServer_SetPacing"));
        if (!set || set("fcm", fixed) != 0) {
            std::fprintf(stderr, "this plug-in takes no fixed send rate\n");
            return 1;
        }
    }
    std::string key = ServiceAccount(qelfakes::ReadFile(fakes.RsaKeyFile()));
    if (PushServer_Init(nullptr, nullptr, nullptr, key.c_str(), false, nullptr) != 0) {
        std::fprintf(stderr, "PushServer_Init failed\n");
        return 1;
    }
    fakes.FcmQuota(quota * window_ms / 1000, window_ms, -1, "bench-project");

    auto start = std::chrono::steady_clock::now();
    // --trace MS: the reports, the send rate's gauge and the quota's counts every MS, on stderr.
    std::thread tracer;
    if (trace > 0) tracer = std::thread([&] {
        while (!g_done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(trace));
            std::string text(1 << 20, '\0');
            int n = PushServer_GetStats(&text[0], static_cast<int>(text.size()));
            text.resize(n > 0 && n < static_cast<int>(text.size()) ? static_cast<size_t>(n) : 0);
            const std::string row = "qelpush_send_rate{app=\"default\",service=\"fcm\"} ";
            size_t at = text.find(row);
            std::string rate =
                at == std::string::npos ? "?" : text.substr(at + row.size(), text.find('\n', at) - at - row.size());
            qelfakes::CFakeServices::SQuotaCount q = fakes.FcmQuotaCount("bench-project");
            std::fprintf(stderr, "%6.2f s reports %ld rate %s ok %lld 429 %lld\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         g_reports.load(), rate.c_str(), q.within, q.limited);
        }
    });
    for (long i = 0; i < count;) {
        FCM_INFO m = {"bench-device-token", "hello from the pacing benchmark", "lk"};
        if (PushServer_SendMsg(MPU_FCM, &m, static_cast<intptr_t>(i)) > 0) {
            ++i;
            continue;
        }
        int why = PushServer_LastRefusal();
        if (why != PUSH_REFUSED_QUEUE_FULL && why != PUSH_REFUSED_NO_MEMORY) {
            std::fprintf(stderr, "message %ld refused: %d\n", i, why);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Every message ends with its report; a run that loses some ends after 10 minutes.
    while (g_reports.load() < count && std::chrono::steady_clock::now() - start < std::chrono::minutes(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_done.store(true);
    if (tracer.joinable()) tracer.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qelfakes::CFakeServices::SQuotaCount q = fakes.FcmQuotaCount("bench-project");
    long long requests = q.within + q.limited;
    std::printf("delivered=%ld messages=%ld requests=%lld limited=%lld share=%.2f%% seconds=%.2f\n",
                g_delivered.load(), count, requests, q.limited,
                requests ? 100.0 * static_cast<double>(q.limited) / static_cast<double>(requests) : 0.0, seconds);
    PushServer_UnInit();
    return 0;
}

// What libcurl itself costs per APNs-shaped request when each of 16 threads
// keeps one easy handle and sends one request at a time, as the plug-in's
// workers do: the floor under the plug-in's own figures.
//   bench_curl_floor BASE_URL CA_FILE THREADS COUNT
// Prints the JSON summary members the delivery benchmark reads.
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returning the full size tells libcurl the data was consumed; a smaller value would end the
// transfer with a write error. Without a callback the response body would go to stdout and mix
// with the JSON summary.
size_t Discard(char*, size_t nSize, size_t nCount, void*) { return nSize * nCount; }

struct SEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Raised by every Sender thread; main reads it after joining them, so the total is final.
std::atomic<long> g_delivered{0};

// Sends nCount requests in turn on one handle. If no handle can be made the thread sends nothing,
// and the shortfall shows in main's exit status.
void Sender(const std::string& strUrl, const std::string& strCa, int nCount) {
    std::unique_ptr<CURL, SEasyDeleter> easy(curl_easy_init());
    if (!easy) return;
    const std::string body = "{\"aps\":{\"sound\":\"default\",\"mutable-content\":1,\"alert\":{\"body\":\"hello\"}}}";
    // A token of the real length; the server does not check it.
    const std::string auth = "authorization: bearer " + std::string(160, 'a');
    for (int i = 0; i < nCount; ++i) {
        CURL* h = easy.get();
        // Reset drops the options but keeps live connections, so later rounds can skip the TLS
        // handshake. Each option must therefore be set again below.
        curl_easy_reset(h);
        curl_slist* raw = nullptr;
        for (const char* line : {"content-type: application/json", "apns-topic: com.example.app", auth.c_str(),
                                 "apns-priority:10", "apns-expiration:0"})
            raw = curl_slist_append(raw, line);
        // libcurl does not copy the header list, so it must live until curl_easy_perform has
        // returned; the end of the round frees it.
        std::unique_ptr<curl_slist, SListDeleter> headers(raw);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_URL, strUrl.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_CAINFO, strCa.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The body is not copied either; it is declared outside the loop and outlives each
        // transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 5L);
        long status = 0;
        // An HTTP error status still yields CURLE_OK, so the status is compared as well.
        if (curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200)
            ++g_delivered;
    }
}

// User plus system time of the whole process, so all sender threads are included.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BASE_URL CA_FILE THREADS COUNT\n", argv[0]);
        return 2;
    }
    const std::string url = std::string(argv[1]) + "/3/device/a1b2c3d4e5f60718";
    const std::string ca = argv[2];
    const int threads = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    // Also catches text that atoi turns into 0, and keeps the division below from giving a thread
    // no work.
    if (threads < 1 || count < threads) return 2;
    // Runs before any thread starts, since global initialisation is not thread-safe in every
    // libcurl.
    curl_global_init(CURL_GLOBAL_ALL);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    // The division rounds down: COUNT 1000 with 16 threads gives 62 each, 992 in all.
    for (int t = 0; t < threads; ++t) senders.emplace_back(Sender, url, ca, count / threads);
    for (auto& s : senders) s.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long delivered = g_delivered.load();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"messages_per_second\":%.1f,\"cpu_ms_per_message\":%.4f,\"peak_rss_kb\":%ld,\"delivered\":%ld}\n",
                delivered / seconds, delivered ? CpuSeconds() * 1000 / delivered : 0.0, ru.ru_maxrss, delivered);
    curl_global_cleanup();
    // Compares with the rounded total, so 992 deliveries out of a COUNT of 1000 still exit with 0.
    return delivered == static_cast<long>(count / threads) * threads ? 0 : 1;
}

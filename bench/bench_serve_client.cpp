// A load client of `qelpush serve`: C threads, each one kept HTTP/1.1
// connection (libcurl), POSTing requests of M messages (wait=true) until R
// requests in all were answered; one JSON line: messages/s, the requests'
// latency percentiles, the outcomes that were not "delivered".
//   bench_serve_client URL KEY CLIENTS MESSAGES_PER_REQUEST REQUESTS
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

size_t Collect(char* p, size_t n, size_t m, void* s) {
    static_cast<std::string*>(s)->append(p, n * m);
    return n * m;
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL KEY CLIENTS MESSAGES_PER_REQUEST REQUESTS\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1], auth = std::string("Authorization: Bearer ") + argv[2];
    const int clients = std::atoi(argv[3]), per = std::atoi(argv[4]);
    const long requests = std::atol(argv[5]);
    curl_global_init(CURL_GLOBAL_ALL);
    std::atomic<long> next{0};
    std::atomic<long long> delivered{0}, other{0}, failed_requests{0};
    std::mutex mutex;
    std::vector<double> latencies;
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            CURL* h = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
            headers = curl_slist_append(headers, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Expect:");
            std::vector<double> mine;
            std::string body, answer;
            for (long r; (r = next++) < requests;) {
                body = "[";
                for (int i = 0; i < per; ++i) {
                    char token[32];
                    std::snprintf(token, sizeof token, "a1b2c3d4%04x%04x", c, i);
                    body += std::string(i ? "," : "") + "{\"service\":\"apns\",\"token\":\"" + token +
                            "\",\"body\":\"hello\",\"id\":" + std::to_string(r * per + i) + "}";
                }
                body += "]";
                answer.clear();
                curl_easy_setopt(h, CURLOPT_URL, url.c_str());
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
                curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
                curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
                Clock::time_point t = Clock::now();
                long status = 0;
                if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                if (status != 200) {
                    ++failed_requests;
                    continue;
                }
                size_t ok = Count(answer, "\"outcome\":\"delivered\"");
                delivered += static_cast<long long>(ok);
                other += static_cast<long long>(Count(answer, "\"outcome\":") - ok);
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(h);
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
    };
    std::printf("{\"messages_per_second\":%.0f,\"p50_ms\":%.1f,\"p99_ms\":%.1f,\"delivered\":%lld,\"other\":%lld,"
                "\"failed_requests\":%lld}\n",
                static_cast<double>(delivered) / seconds, pct(0.5), pct(0.99), delivered.load(), other.load(),
                failed_requests.load());
    curl_global_cleanup();
    return failed_requests == 0 && other == 0 ? 0 : 1;
}

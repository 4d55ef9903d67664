// `qelpush enqueue`: JSON objects from standard input added to a stream,
// one entry per line, in pipelined batches. One thread.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"
#include "redis_client.h"
#include "setup.h"
#include "worker.h"
#include "worker_json.h"

namespace qelpush {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

}  // namespace

int RunEnqueue(SEnqueueOptions o) {
    if (o.redis.empty() && std::getenv("QELPUSH_REDIS_URL")) o.redis = std::getenv("QELPUSH_REDIS_URL");
    if (o.redis.empty()) o.redis = kDefaultRedisUrl;
    SRedisUrl url;
    std::string error;
    if (!ParseRedisUrl(o.redis, url, error)) {
        std::fprintf(stderr, "qelpush enqueue: Redis URL %s %s\n", OneLine(MaskUserinfo(o.redis)).c_str(),
                     error.c_str());
        return 2;
    }
    CRedis redis;
    if (!redis.Connect(url, 5000, error)) {
        std::fprintf(stderr, "qelpush enqueue: redis %s: %s\n", url.Shown().c_str(), OneLine(error).c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;  // no SA_RESTART: a signal ends the wait for input
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    size_t added = 0, refused = 0, line_no = 0;
    std::vector<std::string> batch;
    Clock::time_point first_held;
    // Sends what is held and prints the new IDs at once: a reader of the
    // output sees each batch as it lands.
    auto flush = [&]() -> bool {
        if (batch.empty()) return true;
        for (const auto& m : batch) redis.Append({"XADD", o.stream, "*", "msg", m});
        for (size_t i = 0; i < batch.size(); ++i) {
            CReply r = redis.GetReply();
            if (!r) {
                std::fflush(stdout);
                std::fprintf(stderr, "qelpush enqueue: redis %s: %s (after %zu added)\n", url.Shown().c_str(),
                             OneLine(redis.Error()).c_str(), added);
                return false;
            }
            if (r->type != REDIS_REPLY_STRING) {
                std::fprintf(stderr, "qelpush enqueue: XADD: %s\n", OneLine(ReplyText(r.get())).c_str());
                ++refused;
                continue;
            }
            std::printf("%s\n", OneLine(ReplyText(r.get()), 64).c_str());
            ++added;
        }
        std::fflush(stdout);
        batch.clear();
        return true;
    };
    auto take = [&](std::string& strLine) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        if (strLine.find_first_not_of(" \t") == std::string::npos) return;
        rapidjson::Document doc;
        if (!ParseJson(doc, strLine.data(), strLine.size()).empty() || !doc.IsObject()) {
            std::fprintf(stderr, "qelpush enqueue: line %zu is not a JSON object; skipped\n", line_no);
            ++refused;
            return;
        }
        if (batch.empty()) first_held = Clock::now();
        batch.push_back(std::move(strLine));
    };
    std::string line;
    bool overlong = false;  // the current line passed kMaxMsgBytes: dropped to its end
    bool end = false;
    char buffer[65536];
    while (!end && !g_stop) {
        // Held lines go after 100 ms at most, however slowly input comes.
        int wait = 200;
        if (!batch.empty()) {
            auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_held).count();
            wait = static_cast<int>(std::max<long long>(0, 100 - held));
        }
        pollfd in{0, POLLIN, 0};
        int ready = poll(&in, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (!flush()) return 1;
            continue;
        }
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            int e = errno;
            bool sent = flush();
            std::fprintf(stderr, "qelpush enqueue: reading line %zu failed: %s\n", line_no + 1, std::strerror(e));
            (void)sent;
            return 1;
        }
        if (n == 0) end = true;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c != '\n') {
                if (overlong) continue;
                if (line.size() >= kMaxMsgBytes) {
                    overlong = true;
                    line.clear();
                    std::fprintf(stderr, "qelpush enqueue: line %zu is over %zu bytes; skipped\n", line_no + 1,
                                 kMaxMsgBytes);
                    ++refused;
                    continue;
                }
                line += c;
                continue;
            }
            ++line_no;
            if (!overlong) take(line);
            line.clear();
            overlong = false;
        }
        if (end && !line.empty() && !overlong) {
            ++line_no;  // the last line, without its newline
            take(line);
        }
        // A batch whenever input has no more waiting, or at 1000 lines.
        pollfd more{0, POLLIN, 0};
        if (end || batch.size() >= 1000 || poll(&more, 1, 0) == 0)
            if (!flush()) return 1;
    }
    if (!flush()) return 1;
    if (g_stop && !line.empty())
        std::fprintf(stderr, "qelpush enqueue: stopped by a signal; line %zu, not yet complete, not added\n",
                     line_no + 1);
    std::fprintf(stderr, "qelpush enqueue: %zu added to %s%s\n", added, OneLine(o.stream, 200).c_str(),
                 refused ? (", " + std::to_string(refused) + " refused").c_str() : "");
    return refused ? 1 : 0;
}

}  // namespace qelpush

// `qelpush tokens`: the workers' dead-token ledger of one app and service,
// listed, exported, or edited. One thread, one command at a time.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/apps.h"
#include "cli/plugin.h"
#include "cli/setup.h"
#include "ledger.h"
#include "worker.h"

namespace qelpush {

namespace {

// One ledger entry as a JSON line: times as ms (export) or ISO 8601 UTC (list).
void PrintEntry(const std::string& strToken, const SDeadToken& e, bool bExport) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto time = [&](long long ms) {
        if (bExport) w.Int64(ms);
        else {
            std::string t = IsoTime(ms);
            w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
        }
    };
    w.StartObject();
    w.Key("token");
    w.String(strToken.data(), static_cast<rapidjson::SizeType>(strToken.size()));
    w.Key("since");
    time(e.nSince);
    w.Key("reason");
    w.String(e.strReason.data(), static_cast<rapidjson::SizeType>(e.strReason.size()));
    w.Key("at");
    time(e.nAt);
    w.EndObject();
    std::fwrite(buf.GetString(), 1, buf.GetSize(), stdout);
    std::fputc('\n', stdout);
}

int Fail(const char* pWhat, const std::string& strWhy, int nExit) {
    std::fprintf(stderr, "qelpush tokens: %s: %s\n", pWhat, OneLine(strWhy, 300).c_str());
    return nExit;
}

}  // namespace

int RunTokens(STokensOptions o) {
    static const char* const kServices[] = {"apns", "apns-sandbox", "fcm", "huawei", "umeng", "umeng-hd", "webpush"};
    bool known = false;
    for (const char* s : kServices) known = known || o.service == s;
    if (!known)
        return Fail("--service", "\"" + o.service + "\" is none of apns, apns-sandbox, fcm, huawei, umeng, umeng-hd, webpush",
                    2);
    if (o.app != kDefaultApp && !IsAppName(o.app)) return Fail("--app", "\"" + o.app + "\" is no app name", 2);
    if (o.action == "remove" && o.token.empty()) return Fail("remove", "needs --token", 2);
    if (o.action == "clear" && !o.token.empty()) return Fail("clear", "takes no --token (remove does)", 2);
    if (o.redis.empty() && std::getenv("QELPUSH_REDIS_URL")) o.redis = std::getenv("QELPUSH_REDIS_URL");
    if (o.redis.empty()) o.redis = kDefaultRedisUrl;
    std::vector<SRedisUrl> seeds;
    std::string error;
    for (const std::string& u : SplitRedisUrls(o.redis)) {
        SRedisUrl url;
        if (!ParseRedisUrl(u, url, error)) return Fail(("Redis URL " + MaskUserinfo(u)).c_str(), error, 2);
        seeds.push_back(url);
    }
    if (!FindClusterMode(seeds, o.cluster, o.cluster, error)) return Fail("--cluster: redis", error, 2);
    if (seeds.size() > 1 && !o.cluster)
        return Fail("redis", "several Redis URLs are the seeds of a cluster, and " + seeds.front().Shown() + " is none",
                    2);
    CRedisNodes redis;
    redis.Setup(seeds, o.cluster, 5000, nullptr);
    if (!redis.Connect(error)) return Fail(("redis " + seeds.front().Shown()).c_str(), error, 1);
    const std::string key = LedgerKey(o.app, o.service, o.cluster);
    auto command = [&](const std::vector<std::string>& vecArgs, int nType, CReply& r) {
        r = redis.Command(vecArgs);
        if (!r) return Fail(vecArgs[0].c_str(), redis.Error(), 1);
        if (r->type != nType && !(nType == REDIS_REPLY_STRING && r->type == REDIS_REPLY_NIL))
            return Fail(vecArgs[0].c_str(), r->type == REDIS_REPLY_ERROR ? ReplyText(r.get()) : "an unexpected answer",
                        1);
        return 0;
    };
    CReply r;
    if (o.action == "remove") {
        if (int rc = command({"HDEL", key, o.token}, REDIS_REPLY_INTEGER, r)) return rc;
        std::fprintf(stderr, "qelpush tokens: %s\n", r->integer ? "removed" : "not in the ledger");
        return r->integer ? 0 : 1;
    }
    if (o.action == "clear") {
        if (int rc = command({"HLEN", key}, REDIS_REPLY_INTEGER, r)) return rc;
        long long n = r->integer;
        if (int rc = command({"DEL", key}, REDIS_REPLY_INTEGER, r)) return rc;
        std::fprintf(stderr, "qelpush tokens: %lld entries removed\n", n);
        return 0;
    }
    const bool is_export = o.action == "export";
    size_t shown = 0, skipped = 0;
    SDeadToken e;
    auto show = [&](const std::string& strToken, const redisReply* v) {
        if (v->type == REDIS_REPLY_STRING && ParseDeadToken(v->str, v->len, e)) {
            PrintEntry(strToken, e, is_export);
            ++shown;
        } else {
            ++skipped;
        }
    };
    if (!o.token.empty()) {
        if (int rc = command({"HGET", key, o.token}, REDIS_REPLY_STRING, r)) return rc;
        if (r->type == REDIS_REPLY_NIL) {
            std::fprintf(stderr, "qelpush tokens: not in the ledger\n");
            return 1;
        }
        show(o.token, r.get());
    } else {
        std::string cursor = "0";
        do {
            if (int rc = command({"HSCAN", key, cursor, "COUNT", "1000"}, REDIS_REPLY_ARRAY, r)) return rc;
            if (r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY)
                return Fail("HSCAN", "an unexpected answer", 1);
            cursor = ReplyText(r->element[0]);
            const redisReply* fields = r->element[1];
            for (size_t i = 0; i + 1 < fields->elements; i += 2) show(ReplyText(fields->element[i]), fields->element[i + 1]);
        } while (cursor != "0" && !cursor.empty());
    }
    std::fflush(stdout);
    if (skipped) std::fprintf(stderr, "qelpush tokens: %zu values not in the ledger's form skipped\n", skipped);
    std::fprintf(stderr, "qelpush tokens: %zu entries\n", shown);
    return 0;
}

}  // namespace qelpush

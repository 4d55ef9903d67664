// The dead-token ledger's key, value and pipelines (see ledger.h).
#include "ledger.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qelpush {

std::string LedgerKey(const std::string& strApp, const std::string& strService, bool bCluster) {
    // App names hold no braces (A-Z a-z 0-9 . _ -): the tag is the app.
    return bCluster ? "qelpush:tokens:dead:{" + strApp + "}:" + strService
                    : "qelpush:tokens:dead:" + strApp + ":" + strService;
}

bool ParseDeadToken(const char* pText, size_t nLength, SDeadToken& e) {
    // A ledger entry is small; anything large is none of ours.
    if (nLength > 4096) return false;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(pText, nLength);
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto since = doc.FindMember("since"), at = doc.FindMember("at"), reason = doc.FindMember("reason");
    if (since == doc.MemberEnd() || !since->value.IsInt64() || at == doc.MemberEnd() || !at->value.IsInt64())
        return false;
    e.nSince = since->value.GetInt64();
    e.nAt = at->value.GetInt64();
    e.strReason.clear();
    if (reason != doc.MemberEnd() && reason->value.IsString())
        e.strReason.assign(reason->value.GetString(), reason->value.GetStringLength());
    return true;
}

std::string DeadTokenValue(const SDeadToken& e) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("since");
    w.Int64(e.nSince);
    w.Key("reason");
    w.String(e.strReason.data(), static_cast<rapidjson::SizeType>(e.strReason.size()));
    w.Key("at");
    w.Int64(e.nAt);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

std::string IsoTime(long long nMs) {
    std::time_t s = static_cast<std::time_t>(nMs >= 0 ? nMs / 1000 : (nMs - 999) / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char at[40];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03lldZ", at, ((nMs % 1000) + 1000) % 1000);
    return out;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Pipeline(CRedisNodes& redis, const std::vector<std::vector<std::string>>& vecCalls,
              std::vector<CReply>& vecReplies) {
    vecReplies.clear();
    vecReplies.resize(vecCalls.size());
    struct SPipe {
        CRedis* pNode;
        std::vector<size_t> vecItems;
    };
    std::vector<SPipe> pipes;
    bool all = true;
    for (size_t i = 0; i < vecCalls.size(); ++i) {
        CRedis* node = redis.NodeFor(CommandKey(vecCalls[i]));
        if (!node || !node->Connected()) {
            all = false;
            continue;
        }
        auto it = std::find_if(pipes.begin(), pipes.end(), [&](const SPipe& p) { return p.pNode == node; });
        if (it == pipes.end()) it = pipes.insert(pipes.end(), SPipe{node, {}});
        it->vecItems.push_back(i);
        node->Append(vecCalls[i]);
    }
    for (SPipe& p : pipes)
        if (!p.pNode->Flush()) redis.NodeFailed(p.pNode);
    std::vector<size_t> redirected;
    for (SPipe& p : pipes) {
        for (size_t i : p.vecItems) {
            CReply reply = p.pNode->GetReply();
            if (!reply) {
                redis.NodeFailed(p.pNode);
                all = false;
                break;  // the rest of this pipeline is lost with it
            }
            if (IsRedirect(reply.get())) redirected.push_back(i);
            vecReplies[i] = std::move(reply);
        }
    }
    for (size_t i : redirected) {
        vecReplies[i] = redis.Follow(std::move(vecReplies[i]), vecCalls[i]);
        if (!vecReplies[i]) all = false;
    }
    return all;
}

}  // namespace qelpush

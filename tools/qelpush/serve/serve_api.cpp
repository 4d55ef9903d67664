// The API, on the pool's threads: the paths, the key of an app's request
// (looked at before anything else), the messages handed to the plug-in (or
// added to the workers' stream with --queue), the results kept, health and
// metrics.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <sstream>

#include "cli/setup.h"
#include "queue/worker_json.h"
#include "serve_core.h"

namespace qelpush {
namespace serve {

namespace {

using CWriter = rapidjson::Writer<rapidjson::StringBuffer>;

SAnswer Error(int nStatus, const std::string& strText) {
    SAnswer a;
    a.nStatus = nStatus;
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    w.Key("error");
    w.String(strText.c_str(), static_cast<rapidjson::SizeType>(strText.size()));
    w.EndObject();
    a.strBody = buf.GetString();
    return a;
}

SAnswer Json(int nStatus, std::string strBody) {
    SAnswer a;
    a.nStatus = nStatus;
    a.strBody = std::move(strBody);
    return a;
}

// The value of NAME in a query (a=b&c=d), no escapes taken; whether it was there.
bool QueryValue(const std::string& strQuery, const char* pName, std::string& strValue) {
    std::stringstream in(strQuery);
    std::string part;
    while (std::getline(in, part, '&')) {
        size_t eq = part.find('=');
        if (part.substr(0, eq) == pName) {
            strValue = eq == std::string::npos ? std::string() : part.substr(eq + 1);
            return true;
        }
    }
    return false;
}

// Only the names this API knows: a typo is an error, not a default.
std::string UnknownQueryName(const std::string& strQuery, std::initializer_list<const char*> known) {
    std::stringstream in(strQuery);
    std::string part;
    while (std::getline(in, part, '&')) {
        std::string name = part.substr(0, part.find('='));
        if (name.empty()) continue;
        bool ok = false;
        for (const char* k : known) ok |= name == k;
        if (!ok) return name;
    }
    return std::string();
}

}  // namespace

CServer::SPrecheck CServer::Precheck(const CHttpRequest& req) {
    SPrecheck pre;
    ++m_requests;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    auto only = [&](const char* pAllow) {
        SAnswer a = Error(405, std::string("this path takes ") + pAllow + " only");
        a.strAllow = pAllow;
        return a;
    };
    if (path == "/v1/health" || path == "/metrics" || path == "/v1/openapi.json") {
        if (!get) pre.answer = only("GET, HEAD");
        else if (path == "/v1/health") pre.answer = Health();
        else if (path == "/metrics") pre.answer = MakeAnswer(200, MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
        else pre.answer = Json(200, kOpenApiJson);
        return pre;
    }
    const std::string prefix = "/v1/apps/";
    size_t slash = path.compare(0, prefix.size(), prefix) == 0 ? path.find('/', prefix.size()) : std::string::npos;
    std::string app = slash == std::string::npos ? std::string() : path.substr(prefix.size(), slash - prefix.size());
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (app.empty() || (rest != "/messages" && rest != "/results")) {
        pre.answer = Error(404, "no such path (see /v1/openapi.json)");
        return pre;
    }
    // The key first: without the right one nothing else is told, not even
    // whether the app exists.
    std::shared_ptr<const SServed> served = Served();
    if (served->bKeys) {
        auto auth = req.find(http::field::authorization);
        std::string key;
        if (auth != req.end()) {
            std::string value(auth->value());
            if (value.size() > 7 && (value.compare(0, 7, "Bearer ") == 0 || value.compare(0, 7, "bearer ") == 0))
                key = value.substr(7);
        }
        std::set<std::string> owners = key.empty() ? std::set<std::string>() : AppsOfKey(*served, KeyDigest(key));
        if (owners.empty()) {
            pre.answer = Error(401, key.empty() ? "no API key (Authorization: Bearer KEY)" : "a wrong API key");
            pre.answer->bAuthenticate = true;
            return pre;
        }
        if (!served->apps.count(app)) {
            pre.answer = Error(404, "no app " + OneLine(app, 64));
            return pre;
        }
        if (!owners.count(app)) {
            pre.answer = Error(403, "this key is not one of app " + app + "'s");
            return pre;
        }
    } else if (!served->apps.count(app)) {
        pre.answer = Error(404, "no app " + OneLine(app, 64));
        return pre;
    }
    if (rest == "/results") {
        if (!get) pre.answer = only("GET, HEAD");
        else pre.answer = Results(app, target.size() > path.size() ? target.substr(path.size() + 1) : std::string());
        return pre;
    }
    if (req.method() != http::verb::post) {
        pre.answer = only("POST");
        return pre;
    }
    if (m_draining) {
        pre.answer = Error(503, "stopping: no new messages");
        return pre;
    }
    pre.strApp = app;
    return pre;
}

void CServer::Handle(const CHttpRequest& req, const std::string& strApp, CAnswerFn fnAnswer) {
    std::string target(req.target());
    size_t q = target.find('?');
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    SAnswer a = Messages(req, strApp, query, fnAnswer);
    // An answer now, unless the reports give it later (fnAnswer taken).
    if (fnAnswer) fnAnswer(std::move(a));
}

SAnswer CServer::Messages(const CHttpRequest& req, const std::string& strApp, const std::string& strQuery,
                          CAnswerFn& fnAnswer) {
    std::string unknown = UnknownQueryName(strQuery, {"wait"});
    if (!unknown.empty()) return Error(400, "unknown query parameter \"" + OneLine(unknown, 64) + "\" (wait)");
    std::string wait_text = "true";
    QueryValue(strQuery, "wait", wait_text);
    if (wait_text != "true" && wait_text != "false") return Error(400, "wait is true or false");
    const bool wait = wait_text == "true" && !m_queue_mode;
    const std::string& body = req.body();
    rapidjson::Document doc;
    std::string why = ParseJson(doc, body.data(), body.size());
    if (!why.empty()) return Error(400, "the body is not JSON (" + why + ")");
    std::vector<const rapidjson::Value*> items;
    if (doc.IsObject()) {
        items.push_back(&doc);
    } else if (doc.IsArray()) {
        if (doc.Empty()) return Error(400, "the body is an empty array");
        if (doc.Size() > kMaxMessages)
            return Error(400, "the body holds " + std::to_string(doc.Size()) + " messages; at most " +
                                  std::to_string(kMaxMessages));
        for (const auto& v : doc.GetArray()) items.push_back(&v);
    } else {
        return Error(400, "the body is neither a JSON object nor an array of them");
    }
    std::shared_ptr<const SServed> served = Served();
    auto app = served->apps.find(strApp);
    if (app == served->apps.end()) return Error(404, "no app " + OneLine(strApp, 64));
    // The request's app is the path's: one naming another is refused.
    worker::CAppTable only{*app};
    std::vector<worker::SRequest> requests(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string where = doc.IsArray() ? "message " + std::to_string(i) + ": " : std::string();
        if (!items[i]->IsObject()) return Error(400, where + "not a JSON object");
        requests[i] = worker::ParseRequest(*items[i], only, strApp, m_queue_mode || m_plugin.SendJson,
                                           m_token_placeholder);
        std::string& error = requests[i].strError;
        if (!error.empty()) {
            // The worker's words for app 0's config are this server's too.
            size_t at = error.find("this worker's config");
            if (at != std::string::npos) error.replace(at, 20, "the config");
            return Error(400, where + error);
        }
        if (requests[i].nApp == 0 && m_failed.count(requests[i].strPluginService))
            return Error(503, where + "service \"" + requests[i].strService + "\" did not initialise here");
    }
    m_messages += items.size();
    if (m_queue_mode) return Enqueue(items, strApp);
    if (m_ledger) CheckTokens(requests);

    auto job = std::make_shared<SSendJob>();
    job->pBatch = std::make_shared<SBatch>();
    SBatch& batch = *job->pBatch;
    batch.bWait = wait;
    batch.vecEntries.resize(requests.size());
    batch.nLeft = requests.size();
    // A token the ledger knows: answered here, not sent (the batch is not
    // the reports' yet; the lock is for Keep's order).
    auto known = [&](SEntry& e, const std::string& strToken, long long nSince) {
        worker::SResult k;
        k.strOutcome = "invalid_token";
        k.strToken = strToken;
        k.strStatus = k.strAttempts = "0";
        k.strReason = "known invalid since " + IsoTime(nSince);
        k.strTime = worker::NowText();
        ++m_known_invalid;
        ++m_outcomes[PUSH_OUTCOME_TOKEN_INVALID];
        std::lock_guard<std::mutex> lock(m_board_mutex);
        e.vecResults.push_back(k);
        e.vecMsgIds.push_back(0);
        if (!batch.bWait) Keep(e, 0, k);
        if (e.Done()) --batch.nLeft;
    };
    auto since = [](const worker::SRequest& r, size_t t) {
        return t < r.vecDeadSince.size() ? r.vecDeadSince[t] : -1LL;
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        worker::SRequest& r = requests[i];
        SEntry& e = batch.vecEntries[i];
        e.strId = r.strId;
        e.strService = r.strService;
        e.strApp = strApp;
        if (!r.bMulti) {
            if (!r.vecTokens.empty()) e.strToken = r.vecTokens[0];
            if (since(r, 0) >= 0) {
                known(e, e.strToken, since(r, 0));
                continue;
            }
            SHandOver h;
            h.nEntry = i;
            if (r.bRich) h.strJson = std::move(r.strJson);
            else h.stTexts = r.stTexts;
            job->vecHandOvers.push_back(std::move(h));
            continue;
        }
        // A multicast: a result per token; a message per token, or per
        // group where the service takes a list, as the worker sends them.
        e.bMulti = true;
        e.nReports = r.vecTokens.size();
        std::vector<std::string> alive;
        alive.reserve(r.vecTokens.size());
        for (size_t t = 0; t < r.vecTokens.size(); ++t) {
            if (since(r, t) >= 0) known(e, r.vecTokens[t], since(r, t));
            else alive.push_back(r.vecTokens[t]);
        }
        const size_t group = r.bRich ? worker::MulticastGroup(r.strPluginService) : 1;
        for (size_t t = 0; t < alive.size(); t += group) {
            SHandOver h;
            h.nEntry = i;
            h.vecTokens.assign(alive.begin() + static_cast<long>(t),
                               alive.begin() + static_cast<long>(std::min(t + group, alive.size())));
            if (h.vecTokens.size() > 1) {
                std::vector<const std::string*> list;
                for (const auto& token : h.vecTokens) list.push_back(&token);
                worker::TokensJson(r, list, h.strJson);
            } else if (r.bRich) {
                worker::TokenJson(r, h.vecTokens[0], h.strJson);
            } else {
                h.stTexts = r.stTexts;
                h.stTexts.token = h.vecTokens[0];
            }
            job->vecHandOvers.push_back(std::move(h));
        }
    }
    job->vecRequests = std::move(requests);
    job->tGiveUp = Clock::now() + kBusyBudget;
    job->fnAnswer = std::move(fnAnswer);
    fnAnswer = nullptr;
    Send(job);
    return SAnswer{};
}

// One pipelined look-up of every token of the request's messages (a
// multicast's each); a later registered_at clears the entry and sends.
// Redis out of reach: sent unchecked (one line a second), the connection
// tried again after a second.
void CServer::CheckTokens(std::vector<worker::SRequest>& vecRequests) {
    std::vector<std::pair<std::string, std::string>> asks;
    std::vector<std::pair<size_t, size_t>> where;
    for (size_t i = 0; i < vecRequests.size(); ++i) {
        worker::SRequest& q = vecRequests[i];
        if (q.vecTokens.empty()) continue;
        q.vecDeadSince.assign(q.vecTokens.size(), -1);
        const std::string key = LedgerKey(q.strApp, q.strService, false);
        for (size_t t = 0; t < q.vecTokens.size(); ++t) {
            asks.emplace_back(key, q.vecTokens[t]);
            where.emplace_back(i, t);
        }
    }
    if (asks.empty()) return;
    std::vector<long long> since;
    std::string error;
    bool read = false;
    {
        std::lock_guard<std::mutex> lock(m_ledger_mutex);
        if (m_ledger_redis.Connected() || Clock::now() >= m_ledger_next_try) {
            read = CheckLedger(m_ledger_redis, asks, since, error);
            if (!read) {
                m_ledger_redis.Close();
                m_ledger_next_try = Clock::now() + std::chrono::seconds(1);
            }
        }
    }
    if (!read) {
        const long long now = NowMs();
        long long until = m_ledger_quiet_until_ms;
        if (!error.empty() && now >= until && m_ledger_quiet_until_ms.compare_exchange_strong(until, now + 1000))
            Log("redis: the dead-token ledger cannot be read (%s); sending unchecked meanwhile",
                OneLine(error, 200).c_str());
        return;
    }
    for (size_t k = 0; k < asks.size(); ++k) {
        if (since[k] < 0) continue;
        worker::SRequest& q = vecRequests[where[k].first];
        // Registered again after the service called it gone: valid again.
        if (q.nRegisteredAt > since[k]) m_ledger_writer.Remove(asks[k].first, asks[k].second);
        else q.vecDeadSince[where[k].second] = since[k];
    }
}

// Hands the job's messages to the plug-in from the next one on. A full
// queue passes in moments (the pool takes tasks fast): the same message is
// offered again after 2 ms, on a timer, never a wait of this thread, for
// kBusyBudget; then nothing taken is 429, or the rest of a request taken in
// part answers for itself.
void CServer::Send(const std::shared_ptr<SSendJob>& pJob) {
    SBatch& batch = *pJob->pBatch;
    const std::shared_ptr<SBatch>& pBatch = pJob->pBatch;
    for (; pJob->nNext < pJob->vecHandOvers.size(); ++pJob->nNext) {
        const size_t n = pJob->nNext;
        const SHandOver& h = pJob->vecHandOvers[n];
        const size_t i = h.nEntry;
        const worker::SRequest& r = pJob->vecRequests[i];
        uint64_t key;
        {
            std::lock_guard<std::mutex> lock(m_board_mutex);
            key = ++m_next_key;
            // Before the hand-over: the report may come before SendMsg returns.
            m_pending[key] = {pBatch, i, r.bMulti ? h.vecTokens.size() : 1};
        }
        CMessageRecord record(r.strPluginService, r.bRich ? SMessageTexts{} : h.stTexts);
        const int type = MessageType(r.strPluginService);
        const intptr_t user = static_cast<intptr_t>(key);
        int msg_id = r.nApp > 0 ? (r.bRich ? m_plugin.SendAppJson(r.nApp, type, h.strJson.c_str(), user)
                                           : m_plugin.SendAppMsg(r.nApp, record.Type(), record.Record(), user))
                                : (r.bRich ? m_plugin.SendJson(type, h.strJson.c_str(), user)
                                           : m_plugin.SendMsg(record.Type(), record.Record(), user));
        if (msg_id > 0) {
            ++pJob->nTaken;
            std::lock_guard<std::mutex> lock(m_board_mutex);
            batch.vecEntries[i].nMsgId = msg_id;
            continue;
        }
        const int refusal = m_plugin.LastRefusal();
        const bool busy = IsBusyRefusal(refusal);
        {
            std::lock_guard<std::mutex> lock(m_board_mutex);
            m_pending.erase(key);
        }
        if (busy && Clock::now() < pJob->tGiveUp && !m_draining) {
            ++m_busy_retries;
            if (!pJob->pRetry) pJob->pRetry = std::make_shared<asio::steady_timer>(m_io);
            pJob->pRetry->expires_after(std::chrono::milliseconds(2));
            pJob->pRetry->async_wait([this, pJob](boost::system::error_code) { Send(pJob); });
            return;
        }
        if (busy) ++m_busy;
        if (busy && n == 0) {
            // Nothing of it was taken: all of it may come again.
            SAnswer a = Error(429, "the plug-in's queue is full: send again in a moment");
            a.bRetryAfter = true;
            pJob->fnAnswer(std::move(a));
            return;
        }
        // Taken in part: this one answers for itself, each of its tokens.
        SEntry& e = batch.vecEntries[i];
        worker::SResult refused;
        refused.strOutcome = busy ? "failed" : "invalid_request";
        refused.strStatus = refused.strAttempts = "0";
        refused.strReason = busy ? "not sent: the plug-in's queue is full (send it again)"
                                 : std::string("refused by the plug-in: ") + RefusalText(refusal);
        refused.strTime = worker::NowText();
        std::lock_guard<std::mutex> lock(m_board_mutex);
        for (size_t t = 0; t < (r.bMulti ? h.vecTokens.size() : 1); ++t) {
            if (r.bMulti) refused.strToken = h.vecTokens[t];
            e.vecResults.push_back(refused);
            e.vecMsgIds.push_back(0);
            ++m_outcomes[busy ? 3 : 4];
            if (!batch.bWait) Keep(e, 0, refused);
        }
        if (e.Done()) --batch.nLeft;
    }
    if (batch.bWait) {
        batch.fnAnswer = std::move(pJob->fnAnswer);
        batch.pTimer = std::make_shared<asio::steady_timer>(
            m_io, std::chrono::milliseconds(static_cast<long long>(m_o.wait_limit * 1000)));
        std::weak_ptr<SBatch> weak = pBatch;
        batch.pTimer->async_wait([this, weak](boost::system::error_code ec) {
            auto b = weak.lock();
            if (!ec && b) Answer(b);
        });
        Seal(pBatch);
        return;
    }
    // wait=false: the message IDs now, the results at /results.
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    w.Key("messages");
    w.StartArray();
    {
        std::lock_guard<std::mutex> lock(m_board_mutex);
        for (const SEntry& e : batch.vecEntries) {
            w.StartObject();
            w.Key("id");
            w.String(e.strId.c_str(), static_cast<rapidjson::SizeType>(e.strId.size()));
            w.Key("msg_id");
            w.Int(e.nMsgId);
            w.EndObject();
        }
    }
    w.EndArray();
    w.EndObject();
    Seal(pBatch);
    pJob->fnAnswer(Json(202, buf.GetString()));
}

// --queue: each message as an entry of the workers' stream (its app named
// in it), as `qelpush enqueue` adds it; the entry IDs.
SAnswer CServer::Enqueue(const std::vector<const rapidjson::Value*>& vecItems, const std::string& strApp) {
    std::vector<std::vector<std::string>> commands;
    for (const rapidjson::Value* v : vecItems) {
        rapidjson::Document copy;
        copy.CopyFrom(*v, copy.GetAllocator());
        if (!copy.HasMember("app") && strApp != kDefaultApp)
            copy.AddMember("app", rapidjson::Value(strApp.c_str(), copy.GetAllocator()), copy.GetAllocator());
        rapidjson::StringBuffer buf;
        CWriter w(buf);
        copy.Accept(w);
        if (buf.GetSize() > kMaxMsgBytes)
            return Error(400, "a message is over " + std::to_string(kMaxMsgBytes) + " bytes (the workers' limit)");
        commands.push_back({"XADD", m_o.stream, "*", "msg", buf.GetString()});
    }
    std::vector<CReply> replies;
    std::string error;
    if (!RedisCommands(commands, replies, &error)) return Error(503, "redis: " + OneLine(error, 200));
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    w.Key("entries");
    w.StartArray();
    for (const CReply& r : replies) {
        if (!r || r->type != REDIS_REPLY_STRING) {
            w.Null();
            continue;
        }
        std::string id = ReplyText(r.get());
        w.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    }
    w.EndArray();
    w.EndObject();
    return Json(202, buf.GetString());
}

// The commands pipelined on the one connection (made again when lost);
// whether every one was answered (a Redis error is an answer).
bool CServer::RedisCommands(const std::vector<std::vector<std::string>>& vecCommands, std::vector<CReply>& vecReplies,
                            std::string* pError) {
    std::lock_guard<std::mutex> lock(m_redis_mutex);
    struct SWhy {
        CRedis& redis;
        std::string* pError;
        ~SWhy() {
            if (pError) *pError = redis.Error();
        }
    } why{m_redis, pError};
    for (int attempt = 0; attempt < 2; ++attempt) {
        vecReplies.clear();
        std::string error;
        if (!m_redis.Connected() && !m_redis.Connect(m_redis_url, 5000, error)) return false;
        for (const auto& c : vecCommands) m_redis.Append(c);
        for (size_t i = 0; i < vecCommands.size(); ++i) {
            CReply r = m_redis.GetReply();
            if (!r) break;
            vecReplies.push_back(std::move(r));
        }
        if (vecReplies.size() == vecCommands.size()) return true;
        // Lost before any answer: once more on a new connection. Lost after
        // some: those were added, and a second try would add them twice.
        if (!vecReplies.empty()) return false;
    }
    return false;
}

SAnswer CServer::Results(const std::string& strApp, const std::string& strQuery) {
    std::string unknown = UnknownQueryName(strQuery, {"after"});
    if (!unknown.empty()) return Error(400, "unknown query parameter \"" + OneLine(unknown, 64) + "\" (after)");
    std::string after_text = "0";
    QueryValue(strQuery, "after", after_text);
    if (m_queue_mode) return QueueResults(strApp, after_text);
    if (after_text.empty() || after_text.size() > 19 || after_text.find_first_not_of("0123456789") != std::string::npos)
        return Error(400, "after is a seq: a whole number");
    const uint64_t after = std::stoull(after_text);
    Trim();
    std::string out = "{\"results\":[";
    uint64_t last = after;
    size_t n = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_kept_mutex);
        auto it = std::upper_bound(m_kept.begin(), m_kept.end(), after,
                                   [](uint64_t a, const SKept& k) { return a < k.nSeq; });
        for (; it != m_kept.end(); ++it) {
            if (it->strApp != strApp) continue;
            if (n == kResultsPage) {
                more = true;
                break;
            }
            out += (n++ ? "," : "") + it->strJson;
            last = it->nSeq;
        }
    }
    out += "],\"last_seq\":" + std::to_string(last) + ",\"more\":" + (more ? "true" : "false") + "}";
    return Json(200, out);
}

// --queue: the workers' results stream, this app's entries after the entry ID given.
SAnswer CServer::QueueResults(const std::string& strApp, const std::string& strAfter) {
    std::string after = strAfter == "0" ? "0-0" : strAfter;
    size_t dash = after.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == after.size() || after.size() > 41 ||
        after.find_first_not_of("0123456789-") != std::string::npos || after.find('-', dash + 1) != std::string::npos)
        return Error(400, "after is a results entry ID (MS-SEQ)");
    std::vector<CReply> replies;
    std::string error;
    if (!RedisCommands({{"XRANGE", m_o.results, "(" + after, "+", "COUNT", std::to_string(kResultsPage)}}, replies,
                       &error))
        return Error(503, "redis: " + OneLine(error, 200));
    if (replies[0]->type != REDIS_REPLY_ARRAY) return Error(503, "redis: " + OneLine(ReplyText(replies[0].get()), 200));
    const redisReply* r = replies[0].get();
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    w.Key("results");
    w.StartArray();
    std::string last = after;
    for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (!e || e->type != REDIS_REPLY_ARRAY || e->elements != 2) continue;
        last = ReplyText(e->element[0]);
        const redisReply* f = e->element[1];
        std::map<std::string, std::string> fields;
        for (size_t j = 0; f && f->type == REDIS_REPLY_ARRAY && j + 1 < f->elements; j += 2)
            fields[ReplyText(f->element[j])] = ReplyText(f->element[j + 1]);
        if (fields["app"] != strApp) continue;
        w.StartObject();
        w.Key("result_entry");
        w.String(last.c_str(), static_cast<rapidjson::SizeType>(last.size()));
        for (const auto& kv : fields) {
            w.Key(kv.first.c_str(), static_cast<rapidjson::SizeType>(kv.first.size()));
            w.String(kv.second.c_str(), static_cast<rapidjson::SizeType>(kv.second.size()));
        }
        w.EndObject();
    }
    w.EndArray();
    w.Key("last_entry");
    w.String(last.c_str(), static_cast<rapidjson::SizeType>(last.size()));
    w.Key("more");
    w.Bool(r->elements == kResultsPage);
    w.EndObject();
    return Json(200, buf.GetString());
}

SAnswer CServer::Health() {
    std::vector<std::string> not_ready;
    if (m_queue_mode) {
        std::vector<CReply> replies;
        if (!RedisCommands({{"PING"}}, replies) || replies[0]->type == REDIS_REPLY_ERROR) not_ready.push_back("redis");
    } else {
        std::string stats = m_plugin.ReadStats();
        std::shared_ptr<const SServed> served = Served();
        for (const auto& app : served->apps)
            for (const std::string& s : app.second->stSetup.services) {
                std::string label = s == "umeng-hd" ? "umeng_hd" : s;
                if (stats.find("qelpush_provider_ready{app=\"" + app.first + "\",service=\"" + label + "\"} 1\n") ==
                    std::string::npos)
                    not_ready.push_back(app.first + "/" + s);
            }
    }
    if (m_draining) not_ready.push_back("stopping");
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    w.Key("status");
    w.String(not_ready.empty() ? "ok" : "unavailable");
    if (!not_ready.empty()) {
        w.Key("not_ready");
        w.StartArray();
        for (const auto& n : not_ready) w.String(n.c_str(), static_cast<rapidjson::SizeType>(n.size()));
        w.EndArray();
    }
    w.EndObject();
    return Json(not_ready.empty() ? 200 : 503, buf.GetString());
}

std::string CServer::MetricsText() {
    std::string text = m_queue_mode ? std::string() : m_plugin.ReadStats();
    size_t pending, kept;
    {
        std::lock_guard<std::mutex> lock(m_board_mutex);
        pending = m_pending.size();
    }
    {
        std::lock_guard<std::mutex> lock(m_kept_mutex);
        kept = m_kept.size();
    }
    std::ostringstream out;
    auto one = [&](const char* pName, const char* pType, const char* pHelp, unsigned long long n) {
        out << "# HELP " << pName << ' ' << pHelp << "\n# TYPE " << pName << ' ' << pType << '\n'
            << pName << ' ' << n << '\n';
    };
    one("qelpush_serve_requests_total", "counter", "HTTP requests read (their headers).", m_requests.load());
    one("qelpush_serve_messages_total", "counter", "Messages taken by POST .../messages.", m_messages.load());
    one("qelpush_serve_busy_total", "counter", "Messages the plug-in refused for a full queue past the 0.5 s of offering them again.",
        m_busy.load());
    one("qelpush_serve_busy_retries_total", "counter", "Messages offered again after a full queue (2 ms later).",
        m_busy_retries.load());
    if (m_ledger) {
        one("qelpush_serve_known_invalid_total", "counter", "Tokens answered from the dead-token ledger, not sent.",
            m_known_invalid.load());
        one("qelpush_serve_ledger_recorded_total", "counter", "Entries written to the dead-token ledger.",
            m_ledger_writer.Recorded());
    }
    one("qelpush_serve_slow_clients_cut_total", "counter", "Connections cut for a request or answer over 10 s.",
        m_cut_slow.load());
    one("qelpush_serve_too_large_total", "counter", "Requests refused for a body over 1 MiB.", m_too_large.load());
    one("qelpush_serve_connections", "gauge", "Connections held.", m_connections.load());
    one("qelpush_serve_pending", "gauge", "Messages handed to the plug-in, their report not yet come.", pending);
    one("qelpush_serve_results_kept", "gauge", "wait=false results kept for /results.", kept);
    out << "# HELP qelpush_serve_answers_total Answers, by status class.\n"
           "# TYPE qelpush_serve_answers_total counter\n";
    for (unsigned c = 1; c <= 5; ++c)
        out << "qelpush_serve_answers_total{class=\"" << c << "xx\"} " << m_answers[c].load() << '\n';
    out << "# HELP qelpush_serve_results_total Results of messages, by outcome.\n"
           "# TYPE qelpush_serve_results_total counter\n";
    for (size_t i = 0; i <= worker::kOutcomeCount; ++i)
        out << "qelpush_serve_results_total{outcome=\"" << (i < worker::kOutcomeCount ? worker::kOutcomes[i] : "pending")
            << "\"} " << m_outcomes[i].load() << '\n';
    return text + out.str();
}

}  // namespace serve
}  // namespace qelpush

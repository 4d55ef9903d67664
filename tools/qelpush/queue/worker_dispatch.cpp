// Dispatch into the plug-in, on the dispatcher threads: a request parsed
// (or refused), handed over with SendMsg, offered again while the plug-in is
// busy; and the plug-in's one report of each message, on its pool workers,
// turned into a result for the writer.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>

#include "cli/rich_message.h"
#include "cli/webpush.h"
#include "ledger.h"
#include "worker_core.h"
#include "worker_json.h"

namespace qelpush {
namespace worker {

CWorker* g_worker = nullptr;

void CWorker::OnReport(const PushServer_Report* p) {
    if (g_worker && p) g_worker->Report(*p);
}

// The plug-in's one report of a message (of each of its tokens, for a
// message that carries several): that token's outcome, as the service gave it.
void CWorker::Report(const PushServer_Report& stReport) {
    uint64_t v = static_cast<uint64_t>(stReport.pUserData);
    size_t slot = static_cast<size_t>(v & kSlotMask);
    size_t msg = static_cast<size_t>((v >> kSlotBits) & kMsgMask);
    uint32_t gen = static_cast<uint32_t>(v >> 32);
    // A plug-in built before the record grew fills neither.
    const bool has_token = stReport.nSize >= static_cast<int>(offsetof(PushServer_Report, nTokenInvalidSinceMs) +
                                                              sizeof stReport.nTokenInvalidSinceMs);
    const char* token = has_token ? stReport.pToken : nullptr;
    const long long since = has_token ? stReport.nTokenInvalidSinceMs : 0;
    const int outcome = stReport.nOutcome;
    std::string ledger_key, ledger_token;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (slot == 0 || slot > m_slots.size()) return;
        SSlot& s = m_slots[slot - 1];
        // A late report of a slot given up and used again.
        if (!s.bUsed || !s.bSent || s.nGen != gen || msg + 1 >= s.vecMsgStart.size()) return;
        size_t first = s.vecMsgStart[msg], end = s.vecMsgStart[msg + 1], index = s.vecTokens.size();
        if (end - first == 1) index = s.vecMsgTokens[first];
        else
            for (size_t k = first; token && k < end; ++k)
                if (!s.vecTokens[s.vecMsgTokens[k]].bDone && s.vecTokens[s.vecMsgTokens[k]].strToken == token) {
                    index = s.vecMsgTokens[k];
                    break;
                }
        if (index >= s.vecTokens.size() || s.vecTokens[index].bDone) return;  // none of its tokens, or twice
        STokenResult& t = s.vecTokens[index];
        if (s.bTaken) {
            // Another consumer claimed it during a pause and writes its result.
            FinishToken(slot - 1, t);
            return;
        }
        const bool left = outcome == PUSH_OUTCOME_DROPPED || (outcome == PUSH_OUTCOME_FAILED && m_o.keep_failed);
        if (left && !s.bMulti) {
            // Never sent (UnInit, no access token), or --keep-failed: no result,
            // no acknowledgement; a later claim offers it again.
            ++(outcome == PUSH_OUTCOME_DROPPED ? m_dropped : m_kept_failed);
            if (m_left_reason.empty()) m_left_reason = OneLine(stReport.pReason ? stReport.pReason : "", 128);
            t.bLeft = true;
            FinishToken(slot - 1, t);
            return;
        }
        // A multicast's other tokens have their results: this one's is a
        // failure, with the request in the dead stream.
        t.strOutcome = outcome >= 0 && outcome < 4 && outcome != PUSH_OUTCOME_DROPPED ? kOutcomes[outcome] : "failed";
        t.strNamed.clear();
        if (outcome == PUSH_OUTCOME_TOKEN_INVALID)
            t.strNamed = s.bMulti || !stReport.pInvalidToken ? t.strToken : stReport.pInvalidToken;
        else if (s.bMulti)
            t.strNamed = t.strToken;
        t.strStatus = std::to_string(stReport.nHttpStatus);
        t.strAttempts = std::to_string(stReport.nAttempts);
        t.strReason = stReport.pReason ? stReport.pReason : "";
        if (outcome == PUSH_OUTCOME_DROPPED) t.strReason = "left unsent: " + t.strReason;
        t.strTime = NowText();
        if (outcome == PUSH_OUTCOME_TOKEN_INVALID) {
            ledger_key = LedgerKey(s.strApp, s.strService, m_o.cluster);
            ledger_token = token ? std::string(token) : t.strToken;
        }
        FinishToken(slot - 1, t);
    }
    // Off the pool worker: the ledger's thread writes it.
    if (!ledger_key.empty() && !ledger_token.empty()) {
        SDeadToken entry;
        entry.nAt = NowMs();
        entry.nSince = since > 0 ? since : entry.nAt;
        entry.strReason = OneLine(stReport.pReason ? stReport.pReason : "", 128);
        m_ledger.Record(std::move(ledger_key), std::move(ledger_token), DeadTokenValue(entry));
    }
}

// Under m_mutex: one token's result is in.
void CWorker::FinishToken(size_t nSlot, STokenResult& t) {
    SSlot& s = m_slots[nSlot];
    t.bDone = true;
    if (s.nLeft > 0) --s.nLeft;
    if (s.nLeft == 0 && !s.bHanding) Complete(nSlot);
}

// Under m_mutex: every token of the entry has its result (or was left).
void CWorker::Complete(size_t nSlot) {
    SSlot& s = m_slots[nSlot];
    s.bSent = false;
    if (s.bTaken || s.vecTokens.empty() || (!s.bMulti && s.vecTokens[0].bLeft)) {
        ReleaseSlot(nSlot);
        return;
    }
    SResult r;
    r.nSlot = nSlot;
    if (s.bMulti) {
        r.bTokens = true;
        for (const STokenResult& t : s.vecTokens) r.bAlsoDead = r.bAlsoDead || t.strOutcome == "failed";
        r.strTime = NowText();
    } else {
        STokenResult& t = s.vecTokens[0];
        r.strOutcome.swap(t.strOutcome);
        r.strToken.swap(t.strNamed);
        r.strStatus.swap(t.strStatus);
        r.strAttempts.swap(t.strAttempts);
        r.strReason.swap(t.strReason);
        r.strTime = t.strTime.empty() ? NowText() : std::move(t.strTime);
        // A failure that may pass: the request with it in the dead stream too,
        // so nothing retryable vanishes with its acknowledgement.
        r.bAlsoDead = r.strOutcome == "failed";
    }
    m_results.push_back(std::move(r));
    m_result_cond.notify_one();
}

SRequest CWorker::Parse(const std::string& strMsg) const {
    SRequest q;
    // Most requests fit the stack buffer: no allocation for the tree.
    char value_buffer[4096], parse_buffer[1024];
    rapidjson::MemoryPoolAllocator<> value_pool(value_buffer, sizeof value_buffer);
    rapidjson::MemoryPoolAllocator<> parse_pool(parse_buffer, sizeof parse_buffer);
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> doc(
        &value_pool, sizeof parse_buffer, &parse_pool);
    std::string why = ParseJson(doc, strMsg.data(), strMsg.size());
    if (!why.empty()) {
        q.strError = "msg is not JSON (" + why + ")";
        return q;
    }
    if (!doc.IsObject()) {
        q.strError = "msg is not a JSON object";
        return q;
    }
    return ParseRequest(doc, *Apps(), kDefaultApp, m_plugin.SendJson != nullptr, m_token_placeholder);
}

namespace {

void RichRequest(SRequest& q, SRichOptions& stRich, const rapidjson::Value* pMessage, bool bSendJson);
void ReadTokens(const rapidjson::Value& v, SRequest& q);

}  // namespace

SRequest ParseRequest(const rapidjson::Value& doc, const CAppTable& apps, const std::string& strDefaultApp,
                      bool bSendJson, const std::string& strTokenPlaceholder) {
    SRequest q;
    SMessageTexts& t = q.stTexts;
    bool names_app = false, names_tokens = false;
    static const std::pair<const char*, std::string SMessageTexts::*> kTexts[] = {
        {"token", &SMessageTexts::token},     {"topic", &SMessageTexts::topic},
        {"body", &SMessageTexts::body},       {"title", &SMessageTexts::title},
        {"subtitle", &SMessageTexts::subtitle}, {"loc_key", &SMessageTexts::loc_key},
        {"title_loc_key", &SMessageTexts::title_loc_key}, {"ext", &SMessageTexts::ext},
        {"message", &SMessageTexts::message}, {"collapse_id", &SMessageTexts::collapse_id},
    };
    // The rich members: any of them sends through PushServer_SendJson.
    SRichOptions rich;
    bool is_rich = false;
    const rapidjson::Value* message_object = nullptr;
    static const std::pair<const char*, std::string SRichOptions::*> kRichTexts[] = {
        {"push_type", &SRichOptions::push_type},
        {"apns_id", &SRichOptions::apns_id},
        {"android_priority", &SRichOptions::android_priority},
        {"topic_target", &SRichOptions::topic_target},
        {"description", &SRichOptions::description},
    };
    static const std::pair<const char*, long long SRichOptions::*> kRichNumbers[] = {
        {"expiration", &SRichOptions::expiration},
        {"ttl", &SRichOptions::ttl},
    };
    for (const auto& m : doc.GetObject()) {
        const char* name = m.name.GetString();
        if (std::strlen(name) != m.name.GetStringLength()) {
            q.strError = "a member name holds a NUL character";
            continue;
        }
        auto shown = [&] { return OneLine(std::string(name, m.name.GetStringLength()), 64); };
        if (std::strcmp(name, "id") == 0) {
            if (m.value.IsString()) q.strId.assign(m.value.GetString(), m.value.GetStringLength());
            else if (m.value.IsInt64()) q.strId = std::to_string(m.value.GetInt64());
            else if (m.value.IsUint64()) q.strId = std::to_string(m.value.GetUint64());
            else q.strError = "member \"id\" is neither a text nor an integer";
            continue;
        }
        if (std::strcmp(name, "tokens") == 0) {
            names_tokens = true;
            ReadTokens(m.value, q);
            continue;
        }
        if (std::strcmp(name, "registered_at") == 0) {
            if (!m.value.IsInt64() || m.value.GetInt64() < 0)
                q.strError = "member \"registered_at\" is not a time in ms since 1970";
            else q.nRegisteredAt = m.value.GetInt64();
            continue;
        }
        const bool is_object = m.value.IsObject();
        // The objects: a text "message" stays the record's text.
        const rapidjson::Value** object = std::strcmp(name, "payload") == 0  ? &rich.pBase
                                          : std::strcmp(name, "policy") == 0 ? &rich.pPolicy
                                          : std::strcmp(name, "message") == 0 && is_object ? &message_object
                                                                                            : nullptr;
        if (object) {
            if (!is_object) q.strError = "member \"" + shown() + "\" is not an object";
            else *object = &m.value;
            is_rich = true;
            continue;
        }
        if (std::strcmp(name, "subscription") == 0) {
            if (!is_object) {
                q.strError = "member \"subscription\" is not an object";
                continue;
            }
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            m.value.Accept(w);
            q.strSubscription.assign(b.GetString(), b.GetSize());
            auto endpoint = m.value.FindMember("endpoint");
            if (endpoint != m.value.MemberEnd() && endpoint->value.IsString())
                q.strEndpoint.assign(endpoint->value.GetString(), endpoint->value.GetStringLength());
            continue;
        }
        if (std::strcmp(name, "urgency") == 0) {
            if (!m.value.IsString()) q.strError = "member \"urgency\" is not a text";
            else q.strUrgency.assign(m.value.GetString(), m.value.GetStringLength());
            continue;
        }
        if (std::strcmp(name, "data") == 0) {
            is_rich = true;
            if (!is_object) {
                q.strError = "member \"data\" is not an object";
                continue;
            }
            for (const auto& d : m.value.GetObject()) {
                if (!d.value.IsString()) {
                    q.strError = "member \"data\" holds a value that is not a text";
                    break;
                }
                rich.data.emplace_back(std::string(d.name.GetString(), d.name.GetStringLength()),
                                       std::string(d.value.GetString(), d.value.GetStringLength()));
            }
            continue;
        }
        if (std::strcmp(name, "priority") == 0) {
            is_rich = true;
            if (!m.value.IsInt() || m.value.GetInt() < 0) q.strError = "member \"priority\" is not 10, 5 or 1";
            else rich.priority = m.value.GetInt();
            continue;
        }
        bool number = false;
        for (const auto& k : kRichNumbers)
            if (std::strcmp(name, k.first) == 0) {
                number = is_rich = true;
                if (!m.value.IsInt64() || m.value.GetInt64() < 0)
                    q.strError = "member \"" + shown() + "\" is not a whole number of seconds";
                else rich.*k.second = m.value.GetInt64();
            }
        if (number) continue;
        std::string* text = nullptr;
        if (std::strcmp(name, "service") == 0) text = &q.strService;
        if (std::strcmp(name, "app") == 0) text = &q.strApp, names_app = true;
        for (const auto& k : kTexts)
            if (!text && std::strcmp(name, k.first) == 0) text = &(t.*k.second);
        for (const auto& k : kRichTexts)
            if (!text && std::strcmp(name, k.first) == 0) text = &(rich.*k.second), is_rich = true;
        if (!text) {
            q.strError = "unknown member \"" + shown() + "\"";
            continue;
        }
        if (!m.value.IsString()) {
            q.strError = "member \"" + shown() + "\" is not a text";
            continue;
        }
        text->assign(m.value.GetString(), m.value.GetStringLength());
        // The plug-in takes zero-terminated texts: a NUL would cut the text.
        if (text->find('\0') != std::string::npos) q.strError = "member \"" + shown() + "\" holds a NUL character";
    }
    if (!names_app) q.strApp = strDefaultApp;
    if (!q.strError.empty()) return q;
    // The plug-in would accept it and then drop the message unsent.
    for (char c : t.collapse_id)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            q.strError = "member \"collapse_id\" holds a control character";
            return q;
        }
    if (q.strService.empty()) {
        q.strError = "no \"service\"";
        return q;
    }
    q.strPluginService = q.strService == "apns-sandbox" ? "apns" : q.strService;
    const bool webpush = q.strService == "webpush";
    if (q.strPluginService != "apns" && !webpush && !IsService(q.strService)) {
        q.strError = "unknown service \"" + OneLine(q.strService, 64) +
                     "\" (apns, apns-sandbox, fcm, huawei, umeng, umeng-hd, webpush)";
        return q;
    }
    if (!webpush && (!q.strSubscription.empty() || !q.strUrgency.empty())) {
        q.strError = std::string("member \"") + (q.strUrgency.empty() ? "subscription" : "urgency") +
                     "\" is for webpush";
        return q;
    }
    // The app as the table has it now: one removed since is no app.
    auto found = apps.find(q.strApp);
    if (found == apps.end()) {
        q.strError = "no app " + OneLine(q.strApp, 64);
        return q;
    }
    const SServedApp& app = *found->second;
    q.nApp = app.nId;
    const bool app0 = app.nId == 0;
    if (!app.stSetup.services.count(q.strPluginService)) {
        q.strError = "service \"" + q.strService + "\" is not in " +
                     (app0 ? std::string("this worker's config") : "app " + app.stSetup.name + "'s config");
        return q;
    }
    if (q.strPluginService == "apns") {
        bool wants_sandbox = q.strService == "apns-sandbox";
        if (wants_sandbox != app.stSetup.sandbox) {
            q.strError = app0 ? "service \"" + q.strService + "\" is served by workers started " +
                                    (wants_sandbox ? "with" : "without") + " --sandbox"
                              : "app " + app.stSetup.name + " sends APNs to " +
                                    (app.stSetup.sandbox ? "the sandbox (\"apns-sandbox\")" : "production (\"apns\")");
            return q;
        }
    }
    if (webpush) {
        // {"subscription": {..}, "body": text | "payload": {..}, "ttl", "urgency", "topic"}
        if (names_tokens) {
            q.strError = "webpush takes one subscription, not \"tokens\"";
            return q;
        }
        if (q.strSubscription.empty()) {
            q.strError = "no \"subscription\"";
            return q;
        }
        if (!t.token.empty() || !t.title.empty() || !rich.push_type.empty() || !rich.data.empty()) {
            q.strError = "webpush takes subscription, body or payload, ttl, urgency and topic";
            return q;
        }
        std::string payload = t.body;
        if (rich.pBase) {
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            rich.pBase->Accept(w);
            payload.assign(b.GetString(), b.GetSize());
        }
        q.strJson = WebPushMessage(q.strSubscription, payload, rich.ttl, q.strUrgency, t.topic);
        q.bRich = true;
        // The ledger knows a subscription by its endpoint.
        q.vecTokens.push_back(q.strEndpoint);
        return q;
    }
    if (names_tokens) {
        if (!t.token.empty() || !rich.topic_target.empty()) {
            q.strError = std::string("members \"tokens\" and \"") + (t.token.empty() ? "topic_target" : "token") +
                         "\" both given";
            return q;
        }
        q.bMulti = true;
    } else if (t.token.empty() && (!is_rich || rich.topic_target.empty())) {
        q.strError = "no \"token\"";
        return q;
    } else if (!t.token.empty()) {
        q.vecTokens.push_back(t.token);
    }
    if (q.strPluginService == "apns" && t.topic.empty()) t.topic = app.stSetup.topic;
    if (is_rich) {
        // A multicast's message is built once, its token a placeholder.
        if (q.bMulti) t.token = strTokenPlaceholder;
        RichRequest(q, rich, message_object, bSendJson);
        if (q.bMulti && q.bRich) {
            size_t at = q.strJson.find(strTokenPlaceholder);
            if (at == std::string::npos || q.strJson.find(strTokenPlaceholder, at + 1) != std::string::npos) {
                q.strError = "the message could not be built for each token";
                q.bRich = false;
                return q;
            }
            q.nTokenAt = at;
            q.nTokenLength = strTokenPlaceholder.size();
            // A list goes where "token" was: only the top level's "token" member can be swapped.
            static const char kKey[] = "\"token\":\"";
            if (MulticastGroup(q.strPluginService) > 1 &&
                (at < sizeof kKey - 1 || q.strJson.compare(at - (sizeof kKey - 1), sizeof kKey - 1, kKey) != 0 ||
                 q.strJson.compare(at + q.nTokenLength, 1, "\"") != 0)) {
                q.strError = "the message could not be built for its tokens";
                q.bRich = false;
                return q;
            }
        }
    }
    return q;
}

namespace {

// "tokens": 1 to kMaxTokens texts, none empty, none with a NUL.
void ReadTokens(const rapidjson::Value& v, SRequest& q) {
    if (!v.IsArray()) {
        q.strError = "member \"tokens\" is not an array of texts";
        return;
    }
    if (v.Empty()) {
        q.strError = "member \"tokens\" is empty";
        return;
    }
    if (v.Size() > kMaxTokens) {
        q.strError = "member \"tokens\" holds over " + std::to_string(kMaxTokens) + " tokens";
        return;
    }
    q.vecTokens.reserve(v.Size());
    for (const auto& e : v.GetArray()) {
        if (!e.IsString()) {
            q.strError = "member \"tokens\" holds a value that is not a text";
            return;
        }
        std::string token(e.GetString(), e.GetStringLength());
        if (token.empty() || token.find('\0') != std::string::npos) {
            q.strError = "member \"tokens\" holds an empty text or a NUL character";
            return;
        }
        q.vecTokens.push_back(std::move(token));
    }
}

// A request with rich members: its PushServer_SendJson message, the base
// object under the name that service's message gives it.
void RichRequest(SRequest& q, SRichOptions& stRich, const rapidjson::Value* pMessage, bool bSendJson) {
    const SMessageTexts& t = q.stTexts;
    const std::string& service = q.strPluginService;
    const bool takes_message = service == "fcm" || service == "huawei";
    if (takes_message && stRich.pBase) {
        q.strError = "member \"payload\" is for apns and umeng (fcm and huawei take \"message\")";
        return;
    }
    if (!takes_message && pMessage) {
        q.strError = "member \"message\" is an object only for fcm and huawei";
        return;
    }
    static const std::pair<const char*, std::string SMessageTexts::*> kRecordOnly[] = {
        {"subtitle", &SMessageTexts::subtitle}, {"loc_key", &SMessageTexts::loc_key},
        {"title_loc_key", &SMessageTexts::title_loc_key}, {"ext", &SMessageTexts::ext},
        {"message", &SMessageTexts::message},
    };
    for (const auto& k : kRecordOnly)
        if (!(t.*k.second).empty()) {
            q.strError = std::string("member \"") + k.first + "\" is not taken with rich members";
            return;
        }
    if (!t.token.empty() && !stRich.topic_target.empty()) {
        q.strError = "members \"token\" and \"topic_target\" both given";
        return;
    }
    if (pMessage) stRich.pBase = pMessage;
    stRich.service = service;
    stRich.token = t.token;
    stRich.topic = t.topic;
    stRich.body = t.body;
    stRich.title = t.title;
    stRich.collapse_id = t.collapse_id;
    std::string why = BuildRichMessage(stRich, q.strJson);
    if (!why.empty()) {
        q.strError = OneLine(why, 128);
        return;
    }
    if (!bSendJson) {
        q.strError = "rich members need a plug-in with PushServer_SendJson";
        return;
    }
    q.bRich = true;
}

}  // namespace

void CWorker::DispatchLoop() {
    // Each dispatcher its own link for the ledger's checks. A batch's
    // lookups are asked, then the batch before is handed over while their
    // answers come: one round trip per batch, never waited out idle.
    SLedgerLink ledger;
    ledger.redis.Setup(m_seeds, m_o.cluster, 2000, &m_redirects);
    struct SBatch {
        std::vector<SRawEntry> vecEntries;
        std::vector<SRequest> vecRequests;
        SLedgerCheck stCheck;
    };
    SBatch held, next;  // held: asked, its answers not yet read
    for (;;) {
        next.vecEntries.clear();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // With a batch held, only what is there now.
            if (held.vecEntries.empty()) {
                m_dispatch_cond.wait(lock, [&] { return m_dispatch_stop || !m_dispatch.empty(); });
                if (m_dispatch.empty()) return;
            }
            // A batch of 32 keeps the dispatchers sharing the reader's reads.
            while (!m_dispatch.empty() && next.vecEntries.size() < 32) {
                next.vecEntries.push_back(std::move(m_dispatch.front()));
                m_dispatch.pop_front();
            }
        }
        next.vecRequests.clear();
        next.vecRequests.resize(next.vecEntries.size());
        for (size_t i = 0; i < next.vecEntries.size(); ++i) next.vecRequests[i] = Prepare(next.vecEntries[i]);
        if (!next.vecEntries.empty()) AskLedger(ledger, next.stCheck, next.vecRequests);
        if (!held.vecEntries.empty()) {
            AnswerLedger(ledger, held.stCheck, held.vecRequests);
            DispatchAll(held.vecEntries, held.vecRequests);
        }
        std::swap(held, next);
    }
}

// The entry parsed, unless it was delivered too often: an entry that crashed
// or stalled the workers before is never parsed again.
SRequest CWorker::Prepare(const SRawEntry& e) const {
    SRequest q;
    if (e.nDeliveries > m_o.max_deliveries) return q;
    static const std::string too_big = "msg is over " + std::to_string(kMaxMsgBytes) + " bytes (" +
                                       std::to_string(kMaxMultiMsgBytes) + " with \"tokens\")";
    if (!e.bHasMsg) q.strError = "no field \"msg\"";
    else if (e.bTooBig) q.strError = too_big;
    else {
        q = Parse(e.strMsg);
        if (e.strMsg.size() > kMaxMsgBytes && !q.bMulti) {
            q = SRequest();
            q.strError = too_big;
        }
    }
    return q;
}

// The message of one token: the record with its token, or the rich
// message with the token in its placeholder's place.
void TokenJson(const SRequest& q, const std::string& strToken, std::string& strJson) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.String(strToken.data(), static_cast<rapidjson::SizeType>(strToken.size()));
    strJson.assign(q.strJson, 0, q.nTokenAt);
    strJson.append(buf.GetString() + 1, buf.GetSize() - 2);  // without its quotes
    strJson.append(q.strJson, q.nTokenAt + q.nTokenLength, std::string::npos);
}

// How many tokens one plug-in message of a rich multicast carries: the
// services that take a list in one request, as many as they take.
size_t MulticastGroup(const std::string& strPluginService) {
    if (strPluginService == "huawei") return 1000;
    if (strPluginService == "umeng" || strPluginService == "umeng-hd") return 500;
    return 1;
}

// The rich multicast's message with "tokens": [..] where "token" was.
void TokensJson(const SRequest& q, const std::vector<const std::string*>& vecTokens, std::string& strJson) {
    static const char kKey[] = "\"token\":\"";
    const size_t key = sizeof kKey - 1;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartArray();
    for (const std::string* t : vecTokens) w.String(t->data(), static_cast<rapidjson::SizeType>(t->size()));
    w.EndArray();
    // RichRequest writes the placeholder as the top level's "token" (checked at Parse).
    strJson.assign(q.strJson, 0, q.nTokenAt - key);
    strJson.append("\"tokens\":").append(buf.GetString(), buf.GetSize());
    strJson.append(q.strJson, q.nTokenAt + q.nTokenLength + 1, std::string::npos);
}

// The entry's slot made ready for its messages, or its result queued (dead,
// invalid, known invalid, handed back): true when there is something to send.
bool CWorker::Stage(SRawEntry& e, SRequest& q, uint32_t& gen, size_t& messages) {
    const bool dead = e.nDeliveries > m_o.max_deliveries;
    const size_t slot = e.nSlot;
    bool send = !dead && q.strError.empty() && !g_stop;
    messages = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SSlot& s = m_slots[slot];
        s.strMsg.swap(e.strMsg);  // for the dead stream
        s.strId.swap(q.strId);
        s.strService = q.strService;
        s.strPluginService = q.strPluginService;
        s.strApp = q.strApp;
        if (!dead && q.strError.empty() && g_stop) {
            ReleaseSlot(slot);  // stopping: stays pending for the other workers
            return false;
        }
        if (s.bTaken) {  // another consumer's since a pause: sent and answered there
            ReleaseSlot(slot);
            return false;
        }
        s.bSent = send;  // the report may come before SendMsg returns here
        // A multicast's result waits for its last hand-over too; a single
        // message's report completes it at once (no more locking here).
        s.bHanding = send && q.bMulti;
        s.bMulti = q.bMulti;
        s.tSent = Clock::now();
        gen = s.nGen;
        s.vecTokens.resize(std::max<size_t>(1, q.vecTokens.size()));
        const size_t group = q.bMulti && q.bRich ? MulticastGroup(q.strPluginService) : 1;
        s.vecMsgStart.clear();
        s.vecMsgTokens.clear();
        s.nLeft = s.nHanded = 0;
        for (size_t i = 0; i < s.vecTokens.size(); ++i) {
            STokenResult& t = s.vecTokens[i];
            t.bDone = t.bLeft = false;
            if (i < q.vecTokens.size()) t.strToken = q.vecTokens[i];
            else t.strToken.clear();  // an FCM topic
            t.strNamed.clear(), t.strOutcome.clear(), t.strStatus.clear(), t.strAttempts.clear();
            t.strReason.clear(), t.strTime.clear();
            if (!send) continue;
            long long since = i < q.vecDeadSince.size() ? q.vecDeadSince[i] : -1;
            if (since >= 0) {
                // Known invalid: answered here, not sent.
                t.bDone = true;
                t.strOutcome = "invalid_token";
                t.strNamed = t.strToken;
                t.strStatus = t.strAttempts = "0";
                t.strReason = "known invalid since " + IsoTime(since);
                t.strTime = NowText();
                ++m_known_invalid;
                continue;
            }
            // A message per token, or per group where the plug-in takes a list.
            size_t open = s.vecMsgStart.empty() ? 0 : s.vecMsgTokens.size() - s.vecMsgStart.back();
            if (open == 0 || open >= group) s.vecMsgStart.push_back(static_cast<uint32_t>(s.vecMsgTokens.size()));
            s.vecMsgTokens.push_back(static_cast<uint32_t>(i));
            ++s.nLeft;
        }
        s.vecMsgStart.push_back(static_cast<uint32_t>(s.vecMsgTokens.size()));
        messages = s.vecMsgStart.size() - 1;
        if (send && messages == 0) {
            s.bHanding = false;
            Complete(slot);
            return false;
        }
    }
    SResult r;
    r.nSlot = slot;
    if (dead) {
        r.bDead = true;
        r.strReason = "delivered " + std::to_string(e.nDeliveries) + " times without a result";
        QueueResult(std::move(r));
        return false;
    }
    if (!q.strError.empty()) {
        r.strOutcome = "invalid_request";
        r.strReason = q.strError;
        QueueResult(std::move(r));
        return false;
    }
    if (q.nApp == 0 && m_failed.count(q.strPluginService)) {
        // --skip-failed-services: handed back for a worker whose provider
        // works, this delivery not counted.
        std::lock_guard<std::mutex> lock(m_mutex);
        SSlot& s = m_slots[slot];
        m_hand_back.push_back({s.strStream, s.strEntry, s.nDeliveries});
        s.bSent = s.bHanding = false;
        ReleaseSlot(slot);
        return false;
    }
    return true;
}

CWorker::ERefused CWorker::Refused(size_t slot, uint32_t gen, SRequest& q, size_t m, size_t messages, int refusal) {
    if (refusal == PUSH_REFUSED_NO_APP) {
        // Removed and added again under its name since it was looked up: the new one.
        std::shared_ptr<const CAppTable> apps = Apps();
        auto now = apps->find(q.strApp);
        if (now != apps->end() && now->second->nId != q.nApp) {
            q.nApp = now->second->nId;
            return ERefused::kAgainNow;
        }
    }
    const bool busy = IsBusyRefusal(refusal);
    // No app: removed after the request was looked up; its queued requests are not sent.
    const bool bad = refusal == PUSH_REFUSED_INVALID || refusal == PUSH_REFUSED_UNSUPPORTED ||
                     refusal == PUSH_REFUSED_NO_PROVIDER || refusal == PUSH_REFUSED_NO_APP;
    // Under m_mutex: message n's tokens get this result.
    auto finish = [&](size_t n, const std::string& strOutcome, const std::string& strReason) {
        SSlot& s = m_slots[slot];
        for (size_t k = s.vecMsgStart[n]; k < s.vecMsgStart[n + 1]; ++k) {
            STokenResult& t = s.vecTokens[s.vecMsgTokens[k]];
            if (t.bDone) continue;
            t.strOutcome = strOutcome;
            t.strReason = strReason;
            if (s.bMulti) t.strNamed = t.strToken;
            t.strTime = NowText();
            FinishToken(slot, t);
        }
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    SSlot& s = m_slots[slot];
    if (!s.bUsed || s.nGen != gen) return ERefused::kStop;  // given up meanwhile (its report overdue)
    bool reported = true;  // a report for it came all the same: that one is its result
    for (size_t k = s.vecMsgStart[m]; k < s.vecMsgStart[m + 1]; ++k)
        reported = reported && s.vecTokens[s.vecMsgTokens[k]].bDone;
    if (reported) return ERefused::kNext;
    if (s.bTaken) {
        // Another consumer's since a pause: nothing more sent from here.
        s.bHanding = false;
        for (size_t n = m; n < messages; ++n) finish(n, "", "");
        ReleaseSlot(slot);  // once only, whether the last finish did or not
        return ERefused::kStop;
    }
    if (!bad && (!busy || g_stop)) {
        // Stopping, or a refusal that says nothing about the request.
        if (!s.bMulti || s.nHanded == 0) {
            // Nothing of it with the plug-in: pending for the other
            // workers (or a later claim).
            if (!g_stop) {
                ++m_dropped;
                if (m_left_reason.empty()) m_left_reason = "refused with no reason";
            }
            s.bSent = s.bHanding = false;
            ReleaseSlot(slot);
            return ERefused::kStop;
        }
        // Part of a multicast sent: the rest fails, the request goes to the
        // dead stream, and nothing is sent twice.
        const std::string why =
            g_stop ? "left unsent: the worker stopped" : "left unsent: refused by the plug-in with no reason";
        for (size_t n = m; n < messages; ++n) finish(n, "failed", why);
        s.bHanding = false;
        if (s.nLeft == 0) Complete(slot);
        return ERefused::kStop;
    }
    if (bad) {
        finish(m, "invalid_request",
               refusal == PUSH_REFUSED_NO_APP ? "no app " + OneLine(q.strApp, 64)
                                              : std::string("refused by the plug-in: ") + RefusalText(refusal));
        return ERefused::kNext;
    }
    // Busy. Not acknowledged, so nothing is lost: the same message again.
    ++m_busy;
    return ERefused::kAgain;
}

// The entry's messages handed over one call each, offered again while the
// plug-in is busy.
void CWorker::SendEach(size_t slot, uint32_t gen, size_t messages, SRequest& q) {
    const int type = MessageType(q.strPluginService);
    std::string json;
    SMessageTexts texts;  // a multicast's, each token in turn
    for (size_t m = 0; m < messages; ++m) {
        if (q.bMulti) {
            std::lock_guard<std::mutex> lock(m_mutex);
            SSlot& s = m_slots[slot];
            if (!s.bUsed || s.nGen != gen) return;  // given up meanwhile (its report overdue)
            const std::string& token = s.vecTokens[s.vecMsgTokens[s.vecMsgStart[m]]].strToken;
            if (s.vecMsgStart[m + 1] - s.vecMsgStart[m] > 1) {
                std::vector<const std::string*> list;
                for (size_t k = s.vecMsgStart[m]; k < s.vecMsgStart[m + 1]; ++k)
                    list.push_back(&s.vecTokens[s.vecMsgTokens[k]].strToken);
                TokensJson(q, list, json);
            } else if (q.bRich) {
                TokenJson(q, token, json);
            } else {
                texts = q.stTexts, texts.token = token;
            }
        }
        const std::string& message_json = q.bMulti && q.bRich ? json : q.strJson;
        CMessageRecord record(q.strPluginService, q.bRich ? SMessageTexts{} : q.bMulti ? std::move(texts) : std::move(q.stTexts));
        const intptr_t user_data = UserData(slot, gen, m);
        for (;;) {
            int msg_id;
            if (q.nApp > 0)
                msg_id = q.bRich ? m_plugin.SendAppJson(q.nApp, type, message_json.c_str(), user_data)
                                 : m_plugin.SendAppMsg(q.nApp, record.Type(), record.Record(), user_data);
            else
                msg_id = q.bRich ? m_plugin.SendJson(type, message_json.c_str(), user_data)
                                 : m_plugin.SendMsg(record.Type(), record.Record(), user_data);
            if (msg_id > 0) {
                if (q.bMulti) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_slots[slot].nGen == gen) ++m_slots[slot].nHanded;
                }
                break;
            }
            const ERefused next = Refused(slot, gen, q, m, messages, m_plugin.LastRefusal());
            if (next == ERefused::kStop) return;
            if (next == ERefused::kNext) break;
            if (next == ERefused::kAgain) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (!q.bMulti) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    SSlot& s = m_slots[slot];
    if (!s.bUsed || s.nGen != gen) return;
    s.bHanding = false;
    if (s.nLeft == 0) Complete(slot);
}

void CWorker::DispatchAll(std::vector<SRawEntry>& vecEntries, std::vector<SRequest>& vecRequests) {
    std::vector<size_t> batched;
    std::vector<uint32_t> gens(vecEntries.size());
    for (size_t i = 0; i < vecEntries.size(); ++i) {
        SRequest& q = vecRequests[i];
        size_t messages = 0;
        if (!Stage(vecEntries[i], q, gens[i], messages)) continue;
        // One record, one message: batched; a multicast or a JSON message on its own.
        if (m_plugin.SendAppMsgBatch && !q.bMulti && !q.bRich && messages == 1) batched.push_back(i);
        else SendEach(vecEntries[i].nSlot, gens[i], messages, q);
    }
    if (batched.empty()) return;
    // Runs of one app and type, in the entries' order within each.
    auto key = [&](size_t i) { return std::make_pair(vecRequests[i].nApp, MessageType(vecRequests[i].strPluginService)); };
    std::stable_sort(batched.begin(), batched.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<size_t> run;
    for (size_t k = 0; k < batched.size(); ++k) {
        run.push_back(batched[k]);
        if (k + 1 == batched.size() || key(batched[k + 1]) != key(batched[k])) {
            SendBatch(run, vecEntries, vecRequests, gens);
            run.clear();
        }
    }
}

// Single records of one app and type: one call for them all, the busy ones
// offered again together; each refusal settles its own entry alone.
void CWorker::SendBatch(const std::vector<size_t>& vecRun, std::vector<SRawEntry>& vecEntries,
                        std::vector<SRequest>& vecRequests, const std::vector<uint32_t>& vecGens) {
    const int app = vecRequests[vecRun[0]].nApp;
    std::deque<CMessageRecord> records;
    std::vector<const void*> pointers;
    std::vector<intptr_t> users;
    int type = 0;
    for (size_t i : vecRun) {
        SRequest& q = vecRequests[i];
        records.emplace_back(q.strPluginService, std::move(q.stTexts));
        type = records.back().Type();
    }
    std::vector<size_t> pending(vecRun.size()), again;
    for (size_t k = 0; k < pending.size(); ++k) pending[k] = k;
    std::vector<int> ids, whys;
    while (!pending.empty()) {
        pointers.clear();
        users.clear();
        for (size_t k : pending) {
            pointers.push_back(records[k].Record());
            users.push_back(UserData(vecEntries[vecRun[k]].nSlot, vecGens[vecRun[k]], 0));
        }
        const int n = static_cast<int>(pending.size());
        ids.assign(pending.size(), -1);
        whys.assign(pending.size(), PUSH_REFUSED_NONE);
        if (m_plugin.SendAppMsgBatch(app, type, pointers.data(), users.data(), n, ids.data(), whys.data()) < 0) {
            const int why = m_plugin.LastRefusal();
            std::fill(whys.begin(), whys.end(), why);
        }
        again.clear();
        for (size_t j = 0; j < pending.size(); ++j) {
            if (ids[j] > 0) continue;
            const size_t k = pending[j], i = vecRun[k];
            const size_t slot = vecEntries[i].nSlot;
            SRequest& q = vecRequests[i];
            const ERefused next = Refused(slot, vecGens[i], q, 0, 1, whys[j]);
            if (next == ERefused::kAgain) {
                again.push_back(k);
            } else if (next == ERefused::kAgainNow) {
                // Its app is another one now: on its own, under the new ID.
                const intptr_t user = UserData(slot, vecGens[i], 0);
                for (ERefused now = next; now == ERefused::kAgain || now == ERefused::kAgainNow;) {
                    if (now == ERefused::kAgain) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    const int id = q.nApp > 0 ? m_plugin.SendAppMsg(q.nApp, type, records[k].Record(), user)
                                              : m_plugin.SendMsg(type, records[k].Record(), user);
                    if (id > 0) break;
                    now = Refused(slot, vecGens[i], q, 0, 1, m_plugin.LastRefusal());
                }
            }
        }
        pending.swap(again);
        if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace worker
}  // namespace qelpush

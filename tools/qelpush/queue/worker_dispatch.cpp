// Dispatch into the plug-in, on the dispatcher threads: a request parsed
// (or refused), handed over with SendMsg, offered again while the plug-in is
// busy; and the plug-in's one report of each message, on its pool workers,
// turned into a result for the writer.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cli/rich_message.h"
#include "cli/webpush.h"
#include "worker_core.h"
#include "worker_json.h"

namespace qelpush {
namespace worker {

CWorker* g_worker = nullptr;

void CWorker::OnReport(const PushServer_Report* p) {
    if (g_worker && p) g_worker->Report(*p);
}

// The plug-in's one report of a message: its outcome, as the service gave it.
void CWorker::Report(const PushServer_Report& stReport) {
    uint64_t v = static_cast<uint64_t>(stReport.pUserData);
    size_t slot = static_cast<size_t>(v & 0xffffffffu);
    uint32_t gen = static_cast<uint32_t>(v >> 32);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot == 0 || slot > m_slots.size()) return;
    SSlot& s = m_slots[slot - 1];
    // A late report of a slot given up and used again.
    if (!s.bUsed || !s.bSent || s.nGen != gen) return;
    s.bSent = false;
    if (s.bTaken) {
        // Another consumer claimed it during a pause and writes its result.
        ReleaseSlot(slot - 1);
        return;
    }
    int outcome = stReport.nOutcome;
    if (outcome == PUSH_OUTCOME_DROPPED || (outcome == PUSH_OUTCOME_FAILED && m_o.keep_failed)) {
        // Never sent (UnInit, no access token), or --keep-failed: no result,
        // no acknowledgement; a later claim offers it again.
        ++(outcome == PUSH_OUTCOME_DROPPED ? m_dropped : m_kept_failed);
        if (m_left_reason.empty()) m_left_reason = OneLine(stReport.pReason ? stReport.pReason : "", 128);
        ReleaseSlot(slot - 1);
        return;
    }
    SResult r;
    r.nSlot = slot - 1;
    r.strOutcome = outcome >= 0 && outcome < 4 ? kOutcomes[outcome] : "failed";
    if (outcome == PUSH_OUTCOME_TOKEN_INVALID && stReport.pInvalidToken) r.strToken = stReport.pInvalidToken;
    r.strStatus = std::to_string(stReport.nHttpStatus);
    r.strAttempts = std::to_string(stReport.nAttempts);
    if (stReport.pReason) r.strReason = stReport.pReason;
    // A failure that may pass: the request with it in the dead stream too,
    // so nothing retryable vanishes with its acknowledgement.
    r.bAlsoDead = outcome == PUSH_OUTCOME_FAILED;
    r.strTime = NowText();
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
    return ParseRequest(doc, *Apps(), kDefaultApp, m_plugin.SendJson != nullptr);
}

namespace {

void RichRequest(SRequest& q, SRichOptions& stRich, const rapidjson::Value* pMessage, bool bSendJson);

}  // namespace

SRequest ParseRequest(const rapidjson::Value& doc, const CAppTable& apps, const std::string& strDefaultApp,
                      bool bSendJson) {
    SRequest q;
    SMessageTexts& t = q.stTexts;
    bool names_app = false;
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
        return q;
    }
    if (t.token.empty() && (!is_rich || rich.topic_target.empty())) {
        q.strError = "no \"token\"";
        return q;
    }
    if (q.strPluginService == "apns" && t.topic.empty()) t.topic = app.stSetup.topic;
    if (is_rich) RichRequest(q, rich, message_object, bSendJson);
    return q;
}

namespace {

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
    std::vector<SRawEntry> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_dispatch_cond.wait(lock, [&] { return m_dispatch_stop || !m_dispatch.empty(); });
            if (m_dispatch.empty()) return;
            batch.clear();
            while (!m_dispatch.empty() && batch.size() < 32) {
                batch.push_back(std::move(m_dispatch.front()));
                m_dispatch.pop_front();
            }
        }
        for (SRawEntry& e : batch) Dispatch(e);
    }
}

void CWorker::Dispatch(SRawEntry& e) {
    // The delivery count first: an entry that crashed or stalled the
    // workers before is never parsed again.
    bool dead = e.nDeliveries > m_o.max_deliveries;
    SRequest q;
    if (!dead) {
        if (!e.bHasMsg) q.strError = "no field \"msg\"";
        else if (e.bTooBig) q.strError = "msg is over " + std::to_string(kMaxMsgBytes) + " bytes";
        else q = Parse(e.strMsg);
    }
    const size_t slot = e.nSlot;
    bool send = !dead && q.strError.empty() && !g_stop;
    uint32_t gen;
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
            return;
        }
        if (s.bTaken) {  // another consumer's since a pause: sent and answered there
            ReleaseSlot(slot);
            return;
        }
        s.bSent = send;  // the report may come before SendMsg returns here
        s.tSent = Clock::now();
        gen = s.nGen;
    }
    SResult r;
    r.nSlot = slot;
    if (dead) {
        r.bDead = true;
        r.strReason = "delivered " + std::to_string(e.nDeliveries) + " times without a result";
        QueueResult(std::move(r));
        return;
    }
    if (!q.strError.empty()) {
        r.strOutcome = "invalid_request";
        r.strReason = q.strError;
        QueueResult(std::move(r));
        return;
    }
    if (q.nApp == 0 && m_failed.count(q.strPluginService)) {
        // --skip-failed-services: handed back for a worker whose provider
        // works, this delivery not counted.
        std::lock_guard<std::mutex> lock(m_mutex);
        SSlot& s = m_slots[slot];
        m_hand_back.push_back({s.strStream, s.strEntry, s.nDeliveries});
        ReleaseSlot(slot);
        return;
    }
    CMessageRecord record(q.strPluginService, q.bRich ? SMessageTexts{} : q.stTexts);
    const int type = MessageType(q.strPluginService);
    for (;;) {
        int msg_id;
        if (q.nApp > 0)
            msg_id = q.bRich ? m_plugin.SendAppJson(q.nApp, type, q.strJson.c_str(), UserData(slot, gen))
                             : m_plugin.SendAppMsg(q.nApp, record.Type(), record.Record(), UserData(slot, gen));
        else
            msg_id = q.bRich ? m_plugin.SendJson(type, q.strJson.c_str(), UserData(slot, gen))
                             : m_plugin.SendMsg(record.Type(), record.Record(), UserData(slot, gen));
        if (msg_id > 0) return;
        int refusal = m_plugin.LastRefusal();
        if (refusal == PUSH_REFUSED_NO_APP) {
            // Removed and added again under its name since it was looked up: the new one.
            std::shared_ptr<const CAppTable> apps = Apps();
            auto now = apps->find(q.strApp);
            if (now != apps->end() && now->second->nId != q.nApp) {
                q.nApp = now->second->nId;
                continue;
            }
        }
        bool busy = IsBusyRefusal(refusal);
        // No app: removed after the request was looked up; its queued requests are not sent.
        bool bad = refusal == PUSH_REFUSED_INVALID || refusal == PUSH_REFUSED_UNSUPPORTED ||
                   refusal == PUSH_REFUSED_NO_PROVIDER || refusal == PUSH_REFUSED_NO_APP;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SSlot& s = m_slots[slot];
            // A report for it came all the same: that one is its result.
            if (!s.bSent || s.nGen != gen) return;
            if (s.bTaken) {
                s.bSent = false;
                ReleaseSlot(slot);
                return;
            }
            if (!busy || g_stop) s.bSent = false;
            if (!bad && (!busy || g_stop)) {
                // Stopping, or a refusal that says nothing about the request:
                // pending for the other workers (or a later claim).
                if (!g_stop) {
                    ++m_dropped;
                    if (m_left_reason.empty()) m_left_reason = "refused with no reason";
                }
                ReleaseSlot(slot);
                return;
            }
        }
        if (busy) {
            // Not acknowledged, so nothing is lost: the same entry again.
            ++m_busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        r.strOutcome = "invalid_request";
        r.strReason = refusal == PUSH_REFUSED_NO_APP ? "no app " + OneLine(q.strApp, 64)
                                                      : std::string("refused by the plug-in: ") + RefusalText(refusal);
        QueueResult(std::move(r));
        return;
    }
}

}  // namespace worker
}  // namespace qelpush

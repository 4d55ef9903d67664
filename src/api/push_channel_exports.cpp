// APNs broadcast channels: create, delete and list an app's channels. Each
// call builds its request with the app's APNs provider (its credential and
// environment), hands it to the delivery engine and waits on the caller's
// thread for the completion: the engine only signals, never waits.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Push_Server.h"
#include "message/push_json_message.h"
#include "message/push_msg_center_mgr.h"
#include "message/push_stats.h"
#include "net/push_engine.h"
#include "providers/push_apns_token_mgr.h"
#include "push_apps.h"
#include "thread_manager.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

using EOp = CAPNSTokenMgr::EChannelOp;

const char* OpName(EOp eOp) {
    switch (eOp) {
        case EOp::Create: return "create";
        case EOp::Delete: return "delete";
        case EOp::List: return "list";
    }
    return "?";
}

// A pool worker or an engine thread must never wait for the network: the
// answer it waits for may need that very thread.
bool OnPluginThread() {
    return CEnginePass::Current() || Qel::Base::CThreadManager::OnWorkerThread();
}

// What the completion hands to the waiting caller; shared, so that an
// answer after the caller gave up has somewhere to go.
struct SWait {
    std::mutex mutex;
    std::condition_variable cond;
    bool bDone = false;
    SHttpResult stResult;
};

int Refuse(EStatsRefusal eWhy) {
    NoteRefusal(eWhy);
    return -1;
}

// The service's reason, made safe, into the caller's buffer.
void GiveReason(const std::string& strReason, char* pReason, int nReasonSize) {
    if (!pReason || nReasonSize <= 0) return;
    std::string safe = LogSafe(strReason, 127);
    size_t n = std::min(safe.size(), static_cast<size_t>(nReasonSize) - 1);
    std::memcpy(pReason, safe.data(), n);
    pReason[n] = '\0';
}

// One channel request for app nApp: the answer in stResult, or -1 with the
// refusal noted (and logged) when none could be had.
int Exchange(int nApp, EOp eOp, const std::string& strBundleId, int nPolicy, const std::string& strChannelId,
             SHttpResult& stResult) {
    if (OnPluginThread()) {
        PUSH_LOG(LOG_ERROR, "APNs channel %s refused: called on a thread of the plug-in, which must not wait",
                 OpName(eOp));
        return Refuse(EStatsRefusal::Unsupported);
    }
    if (!PluginInitialised()) return Refuse(EStatsRefusal::NotInitialised);
    CApp* app = CAppRegistry::Get().Find(nApp);
    if (!app || !app->Enter()) {
        PUSH_LOG(LOG_ERROR, "APNs channel %s refused: app %d is no app", OpName(eOp), nApp);
        return Refuse(EStatsRefusal::NoApp);
    }
    SHttpRequest request;
    bool made = false;
    {
        struct SLeave {
            CApp* p;
            ~SLeave() { p->Leave(); }
        } leave{app};
        auto* apns = dynamic_cast<CAPNSTokenMgr*>(app->Provider(EStatsService::Apns));
        if (!apns) {
            PUSH_LOG(LOG_ERROR, "APNs channel %s refused: app %d has no APNs credential", OpName(eOp), nApp);
            return Refuse(EStatsRefusal::NoProvider);
        }
        made = apns->MakeChannelRequest(eOp, strBundleId, nPolicy, strChannelId, request);
    }
    if (!made) return Refuse(EStatsRefusal::Invalid);
    IHttpEngine* engine = DeliveryEngine();
    if (!engine) return Refuse(EStatsRefusal::NotInitialised);
    auto wait = std::make_shared<SWait>();
    long seconds = request.nTimeoutSeconds;
    bool submitted = engine->Submit(std::move(request), [wait](SHttpResult&& stAnswer) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->stResult = std::move(stAnswer);
        wait->bDone = true;
        wait->cond.notify_all();
    });
    if (!submitted) return Refuse(EStatsRefusal::NotInitialised);
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The engine ends the transfer at its limit; the margin covers a stream still waiting for its connection.
    if (!wait->cond.wait_for(lock, std::chrono::seconds(seconds + 5), [&] { return wait->bDone; })) {
        PUSH_LOG(LOG_ERROR, "APNs channel %s of app %d: no answer within %ld s", OpName(eOp), nApp, seconds + 5);
        return Refuse(EStatsRefusal::QueueFull);
    }
    stResult = std::move(wait->stResult);
    if (stResult.nCode != 0 || stResult.nStatus == 0) {
        PUSH_LOG(LOG_ERROR, "APNs channel %s of app %d failed: transfer error %d %s", OpName(eOp), nApp,
                 stResult.nCode, LogSafe(stResult.strError, 127).c_str());
        return Refuse(EStatsRefusal::QueueFull);
    }
    return 0;
}

// An answer that is not the one asked for: its reason logged and handed back.
int Refused(EOp eOp, int nApp, const SHttpResult& stResult, char* pReason, int nReasonSize) {
    std::string reason;
    rapidjson::Document doc;
    doc.Parse(stResult.strBody.c_str(), stResult.strBody.size());
    if (!doc.HasParseError() && doc.IsObject()) {
        auto m = doc.FindMember("reason");
        if (m != doc.MemberEnd() && m->value.IsString()) reason.assign(m->value.GetString(), m->value.GetStringLength());
    }
    if (reason.empty()) reason = "HTTP " + std::to_string(stResult.nStatus);
    PUSH_LOG(LOG_ERROR, "APNs channel %s of app %d refused: %ld %s", OpName(eOp), nApp, stResult.nStatus,
             LogSafe(reason, 127).c_str());
    GiveReason(reason, pReason, nReasonSize);
    return Refuse(stResult.nStatus >= 500 || stResult.nStatus == 429 ? EStatsRefusal::QueueFull
                                                                      : EStatsRefusal::Invalid);
}

bool CheckBundle(const char* pBundleId, const char* pCall) {
    if (pBundleId && IsApnsBundleId(pBundleId)) return true;
    PUSH_LOG(LOG_ERROR, "%s refused: the bundle ID is not letters, digits, '.' and '-'", pCall);
    return false;
}

}  // namespace

extern "C" PUSH_SERVER_API int PushServer_ApnsCreateChannel(int nApp, const char* pBundleId, int nStoragePolicy,
                                                           char* pChannelId, int nChannelIdSize, char* pReason,
                                                           int nReasonSize) try {
    if (pReason && nReasonSize > 0) pReason[0] = '\0';
    if (!CheckBundle(pBundleId, "PushServer_ApnsCreateChannel")) return Refuse(EStatsRefusal::Invalid);
    if ((nStoragePolicy != 0 && nStoragePolicy != 1) || !pChannelId || nChannelIdSize <= 0) {
        PUSH_LOG(LOG_ERROR, "PushServer_ApnsCreateChannel refused: storage policy 0 or 1 and a buffer are needed");
        return Refuse(EStatsRefusal::Invalid);
    }
    pChannelId[0] = '\0';
    SHttpResult answer;
    if (Exchange(nApp, EOp::Create, pBundleId, nStoragePolicy, std::string(), answer) != 0) return -1;
    if (answer.nStatus != 201 && answer.nStatus != 200) return Refused(EOp::Create, nApp, answer, pReason, nReasonSize);
    if (!IsApnsChannelId(answer.strChannelId)) {
        PUSH_LOG(LOG_ERROR, "APNs channel create of app %d: the answer names no base64 channel ID", nApp);
        GiveReason("no channel ID in the answer", pReason, nReasonSize);
        return Refuse(EStatsRefusal::QueueFull);
    }
    if (answer.strChannelId.size() >= static_cast<size_t>(nChannelIdSize)) {
        // The channel exists now: its ID is logged, so it can still be deleted.
        PUSH_LOG(LOG_ERROR, "APNs channel %s of app %d made, but its ID does not fit the buffer of %d bytes",
                 answer.strChannelId.c_str(), nApp, nChannelIdSize);
        GiveReason("the channel ID does not fit the buffer", pReason, nReasonSize);
        return Refuse(EStatsRefusal::Invalid);
    }
    std::memcpy(pChannelId, answer.strChannelId.c_str(), answer.strChannelId.size() + 1);
    PUSH_LOG(LOG_INFO, "APNs channel %s made for %s (app %d)", answer.strChannelId.c_str(), pBundleId, nApp);
    return 0;
} catch (...) {
    return Refuse(EStatsRefusal::NoMemory);
}

extern "C" PUSH_SERVER_API int PushServer_ApnsDeleteChannel(int nApp, const char* pBundleId, const char* pChannelId,
                                                           char* pReason, int nReasonSize) try {
    if (pReason && nReasonSize > 0) pReason[0] = '\0';
    if (!CheckBundle(pBundleId, "PushServer_ApnsDeleteChannel")) return Refuse(EStatsRefusal::Invalid);
    if (!pChannelId || !IsApnsChannelId(pChannelId)) {
        PUSH_LOG(LOG_ERROR, "PushServer_ApnsDeleteChannel refused: the channel ID is not base64 of at most 64 bytes");
        return Refuse(EStatsRefusal::Invalid);
    }
    SHttpResult answer;
    if (Exchange(nApp, EOp::Delete, pBundleId, 0, pChannelId, answer) != 0) return -1;
    if (answer.nStatus != 204 && answer.nStatus != 200) return Refused(EOp::Delete, nApp, answer, pReason, nReasonSize);
    PUSH_LOG(LOG_INFO, "APNs channel %s of %s deleted (app %d)", pChannelId, pBundleId, nApp);
    return 0;
} catch (...) {
    return Refuse(EStatsRefusal::NoMemory);
}

extern "C" PUSH_SERVER_API int PushServer_ApnsListChannels(int nApp, const char* pBundleId, char* pBuffer,
                                                          int nBufferSize) try {
    if (!pBuffer || nBufferSize < 0) nBufferSize = 0;
    if (nBufferSize > 0) pBuffer[0] = '\0';
    if (!CheckBundle(pBundleId, "PushServer_ApnsListChannels")) return Refuse(EStatsRefusal::Invalid);
    SHttpResult answer;
    if (Exchange(nApp, EOp::List, pBundleId, 0, std::string(), answer) != 0) return -1;
    if (answer.nStatus != 200) return Refused(EOp::List, nApp, answer, nullptr, 0);
    rapidjson::Document doc;
    doc.Parse(answer.strBody.c_str(), answer.strBody.size());
    const rapidjson::Value* list = nullptr;
    // APNs has been seen answering a bare array as well as {"channels": [...]}.
    if (!doc.HasParseError() && doc.IsArray()) {
        list = &doc;
    } else if (!doc.HasParseError() && doc.IsObject()) {
        auto m = doc.FindMember("channels");
        if (m != doc.MemberEnd() && m->value.IsArray()) list = &m->value;
    }
    if (!list) {
        PUSH_LOG(LOG_ERROR, "APNs channel list of app %d: the answer holds no channel list", nApp);
        return Refuse(EStatsRefusal::QueueFull);
    }
    // Written anew: only channel IDs of APNs' form reach the host.
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartArray();
    for (const auto& v : list->GetArray()) {
        std::string id = v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
        if (!IsApnsChannelId(id)) {
            PUSH_LOG(LOG_ERROR, "APNs channel list of app %d: an entry is no channel ID", nApp);
            return Refuse(EStatsRefusal::QueueFull);
        }
        w.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    }
    w.EndArray();
    size_t len = text.GetSize();
    if (nBufferSize > 0) {
        size_t n = std::min(len, static_cast<size_t>(nBufferSize) - 1);
        std::memcpy(pBuffer, text.GetString(), n);
        pBuffer[n] = '\0';
    }
    return static_cast<int>(len);
} catch (...) {
    if (pBuffer && nBufferSize > 0) pBuffer[0] = '\0';
    return Refuse(EStatsRefusal::NoMemory);
}

}  // namespace Push_Server
}  // namespace Qel

/*
 * Sends messages to Huawei under a bearer token bought with the app ID and secret, and sorts the
 * answers into verdicts, per token for a multicast. SendMsgToMPU hands a message to Deliver;
 * PrepareRequest builds the body and ends in FinishRequest, and JudgeAnswer reads the reply. The
 * token's state is m_access_token plus an expired flag: GetAccessToken stores a token and clears
 * the flag, and the timer or DropAccessToken sets it again. m_token_mutex guards the token and the
 * timer object, while the timer's callback touches the flag alone.
 */
#include "push_huawei_mgr.h"

#include <curl/curl.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "message/push_json_message.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "proto.h"
#include "push_body_forms.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

// vecOut runs parallel to vecTokens, with 1 for each token the answer names; the return value
// counts the marks. For tokens {A, B, C} and {"illegal_tokens":["B","B"]} it becomes {0, 1, 0} and
// the result is 1.
size_t MarkNamedTokens(const std::string& strMsg, const std::vector<std::string>& vecTokens, std::vector<char>& vecOut) {
    // Sized before the parse, so text that is not a JSON object still leaves a full vector of
    // zeros beside the result 0.
    vecOut.assign(vecTokens.size(), 0);
    rapidjson::Document doc;
    doc.Parse(strMsg.c_str(), strMsg.size());
    if (doc.HasParseError() || !doc.IsObject()) return 0;
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < vecTokens.size(); ++i) at.emplace(vecTokens[i], i);
    size_t marked = 0;
    auto mark = [&](const rapidjson::Value& list) {
        if (!list.IsArray()) return;
        for (const auto& t : list.GetArray()) {
            if (!t.IsString()) continue;
            auto it = at.find(std::string(t.GetString(), t.GetStringLength()));
            // Names that were not in the request are ignored, and the test of vecOut keeps a token
            // listed twice, or under two reasons, from being counted twice.
            if (it != at.end() && !vecOut[it->second]) vecOut[it->second] = 1, ++marked;
        }
    };
    // Two answer shapes are read: a flat array in illegal_tokens, and an object in illegalTokens
    // whose members each hold an array of tokens, as in {"illegalTokens":{"reason":["B"]}}. An
    // absent or wrongly typed member marks nothing.
    auto v1 = doc.FindMember("illegal_tokens");
    if (v1 != doc.MemberEnd()) mark(v1->value);
    auto v3 = doc.FindMember("illegalTokens");
    if (v3 != doc.MemberEnd() && v3->value.IsObject())
        for (auto why = v3->value.MemberBegin(); why != v3->value.MemberEnd(); ++why) mark(why->value);
    return marked;
}

CHuaWeiMgr::CHuaWeiMgr(const std::string& strAppID, const std::string& strAppSecret)
    : CMsgCenterMgr(MPU_HUAWEI), m_app_id(strAppID), m_app_secret(strAppSecret) {}

CHuaWeiMgr::~CHuaWeiMgr() {
    // The timer's callable must never run on a destroyed provider.
    if (m_expires_timer) {
        m_expires_timer->Stop();
        m_expires_timer.reset();
    }
}

void CHuaWeiMgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CHuaWeiMgr is uinited!");
        return;
    }
    Deliver(stMsg);
}

bool CHuaWeiMgr::NeedsAccessToken() const { return true; }

// The second output is left untouched: there is no early renewal here, and a token counts as good
// until the flag is set. Flag and token are read under one lock, so a token being replaced is not
// handed out half way.
bool CHuaWeiMgr::UsableAccessToken(std::string& strToken, bool&) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    if (m_is_accesstoken_expiresed.load()) return false;
    strToken = m_access_token;
    return true;
}

// The old timer is stopped before a new token is requested. DropAccessToken leaves it running, and
// if it fired after the new token was stored it would mark that one expired.
bool CHuaWeiMgr::MakeTokenRequest(SHttpRequest& stRequest) {
    {
        std::lock_guard<std::mutex> lock(m_token_mutex);
        if (m_expires_timer) {
            m_expires_timer->Stop();
            m_expires_timer.reset();
            PUSH_LOG(LOG_INFO, "AccessToken has expired");
        }
    }
    stRequest.strUrl = GetEndpoint(EService::HuaweiOauth) + "/oauth2/v2/token";
    stRequest.vecHeaders = {"Content-type:application/x-www-form-urlencoded"};
    // Secret and ID are encoded because a character such as "&" inside them would otherwise end
    // the form field early.
    stRequest.strBody = "grant_type=client_credentials&client_secret=" + FormEncode(m_app_secret) +
                        "&client_id=" + FormEncode(m_app_id);
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    return true;
}

// Takes the lock for the whole of GetAccessToken, which therefore must not lock m_token_mutex
// itself: std::mutex is not recursive.
bool CHuaWeiMgr::TakeTokenAnswer(SHttpResult& stResult, std::string& strWhy) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    return GetAccessToken(stResult, strWhy) == 1;
}

// The caller must hold m_token_mutex. Returns 1 once a token is stored and its timer started; on 0
// the stored token and the expired flag are unchanged and strWhy holds the reason.
int CHuaWeiMgr::GetAccessToken(SHttpResult& stResult, std::string& strWhy) {
    int rc = stResult.nCode;
    const std::string& response = stResult.strBody;
    long status = stResult.nStatus;
    if (rc != 0) {
        PUSH_LOG(LOG_ERROR, "get access token to HuaWei fail : curlErrorCode - %d", rc);
        // The client secret stays out of the log.
        std::string shown = "grant_type=client_credentials&client_id=" + FormEncode(m_app_id);
        PUSH_LOG(LOG_ERROR, "PushData:\n %s", shown.c_str());
        strWhy = "token request: transfer error " + std::to_string(rc);
        return 0;
    }
    PUSH_LOG(LOG_INFO, "send to get access token to HuaWei success");

    proto::CRapidJsonProto doc;
    // The status is tested first, so the answer to any other status is parsed only further down,
    // for its error fields. A 200 that is not JSON also falls through to there and is logged as
    // raw text.
    if (status == 200 && doc.set_str(response)) {
        std::string token = doc.get_v("/access_token", "");
        int expires_in = doc.get_int_v("/expires_in", -1);
        // The token becomes a header line, and a timer of no lifetime never
        // fires: either way not a usable token.
        if (token.empty() || HasControlChar(token) || expires_in <= 0) {
            PUSH_LOG(LOG_ERROR, "get access_token from huawei fail: the answer holds no usable token or lifetime");
            strWhy = "token request: no usable token or lifetime";
            return 0;
        }
        m_access_token = token;
        m_expires_in = expires_in;
        // Cleared before the timer starts. In the other order a timer firing at once could have
        // its mark overwritten, and the expired token would stay in use.
        m_is_accesstoken_expiresed.store(false);
        m_expires_timer.reset(new CTimer([this] { AccessTokenHasExpired(); }));
        // A lifetime of 3600 s gives 3600000 ms. The product is 64-bit, but Start takes 32 bits,
        // so the cap must stay at or below 4294967 seconds or the cast would cut the value.
        uint64_t expires_ms = static_cast<uint64_t>(std::min(m_expires_in, kAccessTokenLifetimeMaxSeconds)) * 1000u;
        m_expires_timer->Start(static_cast<uint32_t>(expires_ms), false);
        PUSH_LOG(LOG_INFO, "start expires timer");
        PUSH_LOG(LOG_INFO, "get access_token from huawei success,expires_in:%d", m_expires_in);
        return 1;
    }
    strWhy = "token request: HTTP " + std::to_string(status);
    if (doc.set_str(response)) {
        PUSH_LOG(LOG_ERROR,
                 "get access_token from huawei success,httpcode:%d,error code:%d,sub_error:%d,error_description:%s",
                 static_cast<int>(status), doc.get_int_v("/error", -1), doc.get_int_v("/sub_error", -1),
                 LogSafe(doc.get_v("/error_description", "")).c_str());
        // Extends the reason: HTTP 400 with error 1101 reads "token request: HTTP 400 error 1101",
        // and -1 stands for an answer without a numeric error.
        strWhy += " error " + std::to_string(doc.get_int_v("/error", -1));
    } else {
        PUSH_LOG(LOG_ERROR, "parse back msg:%s fail,httpcode:%d", LogSafe(response).c_str(), static_cast<int>(status));
    }
    return 0;
}

// Takes the token the refused send used. When several sends are refused with the same token, the
// first clears it and the others find no match and return, so one refusal leads to one renewal.
void CHuaWeiMgr::DropAccessToken(const std::string& strAccessToken) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    // A token fetched meanwhile by another send stays.
    if (m_access_token != strAccessToken) return;
    m_access_token.clear();
    m_is_accesstoken_expiresed.store(true);
    PUSH_LOG(LOG_INFO, "AccessToken was refused: the next message fetches a new one");
}

// Runs from the timer and must not take m_token_mutex: MakeTokenRequest stops the timer while
// holding it, and a Stop that waits for the callback would deadlock. The token text stays, but
// UsableAccessToken looks at the flag first.
void CHuaWeiMgr::AccessTokenHasExpired() {
    m_is_accesstoken_expiresed.store(true);
    PUSH_LOG(LOG_INFO, "m_is_accesstoken_expiresed is true");
}

bool CHuaWeiMgr::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    // The base has put the access token in the context.
    if (stContext.pJson) {
        // The token list is handed over only for a multicast. JudgeAnswer later matches the answer
        // against the same vecTokens, so the list must not change in between.
        stRequest.strBody = HuaweiJsonBody(stContext.pJson, stContext.Multicast() ? &stContext.vecTokens : nullptr);
        if (stRequest.strBody.empty()) {
            stContext.strDropReason = "its JSON message could not be read";
            return false;
        }
        return FinishRequest(stMsg, stRequest, stContext);
    }
    const HUAWEI_INFO& info = stMsg.MSG_TYPE.stHuaWeiInfo;
    SBodyParts parts;
    if (!SplitRecordBody(info.pBody, parts, stContext.strDropReason)) return false;

    // Built as a document of its own because /message/data is a string holding JSON, not a nested
    // object. The result looks like
    // {"message":{"data":"{\"body\":\"hi\"}","token":["..."]},"validate_only":false}, with loc-key
    // and any title inside data too.
    proto::CRapidJsonProto data;
    data.set_v("/body", parts.strText);
    data.set_v("/loc-key", std::string(LogText(info.pLocKey)));
    if (!parts.strTitle.empty()) data.set_v("/title", parts.strTitle);

    proto::CRapidJsonProto request;
    request.set_v("/message", std::string());
    void* message = request.get_node("/message");
    request.set_v("/message/data", data.get_str(0));
    // Huawei expects a list of tokens, so a record's single token is sent as a list of one.
    request.add_list_v(message, "token", std::string(LogText(info.pToken)));
    request.set_bool_v("/validate_only", false);
    stRequest.strBody = request.get_str(0);
    return FinishRequest(stMsg, stRequest, stContext);
}

// The common end of both kinds of message. strBody must be final by now, because the log text is
// copied from it; the bearer token goes into the header alone and so stays out of that text.
bool CHuaWeiMgr::FinishRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    stContext.strLogText = LogSafe(stRequest.strBody);

    // The app ID is a path segment: encoded, so it cannot change the path.
    stRequest.strUrl = GetEndpoint(EService::HuaweiPush) + "/v1/" + FormEncode(m_app_id) + "/messages:send";
    stRequest.vecHeaders = {"Content-type:application/json", "Authorization:Bearer " + stContext.strToken};
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    PUSH_LOG(LOG_DETAIL, "huawei begin send msg ID:%d", stMsg.nMsgID);
    return true;
}

void CHuaWeiMgr::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    PUSH_LOG(LOG_DETAIL, "huawei end send msg ID:%d", stMsg.nMsgID);
    SVerdict& v = stContext.Verdict();
    // The starting verdict, which stays for a transfer error or an answer that is not JSON; the
    // branches below change it only on firmer evidence.
    v.nOutcome = PUSH_OUTCOME_FAILED;
    bool delivered = false;
    long status = answer.nStatus;
    const std::string& request_text = stContext.strLogText;
    // 502 and 503 (flow control) pass; try again later.
    if (status == 502) v.eRetry = ERetry::Status502;
    if (status == 503) v.eRetry = ERetry::Status503;
    v.bRateLimited = status == 503;  // its traffic control
    if (answer.nCode != 0) {
        PUSH_LOG(LOG_ERROR, "push to HuaWei fail : curlErrorCode - %d,ID %d", answer.nCode, stMsg.nMsgID);
        PUSH_LOG(LOG_ERROR, "PushData:\n %s", request_text.c_str());
    } else {
        proto::CRapidJsonProto reply;
        if (!reply.set_str(answer.strBody)) {
            PUSH_LOG(LOG_ERROR, "parse back msg:%s fail,httpcode:%d", LogSafe(answer.strBody).c_str(),
                     static_cast<int>(status));
            // Without a readable code the status is the only sign of a refused access token.
            if (status == 401) DropAccessToken(stContext.strToken);
        } else {
            std::string code = reply.get_v("/code", "");
            std::string msg = reply.get_v("/msg", "");
            std::string request_id = reply.get_v("/requestId", "");
            bool partial = false;
            // Code 80100000 counts as a partial success only for a multicast whose answer names at
            // least one of its tokens. Otherwise it falls through to the failure branch, where a
            // 200 with this code ends as REJECTED.
            if (status == 200 && code == "80100000" && stContext.Multicast()) {
                // Some tokens failed: the answer names them; the others went.
                partial = MarkNamedTokens(msg, stContext.vecTokens, v.vecTokenInvalid) > 0;
                // Leaves the per-token marks empty instead of a row of zeros when no token could
                // be matched.
                if (!partial) v.vecTokenInvalid.clear();
            }
            if (partial) {
                PUSH_LOG(LOG_INFO, "push to huawei partly success,httpcode:%d,code:%s,requsetld:%s,ID %d,failed %zu of %zu",
                         static_cast<int>(status), LogSafe(code).c_str(), LogSafe(request_id).c_str(), stMsg.nMsgID,
                         static_cast<size_t>(std::count(v.vecTokenInvalid.begin(), v.vecTokenInvalid.end(), 1)),
                         stContext.vecTokens.size());
                // The message as a whole counts as delivered, while v.vecTokenInvalid tells which
                // tokens failed.
                delivered = true;
                v.nOutcome = PUSH_OUTCOME_DELIVERED;
                v.strReason = code;
            } else if (status == 200 && code == "80000000") {
                PUSH_LOG(LOG_INFO, "push to huawei success,httpcode:%d,code:%s,msg:%s,requsetld:%s,push_msg is [%s]",
                         static_cast<int>(status), LogSafe(code).c_str(), LogSafe(msg).c_str(),
                         LogSafe(request_id).c_str(), request_text.c_str());
                delivered = true;
                v.nOutcome = PUSH_OUTCOME_DELIVERED;
            } else {
                PUSH_LOG(LOG_ERROR, "push to huawei fail,httpcode:%d,code:%s,msg:%s,requsetld:%s,push_msg is [%s]",
                         static_cast<int>(status), LogSafe(code).c_str(), LogSafe(msg).c_str(),
                         LogSafe(request_id).c_str(), request_text.c_str());
                v.strReason = code;
                // An expired or refused token: the next message fetches a new one.
                bool token_refused = code == "80200003" || code == "80200001" || status == 401;
                if (token_refused) DropAccessToken(stContext.strToken);
                // An invalid device token is decided first, whatever the status. REJECTED then
                // needs a cause in the message itself: a 400 with another code qualifies, while a
                // 503, a refused access token or code 81000001 keeps FAILED.
                if (code == "80300007")
                    v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
                else if (!token_refused && status < 500 && code != "81000001")
                    v.nOutcome = PUSH_OUTCOME_REJECTED;
            }
        }
    }
    // The one report for every path above, sent after the verdict is complete.
    ReportResults(stMsg, stContext, delivered, nullptr);
}

}  // namespace Push_Server
}  // namespace Qel

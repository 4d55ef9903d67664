/*
 * Sends each message to FCM as one POST in one of two wire formats, chosen in the constructor by
 * the shape of the credential. For HTTP v1, Init must succeed before any send, because it fills
 * the project ID, token path and private key that later steps read. A send enters at SendMsgToMPU
 * and goes through Deliver; PrepareRequest shapes it and JudgeAnswer turns the answer into a
 * verdict and a report. MakeTokenRequest signs an assertion, TakeTokenAnswer stores the token it
 * buys, and UsableAccessToken hands that token out under m_token_mutex until it expires or a 401
 * drops it.
 */
#include "push_fcm_mgr.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "message/push_json_message.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "proto.h"
#include "push_body_forms.h"
#include "util/push_log.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

namespace {

// A text that starts, after white space, with "{" is a service-account key.
bool IsServiceAccountKey(const std::string& strCredential) {
    // The first character that is not white space decides; empty or blank text gives false and is
    // handled as a legacy server key. The cast is needed because isspace is undefined for negative
    // char values.
    for (char c : strCredential) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        return c == '{';
    }
    return false;
}

// The path of an absolute URL ("/token"), or empty.
std::string UrlPath(const std::string& strUrl) {
    // The smart pointer frees the URL handle on every return. The path is a separate allocation
    // made by curl, so it is copied and then released with curl_free.
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    char* path = nullptr;
    // With flags 0 curl refuses a text without a scheme, which gives the empty result that Init
    // reports. A URL with a host but no path yields "/", not an empty string.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK)
        return std::string();
    std::string out(path);
    curl_free(path);
    return out;
}

const char kGrantType[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
const char kScope[] = "https://www.googleapis.com/auth/firebase.messaging";
// Added to "iat" to give "exp" in the signed claims; Google accepts at most one hour.
constexpr int kAssertionSeconds = 3600;
// A token is renewed when this much of its life is left, or half its
// lifetime for a shorter one: never sooner than half its lifetime after it
// came, so a token service giving short tokens is not asked again and again.
constexpr int kRenewBeforeSeconds = 300;

}  // namespace

// Nothing is validated here, since a constructor has no return value to refuse with; Init does the
// checks. With a service-account key m_auth_header stays empty.
CFCMgr::CFCMgr(const std::string& strCredential) : CMsgCenterMgr(MPU_FCM) {
    if (IsServiceAccountKey(strCredential)) {
        m_v1 = true;
        m_key_text = strCredential;
    } else {
        m_auth_header = "Authorization:key=" + strCredential;
    }
}

// Matters when Init never ran and the key text is still held. After a v1 Init the string is empty,
// and the call then wipes zero bytes.
CFCMgr::~CFCMgr() { OPENSSL_cleanse(&m_key_text[0], m_key_text.size()); }

int CFCMgr::Init() {
    if (!m_v1 && HasControlChar(m_auth_header)) {
        // The key becomes a header line; a control character would add others.
        PUSH_LOG(LOG_ERROR, "FCM server key refused: it holds a control character");
        return -1;
    }
    if (m_v1) {
        proto::CRapidJsonProto key;
        bool parsed = key.set_str(m_key_text);
        // Wiped before the parse result is looked at, so the error returns below leave no key in
        // m_key_text either. Init can therefore read the key only once per object.
        OPENSSL_cleanse(&m_key_text[0], m_key_text.size());  // the key now lives only in m_private_key
        m_key_text.clear();
        if (!parsed) {
            PUSH_LOG(LOG_ERROR, "FCM service account key is not JSON");
            return -1;
        }
        if (key.get_v("/type", "") != "service_account") {
            PUSH_LOG(LOG_ERROR, "FCM service account key: \"type\" is not \"service_account\"");
            return -1;
        }
        // All four members are checked before any is used, so the reads below need no empty checks
        // of their own. The log names the first missing member, never its value.
        for (const char* member : {"project_id", "private_key", "client_email", "token_uri"}) {
            if (key.get_v(std::string("/") + member, "").empty()) {
                PUSH_LOG(LOG_ERROR, "FCM service account key lacks \"%s\"", member);
                return -1;
            }
        }
        // A path segment of every send: encoded, so it cannot change the path.
        m_project_id = FormEncode(key.get_v("/project_id", ""));
        m_client_email = key.get_v("/client_email", "");
        m_token_uri = key.get_v("/token_uri", "");
        // Only the path is taken from the key, such as "/token"; the host comes from the
        // GoogleOauth endpoint setting. The full URI is kept because the claims need it unchanged
        // as "aud".
        m_token_path = UrlPath(m_token_uri);
        if (m_token_path.empty()) {
            PUSH_LOG(LOG_ERROR, "FCM service account key: \"token_uri\" is not a URL");
            return -1;
        }
        std::string pem = key.get_v("/private_key", "");
        m_private_key = ReadPrivateKey(pem);
        // Wiped before the key is tested, so a refused key does not leave its PEM text in this
        // buffer.
        OPENSSL_cleanse(&pem[0], pem.size());
        key.clear();
        // The null test has to come first, as the type query needs a real key. Another key type,
        // such as EC, can load from PEM but cannot make the RS256 signature named in the token
        // header, so it is refused here rather than at the first send.
        if (!m_private_key || EVP_PKEY_get_base_id(m_private_key.get()) != EVP_PKEY_RSA) {
            m_private_key.reset();
            PUSH_LOG(LOG_ERROR, "FCM service account key: \"private_key\" is not an RSA private key in PEM");
            return -1;
        }
    }
    // Reached only after the credential has passed its checks, so a refused one never initialises
    // the base.
    return CMsgCenterMgr::Init();
}

void CFCMgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CFCMgr has been uninted!");
        return;
    }
    Deliver(stMsg);
}

// Fills the request from either a ready JSON message or a record; false means the message is not
// sent and strDropReason says why. The JSON branch can use the v1 URL and token without asking
// m_v1, because TakesJson offers that form for v1 alone.
bool CFCMgr::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    if (stContext.pJson) {
        stRequest.strBody = FcmJsonBody(stContext.pJson);
        if (stRequest.strBody.empty()) {
            stContext.strDropReason = "its JSON message could not be read";
            return false;
        }
        stRequest.strUrl = GetEndpoint(EService::Fcm) + "/v1/projects/" + m_project_id + "/messages:send";
        stRequest.vecHeaders = {"Content-type:application/json", "Authorization: Bearer " + stContext.strToken};
        stRequest.strProxy = GetProxy();
        stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
        // The log text is taken from the body alone, so the Authorization header with its token
        // never enters it.
        stContext.strLogText = LogSafe(stRequest.strBody);
        PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
        return true;
    }
    const FCM_INFO& info = stMsg.MSG_TYPE.stFCMInfo;
    SBodyParts parts;
    if (!SplitRecordBody(info.pBody, parts, stContext.strDropReason)) return false;
    proto::CRapidJsonProto request;
    if (m_v1) {
        // The base has put the access token in the context.
        request.set_v("/message/token", std::string(LogText(info.pToken)));
        // The v1 body becomes {"message":{"token":...,"data":{"body":...,"loc-key":...}}}, with
        // "title" added only when there is one. FCM requires the values under data to be strings.
        request.set_v("/message/data/body", parts.strText);
        request.set_v("/message/data/loc-key", std::string(LogText(info.pLocKey)));
        if (!parts.strTitle.empty()) request.set_v("/message/data/title", parts.strTitle);
        stRequest.strUrl = GetEndpoint(EService::Fcm) + "/v1/projects/" + m_project_id + "/messages:send";
        stRequest.vecHeaders = {"Content-type:application/json", "Authorization: Bearer " + stContext.strToken};
    } else {
        // The node is set first so that get_node has something to return; the members are then
        // added through that pointer.
        request.set_v("/data", std::string());
        void* data = request.get_node("/data");
        request.add_v(data, "body", parts.strText);
        request.add_v(data, "loc-key", std::string(LogText(info.pLocKey)));
        if (!parts.strTitle.empty()) request.add_v(data, "title", parts.strTitle);
        request.set_v("/registration_ids[1]", std::string(LogText(info.pToken)));
        stRequest.strUrl = GetEndpoint(EService::Fcm) + "/fcm/send";
        stRequest.vecHeaders = {"Content-type:application/json", m_auth_header};
    }
    stRequest.strBody = request.get_str(0);
    stRequest.strProxy = GetProxy();
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    stContext.strLogText = LogSafe(stRequest.strBody);
    PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
    return true;
}

// Two results are kept apart: nCode is the transfer's own error and nStatus the HTTP status, which
// is looked at only once the transfer worked. Each path fills the verdict in the context, and the
// single ReportResult at the end passes it on.
void CFCMgr::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    PUSH_LOG(LOG_DETAIL, "after send msg ID:%d,  HttpPostXmlData:%ld", stMsg.nMsgID, static_cast<long>(answer.nCode));
    SVerdict& v = stContext.Verdict();
    bool delivered = false;
    if (answer.nCode != 0) {
        PUSH_LOG(LOG_ERROR, "post msg to FCM fail! msg id is [%d]: curlErrorCode - %d", stMsg.nMsgID, answer.nCode);
        PUSH_LOG(LOG_ERROR, "PushData:\n %s", stContext.strLogText.c_str());
        v.nOutcome = PUSH_OUTCOME_FAILED;
    } else if (m_v1) {
        delivered = JudgeV1Answer(stMsg, stContext, answer);
    } else {
        const std::string& response = answer.strBody;
        proto::CRapidJsonProto reply;
        // The legacy default is a failure whose retry follows the HTTP status; the branches below
        // change only what the answer's text tells them.
        v.nOutcome = PUSH_OUTCOME_FAILED;
        v.eRetry = RetryOfStatus(answer.nStatus);
        v.bRateLimited = answer.nStatus == 429;
        if (!reply.set_str(response)) {
            PUSH_LOG(LOG_ERROR, "parse back  fail!msg id is [%d], msg:%s", stMsg.nMsgID, LogSafe(response).c_str());
        } else if (reply.get_int_v("/failure", -1) < 1) {
            PUSH_LOG(LOG_INFO, "push success!msg id is [%d], msg:%s", stMsg.nMsgID, stContext.strLogText.c_str());
            // A 401 for a wrong key, or any other error status, is not a delivery.
            delivered = answer.nStatus == 200;
            if (delivered) v.nOutcome = PUSH_OUTCOME_DELIVERED;
        } else {
            PUSH_LOG(LOG_ERROR, "push fail!msg id is [%d], msg:%s, the response msg is:%s", stMsg.nMsgID,
                     stContext.strLogText.c_str(), LogSafe(response).c_str());
            // The one registration's own error, inside a 200.
            v.strReason = reply.get_v("/results[0]/error", "");
            if (v.strReason == "NotRegistered" || v.strReason == "InvalidRegistration") {
                v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
            } else if (v.strReason == "Unavailable" || v.strReason == "InternalServerError") {
                // These errors arrive inside a 200, whose status says nothing about retrying, so
                // the retry is set here. The outcome stays FAILED.
                v.eRetry = ERetry::ServiceBusy;
            } else {
                // Any other error text, including an absent one, counts as a refusal of this
                // message.
                v.nOutcome = PUSH_OUTCOME_REJECTED;
            }
        }
    }
    ReportResult(stMsg.nMsgID, delivered, nullptr, stMsg.pUserData, &stContext);
}

// Fills the verdict but leaves the message's own report to JudgeAnswer. In v1 the status alone
// proves delivery, so the body of a 200 is not parsed.
bool CFCMgr::JudgeV1Answer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    const FCM_INFO& info = stMsg.MSG_TYPE.stFCMInfo;
    SVerdict& v = stContext.Verdict();
    long status = answer.nStatus;
    if (status == 200) {
        PUSH_LOG(LOG_INFO, "push success!msg id is [%d], msg:%s", stMsg.nMsgID, stContext.strLogText.c_str());
        v.nOutcome = PUSH_OUTCOME_DELIVERED;
        return true;
    }
    proto::CRapidJsonProto reply;
    reply.set_str(answer.strBody);
    std::string error_status = reply.get_v("/error/status", "");
    std::string error_code;
    // The errorCode may sit in any entry of details, so the first eight are searched and the first
    // non-empty one wins. If details[0] has none and details[1] has "UNREGISTERED", the loop ends
    // after i = 1.
    for (int i = 0; i < 8 && error_code.empty(); ++i)
        error_code = reply.get_v("/error/details[" + std::to_string(i) + "]/errorCode", "");
    PUSH_LOG(LOG_ERROR, "push fail!msg id is [%d], httpcode:%d,status:%s,errorCode:%s", stMsg.nMsgID,
             static_cast<int>(status), LogSafe(error_status).c_str(), LogSafe(error_code).c_str());
    // The FCM errorCode is more exact than the general status: "UNREGISTERED" is kept in
    // preference to "NOT_FOUND".
    v.strReason = !error_code.empty() ? error_code : error_status;
    // The three status tests together form the condition; for other statuses, such as 400 or 401,
    // the verdict asks for no retry.
    v.eRetry = status == 429 || status == 500 || status == 503 ? RetryOfStatus(status) : ERetry::No;
    // RESOURCE_EXHAUSTED, QUOTA_EXCEEDED: the project's quota.
    v.bRateLimited = status == 429;
    // Must be tested before the status: FCM sends UNREGISTERED with a 404, which the next branch
    // would turn into REJECTED.
    if (error_code == "UNREGISTERED" || error_status == "UNREGISTERED") {
        // An extra report that carries the device token instead of a message ID; the message's own
        // report still follows in JudgeAnswer.
        if (info.pToken) ReportResult(0, false, info.pToken, 0);  // none for a topic or condition
        v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
    } else if (status == 400 || status == 403 || status == 404) {
        v.nOutcome = PUSH_OUTCOME_REJECTED;  // about this message or its token's sender
    } else {
        // Covers what is not about the message itself, such as 401, 429 and the 5xx statuses.
        v.nOutcome = PUSH_OUTCOME_FAILED;
    }
    // Passes the token this send used, not the current one, so a late 401 cannot discard a token
    // renewed meanwhile.
    if (status == 401) DropV1AccessToken(stContext.strToken);
    return false;
}

bool CFCMgr::NeedsAccessToken() const { return m_v1; }

// False leaves both outputs untouched. Between m_token_renew_at and m_token_expires it returns
// true with bRenewSoon set, so the token can still be used while a new one is fetched.
bool CFCMgr::UsableAccessToken(std::string& strToken, bool& bRenewSoon) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    auto now = std::chrono::steady_clock::now();
    if (m_access_token.empty() || now >= m_token_expires) return false;
    strToken = m_access_token;
    bRenewSoon = now >= m_token_renew_at;
    return true;
}

// Builds the JWT bearer grant: header, claims and signature, each in base64url and joined by dots.
// "iat" and "exp" are Unix times, so this needs the wall clock, while expiry is tracked on the
// steady clock, which does not jump when the system time is set.
bool CFCMgr::MakeTokenRequest(SHttpRequest& stRequest) {
    long long now = static_cast<long long>(ZUT_AnsiTimeFromTime(ZUT_TimeNow()));
    proto::CRapidJsonProto claims;
    claims.set_v("/iss", m_client_email);
    claims.set_v("/scope", std::string(kScope));
    claims.set_v("/aud", m_token_uri);
    claims.set_int64_v("/iat", now);
    claims.set_int64_v("/exp", now + kAssertionSeconds);
    // The signature covers exactly these bytes, so the same string is reused in the assertion
    // below. Serialising the claims a second time could change them and void the signature.
    std::string signing_input =
        Base64UrlEncode(std::string("{\"alg\":\"RS256\",\"typ\":\"JWT\"}")) + "." + Base64UrlEncode(claims.get_str(0));
    CMdCtx ctx(EVP_MD_CTX_new());
    std::string signature = DigestSign(ctx.get(), m_private_key.get(), signing_input);
    if (signature.empty()) {
        PUSH_LOG(LOG_ERROR, "signing the Google token request failed");
        return false;
    }
    std::string assertion = signing_input + "." + Base64UrlEncode(signature);
    stRequest.strUrl = GetEndpoint(EService::GoogleOauth) + m_token_path;
    stRequest.vecHeaders = {"Content-type:application/x-www-form-urlencoded"};
    stRequest.strBody = "grant_type=" + FormEncode(kGrantType) + "&assertion=" + FormEncode(assertion);
    stRequest.strProxy = GetProxy();
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    return true;
}

// Stores a token only after the transfer, status, token text and lifetime have all passed. On
// false the previous token and its times stay, so it remains usable until its own expiry; strWhy
// gets the reason.
bool CFCMgr::TakeTokenAnswer(SHttpResult& stResult, std::string& strWhy) {
    if (stResult.nCode != 0) {
        PUSH_LOG(LOG_ERROR, "get access token from Google fail : curlErrorCode - %d", stResult.nCode);
        strWhy = "token request: transfer error " + std::to_string(stResult.nCode);
        return false;
    }
    const std::string& response = stResult.strBody;
    long status = stResult.nStatus;
    proto::CRapidJsonProto answer;
    bool parsed = answer.set_str(response);
    std::string token = parsed ? answer.get_v("/access_token", "") : std::string();
    if (status != 200 || token.empty()) {
        // The answer of a failed grant holds no token, so it may be shown.
        std::string error = parsed ? answer.get_v("/error", "") : response;
        PUSH_LOG(LOG_ERROR, "get access token from Google fail,httpcode:%d,error:%s,error_description:%s",
                 static_cast<int>(status), LogSafe(error).c_str(),
                 LogSafe(parsed ? answer.get_v("/error_description", "") : std::string()).c_str());
        // A 400 with {"error":"invalid_grant"} gives "token request: HTTP 400 invalid_grant";
        // without readable JSON only the status is shown.
        strWhy = "token request: HTTP " + std::to_string(status) + (parsed && !error.empty() ? " " + error : "");
        return false;
    }
    // The token becomes a header line; without a lifetime it would never
    // be renewed.
    int expires_in = answer.get_int_v("/expires_in", 0);
    if (HasControlChar(token) || expires_in <= 0) {
        PUSH_LOG(LOG_ERROR, "get access token from Google fail: the answer holds no usable token or lifetime");
        strWhy = "token request: no usable token or lifetime";
        return false;
    }
    // The cap keeps a very large expires_in from holding a token for too long, and 1000LL makes
    // the product 64-bit.
    std::chrono::milliseconds life(1000LL * std::min(expires_in, kAccessTokenLifetimeMaxSeconds));
    // The later of the two moments wins. A life of 3600 s renews after max(3300, 1800) = 3300 s,
    // one of 400 s after max(100, 200) = 200 s; below 300 s the first term is negative and half
    // the life is used.
    std::chrono::milliseconds renew_after =
        std::max<std::chrono::milliseconds>(life - std::chrono::seconds(kRenewBeforeSeconds), life / 2);
    auto now = std::chrono::steady_clock::now();
    {
        // Token and both times change under one lock, so a send never sees a new token with old
        // times.
        std::lock_guard<std::mutex> lock(m_token_mutex);
        m_access_token = token;
        m_token_expires = now + life;
        m_token_renew_at = now + renew_after;
    }
    // After the store: once the line is there, sends use the new token.
    PUSH_LOG(LOG_INFO, "get access token from Google success,expires_in:%d", expires_in);
    return true;
}

void CFCMgr::DropV1AccessToken(const std::string& strToken) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    if (m_access_token == strToken) m_access_token.clear();  // a newer one stays
}

// Both checks come before the store, so a refused call leaves the old proxy in force. The port is
// a number, so only the host text can hold a control character.
int CFCMgr::SetProxy(std::string strProxy, int nPort) {
    // One byte more than the 127-character limit, for the terminating zero.
    char text[128] = {0};
    if (BoundedFormat(text, 127, "%s:%d", strProxy.c_str(), nPort) < 0) {
        PUSH_LOG(LOG_ERROR, "SetProxy refused: host and port are longer than 127 characters");
        return -1;
    }
    if (HasControlChar(strProxy)) {
        PUSH_LOG(LOG_ERROR, "SetProxy refused: the proxy holds a control character");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_proxy_mutex);
        m_proxy = text;
    }
    // Must follow the store: dropped earlier, handles could be opened again through the old proxy.
    // It runs after m_proxy_mutex is released, so the base is not called with that lock held.
    DropKeptHandles();  // a tunnel through the old proxy is not reused
    PUSH_LOG(LOG_INFO, "SetProxy : %s:%d", MaskUrlPassword(strProxy).c_str(), nPort);
    return 0;
}

// Returns a copy made under the lock, since SetProxy may replace the string while a send is using
// it.
std::string CFCMgr::GetProxy() {
    std::lock_guard<std::mutex> lock(m_proxy_mutex);
    return m_proxy;
}

}  // namespace Push_Server
}  // namespace Qel

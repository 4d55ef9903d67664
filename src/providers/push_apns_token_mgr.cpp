/*
 * Turns push messages into HTTP/2 requests for APNs and judges the answers, authenticating with an
 * ES256 provider token it signs itself or with a TLS client certificate. For a message,
 * PrepareRequest obtains the authorization line, picks a plain, JSON or broadcast builder and
 * records the token's tag; JudgeAnswer later sets the verdict and may drop exactly that token.
 * Workers share the kept token under one mutex, while the latest result is an atomic that decides
 * whether further sends are held back. Each builder first puts the common header lines in a shared
 * block, then adds what belongs to its message, and ends with ApplyCredential. Certificate mode
 * skips the token path and checks the certificate's expiry instead.
 */
#include "push_apns_token_mgr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "message/push_json_message.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "proto.h"
#include "util/push_crypto.h"
#include "util/push_log.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

CAPNSTokenMgr::CAPNSTokenMgr(const char* pTeamID, const char* pKeyID, const char* pAuthKey)
    : CMsgCenterMgr(MPU_APNS_TOKEN),
      m_team_id(pTeamID ? pTeamID : ""), m_key_id(pKeyID ? pKeyID : ""), m_auth_key(pAuthKey ? pAuthKey : "") {
    // Parsed once; the text stays only when it does not parse, so that
    // every request can log why it cannot be signed.
    m_key = ReadPrivateKey(m_auth_key);
    // The parsed key now does all the signing, so the secret text is overwritten before clear(),
    // which by itself only sets the length to zero and leaves the bytes in memory.
    if (m_key) {
        OPENSSL_cleanse(&m_auth_key[0], m_auth_key.size());
        m_auth_key.clear();
        // Connections apart from other teams' only where the IDs can name them.
        if (IsApnsIdText(m_team_id) && IsApnsIdText(m_key_id))
            m_connection_key = ApnsTokenConnectionKey(m_team_id, m_key_id, m_key.get());
    }
}

// Fills either the certificate fields or the token fields, never both. In certificate mode m_key
// stays null and no token is asked for; in token mode m_identity stays null, so ApplyCredential
// can copy it without a test.
CAPNSTokenMgr::CAPNSTokenMgr(const SApnsCredential& stCredential) : CMsgCenterMgr(MPU_APNS_TOKEN) {
    m_connection_key = stCredential.strConnectionKey;
    if (stCredential.eForm == SApnsCredential::EForm::Certificate) {
        m_cert_mode = true;
        m_identity = stCredential.pIdentity;
        m_cert_uid = stCredential.strUid;
        // Only a label for log lines: without a UID, the first 16 characters of the fingerprint
        // tell certificates apart.
        m_cert_name = m_cert_uid.empty() ? stCredential.strFingerprint.substr(0, 16) : m_cert_uid;
        m_not_after = stCredential.tNotAfter;
        // Warnings fall due 2,592,000 seconds (30 days) before the end. In token mode the field
        // keeps its initial maximum, so nothing ever falls due.
        m_next_expiry_warning.store(static_cast<long long>(m_not_after) - kApnsCertWarningSeconds);
        return;
    }
    m_team_id = stCredential.strTeamId;
    m_key_id = stCredential.strKeyId;
    // Takes a reference of its own on the credential's key, so the key lives on when the
    // credential is destroyed. If there is no key or the count cannot be raised, m_key stays null
    // and ProviderToken takes the text path, which logs the failure.
    if (stCredential.pKey && EVP_PKEY_up_ref(stCredential.pKey.get()) == 1) m_key.reset(stCredential.pKey.get());
}

// The IDs are tested before the base class starts, so a refused provider has nothing to undo.
// SigningInput inserts them without escaping: a quote in one would end its JSON string early.
int CAPNSTokenMgr::Init() {
    // Both go into the provider token's JSON as they stand.
    if (!IsJsonStringSafe(m_team_id.c_str()) || !IsJsonStringSafe(m_key_id.c_str())) {
        PUSH_LOG(LOG_ERROR, "APNs team or key ID refused: not valid inside a JSON string");
        return -1;
    }
    int rc = CMsgCenterMgr::Init();
    if (rc == 0 && m_cert_mode) WarnOfExpiry(std::time(nullptr));
    return rc;
}

bool CAPNSTokenMgr::TopicOptional() const { return m_cert_mode && !m_cert_uid.empty(); }

// The stored due time is both schedule and lock: a worker may write the line only after moving the
// due time on by a day. Before the due time a call costs one atomic load.
void CAPNSTokenMgr::WarnOfExpiry(std::time_t tNow) {
    long long now = static_cast<long long>(tNow);
    long long due = m_next_expiry_warning.load(std::memory_order_relaxed);
    if (now < due) return;
    // One of the workers that see it due writes the line.
    if (!m_next_expiry_warning.compare_exchange_strong(due, now + 86400)) return;
    long long left = static_cast<long long>(m_not_after) - now;
    if (left <= 0) {
        PUSH_LOG(LOG_WARN, "APNs certificate %s has expired: APNs refuses its connections",
                 LogSafe(m_cert_name, 255).c_str());
        return;
    }
    // Rounds up to whole days: 1 second left gives (1 + 86399) / 86400 = 1, and 86401 seconds give
    // 2. The branch above took zero and less, so this line never says 0 days.
    PUSH_LOG(LOG_WARN, "APNs certificate %s expires in %lld days", LogSafe(m_cert_name, 255).c_str(),
             (left + 86399) / 86400);
}

// Consumes vecLines, so callers must have added every common line before the call. Lines they push
// to vecHeaders afterwards belong to that one request.
bool CAPNSTokenMgr::Share(std::vector<std::string>&& vecLines, SHttpRequest& stRequest) {
    stRequest.pSharedHeaders = m_shared_headers.Share(std::move(vecLines));
    stRequest.nSharedHeaderAt = 0;
    if (!stRequest.pSharedHeaders) PUSH_LOG(LOG_ERROR, "APNs request not made: no memory for its header lines");
    return stRequest.pSharedHeaders != nullptr;
}

// Hands the request what its connection depends on. The expiry check sits here because every
// builder ends with this call, so a provider that runs for months still warns without a timer.
void CAPNSTokenMgr::ApplyCredential(SHttpRequest& stRequest) {
    stRequest.strConnectionKey = m_connection_key;
    stRequest.pClientIdentity = m_identity;
    stRequest.pOwner = this;
    if (m_cert_mode) WarnOfExpiry(std::time(nullptr));
}

// Wipes PEM text that did not parse; after a successful parse the string is already empty and the
// length is 0.
CAPNSTokenMgr::~CAPNSTokenMgr() { OPENSSL_cleanse(&m_auth_key[0], m_auth_key.size()); }

// Returns the kept token or signs a new one, with one signer at a time. The mutex is released
// while signing, so other callers can read the old token meanwhile. Returns empty when signing
// failed, though an old token may still be kept.
std::string CAPNSTokenMgr::ProviderToken() {
    auto lifetime = std::chrono::seconds(GetTransferLimits().nApnsTokenSeconds);
    {
        std::unique_lock<std::mutex> lock(m_token_mutex);
        // There are three ways on: return a usable token, leave the loop to sign, or wait because
        // there is no token at all and another caller is signing. A woken waiter tests everything
        // again; if that signing failed, it finds no token and no signer, and tries itself.
        for (;;) {
            bool fresh = !m_token.empty() && std::chrono::steady_clock::now() - m_token_made < lifetime;
            if (fresh || (!m_token.empty() && m_token_renewing)) return m_token;  // old one meanwhile
            if (!m_token_renewing) break;
            m_token_cond.wait(lock);  // the first token is on its way
        }
        // Set under the same lock that found no signer, so two callers cannot both leave the loop
        // to sign.
        m_token_renewing = true;
    }
    std::string token = m_key ? MakeJwtToken(m_key_id, m_team_id, m_key.get())
                              : MakeJwtToken(m_key_id, m_team_id, m_auth_key);  // logs why it cannot
    Stats().CountTokenFetch(m_stats_service, !token.empty());
    // The line every request carries, made with the token: requests take it as it is.
    std::shared_ptr<const std::string> line;
    // If memory for the line runs out, line stays null but the token is still kept. RequestLine
    // then finds no m_token_line and takes its slower way through AuthorizationLine.
    if (!token.empty()) {
        try {
            line = std::make_shared<const std::string>("authorization: bearer " + token);
        } catch (const std::exception&) {
        }
    }
    std::lock_guard<std::mutex> lock(m_token_mutex);
    // A failed signing leaves the old token and its time untouched. It still counts as stale, so
    // the next caller tries again.
    if (!token.empty()) {
        m_token = token;
        m_token_tag = TokenTag(token);
        m_token_made = std::chrono::steady_clock::now();
        m_token_line = std::move(line);
    }
    // Cleared whether signing worked or not, under the lock that stored the token: waiters wake to
    // a finished state, and a failure does not leave them waiting for a signer that has gone.
    m_token_renewing = false;
    m_token_cond.notify_all();
    return token;
}

// The quick path hands out the shared line under one short lock. Otherwise ProviderToken waits or
// signs, so the mutex must be free again before that call, as it locks it itself.
std::shared_ptr<const std::string> CAPNSTokenMgr::RequestLine(size_t& nTag) {
    auto lifetime = std::chrono::seconds(GetTransferLimits().nApnsTokenSeconds);
    {
        std::lock_guard<std::mutex> lock(m_token_mutex);
        bool fresh = !m_token.empty() && std::chrono::steady_clock::now() - m_token_made < lifetime;
        if ((fresh || (!m_token.empty() && m_token_renewing)) && m_token_line) {
            nTag = m_token_tag;
            return m_token_line;
        }
    }
    std::string token = ProviderToken();
    if (token.empty()) return nullptr;
    // Computed from the text in hand, not read from m_token_tag: another worker may have replaced
    // the kept token since ProviderToken returned, and the tag must name the token this request
    // carries.
    nTag = TokenTag(token);
    return AuthorizationLine(token);
}

// Remembers the line of the last text asked for and rebuilds it when the text differs. Requests
// that hold the earlier line keep it alive through their shared_ptr.
std::shared_ptr<const std::string> CAPNSTokenMgr::AuthorizationLine(const std::string& strToken) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    if (!m_auth_line || m_auth_line_token != strToken) {
        try {
            m_auth_line = std::make_shared<const std::string>("authorization: bearer " + strToken);
            m_auth_line_token = strToken;
        } catch (const std::exception&) {
            return nullptr;  // the request goes without it and is refused as unauthorised
        }
    }
    return m_auth_line;
}

// The tag keeps late refusals from discarding a newer token. If workers A and B both sent with tag
// 1 and both get a 403, A's clears the token; once a token with tag 2 is kept, B's refusal of tag
// 1 no longer matches and leaves it. Clearing the text is enough to force signing, as an empty
// token never counts as fresh.
void CAPNSTokenMgr::DropProviderToken(size_t nTag) {
    std::lock_guard<std::mutex> lock(m_token_mutex);
    // A tag that another token shares only costs a signature more.
    if (!m_token.empty() && m_token_tag == nTag) {
        m_token.clear();
        m_token_line.reset();
    }
}

// Parses the PEM on each call, unlike the overload that takes a key. ProviderToken comes this way
// only when there is no parsed key, mainly for the log line.
std::string CAPNSTokenMgr::AuthkeySign(const std::string& strSigningInput, const std::string& strAuthKey) {
    CPkey key = ReadPrivateKey(strAuthKey);
    if (!key) {
        PUSH_LOG(LOG_ERROR, "PEM_read_bio_PrivateKey failed!");
        return std::string();
    }
    return AuthkeySign(strSigningInput, key.get());
}

std::string CAPNSTokenMgr::AuthkeySign(const std::string& strSigningInput, EVP_PKEY* pKey) {
    // Any other key would sign a token that APNs refuses.
    if (!IsP256Key(pKey)) {
        PUSH_LOG(LOG_ERROR, "the APNs key is not an EC key on P-256!");
        return std::string();
    }
    std::string signature = Es256Sign(pKey, strSigningInput);
    if (signature.empty()) PUSH_LOG(LOG_ERROR, "signing the APNs provider token failed!");
    return signature;
}

namespace {
// header.claims of a provider token issued now.
std::string SigningInput(const std::string& strKeyID, const std::string& strTeamID) {
    // The issue time is in whole seconds, so two calls for the same IDs can give different text.
    long long issued_at = static_cast<long long>(ZUT_AnsiTimeFromTime(ZUT_TimeNow()));
    char header[256] = {0};
    char claims[256] = {0};
    BoundedFormat(header, 255, "{ \"alg\": \"ES256\", \"kid\": \"%s\" }", strKeyID.c_str());
    BoundedFormat(claims, 255, "{ \"iss\": \"%s\", \"iat\": %lld }", strTeamID.c_str(), issued_at);
    return Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
}
}  // namespace

// The input is built once, then both signed and sent. Building it again for the result could pick
// up a later issue time, and the signature would no longer match the claims.
std::string CAPNSTokenMgr::MakeJwtToken(const std::string& strKeyID, const std::string& strTeamID, EVP_PKEY* pKey) {
    std::string signing_input = SigningInput(strKeyID, strTeamID);
    std::string signature = AuthkeySign(signing_input, pKey);
    if (signature.empty()) return std::string();
    return signing_input + "." + signature;
}

std::string CAPNSTokenMgr::MakeJwtToken(const std::string& strKeyID, const std::string& strTeamID,
                                        const std::string& strAuthKey) {
    std::string signing_input = SigningInput(strKeyID, strTeamID);
    std::string signature = AuthkeySign(signing_input, strAuthKey);
    if (signature.empty()) return std::string();
    return signing_input + "." + signature;
}

void CAPNSTokenMgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CAPNSTokenMgr has been uninted!");
        return;
    }
    Deliver(stMsg);
}

// The value 2 cannot be confused with an answer, since the other values stored are HTTP statuses
// of three digits or 0 for none. The hold ends when a later answer stores something else.
bool CAPNSTokenMgr::IsHolding() const { return m_last_send_result.load() == kApnsReconnect; }

void CAPNSTokenMgr::LogHoldBack() { PUSH_LOG(LOG_ERROR, "apns will reconnect after [%d] ms", kHoldBackMs); }

void CAPNSTokenMgr::LogHoldReleased() { PUSH_LOG(LOG_INFO, "apns was reconnected,continue!"); }

// False means the message is dropped, with strDropReason saying why. Only a missing token also
// changes the last result, because it would stop the messages after this one too.
bool CAPNSTokenMgr::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    std::shared_ptr<const std::string> line;
    // A certificate request keeps the tag of the empty text; JudgeAnswer does not use the tag in
    // that mode.
    size_t tag = TokenTag(std::string());
    if (!m_cert_mode) line = RequestLine(tag);
    if (!m_cert_mode && !line) {
        PUSH_LOG(LOG_ERROR, "jwt token empty!");
        m_last_send_result.store(kApnsReconnect);
        PUSH_LOG(LOG_ERROR, "apns will reconnect after [%d] ms", kHoldBackMs);
        stContext.strDropReason = "no provider token could be signed";
        return false;
    }
    if (stContext.pJson) {
        // The tag travels with the message so that a 403 drops the token this request carried, not
        // whichever is kept by then.
        stContext.nTokenTag = tag;
        if (!MakeJsonRequest(stContext.pJson, line, stRequest)) {
            stContext.strDropReason = "its JSON message could not be read";
            return false;
        }
        PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
        return true;
    }
    // A message refused here says nothing about the service: the last result stays.
    stContext.nTokenTag = tag;
    if (!MakeRequest(stMsg, line, stRequest)) {
        stContext.strDropReason = "its guid holds a control character";
        return false;
    }
    PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
    return true;
}

namespace {
// A device's URL, sized to fit: it lives as long as the message's stream.
std::string DeviceUrl(bool bSandbox, const char* pToken) {
    const std::string base = GetEndpoint(bSandbox ? EService::ApnsDevelopment : EService::Apns);
    static const char kPath[] = "/3/device/";
    const size_t token = std::strlen(pToken);
    std::string url;
    // sizeof counts the closing zero, hence the - 1: the path is 10 characters and sizeof gives
    // 11. With the exact sum reserved, the appends need no second allocation.
    url.reserve(base.size() + sizeof kPath - 1 + token);
    url.append(base).append(kPath, sizeof kPath - 1).append(pToken, token);
    return url;
}
}  // namespace

bool CAPNSTokenMgr::MakeRequest(const _MSG_STRUCT_& stMsg, const std::shared_ptr<const std::string>& pAuthLine,
                                SHttpRequest& stRequest) {
    const APNS_TOKEN_INFO& info = stMsg.MSG_TYPE.stAPNSTokenInfo;
    std::string guid;
    std::string other_params = LogText(info.pOtherParams);
    PUSH_LOG(LOG_DETAIL, "str_other_params is %s", LogSafe(other_params).c_str());
    // The collapse ID comes from the "guid" member of the extra parameters. Parameters that do not
    // parse are logged and the message goes out without one.
    if (!other_params.empty()) {
        proto::CRapidJsonProto doc;
        if (!doc.set_str(other_params))
            PUSH_LOG(LOG_ERROR, "str_other_params[%s] is error!", LogSafe(other_params).c_str());
        else
            guid = doc.get_v("/guid", "");
    }
    // A collapse ID becomes a header line: one with a control character
    // could add headers of the sender's choosing.
    if (HasControlChar(guid)) {
        PUSH_LOG(LOG_ERROR, "msg ID:%d not sent: its guid holds a control character", stMsg.nMsgID);
        return false;
    }
    stRequest.strUrl = DeviceUrl(m_is_sandbox, LogText(info.pToken));
    stRequest.eVersion = SHttpRequest::EVersion::Http2;
    stRequest.bTls12 = true;
    stRequest.nTimeoutSeconds = GetTransferLimits().nApnsSeconds;
    // A certificate names its app: a message without a topic goes there.
    std::string topic = LogText(info.pTopic);
    if (m_cert_mode && topic.empty()) topic = m_cert_uid;
    // The lines every message of a topic carries are one block for all of
    // them; a message keeps its own only for a collapse ID.
    std::vector<std::string> lines;
    // Five is the full set: content type, topic, authorization, priority and expiration. A
    // certificate request has four.
    lines.reserve(5);
    lines.emplace_back("content-type: application/json");
    lines.push_back("apns-topic: " + topic);
    if (!m_cert_mode && pAuthLine) lines.push_back(*pAuthLine);
    lines.emplace_back("apns-priority:10");
    lines.emplace_back("apns-expiration:0");
    if (!Share(std::move(lines), stRequest)) return false;
    if (!guid.empty()) {
        stRequest.vecHeaders.push_back("apns-collapse-id:" + guid);
        PUSH_LOG(LOG_DETAIL, "apns_collapse_id is [apns-collapse-id:%s]", guid.c_str());
    }
    stRequest.strBody = MakeJsonMessage(stMsg);
    ApplyCredential(stRequest);
    PUSH_LOG(LOG_DETAIL, "SendMsgToAPNSToken str_send_body :%s,Token:%s", LogSafe(stRequest.strBody).c_str(),
             LogText(info.pToken));
    return true;
}

// Handles device messages itself and passes those with a channel ID on. ReadApnsJson is told
// whether a topic may be missing, so an empty one gets past it only when the certificate has a UID
// to put in its place.
bool CAPNSTokenMgr::MakeJsonRequest(const char* pJson, const std::shared_ptr<const std::string>& pAuthLine,
                                    SHttpRequest& stRequest) {
    SApnsJson msg;
    if (!ReadApnsJson(pJson, msg, TopicOptional())) return false;
    if (!msg.strChannelId.empty()) return MakeBroadcastRequest(msg, pAuthLine, stRequest);
    if (msg.strTopic.empty()) {
        // Taken without a topic: the certificate's UID stands in, and must
        // suit the push type as a given topic would.
        msg.strTopic = m_cert_uid;
        if (!ApnsTopicFitsPushType(msg.strTopic, msg.strPushType)) {
            PUSH_LOG(LOG_ERROR, "json message refused: the certificate's topic %s does not end with push type %s's suffix",
                     LogSafe(msg.strTopic, 255).c_str(), msg.strPushType.c_str());
            return false;
        }
    }
    // Every value below was checked: a hex token, header values without control characters.
    stRequest.strUrl = DeviceUrl(m_is_sandbox, msg.strToken.c_str());
    stRequest.eVersion = SHttpRequest::EVersion::Http2;
    stRequest.bTls12 = true;
    stRequest.nTimeoutSeconds = GetTransferLimits().nApnsSeconds;
    std::vector<std::string> lines{"content-type: application/json", "apns-topic: " + msg.strTopic};
    if (!m_cert_mode && pAuthLine) lines.push_back(*pAuthLine);
    lines.push_back("apns-push-type: " + msg.strPushType);
    lines.push_back("apns-priority: " + std::to_string(msg.nPriority));
    lines.push_back("apns-expiration: " + std::to_string(msg.nExpiration));
    if (!Share(std::move(lines), stRequest)) return false;
    // These IDs differ from message to message. Inside the shared block they would make nearly
    // every block unique and end the sharing.
    if (!msg.strCollapseId.empty()) stRequest.vecHeaders.push_back("apns-collapse-id: " + msg.strCollapseId);
    if (!msg.strApnsId.empty()) stRequest.vecHeaders.push_back("apns-id: " + msg.strApnsId);
    stRequest.strBody = msg.strPayload;
    ApplyCredential(stRequest);
    PUSH_LOG(LOG_DETAIL, "SendMsgToAPNSToken json body :%s,Token:%s", LogSafe(stRequest.strBody).c_str(),
             msg.strToken.c_str());
    return true;
}

// The topic is part of the path here, so there is no apns-topic line and no device token. Only
// content type and authorization are shared; channel, push type, priority and expiration stay with
// the request.
bool CAPNSTokenMgr::MakeBroadcastRequest(const SApnsJson& stMsg, const std::shared_ptr<const std::string>& pAuthLine,
                                         SHttpRequest& stRequest) {
    // The bundle ID (letters, digits, '.', '-') and the base64 channel ID were checked.
    stRequest.strUrl = GetEndpoint(m_is_sandbox ? EService::ApnsBroadcastDevelopment : EService::ApnsBroadcast) +
                       "/4/broadcasts/apps/" + stMsg.strTopic;
    stRequest.eVersion = SHttpRequest::EVersion::Http2;
    stRequest.bTls12 = true;
    stRequest.nTimeoutSeconds = GetTransferLimits().nApnsSeconds;
    std::vector<std::string> lines{"content-type: application/json"};
    if (!m_cert_mode && pAuthLine) lines.push_back(*pAuthLine);
    if (!Share(std::move(lines), stRequest)) return false;
    stRequest.vecHeaders.push_back("apns-channel-id: " + stMsg.strChannelId);
    stRequest.vecHeaders.push_back("apns-push-type: " + stMsg.strPushType);
    stRequest.vecHeaders.push_back("apns-priority: " + std::to_string(stMsg.nPriority));
    stRequest.vecHeaders.push_back("apns-expiration: " + std::to_string(stMsg.nExpiration));
    stRequest.strBody = stMsg.strPayload;
    ApplyCredential(stRequest);
    PUSH_LOG(LOG_DETAIL, "SendMsgToAPNSToken broadcast body :%s,channel:%s", LogSafe(stRequest.strBody).c_str(),
             stMsg.strChannelId.c_str());
    return true;
}

// Only Delete uses strChannelId and only Create uses nStoragePolicy; the other operations ignore
// them. The checks and the token come first, so a refusal there leaves stRequest untouched.
bool CAPNSTokenMgr::MakeChannelRequest(EChannelOp eOp, const std::string& strBundleId, int nStoragePolicy,
                                       const std::string& strChannelId, SHttpRequest& stRequest) {
    // Both go into the path and a header line: the caller checked them, checked again here.
    if (!IsApnsBundleId(strBundleId) || (eOp == EChannelOp::Delete && !IsApnsChannelId(strChannelId))) return false;
    std::string token;
    if (!m_cert_mode) {
        // Asks for the token's text rather than RequestLine, and keeps no tag: JudgeAnswer takes
        // the tag from a message's context, and there is no message here.
        token = ProviderToken();
        if (token.empty()) {
            PUSH_LOG(LOG_ERROR, "APNs channel request not sent: no provider token could be signed");
            return false;
        }
    }
    std::string base = GetEndpoint(m_is_sandbox ? EService::ApnsChannelsDevelopment : EService::ApnsChannels) +
                       "/1/apps/" + strBundleId;
    stRequest.eVersion = SHttpRequest::EVersion::Http2;
    stRequest.bTls12 = true;
    stRequest.nTimeoutSeconds = GetTransferLimits().nApnsSeconds;
    std::vector<std::string> lines{"content-type: application/json"};
    if (!m_cert_mode) {
        auto auth = AuthorizationLine(token);
        if (auth) lines.push_back(*auth);
    }
    if (!Share(std::move(lines), stRequest)) return false;
    switch (eOp) {
        case EChannelOp::Create:
            stRequest.strMethod = "POST";
            stRequest.strUrl = base + "/channels";
            // Any policy other than 0 is sent as 1, so 5 also becomes 1.
            stRequest.strBody = "{\"message-storage-policy\":" + std::to_string(nStoragePolicy ? 1 : 0) +
                                ",\"push-type\":\"LiveActivity\"}";
            break;
        case EChannelOp::Delete:
            // Same URL as Create: the method and the channel ID header are what make it a
            // deletion.
            stRequest.strMethod = "DELETE";
            stRequest.strUrl = base + "/channels";
            stRequest.vecHeaders.push_back("apns-channel-id: " + strChannelId);
            break;
        case EChannelOp::List:
            stRequest.strMethod = "GET";
            stRequest.strUrl = base + "/all-channels";
            break;
    }
    ApplyCredential(stRequest);
    return true;
}

namespace {
// 400 reasons that say the device token is wrong rather than the message.
bool IsTokenReason(const std::string& strReason) {
    return strReason == "BadDeviceToken" || strReason == "DeviceTokenNotForTopic";
}

// A 410's "timestamp": since when APNs holds the token invalid, ms since
// 1970 (a token registered again after it is valid again); 0 when absent.
long long InvalidSinceMs(const std::string& strBody) {
    // For example, {"timestamp":1700000000000} gives 1700000000000, while a quoted number, a
    // fraction, a negative value or a body that is not a JSON object gives 0.
    rapidjson::Document doc;
    doc.Parse(strBody.c_str(), strBody.size());
    if (doc.HasParseError() || !doc.IsObject()) return 0;
    auto m = doc.FindMember("timestamp");
    if (m == doc.MemberEnd() || !m->value.IsInt64() || m->value.GetInt64() < 0) return 0;
    return m->value.GetInt64();
}
}  // namespace

// Sorts the answer into three separate things: the verdict on this message, the result that may
// hold back later ones, and whether the provider token is dropped. A 429 or 503 asks for a retry
// without a hold; a 500 asks for both.
void CAPNSTokenMgr::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    const APNS_TOKEN_INFO& info = stMsg.MSG_TYPE.stAPNSTokenInfo;
    PUSH_LOG(LOG_DETAIL, "after send msg ID:%d,  curl_easy_perform:%ld", stMsg.nMsgID, static_cast<long>(answer.nCode));
    PUSH_LOG(LOG_DETAIL, "msg ID:%d, CURLINFO_OS_ERRNO :%ld,%ld", stMsg.nMsgID, 0L, answer.nOsErrno);
    long status = answer.nStatus;
    PUSH_LOG(LOG_DETAIL, "msg ID:%d, CURLINFO_RESPONSE_CODE :%ld,%ld", stMsg.nMsgID, 0L, status);
    std::string response_log = LogSafe(answer.strBody);
    std::string reason;
    // The reason stays empty for a 200, for no body and for a body that is not JSON; the
    // comparisons below then fail and the status alone decides.
    if (status != 200 && !answer.strBody.empty()) {
        proto::CRapidJsonProto reply;
        if (reply.set_str(answer.strBody)) reason = reply.get_v("/reason", "");
    }
    SVerdict& v = stContext.Verdict();
    v.strReason = reason;

    // Only an answer about the connection or our credentials holds back the
    // messages after it; one about this message is its outcome alone.
    int result = static_cast<int>(status);
    if (status == 403) {
        PUSH_LOG(LOG_ERROR, "Invalid token,errorno:%d,body:%s,need to reconnect to APNs......",
                 static_cast<int>(status), response_log.c_str());
        // Any 403 holds back the next sends, but only these two reasons blame the token. After
        // another 403 the token is kept, as signing a new one would not change the answer.
        if (!m_cert_mode && (reason == "ExpiredProviderToken" || reason == "InvalidProviderToken"))
            DropProviderToken(stContext.nTokenTag);
        v.nOutcome = PUSH_OUTCOME_FAILED;
        result = kApnsReconnect;
    } else if (status == 410 && !info.pToken) {
        // A broadcast's channel that is gone: no device token to drop.
        PUSH_LOG(LOG_ERROR, "broadcast msg ID:%d refused: its channel is gone,body:%s", stMsg.nMsgID,
                 response_log.c_str());
        v.nOutcome = PUSH_OUTCOME_REJECTED;
    } else if (status == 410) {
        PUSH_LOG(LOG_ERROR, "Invalid token,errorno:%d,body:%s", static_cast<int>(status), response_log.c_str());
        // A report of its own about the device token, with message ID 0. The message's outcome
        // follows in the common report at the end, so a 410 for a device makes two reports.
        ReportResult(0, false, info.pToken, 0);  // the device token is gone
        v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
        v.nTokenInvalidSinceMs = InvalidSinceMs(answer.strBody);
    } else if (status == 500) {
        PUSH_LOG(LOG_ERROR, "SERVER_INTERNAL_ERROR: %s", response_log.c_str());
        v.nOutcome = PUSH_OUTCOME_FAILED;
        v.bRequeue = true;
        v.eRetry = ERetry::Status500;
        result = kApnsReconnect;
    } else if (status == 200) {
        PUSH_LOG(LOG_INFO, "send msg ID:%d success,body[%s]", stMsg.nMsgID, LogSafe(info.pBody).c_str());
        v.nOutcome = PUSH_OUTCOME_DELIVERED;
    } else {
        PUSH_LOG(LOG_ERROR, "Could not sent msg ID:%d reason: %s (%d)", stMsg.nMsgID, response_log.c_str(),
                 static_cast<int>(status));
        // Status 0 means no HTTP answer came. It counts as a failure, not a rejection, and the
        // stored 0 does not hold back the next sends.
        if (status == 0) {
            v.nOutcome = PUSH_OUTCOME_FAILED;
        } else if (status == 429) {
            v.nOutcome = PUSH_OUTCOME_FAILED;
            // Too many for this device: later. Too many tokens of ours: not by waiting.
            if (reason != "TooManyProviderTokenUpdates") v.eRetry = ERetry::Status429;
            v.bRateLimited = reason == "TooManyRequests";
        } else if (status == 503) {
            v.nOutcome = PUSH_OUTCOME_FAILED;
            v.eRetry = ERetry::Status503;
        } else if (status >= 500) {
            v.nOutcome = PUSH_OUTCOME_FAILED;
        } else {
            // What is left is mostly 4xx, where the same request would be refused again. A 400
            // with BadDeviceToken marks the token invalid; a 413 only rejects the message.
            v.nOutcome = IsTokenReason(reason) ? PUSH_OUTCOME_TOKEN_INVALID : PUSH_OUTCOME_REJECTED;
        }
    }
    // Stored before the report: a send the host makes once it heard of a
    // rejection is held back. Delivered only when APNs said 200; reported
    // before any requeue.
    m_last_send_result.store(result);
    ReportResult(stMsg.nMsgID, status == 200, nullptr, stMsg.pUserData, &stContext);
    if (result == kApnsReconnect) PUSH_LOG(LOG_ERROR, "apns will reconnect after [%d] ms", kHoldBackMs);
}

// Builds the payload of a plain message. With body "Hi" and nothing else the result is
// {"aps":{"sound":"default","mutable-content":1,"alert":{"body":"Hi"}}}. The title has no field of
// its own in the message: it is read from the "title" member of the extra parameters.
std::string CAPNSTokenMgr::MakeJsonMessage(const _MSG_STRUCT_& stMsg) {
    const APNS_TOKEN_INFO& info = stMsg.MSG_TYPE.stAPNSTokenInfo;
    if (!info.pBody) PUSH_LOG(LOG_WARN, "stMsg.MSG_TYPE.stAPNSTokenInfo.pBody is nullptr");
    const char* body = LogText(info.pBody);
    const char* subtitle = LogText(info.pSubTitle);
    const char* title_loc_key = LogText(info.pTitleLocKey);
    const char* loc_key = LogText(info.pLocKey);
    const char* other_params = LogText(info.pOtherParams);
    std::string title;
    if (*other_params) {
        PUSH_LOG(LOG_DETAIL, "str_other_params is %s", LogSafe(other_params).c_str());
        proto::CRapidJsonProto params;
        params.set_str(other_params);
        title = params.get_v("/title", "");
    }
    PUSH_LOG(LOG_INFO, "body [%s],subtitle [%s],lock_key [%s]", LogSafe(body).c_str(), LogSafe(subtitle).c_str(),
             LogSafe(loc_key).c_str());
    // Written straight out, members in the order a built document had them:
    // no document, no path lookups, one buffer kept per worker.
    thread_local rapidjson::StringBuffer t_buffer;
    // Drops the previous message's text but keeps the memory for this one. The writer below is new
    // each time, because it tracks how deeply objects are nested.
    t_buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(t_buffer);
    // The length is passed along so that a title containing a zero byte is not cut short; the
    // writer escapes quotes and control characters.
    auto text = [&w](const char* pName, const char* pValue, size_t nLength) {
        w.Key(pName);
        w.String(pValue, static_cast<rapidjson::SizeType>(nLength));
    };
    w.StartObject();
    w.Key("aps");
    w.StartObject();
    text("sound", "default", 7);
    w.Key("mutable-content");
    w.Int(1);
    w.Key("alert");
    w.StartObject();
    text("body", body, std::strlen(body));
    // Empty optional texts are left out, not sent as "", while body is written even when empty.
    if (*subtitle) text("subtitle", subtitle, std::strlen(subtitle));
    if (*loc_key) text("loc-key", loc_key, std::strlen(loc_key));
    if (*title_loc_key) text("title-loc-key", title_loc_key, std::strlen(title_loc_key));
    if (!title.empty()) text("title", title.data(), title.size());
    w.EndObject();
    w.EndObject();
    w.EndObject();
    // Returns a copy, since the next message on this thread overwrites the buffer.
    return std::string(t_buffer.GetString(), t_buffer.GetSize());
}

}  // namespace Push_Server
}  // namespace Qel

#include "push_webpush_mgr.h"

#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "message/push_json_message.h"
#include "net/push_address_policy.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "util/push_ece.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

using rapidjson::Document;
using rapidjson::Value;

constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxHostBytes = 253;
constexpr long kMaxTtl = 2419200;  // 28 days, what the browsers' services keep at most
constexpr long kDefaultTtl = 86400;
constexpr size_t kMaxTopic = 32;
constexpr size_t kMaxReason = 127;

bool Refuse(const char* pMember, const char* pWhy) {
    PUSH_LOG(LOG_ERROR, "json message of type %d refused: member %s %s", MPU_WEBPUSH, pMember, pWhy);
    return false;
}

bool IsBase64UrlText(const std::string& s) {
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return !s.empty();
}

// A DNS name: labels of letters, digits and '-', none at an end of a label;
// its last label no number (so that "127.1" or "0x7f000001", which some
// resolvers read as addresses, are no names).
bool IsDnsName(const std::string& strHost) {
    if (strHost.empty() || strHost.size() > kMaxHostBytes) return false;
    size_t start = 0;
    std::string last;
    while (true) {
        size_t dot = strHost.find('.', start);
        std::string label = strHost.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        last = label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    bool digits = last.find_first_not_of("0123456789") == std::string::npos;
    bool hex = last.size() > 1 && last[0] == '0' && last[1] == 'x' &&
               last.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
    return !digits && !hex;
}

// Nesting of the raw text, strings skipped: refused past the limit before
// any parser or writer recurses into it.
bool DepthWithin(const char* p, size_t n, int nMax) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > nMax) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::string Str(const Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

bool OnlyMembers(const Value& obj, std::initializer_list<const char*> names, const char* pWhere) {
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        std::string name = Str(m->name);
        bool known = false;
        for (const char* n : names) known = known || name == n;
        if (!known) {
            PUSH_LOG(LOG_ERROR, "json message of type %d refused: member %s%s is unknown", MPU_WEBPUSH, pWhere,
                     LogSafe(name, 64).c_str());
            return false;
        }
        for (auto o = obj.MemberBegin(); o != m; ++o)
            if (Str(o->name) == name) {
                PUSH_LOG(LOG_ERROR, "json message of type %d refused: member %s%s is given twice", MPU_WEBPUSH,
                         pWhere, LogSafe(name, 64).c_str());
                return false;
            }
    }
    return true;
}

// The parts of the compact form, one a line (none holds a line break).
struct SStored {
    long nTtl = kDefaultTtl;
    std::string strUrgency, strTopic, strP256dh, strAuth, strPayload;
    bool bPayload = false;
};

std::string Store(const SStored& st) {
    return std::to_string(st.nTtl) + "\n" + st.strUrgency + "\n" + st.strTopic + "\n" + st.strP256dh + "\n" +
           st.strAuth + "\n" + (st.bPayload ? "1" + Base64UrlEncode(st.strPayload) : std::string("0"));
}

bool Load(const char* pCompact, SStored& st) {
    std::string text(pCompact);
    std::string parts[6];
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        size_t nl = i < 5 ? text.find('\n', start) : text.size();
        if (nl == std::string::npos) return false;
        parts[i] = text.substr(start, nl - start);
        start = nl + 1;
    }
    st.nTtl = std::strtol(parts[0].c_str(), nullptr, 10);
    st.strUrgency = parts[1];
    st.strTopic = parts[2];
    st.strP256dh = parts[3];
    st.strAuth = parts[4];
    if (parts[5].empty()) return false;
    st.bPayload = parts[5][0] == '1';
    return !st.bPayload || Base64UrlDecode(parts[5].substr(1), st.strPayload);
}

// What a refusal's answer says: a JSON body's "reason" or "message", else its text.
std::string AnswerReason(const std::string& strBody) {
    Document doc;
    std::string reason;
    if (!doc.Parse<rapidjson::kParseIterativeFlag>(strBody.c_str(), strBody.size()).HasParseError() &&
        doc.IsObject()) {
        for (const char* name : {"reason", "message"}) {
            auto m = doc.FindMember(name);
            if (m != doc.MemberEnd() && m->value.IsString()) {
                reason = Str(m->value);
                break;
            }
        }
    } else {
        reason = strBody;
    }
    if (reason.size() > kMaxReason) reason.resize(kMaxReason);
    return reason;
}

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

bool ParseWebPushEndpoint(const std::string& strUrl, bool bPortsOpen, SWebPushEndpoint& stOut, const char** pWhy) {
    auto no = [&](const char* pText) {
        *pWhy = pText;
        return false;
    };
    static const char kScheme[] = "https://";
    if (strUrl.compare(0, sizeof kScheme - 1, kScheme) != 0) return no("is not an https URL");
    for (char c : strUrl)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\')
            return no("holds a byte an URL may not hold");
    size_t auth_start = sizeof kScheme - 1;
    size_t auth_end = strUrl.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = strUrl.size();
    std::string authority = strUrl.substr(auth_start, auth_end - auth_start);
    std::string path = strUrl.substr(auth_end);
    if (authority.find('@') != std::string::npos) return no("has a user part");
    if (path.find('#') != std::string::npos) return no("has a fragment");
    if (path.size() > kMaxPathBytes) return no("has a path longer than 1024 bytes");
    if (!authority.empty() && authority[0] == '[') return no("names an IP address, not a host name");
    std::string host = authority;
    unsigned port = 443;
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return no("has a port that is no number");
        port = static_cast<unsigned>(std::stoul(digits));
        if (port == 0 || port > 65535) return no("has a port out of range");
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A dotted address ends with a number: IsDnsName refuses it with every other numeric form.
    if (!IsDnsName(host)) return no("has a host that is no DNS name (an IP address is none)");
    if (port != 443 && !bPortsOpen) return no("has a port other than 443");
    stOut.strHost = host;
    stOut.nPort = port;
    stOut.strOrigin = "https://" + host + (port == 443 ? std::string() : ":" + std::to_string(port));
    return true;
}

CWebPushMgr::CWebPushMgr(const std::string& strVapidKeyPem, const std::string& strSubject)
    : CMsgCenterMgr(MPU_WEBPUSH), m_key_pem(strVapidKeyPem), m_subject(strSubject) {
    SetStatsService(EStatsService::WebPush);
}

CWebPushMgr::~CWebPushMgr() {
    if (!m_key_pem.empty()) OPENSSL_cleanse(&m_key_pem[0], m_key_pem.size());
}

int CWebPushMgr::Init() {
    m_key = ReadPrivateKey(m_key_pem);
    if (!m_key_pem.empty()) OPENSSL_cleanse(&m_key_pem[0], m_key_pem.size());
    m_key_pem.clear();
    if (!m_key || !IsP256Key(m_key.get())) {
        m_key.reset();
        PUSH_LOG(LOG_ERROR, "Web Push: \"vapid_private_key\" is not a P-256 private key in PEM");
        return -1;
    }
    m_public_key = Base64UrlEncode(P256PublicPoint(m_key.get()));
    if (m_public_key.empty()) {
        PUSH_LOG(LOG_ERROR, "Web Push: the public key of \"vapid_private_key\" could not be made");
        return -1;
    }
    bool mailto = m_subject.compare(0, 7, "mailto:") == 0 && m_subject.size() > 7;
    bool https = m_subject.compare(0, 8, "https://") == 0 && m_subject.size() > 8;
    if ((!mailto && !https) || HasControlChar(m_subject) || m_subject.size() > 1024) {
        PUSH_LOG(LOG_ERROR, "Web Push: \"subject\" is not a mailto: or https: URL");
        return -1;
    }
    return CMsgCenterMgr::Init();
}

void CWebPushMgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CWebPushMgr has been uninited!");
        return;
    }
    Deliver(stMsg);
}

// One subscription a message: a multicast's list stays empty.
bool CWebPushMgr::CheckJson(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                            std::vector<std::string>* /*pTokens*/) {
    if (nMpuType != MPU_WEBPUSH) return Refuse("(message)", "is of another type");
    size_t len = strnlen(pJson, kJsonMessageMax + 1);
    if (len > kJsonMessageMax) return Refuse("(message)", "is longer than 8192 bytes");
    if (!DepthWithin(pJson, len, kJsonDepthMax)) return Refuse("(message)", "is nested deeper than 32");
    Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(pJson, len);
    if (doc.HasParseError()) return Refuse("(message)", "is not valid JSON");
    if (!doc.IsObject()) return Refuse("(message)", "is not a JSON object");
    if (!OnlyMembers(doc, {"subscription", "payload", "ttl", "urgency", "topic"}, "")) return false;
    auto sub = doc.FindMember("subscription");
    if (sub == doc.MemberEnd()) return Refuse("subscription", "is required");
    if (!sub->value.IsObject()) return Refuse("subscription", "is not an object");
    const Value& s = sub->value;
    // A browser's PushSubscription.toJSON() has expirationTime beside them.
    if (!OnlyMembers(s, {"endpoint", "keys", "expirationTime"}, "subscription.")) return false;
    auto endpoint = s.FindMember("endpoint");
    auto keys = s.FindMember("keys");
    if (endpoint == s.MemberEnd() || !endpoint->value.IsString())
        return Refuse("subscription.endpoint", "is required as a string");
    if (keys == s.MemberEnd() || !keys->value.IsObject()) return Refuse("subscription.keys", "is required as an object");
    auto exp = s.FindMember("expirationTime");
    if (exp != s.MemberEnd() && !exp->value.IsNull() && !exp->value.IsNumber())
        return Refuse("subscription.expirationTime", "is not a number or null");
    if (!OnlyMembers(keys->value, {"p256dh", "auth"}, "subscription.keys.")) return false;
    auto p256dh = keys->value.FindMember("p256dh");
    auto auth = keys->value.FindMember("auth");
    SStored st;
    std::string raw;
    if (p256dh == keys->value.MemberEnd() || !p256dh->value.IsString())
        return Refuse("subscription.keys.p256dh", "is required as a string");
    st.strP256dh = Str(p256dh->value);
    if (st.strP256dh.size() > 128 || !Base64UrlDecode(st.strP256dh, raw) || !IsP256Point(raw))
        return Refuse("subscription.keys.p256dh", "is not an uncompressed P-256 point in base64url");
    if (auth == keys->value.MemberEnd() || !auth->value.IsString())
        return Refuse("subscription.keys.auth", "is required as a string");
    st.strAuth = Str(auth->value);
    if (st.strAuth.size() > 32 || !Base64UrlDecode(st.strAuth, raw) || raw.size() != kEceAuthBytes)
        return Refuse("subscription.keys.auth", "is not 16 bytes in base64url");
    std::string url = Str(endpoint->value);
    if (url.size() > kJsonTokenMax) return Refuse("subscription.endpoint", "is too long");
    SWebPushEndpoint ep;
    const char* why = nullptr;
    if (!ParseWebPushEndpoint(url, !WebPushPolicy()->Empty(), ep, &why)) return Refuse("subscription.endpoint", why);
    auto payload = doc.FindMember("payload");
    if (payload != doc.MemberEnd()) {
        st.bPayload = true;
        if (payload->value.IsString()) {
            st.strPayload = Str(payload->value);
            // An escaped lone surrogate would decode to bytes that are no UTF-8.
            for (size_t i = 0; i + 1 < st.strPayload.size(); ++i)
                if (static_cast<unsigned char>(st.strPayload[i]) == 0xED &&
                    static_cast<unsigned char>(st.strPayload[i + 1]) >= 0xA0)
                    return Refuse("payload", "holds an escaped lone surrogate");
        } else {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            payload->value.Accept(writer);
            st.strPayload.assign(buffer.GetString(), buffer.GetSize());
        }
        if (st.strPayload.size() > kEcePlaintextMax) return Refuse("payload", "is longer than 3993 bytes");
    }
    auto ttl = doc.FindMember("ttl");
    if (ttl != doc.MemberEnd()) {
        if (!ttl->value.IsInt64() || ttl->value.GetInt64() < 0 || ttl->value.GetInt64() > kMaxTtl)
            return Refuse("ttl", "is not a whole number of seconds from 0 to 2419200");
        st.nTtl = static_cast<long>(ttl->value.GetInt64());
    }
    auto urgency = doc.FindMember("urgency");
    if (urgency != doc.MemberEnd()) {
        std::string u = urgency->value.IsString() ? Str(urgency->value) : std::string();
        if (u != "very-low" && u != "low" && u != "normal" && u != "high")
            return Refuse("urgency", "is not very-low, low, normal or high");
        st.strUrgency = u;
    }
    auto topic = doc.FindMember("topic");
    if (topic != doc.MemberEnd()) {
        std::string t = topic->value.IsString() ? Str(topic->value) : std::string();
        if (t.size() > kMaxTopic || !IsBase64UrlText(t))
            return Refuse("topic", "is not 1 to 32 base64url characters");
        st.strTopic = t;
    }
    strCompact = Store(st);
    strToken = url;
    if (strCompact.size() > kJsonMessageMax) return Refuse("(message)", "is longer than 8192 bytes stored");
    return true;
}

std::string CWebPushMgr::Jwt(const std::string& strOrigin) {
    long long now = NowSeconds();
    {
        std::lock_guard<std::mutex> lock(m_jwt_mutex);
        auto it = m_jwts.find(strOrigin);
        if (it != m_jwts.end() && it->second.nExpires - now > kJwtRenewSeconds) return it->second.strToken;
    }
    rapidjson::StringBuffer claims;
    rapidjson::Writer<rapidjson::StringBuffer> w(claims);
    w.StartObject();
    w.Key("aud");
    w.String(strOrigin.c_str(), static_cast<rapidjson::SizeType>(strOrigin.size()));
    w.Key("exp");
    w.Int64(now + kJwtSeconds);
    w.Key("sub");
    w.String(m_subject.c_str(), static_cast<rapidjson::SizeType>(m_subject.size()));
    w.EndObject();
    std::string input = Base64UrlEncode(std::string("{\"typ\":\"JWT\",\"alg\":\"ES256\"}")) + "." +
                        Base64UrlEncode(std::string(claims.GetString(), claims.GetSize()));
    std::string signature = Es256Sign(m_key.get(), input);
    if (signature.empty()) return std::string();
    std::string token = input + "." + signature;
    std::lock_guard<std::mutex> lock(m_jwt_mutex);
    if (m_jwts.size() >= kMaxJwts) {
        for (auto it = m_jwts.begin(); it != m_jwts.end();)
            it = it->second.nExpires - now <= kJwtRenewSeconds ? m_jwts.erase(it) : std::next(it);
        // Origins are many and each fresh: the oldest kept go first.
        while (m_jwts.size() >= kMaxJwts) m_jwts.erase(m_jwts.begin());
    }
    m_jwts[strOrigin] = SJwt{token, now + kJwtSeconds};
    return token;
}

bool CWebPushMgr::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    SStored st;
    const char* endpoint = stMsg.MSG_TYPE.stAPNSTokenInfo.pToken;
    SWebPushEndpoint ep;
    const char* why = nullptr;
    std::shared_ptr<const CAddressPolicy> policy = WebPushPolicy();
    if (!stContext.pJson || !endpoint || !Load(stContext.pJson, st)) {
        stContext.strDropReason = "its JSON message could not be read";
        return false;
    }
    // Checked at the call; its port is judged again where the connection
    // resolves, under the policy of now (a list cleared since refuses it there).
    if (!ParseWebPushEndpoint(endpoint, true, ep, &why)) {
        stContext.strDropReason = "its endpoint could not be read";
        PUSH_LOG(LOG_ERROR, "msg ID:%d not sent: its endpoint %s", stMsg.nMsgID, why);
        return false;
    }
    std::string ua_public, auth;
    Base64UrlDecode(st.strP256dh, ua_public);
    Base64UrlDecode(st.strAuth, auth);
    if (st.bPayload && !EceEncrypt(st.strPayload, ua_public, auth, stRequest.strBody)) {
        OPENSSL_cleanse(&st.strPayload[0], st.strPayload.size());
        stContext.strDropReason = "its payload could not be encrypted";
        PUSH_LOG(LOG_ERROR, "msg ID:%d not sent: its payload could not be encrypted", stMsg.nMsgID);
        return false;
    }
    if (!st.strPayload.empty()) OPENSSL_cleanse(&st.strPayload[0], st.strPayload.size());
    std::string jwt = Jwt(ep.strOrigin);
    if (jwt.empty()) {
        stContext.strDropReason = "its VAPID token could not be signed";
        PUSH_LOG(LOG_ERROR, "msg ID:%d not sent: signing the VAPID token failed", stMsg.nMsgID);
        return false;
    }
    stRequest.strUrl = endpoint;
    stRequest.vecHeaders.clear();
    stRequest.vecHeaders.push_back("TTL: " + std::to_string(st.nTtl));
    if (st.bPayload) {
        stRequest.vecHeaders.push_back("Content-Encoding: aes128gcm");
        stRequest.vecHeaders.push_back("Content-Type: application/octet-stream");
    }
    if (!st.strUrgency.empty()) stRequest.vecHeaders.push_back("Urgency: " + st.strUrgency);
    if (!st.strTopic.empty()) stRequest.vecHeaders.push_back("Topic: " + st.strTopic);
    stRequest.vecHeaders.push_back("Authorization: vapid t=" + jwt + ", k=" + m_public_key);
    stRequest.pAddressPolicy = std::move(policy);
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    // The endpoint names the subscription; the payload is the user's and stays out.
    stContext.strLogText = LogSafe(EndpointKey(endpoint));
    PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
    return true;
}

void CWebPushMgr::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    SVerdict& v = stContext.Verdict();
    const char* endpoint = stMsg.MSG_TYPE.stAPNSTokenInfo.pToken;
    long status = answer.nStatus;
    bool delivered = false;
    if (answer.nCode != 0) {
        if (answer.strError == kAddressNotAllowed) {
            // Refused before anything was sent: no retry reaches another address.
            v.nOutcome = PUSH_OUTCOME_REJECTED;
            v.strReason = kAddressNotAllowed;
        } else {
            v.nOutcome = PUSH_OUTCOME_FAILED;
        }
        PUSH_LOG(LOG_ERROR, "post msg to %s fail! msg id is [%d]: curlErrorCode - %d", stContext.strLogText.c_str(),
                 stMsg.nMsgID, answer.nCode);
    } else if (status >= 200 && status < 300) {
        v.nOutcome = PUSH_OUTCOME_DELIVERED;
        delivered = true;
        PUSH_LOG(LOG_INFO, "push success!msg id is [%d], endpoint %s", stMsg.nMsgID, stContext.strLogText.c_str());
    } else if (status >= 300 && status < 400) {
        v.nOutcome = PUSH_OUTCOME_REJECTED;
        v.strReason = "redirect not followed";
    } else if (status == 404 || status == 410) {
        // The subscription is gone: the host stops sending to it.
        v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
        v.strReason = AnswerReason(answer.strBody);
        if (endpoint) ReportResult(0, false, endpoint, 0);
    } else if (status == 429 || status >= 500) {
        v.nOutcome = PUSH_OUTCOME_FAILED;
        v.eRetry = RetryOfStatus(status);
        v.bRateLimited = status == 429;
        v.strReason = AnswerReason(answer.strBody);
    } else {
        // 400, 401, 403, 413 and the rest: about this message or this sender.
        v.nOutcome = PUSH_OUTCOME_REJECTED;
        v.strReason = AnswerReason(answer.strBody);
    }
    if (!delivered && answer.nCode == 0)
        PUSH_LOG(LOG_ERROR, "push fail!msg id is [%d], endpoint %s, httpcode:%ld, reason:%s", stMsg.nMsgID,
                 stContext.strLogText.c_str(), status, LogSafe(v.strReason, 127).c_str());
    ReportResult(stMsg.nMsgID, delivered, nullptr, stMsg.pUserData, &stContext);
}

}  // namespace Push_Server
}  // namespace Qel

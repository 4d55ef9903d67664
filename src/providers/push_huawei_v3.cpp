#include "push_huawei_v3.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>

#include "message/push_json_message.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "push_body_forms.h"
#include "push_huawei_mgr.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteString(Writer& w, const std::string& str) { w.String(str.data(), static_cast<rapidjson::SizeType>(str.size())); }

// Huawei names the audience of its service-account JWTs; a key file names it as token_uri.
const char kDefaultAudience[] = "https://oauth-login.cloud.huawei.com/oauth2/v3/token";
constexpr long kRenewBeforeSeconds = 300;
// Records go as notifications of the one category every app may send without asking for it.
const char kRecordCategory[] = "MARKETING";

// SHA256withRSA/PSS as JWS's PS256 has it: MGF1 with SHA-256, a salt as long as the digest.
std::string SignPs256(EVP_PKEY* pKey, const std::string& strInput) {
    CMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pKey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), strInput.data(), strInput.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return std::string();
    std::string sig(len, '\0');
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len) != 1) return std::string();
    sig.resize(len);
    return sig;
}

bool TextMember(const rapidjson::Value& doc, const char* pName, std::string& strOut) {
    auto m = doc.FindMember(pName);
    if (m == doc.MemberEnd() || !m->value.IsString() || m->value.GetStringLength() == 0) return false;
    strOut.assign(m->value.GetString(), m->value.GetStringLength());
    return true;
}

// Whether the 80100000 answer's msg names the token among its failed ones:
// {"illegalTokens": {"<why>": [tokens]}, "success": n, "failure": n}.
// nSuccess: its success count, -1 when not given.
bool NamesToken(const std::string& strMsg, const std::string& strToken, int& nSuccess) {
    nSuccess = -1;
    rapidjson::Document doc;
    doc.Parse(strMsg.c_str(), strMsg.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto s = doc.FindMember("success");
    if (s != doc.MemberEnd() && s->value.IsInt()) nSuccess = s->value.GetInt();
    auto ill = doc.FindMember("illegalTokens");
    if (ill == doc.MemberEnd() || !ill->value.IsObject()) return false;
    for (auto why = ill->value.MemberBegin(); why != ill->value.MemberEnd(); ++why) {
        if (!why->value.IsArray()) continue;
        for (const auto& t : why->value.GetArray())
            if (t.IsString() && strToken == std::string(t.GetString(), t.GetStringLength())) return true;
    }
    return false;
}

}  // namespace

bool LoadHuaweiServiceAccount(const std::string& strJson, SHuaweiServiceAccount& st, std::string& strWhy,
                              std::string& strMember) {
    rapidjson::Document doc;
    doc.Parse(strJson.c_str(), strJson.size());
    strMember.clear();
    if (doc.HasParseError() || !doc.IsObject()) {
        strWhy = "is not a key file's JSON object";
        return false;
    }
    const char* const kTexts[] = {"project_id", "key_id", "sub_account", "private_key"};
    std::string* outs[] = {&st.strProjectId, &st.strKeyId, &st.strSubAccount, nullptr};
    for (size_t i = 0; i < 3; ++i) {
        if (!TextMember(doc, kTexts[i], *outs[i]) || HasControlChar(*outs[i]) || outs[i]->size() > 256) {
            strMember = kTexts[i];
            strWhy = "is missing, empty, too long or holds a control character";
            return false;
        }
    }
    st.strAudience = kDefaultAudience;
    std::string uri;
    if (TextMember(doc, "token_uri", uri)) {
        if (HasControlChar(uri) || uri.size() > 256) {
            strMember = "token_uri";
            strWhy = "is too long or holds a control character";
            return false;
        }
        st.strAudience = uri;
    }
    std::string pem;
    bool has_pem = TextMember(doc, "private_key", pem);
    // The DOM's copy of the key goes with the parser's own memory.
    if (auto m = doc.FindMember("private_key"); m != doc.MemberEnd() && m->value.IsString())
        OPENSSL_cleanse(const_cast<char*>(m->value.GetString()), m->value.GetStringLength());
    if (has_pem) st.pKey = ReadPrivateKey(pem);
    if (!pem.empty()) OPENSSL_cleanse(&pem[0], pem.size());
    strMember = "private_key";
    if (!has_pem) {
        strWhy = "is missing";
        return false;
    }
    if (!st.pKey || EVP_PKEY_get_base_id(st.pKey.get()) != EVP_PKEY_RSA) {
        st.pKey.reset();
        strWhy = "is not an RSA private key in PEM";
        return false;
    }
    if (EVP_PKEY_get_bits(st.pKey.get()) < 2048) {
        st.pKey.reset();
        strWhy = "is an RSA key shorter than 2048 bits";
        return false;
    }
    strMember.clear();
    return true;
}

CHuaweiV3Mgr::CHuaweiV3Mgr(SHuaweiServiceAccount&& stAccount) : CMsgCenterMgr(MPU_HUAWEI), m_account(std::move(stAccount)) {}

void CHuaweiV3Mgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CHuaweiV3Mgr is uninited!");
        return;
    }
    Deliver(stMsg);
}

std::string CHuaweiV3Mgr::Jwt() {
    std::lock_guard<std::mutex> lock(m_jwt_mutex);
    auto now = std::chrono::steady_clock::now();
    if (!m_jwt.empty() && now < m_jwt_renew_at) return m_jwt;
    long lifetime = std::max(1L, std::min(3600L, GetTransferLimits().nHuaweiJwtSeconds));
    long long iat = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    rapidjson::StringBuffer header, claims;
    Writer h(header), c(claims);
    h.StartObject();
    h.Key("kid");
    WriteString(h, m_account.strKeyId);
    h.Key("typ");
    h.String("JWT");
    h.Key("alg");
    h.String("PS256");
    h.EndObject();
    c.StartObject();
    c.Key("aud");
    WriteString(c, m_account.strAudience);
    c.Key("iss");
    WriteString(c, m_account.strSubAccount);
    c.Key("exp");
    c.Int64(iat + lifetime);
    c.Key("iat");
    c.Int64(iat);
    c.EndObject();
    std::string input = Base64UrlEncode(std::string(header.GetString(), header.GetSize())) + "." +
                        Base64UrlEncode(std::string(claims.GetString(), claims.GetSize()));
    std::string sig = SignPs256(m_account.pKey.get(), input);
    if (sig.empty()) {
        PUSH_LOG(LOG_ERROR, "huawei v3: the JWT could not be signed");
        return std::string();
    }
    m_jwt = input + "." + Base64UrlEncode(sig);
    m_jwt_renew_at = now + std::chrono::seconds(lifetime - std::min(kRenewBeforeSeconds, lifetime));
    PUSH_LOG(LOG_INFO, "huawei v3: a new JWT was signed, for %ld s", lifetime);
    return m_jwt;
}

void CHuaweiV3Mgr::DropJwt(const std::string& strJwt) {
    std::lock_guard<std::mutex> lock(m_jwt_mutex);
    if (m_jwt != strJwt) return;  // one signed meanwhile stays
    m_jwt.clear();
    PUSH_LOG(LOG_INFO, "huawei v3: the JWT was refused: the next message signs a new one");
}

bool CHuaweiV3Mgr::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    int push_type = 0;
    if (stContext.pJson) {
        if (!HuaweiV3JsonBody(stContext.pJson, stRequest.strBody, push_type,
                              stContext.Multicast() ? &stContext.vecTokens : nullptr)) {
            stContext.strDropReason = "its JSON message could not be read";
            return false;
        }
    } else {
        const HUAWEI_INFO& info = stMsg.MSG_TYPE.stHuaWeiInfo;
        SBodyParts parts = SplitBody(info.pBody);
        if (parts.eResult != SBodyParts::Ok) {
            PUSH_LOG(LOG_ERROR, "huawei v3: the record's body is not of the other_params form");
            stContext.strDropReason = parts.eResult == SBodyParts::BodyNotJson
                                          ? "its body names other_params but is not JSON"
                                          : "its other_params are not JSON";
            return false;
        }
        // An alert: Huawei wants a title; a record without one shows its text as both.
        rapidjson::StringBuffer body;
        Writer w(body);
        w.StartObject();
        w.Key("payload");
        w.StartObject();
        w.Key("notification");
        w.StartObject();
        w.Key("category");
        w.String(kRecordCategory);
        w.Key("title");
        WriteString(w, parts.strTitle.empty() ? parts.strText : parts.strTitle);
        w.Key("body");
        WriteString(w, parts.strText);
        w.Key("clickAction");
        w.StartObject();
        w.Key("actionType");
        w.Int(0);
        // The custom data the app gets when the notification is tapped.
        w.Key("data");
        w.StartObject();
        w.Key("loc-key");
        w.String(LogText(info.pLocKey));
        w.EndObject();
        w.EndObject();
        w.EndObject();
        w.EndObject();
        w.Key("target");
        w.StartObject();
        w.Key("token");
        w.StartArray();
        w.String(LogText(info.pToken));
        w.EndArray();
        w.EndObject();
        w.EndObject();
        stRequest.strBody.assign(body.GetString(), body.GetSize());
    }
    stContext.strToken = Jwt();
    if (stContext.strToken.empty()) {
        stContext.strDropReason = "its JWT could not be signed";
        return false;
    }
    stContext.strLogText = LogSafe(stRequest.strBody);
    // The project ID is a path segment: encoded, so it cannot change the path.
    stRequest.strUrl = GetEndpoint(EService::HuaweiPush) + "/v3/" + FormEncode(m_account.strProjectId) + "/messages:send";
    stRequest.vecHeaders = {"Content-type:application/json", "Authorization:Bearer " + stContext.strToken,
                            "push-type:" + std::to_string(push_type)};
    stRequest.nTimeoutSeconds = GetTransferLimits().nHttpPostSeconds;
    PUSH_LOG(LOG_DETAIL, "huawei v3 begin send msg ID:%d push-type:%d", stMsg.nMsgID, push_type);
    return true;
}

void CHuaweiV3Mgr::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    SVerdict& v = stContext.Verdict();
    v.nOutcome = PUSH_OUTCOME_FAILED;
    long status = answer.nStatus;
    const char* token = stMsg.MSG_TYPE.stAPNSTokenInfo.pToken;  // every record keeps its token first
    std::string strToken = LogText(token);
    bool delivered = false, invalid = false;
    if (answer.nCode != 0) {
        PUSH_LOG(LOG_ERROR, "push to huawei v3 fail : curlErrorCode - %d,ID %d", answer.nCode, stMsg.nMsgID);
        ReportResults(stMsg, stContext, false, nullptr);
        return;
    }
    rapidjson::Document reply;
    reply.Parse(answer.strBody.c_str(), answer.strBody.size());
    std::string code, msg, request_id;
    if (!reply.HasParseError() && reply.IsObject()) {
        TextMember(reply, "code", code);
        TextMember(reply, "msg", msg);
        TextMember(reply, "requestId", request_id);
    }
    int success = -1;
    if (code == "80000000") {
        delivered = true;
    } else if (code == "80300007") {
        invalid = true;
    } else if (code == "80100000" && stContext.Multicast()) {
        // The named tokens failed, the others went; none named: they share the refusal.
        delivered = MarkNamedTokens(msg, stContext.vecTokens, v.vecTokenInvalid) > 0;
        if (!delivered) v.vecTokenInvalid.clear();
    } else if (code == "80100000") {
        // One token a request: named among the failed ones, or the one that went.
        invalid = NamesToken(msg, strToken, success);
        delivered = !invalid && success > 0;
    }
    if (delivered) {
        v.nOutcome = PUSH_OUTCOME_DELIVERED;
        if (!v.vecTokenInvalid.empty()) v.strReason = code;
        PUSH_LOG(LOG_INFO, "push to huawei v3 success,httpcode:%d,code:%s,requestId:%s,ID %d", static_cast<int>(status),
                 LogSafe(code).c_str(), LogSafe(request_id).c_str(), stMsg.nMsgID);
    } else {
        PUSH_LOG(LOG_ERROR, "push to huawei v3 fail,httpcode:%d,code:%s,msg:%s,requestId:%s,push_msg is [%s]",
                 static_cast<int>(status), LogSafe(code).c_str(), LogSafe(msg).c_str(), LogSafe(request_id).c_str(),
                 stContext.strLogText.c_str());
        v.strReason = code;
        if (invalid) {
            v.nOutcome = PUSH_OUTCOME_TOKEN_INVALID;
        } else if (status == 503 || status == 502) {
            // Traffic control or a broken connection upstream: nothing was sent, try again later.
            v.eRetry = status == 503 ? ERetry::Status503 : ERetry::Status502;
            v.bRateLimited = status == 503;
        } else if (status < 500) {
            v.nOutcome = PUSH_OUTCOME_REJECTED;
        }
        // A JWT the service refused is not used again.
        if (status == 401 || code == "80200001" || code == "80200003" || code == "80200005") DropJwt(stContext.strToken);
    }
    ReportResults(stMsg, stContext, delivered, invalid ? token : nullptr);
}

}  // namespace Push_Server
}  // namespace Qel

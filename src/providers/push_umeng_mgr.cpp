#include "push_umeng_mgr.h"

#include <openssl/evp.h>

#include "message/push_json_message.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "proto.h"
#include "util/push_log.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

namespace {
// Values are inserted as they stand; the message's texts and the app key
// are checked to be valid inside a JSON string before they get here.
const char kBodyTemplate[] =
    "{\"appkey\":\"%s\",\"timestamp\":\"%lld\",\"type\":\"unicast\",\"device_tokens\":\"%s\","
    "\"production_mode\":\"%s\",\"payload\":{\"display_type\":\"notification\",\"body\":{"
    "\"title\":\"Event alarm\",\"ticker\":\"something happen\",\"text\" : \"look around\","
    "\"custom\":{\"ext\":\"%s\",\"message\":\"%s\"}}}}";
}  // namespace

std::string Md5Hex(const std::string& strData) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(strData.data(), strData.size(), digest, &len, EVP_md5(), nullptr) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

int GenerateSign(const std::string& strMethod, const std::string& strUrl, const std::string& strBody,
                 const std::string& strSecret, std::string& strSign) {
    strSign = Md5Hex(strMethod + strUrl + strBody + strSecret);
    return 0;
}

CUmeng::CUmeng(bool bSandBox, const char* pAppKey, const char* pAppMasterSecret)
    : CMsgCenterMgr(MPU_UMENG),
      m_sandbox(bSandBox ? 1 : 0),
      m_app_key(pAppKey ? pAppKey : ""),
      m_app_master_secret(pAppMasterSecret ? pAppMasterSecret : "") {}

CUmeng::~CUmeng() = default;

int CUmeng::Init() {
    // The app key goes into the body's template as it stands.
    if (!IsJsonStringSafe(m_app_key.c_str())) {
        PUSH_LOG(LOG_ERROR, "Umeng app key refused: not valid inside a JSON string");
        return -1;
    }
    return CMsgCenterMgr::Init();
}

void CUmeng::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CUmeng has been uinited!");
        return;
    }
    Deliver(stMsg);
}

bool CUmeng::IsHolding() const { return m_last_send_result.load() == kUmengNoAnswer; }

void CUmeng::LogHoldBack() { PUSH_LOG(LOG_ERROR, "umeng will reconnect after [%d] ms", kHoldBackMs); }

std::string CUmeng::MakeBody(const _MSG_STRUCT_& stMsg, long long nTimestamp) const {
    const UMENG_INFO& info = stMsg.MSG_TYPE.stUMengInfo;
    char body[kUmengBodyMax + 1] = {0};
    // A cut body is no JSON: the service would refuse it, so none goes.
    if (BoundedFormat(body, kUmengBodyMax, kBodyTemplate, m_app_key.c_str(), nTimestamp, LogText(info.pToken),
                      m_sandbox ? "false" : "true", LogText(info.pExt), LogText(info.pMessage)) < 0)
        return std::string();
    return std::string(body);
}

bool CUmeng::PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) {
    long long now = static_cast<long long>(ZUT_AnsiTimeFromTime(ZUT_TimeNow()));
    stRequest.strBody = stContext.pJson ? UmengJsonBody(stContext.pJson, m_app_key, now, !m_sandbox,
                                                        stContext.Multicast() ? &stContext.vecTokens : nullptr)
                                        : MakeBody(stMsg, now);
    if (stRequest.strBody.empty()) {
        stContext.strDropReason = stContext.pJson ? "its JSON message could not be read"
                                                  : "its texts make a body over 2863 bytes";
        return false;
    }
    PUSH_LOG(LOG_DETAIL, "umeng android Push Message = [%s]", LogSafe(stRequest.strBody).c_str());
    std::string url = GetEndpoint(EService::Umeng) + "/api/send";
    std::string sign;
    GenerateSign("POST", url, stRequest.strBody, m_app_master_secret, sign);
    stRequest.strUrl = url + "?sign=" + sign;
    stRequest.eVersion = SHttpRequest::EVersion::Http10;
    stRequest.bTls12 = true;
    stRequest.nTimeoutSeconds = GetTransferLimits().nUmengSeconds;
    stContext.strLogText = LogSafe(stRequest.strBody);
    PUSH_LOG(LOG_DETAIL, "before curl_easy_perform,msg ID[%d]", stMsg.nMsgID);
    return true;
}

namespace {
// The error code of a FAIL answer ({"ret":"FAIL","data":{"error_code":"2027",...}}), or "".
std::string UmengErrorCode(const std::string& strBody) {
    proto::CRapidJsonProto reply;
    if (!reply.set_str(strBody)) return std::string();
    std::string code = reply.get_v("/data/error_code", "");
    if (code.empty()) {
        int n = reply.get_int_v("/data/error_code", -1);
        if (n >= 0) code = std::to_string(n);
    }
    return code;
}
}  // namespace

void CUmeng::JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& answer) {
    PUSH_LOG(LOG_DETAIL, "after curl_easy_perform,msg ID[%d],result[%d]", stMsg.nMsgID, answer.nCode);
    SVerdict& v = stContext.Verdict();
    if (answer.nCode != CURLE_OK) {
        PUSH_LOG(LOG_ERROR, "msg ID[%d],body [%s] ,lossed!", stMsg.nMsgID, stContext.strLogText.c_str());
        m_last_send_result.store(kUmengNoAnswer);
        PUSH_LOG(LOG_ERROR, "umeng will reconnect after [%d] ms", kHoldBackMs);
        v.nOutcome = PUSH_OUTCOME_FAILED;  // the result callback hears nothing of it
        return;
    }
    long status = answer.nStatus;
    if (status == 200) {
        PUSH_LOG(LOG_DETAIL, "msg ID[%d],Request Success,rsp body:[%s]", stMsg.nMsgID, LogSafe(answer.strBody).c_str());
        v.nOutcome = PUSH_OUTCOME_DELIVERED;
    } else {
        PUSH_LOG(LOG_ERROR, "Invalid request,errorno:%d,body:%s", static_cast<int>(status),
                 LogSafe(answer.strBody).c_str());
        v.strReason = UmengErrorCode(answer.strBody);
        v.bRateLimited = status == 429;  // no error code of its own for it is documented
        // Its internal errors (6002-6004) and server errors may pass; the rest is this message's.
        bool internal = v.strReason == "6002" || v.strReason == "6003" || v.strReason == "6004";
        v.nOutcome = internal || status >= 500 ? PUSH_OUTCOME_FAILED : PUSH_OUTCOME_REJECTED;
        if (internal) v.eRetry = ERetry::ServiceBusy;
        else if (status >= 500) v.eRetry = status == 502 ? ERetry::Status502 : status == 503 ? ERetry::Status503
                                                                                            : ERetry::ServerError;
    }
    // Its answer names no token: a multicast's tokens share its outcome.
    ReportResults(stMsg, stContext, status == 200, nullptr);
    m_last_send_result.store(static_cast<int>(status));
}

}  // namespace Push_Server
}  // namespace Qel

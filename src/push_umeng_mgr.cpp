#include "push_umeng_mgr.h"

#include <openssl/evp.h>

#include "push_http.h"
#include "push_log.h"
#include "push_settings.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

namespace {
// Values are inserted as they stand: the host supplies JSON-safe texts.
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
    : m_sandbox(bSandBox ? 1 : 0),
      m_app_key(pAppKey ? pAppKey : ""),
      m_app_master_secret(pAppMasterSecret ? pAppMasterSecret : "") {}

CUmeng::~CUmeng() = default;

void CUmeng::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CUmeng has been uinited!");
        return;
    }
    if (m_last_send_result.load() == kUmengNoAnswer) {
        PUSH_LOG(LOG_ERROR, "umeng will reconnect after [%d] ms", kHoldBackMs);
        if (WaitOutHoldBack(m_last_send_result, kUmengNoAnswer) == EHoldBack::Uninited) return;
    }
    m_last_send_result.store(androidPushNotification(stMsg));

    UMENG_INFO& info = stMsg.MSG_TYPE.stUMengInfo;
    FreeBlock(m_large_mem_pool.get(), info.pExt);
    FreeBlock(m_large_mem_pool.get(), info.pToken);
    FreeBlock(m_large_mem_pool.get(), info.pMessage);

    if (m_last_send_result.load() == kUmengNoAnswer)
        PUSH_LOG(LOG_ERROR, "umeng will reconnect after [%d] ms", kHoldBackMs);
}

std::string CUmeng::MakeBody(const _MSG_STRUCT_& stMsg, long long nTimestamp) const {
    const UMENG_INFO& info = stMsg.MSG_TYPE.stUMengInfo;
    char body[kUmengBodyMax + 1] = {0};
    BoundedFormat(body, kUmengBodyMax, kBodyTemplate, m_app_key.c_str(), nTimestamp, LogText(info.pToken),
                  m_sandbox ? "false" : "true", LogText(info.pExt), LogText(info.pMessage));
    return std::string(body);
}

int CUmeng::androidPushNotification(_MSG_STRUCT_& stMsg) {
    long long now = static_cast<long long>(ZUT_AnsiTimeFromTime(ZUT_TimeNow()));
    std::string body = MakeBody(stMsg, now);
    PUSH_LOG(LOG_DETAIL, "umeng android Push Message = [%s]", body.c_str());
    return SendNotification(body, stMsg, m_app_master_secret);
}

int CUmeng::SendNotification(const std::string& strBody, _MSG_STRUCT_& stMsg, const std::string& strSecret) {
    long status = kUmengNoAnswer;
    std::string response;
    std::string url = GetEndpoint(EService::Umeng) + "/api/send";
    std::string sign;
    GenerateSign("POST", url, strBody, strSecret, sign);
    std::string signed_url = url + "?sign=" + sign;

    CCurlEasy curl = CCurlEasy::Acquire(url);
    if (!curl) return kUmengNoAnswer;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, signed_url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    ApplyTlsVerification(h);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, strBody.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteResponseData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, GetTransferLimits().nUmengSeconds);

    PUSH_LOG(LOG_DETAIL, "before curl_easy_perform,msg ID[%d]", stMsg.nMsgID);
    CURLcode rc = curl_easy_perform(h);
    PUSH_LOG(LOG_DETAIL, "after curl_easy_perform,msg ID[%d],result[%d]", stMsg.nMsgID, static_cast<int>(rc));
    if (rc != CURLE_OK) {
        curl.Discard();
        PUSH_LOG(LOG_ERROR, "msg ID[%d],body [%s] ,lossed!", stMsg.nMsgID, strBody.c_str());
        return kUmengNoAnswer;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200)
        PUSH_LOG(LOG_DETAIL, "msg ID[%d],Request Success,rsp body:[%s]", stMsg.nMsgID, response.c_str());
    else
        PUSH_LOG(LOG_ERROR, "Invalid request,errorno:%d,body:%s", static_cast<int>(status), response.c_str());
    ReportResult(stMsg.nMsgID, status == 200, nullptr, stMsg.pUserData);
    return static_cast<int>(status);
}

}  // namespace Push_Server
}  // namespace Qel

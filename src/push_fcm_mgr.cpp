#include "push_fcm_mgr.h"

#include "proto.h"
#include "push_body_forms.h"
#include "push_http.h"
#include "push_log.h"
#include "push_settings.h"

namespace Qel {
namespace Push_Server {

CFCMgr::CFCMgr(const std::string& strServerKey) : m_auth_header("Authorization:key=" + strServerKey) {}

CFCMgr::~CFCMgr() = default;

void CFCMgr::SendMsgToMPU(_MSG_STRUCT_& stMsg) {
    if (IsUninited()) {
        PUSH_LOG(LOG_INFO, "CFCMgr has been uninted!");
        return;
    }
    SendMsgToFCM(stMsg);
    FCM_INFO& info = stMsg.MSG_TYPE.stFCMInfo;
    FreeBlock(m_large_mem_pool.get(), info.pBody);
    FreeBlock(m_large_mem_pool.get(), info.pToken);
    FreeBlock(m_large_mem_pool.get(), info.pLocKey);
}

int CFCMgr::SendMsgToFCM(_MSG_STRUCT_& stMsg) {
    const FCM_INFO& info = stMsg.MSG_TYPE.stFCMInfo;
    std::string response;
    long status = 0;
    PUSH_LOG(LOG_DETAIL, "str body is [%s]", LogText(info.pBody));

    SBodyParts parts = SplitBody(info.pBody);
    if (parts.eResult == SBodyParts::BodyNotJson) {
        PUSH_LOG(LOG_ERROR, "str_body is error!");
        return -1;
    }
    if (parts.eResult == SBodyParts::OtherParamsNotJson) {
        PUSH_LOG(LOG_ERROR, "str_other_params is error!");
        return -1;
    }

    proto::CRapidJsonProto request;
    request.set_v("/data", std::string());
    void* data = request.get_node("/data");
    request.add_v(data, "body", parts.strText);
    request.add_v(data, "loc-key", std::string(LogText(info.pLocKey)));
    if (!parts.strTitle.empty()) request.add_v(data, "title", parts.strTitle);
    request.set_v("/registration_ids[1]", std::string(LogText(info.pToken)));
    std::string request_text = request.get_str(0);

    std::string url = GetEndpoint(EService::Fcm) + "/fcm/send";
    PUSH_LOG(LOG_DETAIL, " begin send msg ID:%d", stMsg.nMsgID);
    int rc = HttpPostXmlData(url, m_auth_header, GetProxy(), request_text, &response, &status, std::string());
    PUSH_LOG(LOG_DETAIL, "after send msg ID:%d,  HttpPostXmlData:%ld", stMsg.nMsgID, static_cast<long>(rc));

    int outcome = 0;
    bool delivered = false;
    if (rc != 0) {
        PUSH_LOG(LOG_ERROR, "post msg to FCM fail! msg id is [%d]: curlErrorCode - %d", stMsg.nMsgID, rc);
        PUSH_LOG(LOG_ERROR, "PushData:\n %s", request_text.c_str());
        outcome = -1;
    } else {
        proto::CRapidJsonProto answer;
        if (!answer.set_str(response)) {
            PUSH_LOG(LOG_ERROR, "parse back  fail!msg id is [%d], msg:%s", stMsg.nMsgID, response.c_str());
        } else if (answer.get_int_v("/failure", -1) < 1) {
            PUSH_LOG(LOG_INFO, "push success!msg id is [%d], msg:%s", stMsg.nMsgID, request_text.c_str());
            // A 401 for a wrong key, or any other error status, is not a delivery.
            delivered = status == 200;
        } else {
            PUSH_LOG(LOG_ERROR, "push fail!msg id is [%d], msg:%s, the response msg is:%s", stMsg.nMsgID,
                     request_text.c_str(), response.c_str());
        }
    }
    ReportResult(stMsg.nMsgID, delivered, nullptr, stMsg.pUserData);
    return outcome;
}

void CFCMgr::SetProxy(std::string strProxy, int nPort) {
    char text[128] = {0};
    if (BoundedFormat(text, 127, "%s:%d", strProxy.c_str(), nPort) < 0) {
        PUSH_LOG(LOG_ERROR, "SetProxy refused: host and port are longer than 127 characters");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_proxy_mutex);
        m_proxy = text;
    }
    PUSH_LOG(LOG_INFO, "SetProxy : %s:%d", strProxy.c_str(), nPort);
}

std::string CFCMgr::GetProxy() {
    std::lock_guard<std::mutex> lock(m_proxy_mutex);
    return m_proxy;
}

}  // namespace Push_Server
}  // namespace Qel

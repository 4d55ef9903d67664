// APNs requests from any pOtherParams, alert texts and topic: the payload is
// always valid JSON that carries the body unchanged, and no header line
// ever holds a control character (a collapse ID holding one is refused).
#include <cstdlib>
#include <string>

#include "net/push_http.h"
#include "proto.h"
#include "providers/push_apns_token_mgr.h"
#include "yarl.h"

static void Quiet(void*, int, const char*, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    static bool once = (yarl_SetSink(&Quiet, nullptr), true);
    (void)once;
    std::string input(reinterpret_cast<const char*>(pData), nSize);
    // First line: the body; second: the topic; the rest: pOtherParams (as
    // the copy leaves them: cut at a NUL and at the block size).
    size_t nl = input.find('\n');
    std::string body = input.substr(0, nl).c_str();
    std::string rest = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    size_t nl2 = rest.find('\n');
    std::string topic = std::string(rest.substr(0, nl2).c_str()).substr(0, 255);
    std::string other = nl2 == std::string::npos ? std::string() : std::string(rest.substr(nl2 + 1).c_str()).substr(0, 255);
    // The copy refuses a topic with a control character before it gets here.
    if (Qel::Push_Server::HasControlChar(topic)) topic = "topic";

    static Qel::Push_Server::CAPNSTokenMgr mgr("TEAM", "KEY", "");
    _MSG_STRUCT_ msg = {};
    msg.MSG_TYPE.stAPNSTokenInfo.pToken = "a1b2";
    msg.MSG_TYPE.stAPNSTokenInfo.pTopic = topic.c_str();
    msg.MSG_TYPE.stAPNSTokenInfo.pBody = body.c_str();
    msg.MSG_TYPE.stAPNSTokenInfo.pOtherParams = other.c_str();
    std::string payload = mgr.MakeJsonMessage(msg);
    proto::CRapidJsonProto back;
    if (!back.set_str(payload) || back.get_v("/aps/alert/body", "?") != body) std::abort();

    Qel::Push_Server::SHttpRequest request;
    proto::CRapidJsonProto params;
    std::string guid = params.set_str(other) ? params.get_v("/guid", "") : std::string();
    if (!mgr.MakeRequest(msg, "provider.token.sig", request)) {
        if (!Qel::Push_Server::HasControlChar(guid)) std::abort();  // refused without cause
        return 0;
    }
    for (const std::string& line : request.vecHeaders)
        if (Qel::Push_Server::HasControlChar(line)) std::abort();
    if (request.strUrl.find("/3/device/a1b2") == std::string::npos || request.strBody != payload) std::abort();
    return 0;
}

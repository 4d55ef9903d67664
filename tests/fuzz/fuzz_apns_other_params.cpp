// APNs payloads from any pOtherParams and alert texts: always valid JSON
// that carries the body unchanged.
#include <cstdlib>
#include <string>

#include "proto.h"
#include "push_apns_token_mgr.h"
#include "yarl.h"

static void Quiet(void*, int, const char*, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    static bool once = (yarl_SetSink(&Quiet, nullptr), true);
    (void)once;
    std::string input(reinterpret_cast<const char*>(pData), nSize);
    // First line: the body; the rest: pOtherParams (both as the copy leaves them).
    size_t nl = input.find('\n');
    std::string body = input.substr(0, nl).c_str();
    std::string other = nl == std::string::npos ? std::string() : std::string(input.substr(nl + 1).c_str()).substr(0, 255);
    static Qel::Push_Server::CAPNSTokenMgr mgr("TEAM", "KEY", "");
    _MSG_STRUCT_ msg = {};
    msg.MSG_TYPE.stAPNSTokenInfo.pToken = "tok";
    msg.MSG_TYPE.stAPNSTokenInfo.pTopic = "topic";
    msg.MSG_TYPE.stAPNSTokenInfo.pBody = body.c_str();
    msg.MSG_TYPE.stAPNSTokenInfo.pOtherParams = other.c_str();
    std::string payload = mgr.MakeJsonMessage(msg);
    proto::CRapidJsonProto back;
    if (!back.set_str(payload) || back.get_v("/aps/alert/body", "?") != body) std::abort();
    return 0;
}

// The "other_params" body forms of FCM and Huawei: any text splits without
// a crash, and the request built from it is valid JSON.
#include <cstdlib>
#include <string>

#include "proto.h"
#include "providers/push_body_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    std::string body(reinterpret_cast<const char*>(pData), nSize);
    body = body.c_str();  // the plug-in's texts end at their first zero
    Qel::Push_Server::SBodyParts parts = Qel::Push_Server::SplitBody(body.c_str());
    if (parts.eResult != Qel::Push_Server::SBodyParts::Ok) return 0;
    proto::CRapidJsonProto request;
    request.set_v("/data", std::string());
    void* data = request.get_node("/data");
    request.add_v(data, "body", parts.strText);
    if (!parts.strTitle.empty()) request.add_v(data, "title", parts.strTitle);
    request.set_v("/registration_ids[1]", body);
    proto::CRapidJsonProto back;
    if (!back.set_str(request.get_str(0)) || back.get_v("/data/body", "?") != parts.strText) std::abort();
    return 0;
}

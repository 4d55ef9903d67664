#include "push_body_forms.h"

#include <cstring>

#include "proto.h"

namespace Qel {
namespace Push_Server {

SBodyParts SplitBody(const char* pBody) {
    SBodyParts parts;
    const char* body = pBody ? pBody : "";
    if (!std::strstr(body, "other_params")) {
        parts.strText = body;
        return parts;
    }
    proto::CRapidJsonProto outer;
    if (!outer.set_str(body)) {
        parts.eResult = SBodyParts::BodyNotJson;
        return parts;
    }
    parts.strText = outer.get_v("/body", "");
    std::string inner_text = outer.get_v("/other_params", "");
    proto::CRapidJsonProto inner;
    if (!inner.set_str(inner_text)) {
        parts.eResult = SBodyParts::OtherParamsNotJson;
        return parts;
    }
    parts.strTitle = inner.get_v("/title", "");
    return parts;
}

}  // namespace Push_Server
}  // namespace Qel

/*
 * Splits a body into text and title and turns a malformed one into a drop reason. Text without
 * "other_params" passes through unparsed; otherwise two parses follow, the outer object and then
 * the JSON text held in its other_params string.
 */
#include "push_body_forms.h"

#include <cstring>

#include "proto.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

SBodyParts SplitBody(const char* pBody) {
    SBodyParts parts;
    const char* body = pBody ? pBody : "";
    // A substring test, not a parse: {"body":"hi"} lacks the word and is delivered as it stands,
    // braces included. A null body counts as empty text.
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
    // strText is already filled here, so an OtherParamsNotJson result still carries the body text.
    if (!inner.set_str(inner_text)) {
        parts.eResult = SBodyParts::OtherParamsNotJson;
        return parts;
    }
    parts.strTitle = inner.get_v("/title", "");
    return parts;
}

bool SplitRecordBody(const char* pBody, SBodyParts& stParts, std::string& strDropReason) {
    PUSH_LOG(LOG_DETAIL, "str body is [%s]", LogSafe(pBody).c_str());
    stParts = SplitBody(pBody);
    if (stParts.eResult == SBodyParts::BodyNotJson) {
        PUSH_LOG(LOG_ERROR, "str_body is error!");
        strDropReason = "its body names other_params but is not JSON";
        return false;
    }
    if (stParts.eResult == SBodyParts::OtherParamsNotJson) {
        PUSH_LOG(LOG_ERROR, "str_other_params is error!");
        strDropReason = "its other_params are not JSON";
        return false;
    }
    return true;
}

}  // namespace Push_Server
}  // namespace Qel

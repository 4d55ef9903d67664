// The body convention that FCM and Huawei share: a body that contains
// "other_params" is {"body": text, "other_params": "{\"title\": ...}"};
// any other body is the text itself, without a title.
#ifndef QEL_PUSH_BODY_FORMS_H
#define QEL_PUSH_BODY_FORMS_H

#include <string>

namespace Qel {
namespace Push_Server {

struct SBodyParts {
    enum EResult { Ok, BodyNotJson, OtherParamsNotJson } eResult = Ok;
    std::string strText;   // the text to deliver
    std::string strTitle;  // empty when there is none
};

SBodyParts SplitBody(const char* pBody);
// SplitBody for a record about to be sent: false, with one level-5 line and
// the reason its message leaves unsent, when the body is not of its form.
bool SplitRecordBody(const char* pBody, SBodyParts& stParts, std::string& strDropReason);

}  // namespace Push_Server
}  // namespace Qel

#endif

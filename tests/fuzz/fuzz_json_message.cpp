// PushServer_SendJson's check from any text, for each service: what it takes
// it writes in a form that it takes again unchanged, every request part made
// from it is there, and no APNs header value or path holds anything but
// what its check allows.
#include <cstdlib>
#include <string>

#include "Push_Server.h"
#include "push_formatter.h"
#include "push_json_message.h"
#include "yarl.h"

static void Quiet(void*, int, const char*, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    static bool once = (yarl_SetSink(&Quiet, nullptr), true);
    (void)once;
    using namespace Qel::Push_Server;
    // The host's text ends at its first zero.
    std::string text(reinterpret_cast<const char*>(pData), nSize);
    text = text.c_str();
    for (int type : {MPU_APNS_TOKEN, MPU_FCM, MPU_HUAWEI, MPU_UMENG}) {
        std::string compact, token;
        if (!CheckJsonMessage(type, text.c_str(), compact, token)) continue;
        if (compact.size() > kJsonMessageMax || token.size() > kJsonTokenMax) std::abort();
        std::string again, token_again;
        if (!CheckJsonMessage(type, compact.c_str(), again, token_again) || again != compact || token_again != token)
            std::abort();
        switch (type) {
            case MPU_APNS_TOKEN: {
                SApnsJson msg;
                if (!ReadApnsJson(compact.c_str(), msg) || !IsHexText(msg.strToken.c_str())) std::abort();
                for (const std::string* h : {&msg.strTopic, &msg.strPushType, &msg.strCollapseId, &msg.strApnsId})
                    if (HasControlChar(*h)) std::abort();
                if (msg.strPayload.size() > 5120) std::abort();
                break;
            }
            case MPU_FCM:
                if (FcmJsonBody(compact.c_str()).rfind("{\"message\":{", 0) != 0) std::abort();
                break;
            case MPU_HUAWEI:
                if (HuaweiJsonBody(compact.c_str()).rfind("{\"validate_only\":false,\"message\":{", 0) != 0)
                    std::abort();
                break;
            default:
                if (UmengJsonBody(compact.c_str(), "key", 1, true).rfind("{\"appkey\":\"key\",", 0) != 0) std::abort();
        }
    }
    return 0;
}

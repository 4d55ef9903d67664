// PushServer_SendJson's check from any text, for each service: what it takes
// it writes in a form that it takes again unchanged, every request body made
// from it is one JSON object that names none of its members twice, and no
// APNs header value or path holds anything but what its check allows.
#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Push_Server.h"
#include "message/push_json_message.h"
#include "util/push_formatter.h"
#include "yarl.h"

static void Quiet(void*, int, const char*, const char*) {}

// No member named twice in the object, nor in its "message": the members
// the plug-in adds are there (what lies deeper is the host's own value).
static bool NoMemberTwice(const rapidjson::Value& v, bool bOuter) {
    if (!v.IsObject()) return true;
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        for (auto n = v.MemberBegin(); n != m; ++n)
            if (n->name == m->name) return false;
        if (bOuter && m->name == "message" && !NoMemberTwice(m->value, false)) return false;
    }
    return true;
}

// What a service reads: one valid JSON object, starting as given; with
// bAdded, members the plug-in added are named once. (An APNs payload is the
// host's own value whole: its members are as the host gave them.)
static void ExpectBody(const std::string& strBody, const char* pStart, bool bAdded = true) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(strBody.c_str(), strBody.size());
    if (doc.HasParseError() || !doc.IsObject() || (bAdded && !NoMemberTwice(doc, true))) std::abort();
    if (strBody.compare(0, std::strlen(pStart), pStart) != 0) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    static bool once = (yarl_SetSink(&Quiet, nullptr), true);
    (void)once;
    using namespace Qel::Push_Server;
    // The host's text ends at its first zero.
    std::string text(reinterpret_cast<const char*>(pData), nSize);
    text = text.c_str();
    // A multicast ("tokens"): within its limits, distinct, and in its body
    // exactly as given (Huawei's token list, Umeng's comma-joined listcast).
    for (int type : {MPU_HUAWEI, MPU_UMENG}) {
        std::string compact, token;
        std::vector<std::string> tokens;
        if (!CheckJsonMessage(type, text.c_str(), compact, token, false, false, &tokens) || tokens.empty()) continue;
        bool umeng = type == MPU_UMENG;
        if (compact.size() > kJsonMessageMax || !token.empty() || tokens.size() > (umeng ? kUmengTokensMax : kHuaweiTokensMax))
            std::abort();
        std::set<std::string> seen(tokens.begin(), tokens.end());
        if (seen.size() != tokens.size()) std::abort();
        std::string body = umeng ? UmengJsonBody(compact.c_str(), "key", 1, true, &tokens)
                                 : HuaweiJsonBody(compact.c_str(), &tokens);
        ExpectBody(body, umeng ? "{\"appkey\":\"key\"," : "{\"validate_only\":false,\"message\":{");
        rapidjson::Document doc;
        doc.Parse(body.c_str(), body.size());
        std::vector<std::string> sent;
        if (umeng) {
            std::string joined = doc["device_tokens"].GetString();
            for (size_t at = 0, comma; at <= joined.size(); at = comma + 1) {
                comma = joined.find(',', at);
                if (comma == std::string::npos) comma = joined.size();
                sent.push_back(joined.substr(at, comma - at));
            }
        } else {
            for (const auto& t : doc["message"]["token"].GetArray()) sent.emplace_back(t.GetString(), t.GetStringLength());
        }
        if (sent != tokens) std::abort();
    }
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
                ExpectBody(msg.strPayload, "{", false);
                break;
            }
            case MPU_FCM:
                ExpectBody(FcmJsonBody(compact.c_str()), "{\"message\":{");
                break;
            case MPU_HUAWEI:
                ExpectBody(HuaweiJsonBody(compact.c_str()), "{\"validate_only\":false,\"message\":{");
                break;
            default:
                ExpectBody(UmengJsonBody(compact.c_str(), "key", 1, true), "{\"appkey\":\"key\",");
        }
    }
    return 0;
}

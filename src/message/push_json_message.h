// Messages of PushServer_SendJson: the check of the host's text on its own
// thread, and the requests' parts made from the checked message on a
// worker. What goes on the wire is always the plug-in's own compact
// serialisation of what it parsed, never the host's text.
#ifndef QEL_PUSH_JSON_MESSAGE_H
#define QEL_PUSH_JSON_MESSAGE_H

#include <cstddef>
#include <string>
#include <vector>

namespace Qel {
namespace Push_Server {

// Text of a message without its terminating zero.
constexpr size_t kJsonMessageMax = 8192;
// Objects and arrays, the top-level object being 1.
constexpr int kJsonDepthMax = 32;
// A device token's bytes, as the records' large fields.
constexpr size_t kJsonTokenMax = 2047;
// A multicast ("tokens" in place of "token"): its whole text, and the
// tokens one request takes (Huawei's message.token, Umeng's listcast). The
// message beside its tokens stays within kJsonMessageMax.
constexpr size_t kJsonMulticastMax = 262144;
constexpr size_t kHuaweiTokensMax = 1000;
constexpr size_t kUmengTokensMax = 500;

// Checks the message for the service of nMpuType (APNs, FCM v1, Huawei,
// Umeng). True with its compact serialisation and its device token (empty
// for an FCM topic or condition); false after one level-5 line that names
// the member, never its value. bTopicOptional: an APNs message may leave
// out its topic (the provider's certificate names one). bHuaweiV3: a
// Huawei message of the v3 form (token, push_type, payload, push_options).
// pTokens: where a Huawei or Umeng message's "tokens" go (in the host's
// order; strToken stays empty and the compact form holds none of them);
// null refuses "tokens".
bool CheckJsonMessage(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                      bool bTopicOptional = false, bool bHuaweiV3 = false,
                      std::vector<std::string>* pTokens = nullptr);

// An APNs message's request parts, from a checked message.
// A broadcast names its channel in place of a token (strToken empty), its
// bundle ID as topic, and is a Live Activity update.
struct SApnsJson {
    std::string strToken, strTopic, strPushType, strCollapseId, strApnsId, strPayload;
    std::string strChannelId;
    int nPriority = 10;
    long long nExpiration = 0;
};
// strTopic stays empty only when bTopicOptional let the message leave it out.
bool ReadApnsJson(const char* pCompact, SApnsJson& stOut, bool bTopicOptional = false);
// Whether a topic ends with what the push type asks of it (".voip"...).
bool ApnsTopicFitsPushType(const std::string& strTopic, const std::string& strPushType);
// A bundle ID as it may stand in a request path: letters, digits, '.' and
// '-', at most 255 bytes.
bool IsApnsBundleId(const std::string& strBundleId);
// A channel ID as APNs makes them: padded base64, at most 64 bytes.
bool IsApnsChannelId(const std::string& strChannelId);
// {"message": given + target}.
std::string FcmJsonBody(const char* pCompact);
// {"validate_only": false, "message": given + "token": [token]}; a
// multicast's message.token holds its tokens.
std::string HuaweiJsonBody(const char* pCompact, const std::vector<std::string>* pTokens = nullptr);
// {"payload": given, "target": {"token": [token]}, "pushOptions": push_options
// as given (left out when not given)}, and the push-type; false when the
// checked message is not of the v3 form.
bool HuaweiV3JsonBody(const char* pCompact, std::string& strBody, int& nPushType,
                      const std::vector<std::string>* pTokens = nullptr);
// appkey, timestamp, type, device_tokens, production_mode, then payload,
// policy and description as given. A multicast is a listcast: its tokens
// comma-joined in device_tokens.
std::string UmengJsonBody(const char* pCompact, const std::string& strAppKey, long long nTimestamp,
                          bool bProduction, const std::vector<std::string>* pTokens = nullptr);

}  // namespace Push_Server
}  // namespace Qel

#endif

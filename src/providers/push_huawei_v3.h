// Huawei Push Kit v3 (HarmonyOS 5 and later): one messages:send per message
// on the project's path, authorised by a JWT the plug-in signs itself with
// the service account's key (PS256). The JWT is reused by every send until
// 5 minutes before its end; there is no token request at all.
#ifndef QEL_PUSH_HUAWEI_V3_H
#define QEL_PUSH_HUAWEI_V3_H

#include <chrono>
#include <mutex>
#include <string>

#include "message/push_msg_center_mgr.h"
#include "util/push_crypto.h"

namespace Qel {
namespace Push_Server {

// What a service-account key file gives the sender.
struct SHuaweiServiceAccount {
    std::string strProjectId;   // a path segment, as given
    std::string strKeyId;       // the JWT's "kid"
    std::string strSubAccount;  // the JWT's "iss"
    std::string strAudience;    // the JWT's "aud": the file's token_uri
    CPkey pKey;                 // RSA, at least 2048 bits
};

// Reads the key file's JSON text. False with why and the member it is about
// ("" for the file as a whole, "private_key"...); nothing of the key in why.
bool LoadHuaweiServiceAccount(const std::string& strJson, SHuaweiServiceAccount& stOut, std::string& strWhy,
                              std::string& strMember);

class CHuaweiV3Mgr : public CMsgCenterMgr {
public:
    explicit CHuaweiV3Mgr(SHuaweiServiceAccount&& stAccount);

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;
    bool TakesHuaweiV3() const override { return true; }

protected:
    // The JWT in stContext.strToken, the body of the record or the JSON message.
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;

private:
    // The JWT to send with: the kept one, or one signed now; empty when signing failed.
    std::string Jwt();
    // After the service refused strJwt: the next send signs a new one.
    void DropJwt(const std::string& strJwt);

    SHuaweiServiceAccount m_account;
    std::mutex m_jwt_mutex;
    std::string m_jwt;  // never logged
    std::chrono::steady_clock::time_point m_jwt_renew_at;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

// APNs with token authentication: ES256 provider token and one HTTP/2
// request per message. Several workers send at once; they share only the
// atomic latest-send result (hold-back after 403/410/500) and the
// un-initialised flag; the credentials are read only.
#ifndef QEL_PUSH_APNS_TOKEN_MGR_H
#define QEL_PUSH_APNS_TOKEN_MGR_H

#include <atomic>
#include <cstdint>
#include <string>

#include "push_crypto.h"
#include "push_msg_center_mgr.h"

namespace Qel {
namespace Push_Server {

// Result of a send that asks the next sends to hold back.
constexpr int kApnsReconnect = 2;

class CAPNSTokenMgr : public CMsgCenterMgr {
public:
    // Any argument may be null: its field stays empty.
    CAPNSTokenMgr(const char* pTeamID, const char* pKeyID, const char* pAuthKey);
    ~CAPNSTokenMgr() override;

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;

    // 200, 2 (hold back), or the HTTP status (0 when no answer came).
    int SendMsgToAPNSToken(_MSG_STRUCT_& stMsg);
    std::string MakeJsonMessage(const _MSG_STRUCT_& stMsg);

    // The encoded ES256 signature (86 characters), or empty.
    static std::string AuthkeySign(const std::string& strSigningInput, const std::string& strAuthKey);
    // header.claims.signature, or empty when no signature could be made.
    static std::string MakeJwtToken(const std::string& strKeyID, const std::string& strTeamID,
                                    const std::string& strAuthKey);

private:
    std::string m_team_id;
    std::string m_key_id;
    std::string m_auth_key;  // PEM; a secret, never logged
    std::atomic<int> m_last_send_result{0};
};

}  // namespace Push_Server
}  // namespace Qel

#endif

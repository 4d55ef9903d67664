// Web Push: one POST per message to the endpoint of a browser's
// subscription, its payload encrypted for that subscription (aes128gcm)
// and the request signed for its origin with the app's VAPID key (an ES256
// JWT, kept per origin until near its end). Endpoints come from users'
// browsers: the URL is checked at the call, and every address a connection
// uses is checked against the Web Push address policy when it connects.
#ifndef QEL_PUSH_WEBPUSH_MGR_H
#define QEL_PUSH_WEBPUSH_MGR_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "message/push_msg_center_mgr.h"
#include "util/push_crypto.h"

namespace Qel {
namespace Push_Server {

// An endpoint as the checks at the call found it.
struct SWebPushEndpoint {
    std::string strHost;    // lower case
    unsigned nPort = 443;
    std::string strOrigin;  // "https://host[:port]" (no port for 443): the JWT's "aud"
};

// The URL alone: https, a DNS name (no IP literal), no user part, no
// fragment, a path of at most 1024 bytes, printable ASCII only, and port
// 443 unless bPortsOpen (an address list is set: the port is judged after
// resolution). False with why (no part of the URL in it).
bool ParseWebPushEndpoint(const std::string& strUrl, bool bPortsOpen, SWebPushEndpoint& stOut, const char** pWhy);

class CWebPushMgr : public CMsgCenterMgr {
public:
    // The PEM text of a P-256 private key and the "sub" of the JWTs
    // ("mailto:..." or "https://...").
    CWebPushMgr(const std::string& strVapidKeyPem, const std::string& strSubject);
    ~CWebPushMgr() override;

    // Loads the key: -1 with one line saying what is wrong (never the key).
    int Init() override;
    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;
    bool CheckJson(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                   std::vector<std::string>* pTokens) override;
    // The base64url public key (the "k=" of every request).
    const std::string& PublicKey() const { return m_public_key; }
    // The JWT lifetime; renewed when less than kJwtRenewSeconds is left.
    static constexpr long kJwtSeconds = 12 * 3600;
    static constexpr long kJwtRenewSeconds = 3600;

protected:
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;

private:
    // The JWT for an origin, kept or made now; empty when signing failed.
    std::string Jwt(const std::string& strOrigin);

    std::string m_key_pem;  // until Init has read it; a secret
    std::string m_subject;
    CPkey m_key;
    std::string m_public_key;
    struct SJwt {
        std::string strToken;
        long long nExpires = 0;
    };
    std::mutex m_jwt_mutex;
    std::map<std::string, SJwt> m_jwts;  // by origin, at most kMaxJwts
    static constexpr size_t kMaxJwts = 4096;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

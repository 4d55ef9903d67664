// FCM: one POST per message, optionally through the host's proxy.
// The credential selects the interface: a server key speaks the legacy
// HTTP interface; the JSON text of a service-account key speaks HTTP v1
// with an OAuth access token (JWT bearer grant, RS256) that concurrent
// sends share and renew near its expiry or after a 401.
// Sends run on many workers at once; the proxy text and the access token
// are guarded because the host's thread and other sends change them.
#ifndef QEL_PUSH_FCM_MGR_H
#define QEL_PUSH_FCM_MGR_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "message/push_msg_center_mgr.h"
#include "push_body_forms.h"
#include "util/push_crypto.h"

namespace Qel {
namespace Push_Server {

class CFCMgr : public CMsgCenterMgr {
public:
    // A legacy server key, or the JSON text of a service-account key.
    explicit CFCMgr(const std::string& strCredential);
    ~CFCMgr() override;

    // For a service-account key, checks and loads it first: -1 with one
    // line naming what is wrong (never the key).
    int Init() override;

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;
    // Host and port, "%s:%d"; refused (previous proxy kept) beyond 127 characters.
    int SetProxy(std::string strProxy, int nPort) override;
    // HTTP v1 only: the legacy interface is shut down.
    bool TakesJson() const override { return m_v1; }

protected:
    // The legacy or v1 request (v1 with the access token the base found).
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;
    // HTTP v1: the kept access token, renewed near its expiry (sends go on
    // with it meanwhile) or after a 401; the JWT bearer grant.
    bool NeedsAccessToken() const override;
    bool UsableAccessToken(std::string& strToken, bool& bRenewSoon) override;
    bool MakeTokenRequest(SHttpRequest& stRequest) override;
    bool TakeTokenAnswer(SHttpResult& stResult, std::string& strWhy) override;

private:
    std::string GetProxy();
    // True when v1 said delivered; reports an UNREGISTERED token, drops a refused access token.
    bool JudgeV1Answer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult);
    void DropV1AccessToken(const std::string& strToken);

    std::string m_auth_header;  // legacy: "Authorization:key=" + server key; never logged
    std::string m_proxy;
    std::mutex m_proxy_mutex;

    // HTTP v1
    bool m_v1 = false;
    std::string m_key_text;  // until Init has read it; a secret
    std::string m_project_id;
    std::string m_client_email;
    std::string m_token_uri;   // as written in the key: the JWT's "aud"
    std::string m_token_path;  // its path, asked of the "google-oauth" endpoint
    CPkey m_private_key;
    std::mutex m_token_mutex;
    std::string m_access_token;  // never logged
    std::chrono::steady_clock::time_point m_token_expires;
    std::chrono::steady_clock::time_point m_token_renew_at;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

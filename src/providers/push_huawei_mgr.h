// Huawei Push Kit: an OAuth access token (client-credentials grant) fetched
// on demand, shared by concurrent sends under the token mutex, marked
// expired by a timer after its lifetime; then one messages:send per message.
#ifndef QEL_PUSH_HUAWEI_MGR_H
#define QEL_PUSH_HUAWEI_MGR_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message/push_msg_center_mgr.h"
#include "util/push_timer.h"

namespace Qel {
namespace Push_Server {

// A partial success's msg (80100000), a JSON text: v1 names the failed
// tokens in "illegal_tokens" [..], v3 in "illegalTokens" {"<why>": [..]}.
// Marks each of vecTokens it names in vecOut (sized to vecTokens); the
// count marked.
size_t MarkNamedTokens(const std::string& strMsg, const std::vector<std::string>& vecTokens, std::vector<char>& vecOut);

class CHuaWeiMgr : public CMsgCenterMgr {
public:
    CHuaWeiMgr(const std::string& strAppID, const std::string& strAppSecret);
    ~CHuaWeiMgr() override;

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;

    // Judges the token request's answer: 1 when a new token was stored (its
    // expiry timer started), 0 otherwise, with why. Caller holds the token mutex.
    int GetAccessToken(SHttpResult& stResult, std::string& strWhy);
    // The expiry timer's callable: touches only the flag and the log.
    void AccessTokenHasExpired();
    // After the service refused strAccessToken: the next send fetches first.
    void DropAccessToken(const std::string& strAccessToken);

protected:
    // The client-credentials grant, one fetch for every message waiting.
    bool NeedsAccessToken() const override;
    bool UsableAccessToken(std::string& strToken, bool& bRenewSoon) override;
    bool MakeTokenRequest(SHttpRequest& stRequest) override;
    bool TakeTokenAnswer(SHttpResult& stResult, std::string& strWhy) override;
    // The request with the access token the base found.
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    // The URL, headers and limits every request of it shares.
    bool FinishRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext);
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;

private:
    std::string m_app_id;
    std::string m_app_secret;    // never logged
    std::string m_access_token;  // never logged
    int m_expires_in = 0;
    std::atomic<bool> m_is_accesstoken_expiresed{true};
    std::mutex m_token_mutex;
    std::unique_ptr<CTimer> m_expires_timer;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

// Umeng: one MD5-signed unicast notification per message over HTTP/1.0.
// After a send that got no answer, the instance's next sends hold back for
// up to 15 s. The phone and HD apps are two independent instances.
#ifndef QEL_PUSH_UMENG_MGR_H
#define QEL_PUSH_UMENG_MGR_H

#include <atomic>
#include <string>

#include "message/push_msg_center_mgr.h"

namespace Qel {
namespace Push_Server {

// Lower-case hex MD5 of strMethod + strUrl + strBody + strSecret. Always 0.
int GenerateSign(const std::string& strMethod, const std::string& strUrl, const std::string& strBody,
                 const std::string& strSecret, std::string& strSign);
// Lower-case hex MD5 of the bytes.
std::string Md5Hex(const std::string& strData);

// Result of a send that got no answer.
constexpr int kUmengNoAnswer = 2;
// The longest body of a record message; a longer one is not sent.
constexpr int kUmengBodyMax = 2863;

class CUmeng : public CMsgCenterMgr {
public:
    CUmeng(bool bSandBox, const char* pAppKey, const char* pAppMasterSecret);
    ~CUmeng() override;

    // -1 when the app key could not stand in the body's JSON.
    int Init() override;
    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;

    // The request body for a message at the given time (seconds since 1970);
    // empty when its texts make it longer than kUmengBodyMax.
    std::string MakeBody(const _MSG_STRUCT_& stMsg, long long nTimestamp) const;

protected:
    // After a send that got no answer, up to 15 s or until another completes.
    bool IsHolding() const override;
    void LogHoldBack() override;
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    // The last result: the status, or 2 when no answer came (no result callback then).
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;

private:
    int m_sandbox;
    std::string m_app_key;
    std::string m_app_master_secret;  // used only in the signature; never logged
    std::atomic<int> m_last_send_result{0};
};

}  // namespace Push_Server
}  // namespace Qel

#endif

// FCM legacy HTTP: one POST per message with the server key, optionally
// through the host's proxy. Sends run on many workers at once; the proxy
// text is guarded because SetProxy replaces it from the host's thread.
#ifndef QEL_PUSH_FCM_MGR_H
#define QEL_PUSH_FCM_MGR_H

#include <mutex>
#include <string>

#include "push_msg_center_mgr.h"

namespace Qel {
namespace Push_Server {

class CFCMgr : public CMsgCenterMgr {
public:
    explicit CFCMgr(const std::string& strServerKey);
    ~CFCMgr() override;

    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;
    // Host and port, "%s:%d"; refused (previous proxy kept) beyond 127 characters.
    void SetProxy(std::string strProxy, int nPort) override;

    // 0 when the service answered, -1 otherwise.
    int SendMsgToFCM(_MSG_STRUCT_& stMsg);

private:
    std::string GetProxy();

    std::string m_auth_header;  // "Authorization:key=" + server key; never logged
    std::string m_proxy;
    std::mutex m_proxy_mutex;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

#include "push_log.h"

#include <cstring>

namespace Qel {
namespace Push_Server {

CFuncName::CFuncName(const char* pPrettyFunction) {
    // The qualified name is the word right before the parameter list.
    const char* open = std::strchr(pPrettyFunction, '(');
    if (!open) open = pPrettyFunction + std::strlen(pPrettyFunction);
    const char* start = open;
    while (start > pPrettyFunction && start[-1] != ' ' && start[-1] != '*' && start[-1] != '&')
        --start;
    // Members of our classes are named by class, as "CMsgCenterMgr::Init";
    // free functions keep their namespace, as "Qel::Push_Server::PushServer_Init".
    static const char kOwnNamespace[] = "Qel::Push_Server::";
    const size_t nsLen = sizeof kOwnNamespace - 1;
    if (static_cast<size_t>(open - start) > nsLen && std::strncmp(start, kOwnNamespace, nsLen) == 0) {
        const char* rest = start + nsLen;
        for (const char* q = rest; q + 1 < open; ++q) {
            if (q[0] == ':' && q[1] == ':') {
                start = rest;
                break;
            }
        }
    }
    size_t len = static_cast<size_t>(open - start);
    if (len >= sizeof m_name) len = sizeof m_name - 1;
    std::memcpy(m_name, start, len);
    m_name[len] = '\0';
}

}  // namespace Push_Server
}  // namespace Qel

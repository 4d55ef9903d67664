// The app exports: PushServer_AddApp and its kin.
#include "Push_Server.h"

#include "message/push_stats.h"

namespace Qel {
namespace Push_Server {

extern "C" PUSH_SERVER_API int PushServer_AddApp(const char*, const char*) {
    NoteRefusal(EStatsRefusal::NotInitialised);
    return -1;
}
extern "C" PUSH_SERVER_API int PushServer_UpdateApp(int, const char*) {
    NoteRefusal(EStatsRefusal::NotInitialised);
    return -1;
}
extern "C" PUSH_SERVER_API int PushServer_RemoveApp(int, int) { return -1; }
extern "C" PUSH_SERVER_API int PushServer_FindApp(const char*) { return -1; }
extern "C" PUSH_SERVER_API int PushServer_SendAppMsg(int nApp, int nMpuType, const void* pMsg, intptr_t pUserData) {
    if (nApp == 0) return PushServer_SendMsg(nMpuType, pMsg, pUserData);
    return -1;
}
extern "C" PUSH_SERVER_API int PushServer_SendAppJson(int nApp, int nMpuType, const char* pJson, intptr_t pUserData) {
    if (nApp == 0) return PushServer_SendJson(nMpuType, pJson, pUserData);
    return -1;
}

}  // namespace Push_Server
}  // namespace Qel

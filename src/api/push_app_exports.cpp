// The app exports that change the registry: PushServer_AddApp and its kin.
// Their sends are beside PushServer_SendMsg (Push_Server.cpp).
#include "Push_Server.h"

#include "push_apps.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {
bool Refused(EStatsRefusal eWhy) {
    NoteRefusal(eWhy);
    return false;
}
bool Ready() {
    if (PluginInitialised()) return true;
    PUSH_LOG(LOG_ERROR, "not init yet");
    return Refused(EStatsRefusal::NotInitialised);
}
}  // namespace

extern "C" PUSH_SERVER_API int PushServer_AddApp(const char* pName, const char* pConfigJson) try {
    if (!Ready()) return -1;
    return CAppRegistry::Get().Add(pName, pConfigJson);
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_UpdateApp(int nApp, const char* pConfigJson) try {
    if (!Ready()) return -1;
    return CAppRegistry::Get().Update(nApp, pConfigJson);
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_RemoveApp(int nApp, int nGraceMs) try {
    if (!Ready()) return -1;
    return CAppRegistry::Get().Remove(nApp, nGraceMs);
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_FindApp(const char* pName) try {
    if (!PluginInitialised()) return -1;
    return CAppRegistry::Get().FindByName(pName);
} catch (...) {
    return -1;
}

}  // namespace Push_Server
}  // namespace Qel

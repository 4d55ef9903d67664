// The apps: named sets of credentials, each with one provider per service
// it set up. App 0 holds what the Init calls made; the others come and go
// through PushServer_AddApp, PushServer_UpdateApp and PushServer_RemoveApp
// while messages flow.
//
// Senders read the registry without a lock (IDs index a table that only
// grows; an app object stays until UnInit). Changes take one mutex, never
// while waiting for messages. A changed provider hands what it has not
// sent to the one after it (CMsgCenterMgr::Supersede); old generations are
// freed once nothing of theirs is alive.
#ifndef QEL_PUSH_APPS_H
#define QEL_PUSH_APPS_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Push_Server.h"
#include "message/push_msg_center_mgr.h"
#include "message/push_stats.h"

namespace Qel {
namespace Push_Server {

// Between an initialisation's end and PushServer_UnInit.
bool PluginInitialised();

class CApp {
public:
    CApp(int nId, std::string strName, CPushStats* pStats);
    int Id() const { return m_id; }
    const std::string& Name() const { return m_name; }
    CPushStats& StatsSet() const { return *m_stats; }
    // The provider serving the service now, or null.
    CMsgCenterMgr* Provider(EStatsService eService) const {
        return m_slots[static_cast<int>(eService)].load(std::memory_order_acquire);
    }
    // A sender between its lookup and the message's admission: false when
    // the app is removed (or being removed).
    bool Enter() {
        m_entering.fetch_add(1);
        if (!m_removed.load()) return true;
        m_entering.fetch_sub(1);
        return false;
    }
    void Leave() { m_entering.fetch_sub(1); }

private:
    friend class CAppRegistry;
    const int m_id;
    const std::string m_name;
    CPushStats* const m_stats;
    std::atomic<bool> m_removed{false};
    std::atomic<int> m_entering{0};
    std::atomic<CMsgCenterMgr*> m_slots[CPushStats::kServices] = {};
    // Every generation not yet freed, the current ones among them (the
    // registry's mutex).
    std::vector<std::unique_ptr<CMsgCenterMgr>> m_owned;
    int m_max_alive = 0;
};

// Lookups from any thread; changes from any thread between Init and UnInit.
class CAppRegistry {
public:
    static CAppRegistry& Get();

    CApp& App0() { return m_app0; }
    // The app of an ID (0 included), or null; removed apps too, until UnInit.
    CApp* Find(int nId);
    int FindByName(const char* pName);

    // The exports' work: the ID or 0 on success, -1 with NoteRefusal set.
    int Add(const char* pName, const char* pConfigJson);
    int Update(int nId, const char* pConfigJson);
    int Remove(int nId, int nGraceMs);

    // App 0's providers as the Init calls make them: what was there retires.
    void InstallApp0(EStatsService eService, CMsgCenterMgr* pProvider);
    // What the providers of every app are made with (the Init calls').
    void SetResultCallback(PushResultCallback pfn) { m_result_callback = pfn; }
    void SetSandbox(bool bSandbox) { m_sandbox = bSandbox; }
    void SetFcmProxy(const std::string& strProxy, int nPort);

    // Every provider of every app, every generation (UnInit).
    void ForEachProvider(const std::function<void(CMsgCenterMgr&)>& fn);
    // UnInit's end: every app gone, app 0 emptied; IDs go on from where they were.
    void Clear();

private:
    CAppRegistry();
    // Frees the old generations of an app that nothing uses any more. Mutex held.
    void Reap(CApp& app);
    std::mutex m_mutex;
    CApp m_app0;
    std::vector<std::unique_ptr<CApp>> m_apps;  // every app added since Init, removed ones too
    int m_next_id = 1;
    PushResultCallback m_result_callback = nullptr;
    bool m_sandbox = false;
    std::string m_fcm_proxy;
    int m_fcm_proxy_port = 0;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

#include "push_apps.h"

#include <chrono>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "message/push_report.h"
#include "net/push_engine.h"
#include "providers/push_apns_credential.h"
#include "providers/push_apns_token_mgr.h"
#include "providers/push_fcm_mgr.h"
#include "providers/push_huawei_mgr.h"
#include "providers/push_huawei_v3.h"
#include "providers/push_umeng_mgr.h"
#include "providers/push_webpush_mgr.h"
#include "push_app_config.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServices = CPushStats::kServices;

// ID -> app without a lock: a table of chunks that only grows while the
// plug-in is initialised. Untouched chunk pointers cost no memory.
constexpr int kChunkBits = 12;
constexpr int kChunkSize = 1 << kChunkBits;
std::atomic<std::atomic<CApp*>*> g_chunks[(1u << 31) >> kChunkBits];

std::atomic<CApp*>* Slot(int nId, bool bMake) {
    auto& chunk = g_chunks[static_cast<unsigned>(nId) >> kChunkBits];
    std::atomic<CApp*>* c = chunk.load(std::memory_order_acquire);
    if (!c && bMake) {
        c = new (std::nothrow) std::atomic<CApp*>[kChunkSize]();
        if (!c) return nullptr;
        chunk.store(c, std::memory_order_release);
    }
    return c ? &c[nId & (kChunkSize - 1)] : nullptr;
}

const char* const kServiceConfigNames[kServices] = {"apns", "fcm", "huawei", "umeng", "umeng_hd", "webpush"};

// A refusal: one level-5 line naming the member, never its value.
int Refuse(EStatsRefusal eWhy, const char* pApp, const SConfigRefusal& stWhy) {
    if (stWhy.strPath.empty())
        PUSH_LOG(LOG_ERROR, "app %s refused: its configuration %s", pApp, stWhy.strWhy.c_str());
    else
        PUSH_LOG(LOG_ERROR, "app %s refused: %s %s", pApp, stWhy.strPath.c_str(), stWhy.strWhy.c_str());
    NoteRefusal(eWhy);
    return -1;
}

int RefuseNoApp(int nId) {
    PUSH_LOG(LOG_ERROR, "app %d refused: no such app", nId);
    NoteRefusal(EStatsRefusal::NoApp);
    return -1;
}

// The messages alive of an app: one count per service, shared by its generations.
int Alive(const CApp& app, const std::vector<CMsgCenterMgr*>& vecProviders) {
    (void)app;
    std::set<const SAppShare*> seen;
    int alive = 0;
    for (CMsgCenterMgr* p : vecProviders)
        if (seen.insert(&p->Share()).second) alive += p->Share().nAlive.load();
    return alive;
}

}  // namespace

CApp::CApp(int nId, std::string strName, CPushStats* pStats) : m_id(nId), m_name(std::move(strName)), m_stats(pStats) {}

CAppRegistry::CAppRegistry() : m_app0(0, "default", &Stats()) {}

CAppRegistry& CAppRegistry::Get() {
    static CAppRegistry s_registry;  // empty again after every UnInit
    return s_registry;
}

CApp* CAppRegistry::Find(int nId) {
    if (nId == 0) return &m_app0;
    if (nId < 0) return nullptr;
    std::atomic<CApp*>* slot = Slot(nId, false);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

int CAppRegistry::FindByName(const char* pName) {
    if (!pName) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& app : m_apps)
        if (!app->m_removed.load() && app->m_name == pName) return app->m_id;
    return -1;
}

void CAppRegistry::SetFcmProxy(const std::string& strProxy, int nPort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fcm_proxy = strProxy;
    m_fcm_proxy_port = nPort;
}

void CAppRegistry::InstallApp0(EStatsService eService, CMsgCenterMgr* pProvider) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_app0.m_owned.emplace_back(pProvider);
    m_app0.m_slots[static_cast<int>(eService)].store(pProvider, std::memory_order_release);
}

namespace {

// The providers of a configuration, each initialised, continuing the app's
// current ones; false with the refusal when one does not load.
bool MakeProviders(const SAppConfig& cfg, CApp& app, bool bSandboxDefault, PushResultCallback pfnResult,
                   std::unique_ptr<CMsgCenterMgr> (&made)[kServices], SConfigRefusal& stWhy) {
    auto fail = [&](const char* pPath, const char* pWhy) {
        stWhy.strPath = pPath;
        stWhy.strWhy = pWhy;
        return false;
    };
    (void)bSandboxDefault;
    if (cfg.bApns) {
        const SApnsConfig& a = cfg.stApns;
        SApnsCredential credential;
        std::string why, member;
        bool loaded = false;
        switch (a.eForm) {
            case SApnsConfig::EForm::Token:
                loaded = LoadApnsTokenKey(a.strTeamId, a.strKeyId, a.strKey, credential, why, member);
                break;
            case SApnsConfig::EForm::Certificate:
                loaded = LoadApnsCertificate(a.strCertificate, a.strPrivateKey, credential, why, member);
                break;
            case SApnsConfig::EForm::P12:
                loaded = LoadApnsP12(a.strP12, a.strPassword, credential, why, member);
                break;
        }
        if (!loaded) {
            stWhy.strPath = "apns." + member;
            stWhy.strWhy = why;
            return false;
        }
        made[static_cast<int>(EStatsService::Apns)].reset(new CAPNSTokenMgr(credential));
        made[static_cast<int>(EStatsService::Apns)]->SetSandBox(a.bSandbox);
    }
    if (cfg.bFcm) made[static_cast<int>(EStatsService::Fcm)].reset(new CFCMgr(cfg.strServiceAccount));
    if (cfg.bHuawei && !cfg.strHuaweiServiceAccount.empty()) {
        // With a service account every Huawei message goes through v3; app_id and app_secret beside it are unused.
        SHuaweiServiceAccount account;
        std::string why, member;
        if (!LoadHuaweiServiceAccount(cfg.strHuaweiServiceAccount, account, why, member)) {
            stWhy.strPath = "huawei.service_account" + (member.empty() ? std::string() : "." + member);
            stWhy.strWhy = why;
            return false;
        }
        made[static_cast<int>(EStatsService::Huawei)].reset(new CHuaweiV3Mgr(std::move(account)));
    } else if (cfg.bHuawei) {
        made[static_cast<int>(EStatsService::Huawei)].reset(new CHuaWeiMgr(cfg.strHuaweiAppId, cfg.strHuaweiAppSecret));
    }
    if (cfg.bUmeng)
        made[static_cast<int>(EStatsService::Umeng)].reset(
            new CUmeng(!cfg.stUmeng.bProduction, cfg.stUmeng.strAppKey.c_str(), cfg.stUmeng.strMasterSecret.c_str()));
    if (cfg.bUmengHd) {
        auto* hd = new CUmeng(!cfg.stUmengHd.bProduction, cfg.stUmengHd.strAppKey.c_str(),
                              cfg.stUmengHd.strMasterSecret.c_str());
        made[static_cast<int>(EStatsService::UmengHd)].reset(hd);
        hd->SetStatsService(EStatsService::UmengHd);
    }
    if (cfg.bWebPush)
        made[static_cast<int>(EStatsService::WebPush)].reset(new CWebPushMgr(cfg.strVapidKey, cfg.strVapidSubject));
    for (int s = 0; s < kServices; ++s) {
        CMsgCenterMgr* p = made[s].get();
        if (!p) continue;
        if (CMsgCenterMgr* current = app.Provider(static_cast<EStatsService>(s)))
            p->ContinueFrom(*current);
        else
            p->JoinApp(app.Id(), &app.StatsSet(), 0);
        if (pfnResult) p->SetResultCallback(pfnResult);
        if (p->Init() != 0) {
            for (auto& m : made) m.reset();
            return fail(kServiceConfigNames[s], "did not load (the line before says why)");
        }
    }
    return true;
}

}  // namespace

int CAppRegistry::Add(const char* pName, const char* pConfigJson) {
    const char* bad_name = nullptr;
    if (!IsAppName(pName, &bad_name)) {
        PUSH_LOG(LOG_ERROR, "app refused: its name %s", bad_name);
        NoteRefusal(EStatsRefusal::Invalid);
        return -1;
    }
    SAppConfig cfg;
    SConfigRefusal why;
    if (!ReadAppConfig(pConfigJson, cfg, why)) return Refuse(EStatsRefusal::Invalid, pName, why);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& app : m_apps)
        if (!app->m_removed.load() && app->m_name == pName) {
            PUSH_LOG(LOG_ERROR, "app %s refused: the name is taken", pName);
            NoteRefusal(EStatsRefusal::Invalid);
            return -1;
        }
    if (m_next_id <= 0) {
        PUSH_LOG(LOG_ERROR, "app %s refused: every app ID was used", pName);
        NoteRefusal(EStatsRefusal::NoMemory);
        return -1;
    }
    CPushStats* stats = StatsOfApp(pName);
    std::atomic<CApp*>* slot = stats ? Slot(m_next_id, true) : nullptr;
    if (!slot) {
        PUSH_LOG(LOG_ERROR, "app %s refused: no memory", pName);
        NoteRefusal(EStatsRefusal::NoMemory);
        return -1;
    }
    std::unique_ptr<CApp> app(new CApp(m_next_id, pName, stats));
    app->m_max_alive = cfg.nMaxAlive;
    std::unique_ptr<CMsgCenterMgr> made[kServices];
    if (!MakeProviders(cfg, *app, m_sandbox, m_result_callback, made, why))
        return Refuse(EStatsRefusal::Invalid, pName, why);
    for (int s = 0; s < kServices; ++s) {
        if (!made[s]) continue;
        made[s]->Share().nMaxAlive.store(cfg.nMaxAlive);
        made[s]->Share().nMaxAliveBytes.store(cfg.nMaxAliveBytes);
        stats->SetProvider(static_cast<EStatsService>(s), true);
        app->m_slots[s].store(made[s].get(), std::memory_order_release);
        app->m_owned.push_back(std::move(made[s]));
    }
    m_apps.push_back(std::move(app));
    slot->store(m_apps.back().get(), std::memory_order_release);
    PUSH_LOG(LOG_INFO, "app %s added as app %d", pName, m_next_id);
    return m_next_id++;
}

int CAppRegistry::Update(int nId, const char* pConfigJson) {
    CApp* app = Find(nId);
    if (!app || app->m_removed.load()) return RefuseNoApp(nId);
    const std::string name = app->m_name;
    SAppConfig cfg;
    SConfigRefusal why;
    if (!ReadAppConfig(pConfigJson, cfg, why)) return Refuse(EStatsRefusal::Invalid, name.c_str(), why);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (app->m_removed.load()) return RefuseNoApp(nId);
    std::unique_ptr<CMsgCenterMgr> made[kServices];
    if (!MakeProviders(cfg, *app, m_sandbox, m_result_callback, made, why))
        return Refuse(EStatsRefusal::Invalid, name.c_str(), why);
    if (nId == 0 && made[static_cast<int>(EStatsService::Fcm)] && !m_fcm_proxy.empty())
        made[static_cast<int>(EStatsService::Fcm)]->SetProxy(m_fcm_proxy, m_fcm_proxy_port);
    app->m_max_alive = cfg.nMaxAlive;
    std::vector<std::string> retire;
    for (int s = 0; s < kServices; ++s) {
        CMsgCenterMgr* old = app->Provider(static_cast<EStatsService>(s));
        CMsgCenterMgr* next = made[s].get();
        if (next) {
            next->Share().nMaxAlive.store(cfg.nMaxAlive);
            next->Share().nMaxAliveBytes.store(cfg.nMaxAliveBytes);
            app->StatsSet().SetProvider(static_cast<EStatsService>(s), true);
            app->m_owned.push_back(std::move(made[s]));
            app->m_slots[s].store(next, std::memory_order_release);
            if (old) {
                old->Supersede(*next);
                if (!old->ConnectionKey().empty() && old->ConnectionKey() != next->ConnectionKey())
                    retire.push_back(old->ConnectionKey());
            }
        } else if (old) {
            // No credentials for it any more: what it holds finishes with the old ones.
            app->m_slots[s].store(nullptr, std::memory_order_release);
            app->StatsSet().ClearProvider(static_cast<EStatsService>(s));
            if (!old->ConnectionKey().empty()) retire.push_back(old->ConnectionKey());
        }
    }
    if (IHttpEngine* engine = DeliveryEngine())
        for (const std::string& key : retire) engine->Retire(key);
    Reap(*app);
    PUSH_LOG(LOG_INFO, "app %s updated", name.c_str());
    return 0;
}

int CAppRegistry::Remove(int nId, int nGraceMs) {
    if (nId == 0) {
        PUSH_LOG(LOG_ERROR, "app 0 refused: it is removed only by PushServer_UnInit");
        NoteRefusal(EStatsRefusal::Invalid);
        return -1;
    }
    if (nGraceMs < 0 || nGraceMs > 60000) {
        PUSH_LOG(LOG_ERROR, "app %d not removed: the grace is 0 to 60000 ms", nId);
        NoteRefusal(EStatsRefusal::Invalid);
        return -1;
    }
    CApp* app = Find(nId);
    if (!app || app->m_removed.exchange(true)) return RefuseNoApp(nId);
    // No sender is between its lookup and its admission after this.
    while (app->m_entering.load() != 0) std::this_thread::yield();
    std::vector<CMsgCenterMgr*> providers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& p : app->m_owned) providers.push_back(p.get());
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(nGraceMs);
    while (Alive(*app, providers) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // What is left leaves: parked and queued ones unsent, those in flight cut.
    for (CMsgCenterMgr* p : providers) {
        p->Share().bRemoved.store(true);
        p->StopDeliveries();
    }
    if (IHttpEngine* engine = DeliveryEngine())
        for (CMsgCenterMgr* p : providers) engine->Cancel(p);
    // Their reports come from the pool; a host callback that hangs holds this back a while.
    auto reported_by = Clock::now() + std::chrono::seconds(30);
    while (Alive(*app, providers) > 0 && Clock::now() < reported_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int s = 0; s < kServices; ++s) {
        app->m_slots[s].store(nullptr, std::memory_order_release);
        app->StatsSet().ClearProvider(static_cast<EStatsService>(s));
    }
    if (IHttpEngine* engine = DeliveryEngine())
        for (CMsgCenterMgr* p : providers)
            if (!p->ConnectionKey().empty()) engine->Retire(p->ConnectionKey());
    Reap(*app);
    PUSH_LOG(LOG_INFO, "app %s removed", app->m_name.c_str());
    return 0;
}

void CAppRegistry::Reap(CApp& app) {
    // A sender that read a slot before it changed has its message admitted
    // (alive, so its provider is not idle) once it left.
    while (app.m_entering.load() != 0) std::this_thread::yield();
    auto& owned = app.m_owned;
    for (auto it = owned.begin(); it != owned.end();) {
        CMsgCenterMgr* p = it->get();
        bool current = false;
        for (int s = 0; s < kServices; ++s) current = current || app.m_slots[s].load() == p;
        if (current || !p->Idle()) {
            ++it;
            continue;
        }
        p->StopDeliveries();
        p->UnInit();
        it = owned.erase(it);
    }
}

void CAppRegistry::ForEachProvider(const std::function<void(CMsgCenterMgr&)>& fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& p : m_app0.m_owned) fn(*p);
    for (auto& app : m_apps)
        for (auto& p : app->m_owned) fn(*p);
}

void CAppRegistry::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& app : m_apps) {
        if (std::atomic<CApp*>* slot = Slot(app->m_id, false)) slot->store(nullptr);
        for (int s = 0; s < kServices; ++s) app->StatsSet().ClearProvider(static_cast<EStatsService>(s));
    }
    m_apps.clear();
    // Every ID is dead now; the table is made again as new ones come.
    for (int id = 1; id < m_next_id; id += kChunkSize)
        delete[] g_chunks[static_cast<unsigned>(id) >> kChunkBits].exchange(nullptr);
    for (int s = 0; s < kServices; ++s) m_app0.m_slots[s].store(nullptr);
    m_app0.m_owned.clear();
    m_fcm_proxy.clear();
    m_fcm_proxy_port = 0;
}

}  // namespace Push_Server
}  // namespace Qel

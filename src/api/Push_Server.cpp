// The exports, the initialised flag and the provider registry.
//
// Threads: the initialisations and PushServer_UnInit run alone; once an
// initialisation has returned, PushServer_SendMsg may run on many host
// threads at once (it only reads the flag and the registry).
#include "Push_Server.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "message/push_message_life.h"
#include "message/push_msg_center_mgr.h"
#include "message/push_report.h"
#include "message/push_retry.h"
#include "message/push_stats.h"
#include "net/push_engine.h"
#include "net/push_http.h"
#include "net/push_settings.h"
#include "providers/push_apns_token_mgr.h"
#include "providers/push_fcm_mgr.h"
#include "providers/push_huawei_mgr.h"
#include "providers/push_umeng_mgr.h"
#include "push_apps.h"
#include "push_stats_text.h"
#include "thread_manager.h"
#include "util/push_log.h"
#include "yarl.h"
#include "zut.h"

namespace Qel {
namespace Push_Server {

namespace {

bool g_initialised = false;

// Every provider's requests go through it, from the first initialisation
// to PushServer_UnInit.
std::unique_ptr<IHttpEngine> g_engine;

CAppRegistry& Apps() { return CAppRegistry::Get(); }

// Puts pProvider into app 0's slot of its service; what was there retires
// (its tasks may still run: it lives until PushServer_UnInit).
CMsgCenterMgr* Register(EStatsService eService, CMsgCenterMgr* pProvider) {
    if (pProvider) Apps().InstallApp0(eService, pProvider);
    return pProvider;
}

Qel::Base::CThreadManager& ThreadManager() {
    return Qel::Base::CSingleton<Qel::Base::CThreadManager>::Instance();
}

}  // namespace

bool PluginInitialised() { return g_initialised; }

extern "C" PUSH_SERVER_API int PushServer_Init(const char* pIPhoneCertName, const char* pIPadCertName,
                                               const char* pGcmProjectName, const char* pFcmProjectName,
                                               bool bSandBox, PushResultCallback pfnResultCallback) try {
    if (g_initialised) {
        PUSH_LOG(LOG_INFO, "hava already init");
        return 0;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    if (ZUT_Init() != 0) {
        PUSH_LOG(LOG_ERROR, "init zut fail");
        return -1;
    }
    if (pGcmProjectName)
        PUSH_LOG(LOG_INFO, "GCM is not supported!");
    else
        PUSH_LOG(LOG_INFO, "not pass gcm project name ,so it will not init gcm moudle");

    if (pFcmProjectName) {
        CMsgCenterMgr* fcm =
            Register(EStatsService::Fcm, new (std::nothrow) CFCMgr(std::string(pFcmProjectName)));
        if (!fcm) {
            PUSH_LOG(LOG_ERROR, "create fcm instance fail");
            return -1;
        }
        if (pfnResultCallback) fcm->SetResultCallback(pfnResultCallback);
        bool ready = fcm->Init() == 0;
        Stats().SetProvider(EStatsService::Fcm, ready);
        if (!ready) {
            PUSH_LOG(LOG_ERROR, "init fcm fail");
            return -1;
        }
    } else {
        PUSH_LOG(LOG_INFO, "not pass fcm project name ,so it will not init fcm moudle");
    }

    if (pIPhoneCertName)
        PUSH_LOG(LOG_INFO, "capn is not supported!");
    else
        PUSH_LOG(LOG_INFO, "not pass iphone certify, so it will not init iphone push moudle");
    if (pIPadCertName)
        PUSH_LOG(LOG_INFO, "capn is not supported!");
    else
        PUSH_LOG(LOG_INFO, "not pass ipad certify, so it will not init ipad push moudle");

    if (ThreadManager().GetAvailableThreadpool(kPoolName, 1, 16, 5) == 0) {
        PUSH_LOG(LOG_ERROR, "Init Failed!Because GetAvailableThreadpool is error!");
        return -1;
    }
    if (!g_engine) {
        g_engine = MakeProtocolEngine(EngineThreads(), EngineInFlightPerThread());
        if (!g_engine || !g_engine->Start()) {
            g_engine.reset();
            PUSH_LOG(LOG_ERROR, "Init Failed!Because the delivery engine did not start!");
            return -1;
        }
        SetDeliveryEngine(g_engine.get());
    }
    Apps().SetResultCallback(pfnResultCallback);
    Apps().SetSandbox(bSandBox);
    g_initialised = true;
    PUSH_LOG(LOG_INFO, "init success!");
    // The FCM text is a server key: never logged.
    PUSH_LOG(LOG_INFO, "init params:\r\n pIPhoneCertName:%s\r\n pIPadCertName:%s\r\n pGcmProjectName:%s\r\n bSandBox:%d",
             LogText(pIPhoneCertName), LogText(pIPadCertName), LogText(pGcmProjectName), bSandBox ? 1 : 0);
    return 0;
} catch (...) {
    PUSH_LOG(LOG_ERROR, "init failed: out of memory");
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_Init_V20(const InitDataV20* pInitData) try {
    if (!pInitData) {
        PUSH_LOG(LOG_ERROR, "Init Data V20 is NULL");
        return -1;
    }
    const InitDataV20& d = *pInitData;
    if (PushServer_Init(d.pIPhoneCertName, d.pIPadCertName, d.pGcmProjectName, d.pFcmProjectName,
                        d.bSandBox, d.pfnResultCallback) == -1) {
        PUSH_LOG(LOG_ERROR, "PushServer_Init failed");
        return -1;
    }

    if (d.pAPNSTeamID && d.pAPNSKeyID && d.pAPNSAuthKey) {
        CMsgCenterMgr* apns = Register(
            EStatsService::Apns, new (std::nothrow) CAPNSTokenMgr(d.pAPNSTeamID, d.pAPNSKeyID, d.pAPNSAuthKey));
        if (!apns) {
            PUSH_LOG(LOG_ERROR, "create iphone instance fail");
        } else {
            if (d.pfnResultCallback) apns->SetResultCallback(d.pfnResultCallback);
            apns->SetSandBox(d.bSandBox);
            bool ready = apns->Init() == 0;
            Stats().SetProvider(EStatsService::Apns, ready);
            if (!ready)
                PUSH_LOG(LOG_ERROR, "init iphone fail");
            else
                PUSH_LOG(LOG_INFO, "init success!");
        }
    } else {
        PUSH_LOG(LOG_INFO, "not pass iphone certify, so it will not init iphone push moudle");
        PUSH_LOG(LOG_INFO, "init success!");
    }

    if (d.pUMengAppKey && d.pUMengAppMasterSecret) {
        CMsgCenterMgr* umeng = Register(
            EStatsService::Umeng, new (std::nothrow) CUmeng(d.bSandBox, d.pUMengAppKey, d.pUMengAppMasterSecret));
        if (umeng) {
            if (d.pfnResultCallback) umeng->SetResultCallback(d.pfnResultCallback);
            bool ready = umeng->Init() == 0;
            Stats().SetProvider(EStatsService::Umeng, ready);
            if (!ready) PUSH_LOG(LOG_ERROR, "init Umeng module fail");
        }
    } else {
        PUSH_LOG(LOG_INFO, "not pass Umeng keys, so it will not init Umeng push moudle");
    }

    if (d.pUMengHDAppKey && d.pUMengHDAppMasterSecret) {
        CMsgCenterMgr* umeng_hd = Register(
            EStatsService::UmengHd,
            new (std::nothrow) CUmeng(d.bSandBox, d.pUMengHDAppKey, d.pUMengHDAppMasterSecret));
        if (umeng_hd) {
            umeng_hd->SetStatsService(EStatsService::UmengHd);
            if (d.pfnResultCallback) umeng_hd->SetResultCallback(d.pfnResultCallback);
            bool ready = umeng_hd->Init() == 0;
            Stats().SetProvider(EStatsService::UmengHd, ready);
            if (!ready) PUSH_LOG(LOG_ERROR, "init Umeng module fail");
        }
    } else {
        PUSH_LOG(LOG_INFO, "not pass Umeng-HD keys, so it will not init Umeng-HD push moudle");
    }

    if (d.pHuaWeiAppID && d.pHuaWeiAppSecret) {
        CMsgCenterMgr* huawei = Register(
            EStatsService::Huawei,
            new (std::nothrow) CHuaWeiMgr(std::string(d.pHuaWeiAppID), std::string(d.pHuaWeiAppSecret)));
        if (huawei) {
            if (d.pfnResultCallback) huawei->SetResultCallback(d.pfnResultCallback);
            bool ready = huawei->Init() == 0;
            Stats().SetProvider(EStatsService::Huawei, ready);
            if (!ready) PUSH_LOG(LOG_ERROR, "init HuaWei module fail");
        }
    } else {
        PUSH_LOG(LOG_INFO, "not pass HuaWei keys, so it will not init HuaWei push moudle");
    }

    PUSH_LOG(LOG_INFO, "init success!");
    // Master secrets, the APNs key and the Huawei secret are never logged.
    PUSH_LOG(LOG_INFO, "init params:\r\n pUMengAppKey:%s\r\n pHuaWeiAppID:%s\r\n bSandBox:%d",
             LogText(d.pUMengAppKey), LogText(d.pHuaWeiAppID), d.bSandBox ? 1 : 0);
    return 0;
} catch (...) {
    PUSH_LOG(LOG_ERROR, "init failed: out of memory");
    return -1;
}

extern "C" PUSH_SERVER_API void PushServer_UnInit(void) {
    // Every wait ends now: parked messages leave unsent, and nothing new
    // starts, a token request no more than a message.
    Apps().ForEachProvider([](CMsgCenterMgr& p) { p.StopDeliveries(); });
    StopParkTimer();
    // Requests not yet written leave unsent; those in flight get at most
    // the transfer time limit, and each is judged and reported.
    if (g_engine) {
        STransferLimits limits = GetTransferLimits();
        long grace = std::max({limits.nApnsSeconds, limits.nHttpPostSeconds, limits.nUmengSeconds});
        g_engine->Stop(grace * 1000);
    }
    // The queued tasks now only report their messages' ends: the workers
    // run them (a host callback that hangs holds this back for a while).
    auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ThreadManager().GetWorkTaskCount(PoolName()) > 0 && std::chrono::steady_clock::now() < drained_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Once ReleaseThread returns no task runs or will run, so the pools and
    // providers below are destroyed with no worker touching them.
    ThreadManager().ReleaseThread(kPoolName, false);
    JudgeLeftAnswers();
    SetDeliveryEngine(nullptr);
    g_engine.reset();
    DropKeptHandles();  // the host's own thread may keep some too
    Apps().ForEachProvider([](CMsgCenterMgr& p) { p.UnInit(); });
    yarl_Close();
    ZUT_Fini();
    curl_global_cleanup();
    Apps().Clear();
    Stats().ClearProviders();
    PUSH_LOG(LOG_INFO, "Uninit success!");
    g_initialised = false;
}

extern "C" PUSH_SERVER_API int PushServer_SetProxy(const char* pProxyAddr, int nPort) {
    if (!pProxyAddr) {
        PUSH_LOG(LOG_ERROR, "param pProxyAddr is NULL");
        return -1;
    }
    if (!g_initialised) {
        PUSH_LOG(LOG_ERROR, "not init yet");
        return -1;
    }
    try {
        CMsgCenterMgr* fcm = Apps().App0().Provider(EStatsService::Fcm);
        if (fcm && fcm->SetProxy(std::string(pProxyAddr), nPort) != 0) return -1;
        Apps().SetFcmProxy(pProxyAddr, nPort);  // for a provider PushServer_UpdateApp makes
    } catch (...) {
        PUSH_LOG(LOG_ERROR, "SetProxy failed: out of memory");
        return -1;
    }
    return 0;
}

namespace {
// The provider of a message type after the checks both send calls share,
// or why there is none: the caller logs it under its own name.
struct SProviderPick {
    CMsgCenterMgr* pProvider = nullptr;
    EStatsRefusal eWhy = EStatsRefusal::Invalid;
    std::string strLog;
};

SProviderPick PickProvider(const CApp& app, int nMpuType, const void* pMsg) {
    SProviderPick pick;
    auto refuse = [&](EStatsRefusal eWhy, const char* pLog) {
        pick.eWhy = eWhy;
        pick.strLog = pLog;
        return pick;
    };
    if (!g_initialised) return refuse(EStatsRefusal::NotInitialised, "not init yet");
    if (!pMsg) return refuse(EStatsRefusal::Invalid, "msg is NULL");
    const char* missing = nullptr;
    switch (static_cast<unsigned int>(nMpuType)) {
        case MPU_GCM:
            return refuse(EStatsRefusal::Unsupported, "gcm is not support, abandoning gcm message");
        case MPU_FCM:
            pick.pProvider = app.Provider(EStatsService::Fcm);
            missing = "not init fcm moudle, abandoning fcm message";
            break;
        case MPU_IPHONE:
            return refuse(EStatsRefusal::Unsupported, "not init iphone moudle, abandoning iphone message");
        case MPU_IPAD:
            return refuse(EStatsRefusal::Unsupported, "not init ipad moudle, abandoning ipad message");
        case MPU_UMENG:
            pick.pProvider = app.Provider(EStatsService::Umeng);
            missing = "not init Umeng moudle, abandoning Umeng message";
            break;
        case MPU_UMENG_HD:
            pick.pProvider = app.Provider(EStatsService::UmengHd);
            missing = "not init Umeng-HD moudle, abandoning Umeng-HD message";
            break;
        case MPU_APNS_TOKEN:
            pick.pProvider = app.Provider(EStatsService::Apns);
            missing = "not init apns token moudle, abandoning apns token message";
            break;
        case MPU_HUAWEI:
            pick.pProvider = app.Provider(EStatsService::Huawei);
            missing = "not init HuaWei moudle, abandoning HuaWei message";
            break;
        case MPU_WEBPUSH:
            pick.pProvider = app.Provider(EStatsService::WebPush);
            missing = "no Web Push in the app's configuration, abandoning Web Push message";
            break;
        default:
            pick.eWhy = EStatsRefusal::Unsupported;
            pick.strLog = "unknow mpu type:" + std::to_string(nMpuType);
            return pick;
    }
    if (!pick.pProvider) return refuse(EStatsRefusal::NoProvider, missing);
    return pick;
}

// Notes and counts a refusal of PickProvider (a type that names no service
// is counted nowhere).
int RefusePick(const CApp& app, int nMpuType, const SProviderPick& stPick) {
    NoteRefusal(stPick.eWhy);
    EStatsService service = EStatsService::Fcm;
    if (StatsServiceOfType(nMpuType, service)) app.StatsSet().CountRefused(service, stPick.eWhy);
    return -1;
}

// Both send calls of every app: the ID, or -1 with the refusal noted and
// strLog set to the line the export logs under its own name.
int SendFor(int nApp, int nMpuType, const void* pInput, intptr_t pUserData, bool bJson, std::string& strLog) {
    CApp* app = g_initialised ? Apps().Find(nApp) : nullptr;
    if (g_initialised && !app) {
        strLog = "app " + std::to_string(nApp) + " is no app, abandoning its message";
        NoteRefusal(EStatsRefusal::NoApp);
        return -1;
    }
    if (!app) app = &Apps().App0();  // not initialised: PickProvider says so
    if (!app->Enter()) {
        strLog = "app " + std::to_string(nApp) + " was removed, abandoning its message";
        NoteRefusal(EStatsRefusal::NoApp);
        return -1;
    }
    struct SLeave {
        CApp* p;
        ~SLeave() { p->Leave(); }
    } leave{app};
    SProviderPick pick = PickProvider(*app, nMpuType, pInput);
    if (pick.pProvider && nMpuType == MPU_WEBPUSH && !bJson) {
        pick.pProvider = nullptr;
        pick.eWhy = EStatsRefusal::Unsupported;
        pick.strLog = "Web Push takes JSON messages only, abandoning its record";
    }
    if (pick.pProvider)
        return bJson ? pick.pProvider->CopyJsonToSend(nMpuType, static_cast<const char*>(pInput), pUserData)
                     : pick.pProvider->CopyMemToSend(nMpuType, pInput, pUserData, 0);
    strLog = nApp != 0 ? "app " + app->Name() + ": " + pick.strLog : pick.strLog;
    return RefusePick(*app, nMpuType, pick);
}
}  // namespace

extern "C" PUSH_SERVER_API int PushServer_SendMsg(int nMpuType, const void* pMsg, intptr_t pUserData) try {
    std::string refused;
    int id = SendFor(0, nMpuType, pMsg, pUserData, false, refused);
    if (!refused.empty()) PUSH_LOG(LOG_ERROR, "%s", refused.c_str());
    return id;
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_SendJson(int nMpuType, const char* pJson, intptr_t pUserData) try {
    std::string refused;
    int id = SendFor(0, nMpuType, pJson, pUserData, true, refused);
    if (!refused.empty()) PUSH_LOG(LOG_ERROR, "%s", refused.c_str());
    return id;
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_SendAppMsg(int nApp, int nMpuType, const void* pMsg, intptr_t pUserData) try {
    std::string refused;
    int id = SendFor(nApp, nMpuType, pMsg, pUserData, false, refused);
    if (!refused.empty()) PUSH_LOG(LOG_ERROR, "%s", refused.c_str());
    return id;
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_SendAppJson(int nApp, int nMpuType, const char* pJson,
                                                      intptr_t pUserData) try {
    std::string refused;
    int id = SendFor(nApp, nMpuType, pJson, pUserData, true, refused);
    if (!refused.empty()) PUSH_LOG(LOG_ERROR, "%s", refused.c_str());
    return id;
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

namespace {
// Every record of a batch refused for one reason, counted like single sends.
int RefuseBatch(CApp* pApp, int nMpuType, EStatsRefusal eWhy, int nCount, int* pIds, int* pRefusals) {
    EStatsService service = EStatsService::Fcm;
    const bool counted = pApp && StatsServiceOfType(nMpuType, service);
    for (int i = 0; i < nCount; ++i) {
        pIds[i] = -1;
        if (pRefusals) pRefusals[i] = static_cast<int>(eWhy) + 1;
        if (counted) pApp->StatsSet().CountRefused(service, eWhy);
    }
    NoteRefusal(eWhy);
    return 0;
}
}  // namespace

extern "C" PUSH_SERVER_API int PushServer_SendAppMsgBatch(int nApp, int nMpuType, const void* const* ppMsgs,
                                                          const intptr_t* pUserData, int nCount, int* pIds,
                                                          int* pRefusals) try {
    if (nCount == 0) return 0;
    if (nCount < 0 || !ppMsgs || !pIds) {
        PUSH_LOG(LOG_ERROR, "batch refused: %d records, records %s, IDs %s", nCount, ppMsgs ? "given" : "NULL",
                 pIds ? "given" : "NULL");
        NoteRefusal(EStatsRefusal::Invalid);
        return -1;
    }
    // One lookup, one entry and one provider for the whole batch; a refusal
    // of those is every record's, logged once.
    CApp* app = g_initialised ? Apps().Find(nApp) : nullptr;
    if (g_initialised && !app) {
        PUSH_LOG(LOG_ERROR, "app %d is no app, abandoning its %d messages", nApp, nCount);
        return RefuseBatch(nullptr, nMpuType, EStatsRefusal::NoApp, nCount, pIds, pRefusals);
    }
    if (!app) app = &Apps().App0();
    if (!app->Enter()) {
        PUSH_LOG(LOG_ERROR, "app %d was removed, abandoning its %d messages", nApp, nCount);
        return RefuseBatch(nullptr, nMpuType, EStatsRefusal::NoApp, nCount, pIds, pRefusals);
    }
    struct SLeave {
        CApp* p;
        ~SLeave() { p->Leave(); }
    } leave{app};
    // The records themselves are checked one by one, a null one too.
    SProviderPick pick = PickProvider(*app, nMpuType, ppMsgs);
    if (!pick.pProvider) {
        if (nApp != 0)
            PUSH_LOG(LOG_ERROR, "app %s: %s (%d messages)", app->Name().c_str(), pick.strLog.c_str(), nCount);
        else
            PUSH_LOG(LOG_ERROR, "%s (%d messages)", pick.strLog.c_str(), nCount);
        return RefuseBatch(app, nMpuType, pick.eWhy, nCount, pIds, pRefusals);
    }
    return pick.pProvider->CopyMemBatchToSend(nMpuType, ppMsgs, pUserData, nCount, pIds, pRefusals);
} catch (...) {
    NoteRefusal(EStatsRefusal::NoMemory);
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_GetStats(char* pBuffer, int nBufferSize) try {
    if (!pBuffer || nBufferSize < 0) nBufferSize = 0;
    // The pool's count is read here; no pool (not initialised) counts 0.
    std::string text = StatsText(AllStats(), ThreadManager().GetWorkTaskCount(PoolName()));
    if (nBufferSize > 0) {
        size_t n = std::min(text.size(), static_cast<size_t>(nBufferSize) - 1);
        std::memcpy(pBuffer, text.data(), n);
        pBuffer[n] = '\0';
    }
    return static_cast<int>(text.size());
} catch (...) {
    if (pBuffer && nBufferSize > 0) pBuffer[0] = '\0';
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_LastRefusal(void) { return LastRefusal(); }

extern "C" PUSH_SERVER_API void PushServer_SetReportCallback(PushServer_ReportCallback pfn) {
    SetReportCallback(pfn);
}

extern "C" PUSH_SERVER_API int PushServer_SetRetryPolicy(int nMaxAttempts, int nMaxDelayMs, int nDeadlineMs) {
    if (SetRetryPolicy(nMaxAttempts, nMaxDelayMs, nDeadlineMs) == 0) return 0;
    PUSH_LOG(LOG_ERROR, "retry policy refused: attempts 1-10, delay 1-3600000 ms, deadline 1-86400000 ms");
    return -1;
}

extern "C" PUSH_SERVER_API int PushServer_AddToken(const char* pToken) {
    if (!g_initialised) {
        PUSH_LOG(LOG_ERROR, "not init yet");
        return -1;
    }
    if (!pToken) {
        PUSH_LOG(LOG_ERROR, "Token is NULL");
        return -1;
    }
    return 0;
}

}  // namespace Push_Server
}  // namespace Qel

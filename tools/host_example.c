/*
 * A minimal host of the plug-in: loads libQelPushServer.so at run time,
 * routes the plug-in's log to its own sink, initialises, sends one FCM
 * message and waits for its outcome report.
 *
 *   host_example LIBRARY FCM-ENDPOINT [CA-FILE]
 *
 * The endpoint is required, so that it never reaches a real service by
 * default (`qelpush fake-services` prints a ready line). Exit code: 0 the
 * message was delivered, 1 it was not, 2 usage or set-up error.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Push_Server.h"
#include "yarl.h"

/* Loading at run time: LoadLibrary on Windows (pthread there comes with
 * MinGW), dlopen elsewhere. */
#if defined(_WIN32)
#include <windows.h>
static void* OpenLibrary(const char* pPath) { return (void*)LoadLibraryA(pPath); }
static void* Symbol(void* pLib, const char* pName) { return (void*)GetProcAddress((HMODULE)pLib, pName); }
static const char* LoadError(void) {
    static char text[32];
    snprintf(text, sizeof text, "error %lu", (unsigned long)GetLastError());
    return text;
}
#else
#include <dlfcn.h>
static void* OpenLibrary(const char* pPath) { return dlopen(pPath, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(void* pLib, const char* pName) { return dlsym(pLib, pName); }
static const char* LoadError(void) { return dlerror(); }
#endif

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_reports = 0;
static int g_delivered = 0;

static void OnLog(void* ctx, int level, const char* module, const char* text) {
    (void)ctx;
    if (level >= 3) printf("  log %d %s: %s\n", level, module, text);
}

static void OnResult(int nMsgID, bool bSuccess, const char* pInvalidToken, intptr_t pUserData) {
    printf("  report: msg %d %s%s%s (user value %ld)\n", nMsgID, bSuccess ? "delivered" : "not delivered",
           pInvalidToken ? ", invalid token " : "", pInvalidToken ? pInvalidToken : "", (long)pUserData);
    pthread_mutex_lock(&g_lock);
    if (!pInvalidToken) {
        ++g_reports;
        g_delivered += bSuccess ? 1 : 0;
    }
    pthread_cond_signal(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

/* The one final report of each message (pool worker; texts live only during the call). */
static void OnReport(const PushServer_Report* pReport) {
    static const char* const kOutcomes[] = {"delivered", "rejected", "token invalid", "failed", "dropped"};
    int o = pReport->nOutcome;
    printf("  final report: msg %d %s, HTTP %d, %d attempt(s)%s%s\n", pReport->nMsgID,
           o >= 0 && o <= 4 ? kOutcomes[o] : "?", pReport->nHttpStatus, pReport->nAttempts,
           pReport->pReason[0] ? ": " : "", pReport->pReason);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s LIBRARY FCM-ENDPOINT [CA-FILE]\n"
                        "  e.g. %s build/libQelPushServer.so https://127.0.0.1:PORT CA.pem"
                        " (from `qelpush fake-services`)\n",
                argv[0], argv[0]);
        return 2;
    }
    const char* library = argv[1];
    void* dl = OpenLibrary(library);
    if (!dl) {
        fprintf(stderr, "cannot load %s: %s\n", library, LoadError());
        return 2;
    }
    typedef int (*InitFn)(const char*, const char*, const char*, const char*, bool, PushResultCallback);
    typedef int (*SendFn)(int, const void*, intptr_t);
    typedef void (*UnInitFn)(void);
    typedef int (*SetEndpointFn)(const char*, const char*);
    typedef int (*SetCaFileFn)(const char*);
    typedef void (*SetReportCallbackFn)(PushServer_ReportCallback);
    typedef int (*LastRefusalFn)(void);
    InitFn init = (InitFn)Symbol(dl, "PushServer_Init");
    SendFn send = (SendFn)Symbol(dl, "PushServer_SendMsg");
    UnInitFn uninit = (UnInitFn)Symbol(dl, "PushServer_UnInit");
    SetEndpointFn set_endpoint = (SetEndpointFn)Symbol(dl, "PushServer_SetEndpoint");
    SetCaFileFn set_ca = (SetCaFileFn)Symbol(dl, "PushServer_SetCaFile");
    /* Newer exports: used when the plug-in has them. */
    SetReportCallbackFn set_reports = (SetReportCallbackFn)Symbol(dl, "PushServer_SetReportCallback");
    LastRefusalFn last_refusal = (LastRefusalFn)Symbol(dl, "PushServer_LastRefusal");
    if (!init || !send || !uninit || !set_endpoint || !set_ca) {
        fprintf(stderr, "%s lacks the PushServer_ exports\n", library);
        return 2;
    }
    yarl_SetSink(OnLog, NULL);
    if (set_endpoint("fcm", argv[2]) != 0) {
        fprintf(stderr, "the plug-in refused the endpoint (want https://host[:port])\n");
        return 2;
    }
    if (argc > 3 && set_ca(argv[3]) != 0) {
        fprintf(stderr, "cannot read CA file %s\n", argv[3]);
        return 2;
    }

    if (set_reports) set_reports(OnReport);
    printf("PushServer_Init\n");
    if (init(NULL, NULL, NULL, "demo-server-key", false, OnResult) != 0) {
        fprintf(stderr, "PushServer_Init failed\n");
        return 2;
    }
    FCM_INFO msg = {"demo-registration-token", "hello from QelPushServer", "demo_loc_key"};
    int id = send(MPU_FCM, &msg, 42);
    printf("PushServer_SendMsg returned message ID %d\n", id);
    if (id < 0 && last_refusal) printf("refused: PUSH_REFUSED_ reason %d\n", last_refusal());

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 40;
    pthread_mutex_lock(&g_lock);
    while (id > 0 && g_reports == 0)
        if (pthread_cond_timedwait(&g_cond, &g_lock, &deadline) != 0) break;
    int reports = g_reports, delivered = g_delivered;
    pthread_mutex_unlock(&g_lock);

    uninit();
    yarl_SetSink(NULL, NULL);
    if (id <= 0) printf("done: the plug-in refused the message\n");
    else if (reports == 0) printf("done: no report within 40 s\n");
    else printf("done: %s\n", delivered ? "delivered" : "not delivered");
    return id > 0 && delivered > 0 ? 0 : 1;
}

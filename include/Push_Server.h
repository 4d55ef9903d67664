/*
 * QelPushServer: the plug-in's public interface.
 *
 * The host calls PushServer_Init or PushServer_Init_V20 once, then
 * PushServer_SendMsg for each message (from any number of threads), and
 * PushServer_UnInit last. PushServer_SendMsg returns the message ID as soon
 * as the message is queued; the outcome arrives later on a worker thread
 * through the PushResultCallback given at initialisation.
 *
 * Every text is a zero-terminated byte string. The plug-in copies what it
 * keeps, so the host may free its records when a call returns.
 */
#ifndef QEL_PUSH_SERVER_H
#define QEL_PUSH_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QEL_PUSH_SERVER_BUILD)
#    define PUSH_SERVER_API __declspec(dllexport)
#  else
#    define PUSH_SERVER_API __declspec(dllimport)
#  endif
#else
#  define PUSH_SERVER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message types: the first argument of PushServer_SendMsg. */
typedef enum MPU_TYPE {
    MPU_GCM = 0,        /* Google GCM: not supported, always refused */
    MPU_FCM = 1,        /* Firebase Cloud Messaging, input FCM_INFO */
    MPU_IPHONE = 2,     /* certificate APNs, iPhone: not supported */
    MPU_IPAD = 3,       /* certificate APNs, iPad: not supported */
    MPU_UMENG = 4,      /* Umeng phone app, input UMENG_INFO */
    MPU_UMENG_HD = 5,   /* Umeng HD app, input UMENG_INFO */
    MPU_APNS_TOKEN = 6, /* APNs with token authentication, input APNS_TOKEN_INFO */
    MPU_HUAWEI = 7,     /* Huawei Push Kit, input HUAWEI_INFO */
    MPU_WEBPUSH = 8     /* Web Push (browsers): PushServer_SendJson / PushServer_SendAppJson only */
} MPU_TYPE;

/*
 * Result callback, called on a worker thread of the plug-in.
 * Outcome report: (message ID, outcome, NULL, the message's pUserData).
 * Token report (APNs rejected the device token): (0, false, token, 0);
 * the token text is valid only during the call.
 * A multicast (PushServer_SendJson with "tokens"): where its message would
 * have one outcome report, one per token instead, in the list's order:
 * (message ID, that token's outcome, the token, pUserData). The token is
 * never NULL there and the ID never 0: it names the device, not a rejection.
 */
typedef void (*PushResultCallback)(int nMsgID, bool bSuccess, const char* pInvalidToken,
                                   intptr_t pUserData);

/* Type 1. All three fields are required. Each text: at most 2047 bytes. */
typedef struct FCM_INFO {
    const char* pToken;  /* registration token */
    const char* pBody;   /* plain text, or {"body":..,"other_params":"{\"title\":..}"} */
    const char* pLocKey; /* data "loc-key" */
} FCM_INFO;

/* Types 4 and 5. All three fields are required. Each text: at most 2047 bytes. */
typedef struct UMENG_INFO {
    const char* pToken;   /* device token */
    const char* pExt;     /* payload.body.custom.ext, inserted unescaped */
    const char* pMessage; /* payload.body.custom.message, inserted unescaped */
} UMENG_INFO;

/* Type 6. pToken and pTopic are required; the others may be NULL.
 * pBody: at most 2047 bytes; every other text at most 255 bytes. */
typedef struct APNS_TOKEN_INFO {
    const char* pToken;       /* device token, ends the request path */
    const char* pTopic;       /* "apns-topic" header */
    const char* pBody;        /* alert body */
    const char* pSubTitle;    /* alert subtitle */
    const char* pLocKey;      /* alert loc-key */
    const char* pTitleLocKey; /* alert title-loc-key */
    const char* pOtherParams; /* JSON object: "title" -> alert title, "guid" -> apns-collapse-id */
} APNS_TOKEN_INFO;

/* Type 7. Each field may be NULL (sent as empty text). Each text: at most 2047 bytes. */
typedef struct HUAWEI_INFO {
    const char* pToken;
    const char* pBody; /* same two forms as FCM_INFO.pBody */
    const char* pLocKey;
} HUAWEI_INFO;

/* The plug-in's own copy of a message; its texts point into pooled blocks. */
typedef struct _MSG_STRUCT_ {
    int nMsgID;
    intptr_t pUserData;
    union {
        FCM_INFO stFCMInfo;
        UMENG_INFO stUMengInfo;
        APNS_TOKEN_INFO stAPNSTokenInfo;
        HUAWEI_INFO stHuaWeiInfo;
    } MSG_TYPE;
} _MSG_STRUCT_;

/* Argument of PushServer_Init_V20. A service is set up only when all of its
 * fields are given. Secrets are never logged. */
typedef struct InitDataV20 {
    const char* pIPhoneCertName; /* not supported, only logged */
    const char* pIPadCertName;   /* not supported, only logged */
    const char* pGcmProjectName; /* not supported, only logged */
    const char* pFcmProjectName; /* FCM credential (secret): the JSON text of a service-account
                                    key (HTTP v1), or a legacy server key */
    bool bSandBox;               /* development endpoints (APNs), production_mode off (Umeng) */
    PushResultCallback pfnResultCallback;
    const char* pUMengAppKey;
    const char* pUMengAppMasterSecret; /* secret */
    const char* pUMengHDAppKey;
    const char* pUMengHDAppMasterSecret; /* secret */
    const char* pAPNSTeamID;
    const char* pAPNSKeyID;
    const char* pAPNSAuthKey; /* PEM text of the P-256 signing key (secret) */
    const char* pHuaWeiAppID;
    const char* pHuaWeiAppSecret; /* secret */
} InitDataV20;

/* 0 success, -1 failure. */
PUSH_SERVER_API int PushServer_Init(const char* pIPhoneCertName, const char* pIPadCertName,
                                    const char* pGcmProjectName, const char* pFcmProjectName,
                                    bool bSandBox, PushResultCallback pfnResultCallback);
/* Calls PushServer_Init with the first six fields, then sets up APNs, Umeng,
 * Umeng-HD and Huawei. 0 success, -1 failure. */
PUSH_SERVER_API int PushServer_Init_V20(const InitDataV20* pInitData);
/* Stops the workers, drops queued messages and releases everything. */
PUSH_SERVER_API void PushServer_UnInit(void);
/* HTTP proxy for FCM requests. 0 success, -1 failure. */
PUSH_SERVER_API int PushServer_SetProxy(const char* pProxyAddr, int nPort);
/* HTTP proxy for one service's connections: a CONNECT tunnel, then TLS with
 * the service inside it. pService: "apns", "fcm", "huawei", "umeng",
 * "google-oauth", "huawei-oauth", or "*" for all of them. pProxyUrl:
 * "http://[user:password@]host:port" (user and password percent-encoded;
 * Basic authorization); NULL or "" removes it. Before or after the
 * initialisation; applies to connections opened after the call. A proxy
 * set with PushServer_SetProxy still carries FCM's requests.
 * 0 success, -1 (one log line, the password never in it) otherwise. */
PUSH_SERVER_API int PushServer_SetServiceProxy(const char* pService, const char* pProxyUrl);
/* The message ID (1 to 1999999999) when queued, -1 when refused. */
PUSH_SERVER_API int PushServer_SendMsg(int nMpuType, const void* pMsg, intptr_t pUserData);
/* Why the calling thread's last PushServer_SendMsg returned -1: a host
 * tells "busy, offer it again" (QUEUE_FULL, NO_MEMORY) from bad input
 * without reading the log. PUSH_REFUSED_NONE on a thread never refused. */
enum {
    PUSH_REFUSED_NONE = 0,
    PUSH_REFUSED_NOT_INITIALISED = 1,
    PUSH_REFUSED_NO_PROVIDER = 2,  /* the service is not set up, or its initialisation failed */
    PUSH_REFUSED_QUEUE_FULL = 3,
    PUSH_REFUSED_INVALID = 4,      /* a field the plug-in refuses */
    PUSH_REFUSED_UNSUPPORTED = 5,  /* a type it does not deliver */
    PUSH_REFUSED_NO_MEMORY = 6,
    PUSH_REFUSED_NO_APP = 7        /* an app ID that is not, or no longer, an app */
};
PUSH_SERVER_API int PushServer_LastRefusal(void);
/*
 * Structured report: exactly one per accepted message (a multicast: one per
 * token, in the list's order, each with the message's ID and its pToken),
 * on a worker thread of the plug-in, never inside PushServer_SendMsg, also
 * where the result callback stays silent. The texts live only during the
 * call. Members may only ever be added at the end; nSize tells how many
 * there are (a host built with fewer reads what it knows; one built with
 * more reads a member only when nSize covers it).
 */
enum {
    PUSH_OUTCOME_DELIVERED = 0,
    PUSH_OUTCOME_REJECTED = 1,      /* the service refused this message */
    PUSH_OUTCOME_TOKEN_INVALID = 2, /* the device token is gone or wrong: stop sending to it */
    PUSH_OUTCOME_FAILED = 3,        /* transfer or server failure after the last attempt */
    PUSH_OUTCOME_DROPPED = 4        /* left without an attempt: UnInit, no access token, unsafe "/guid", ... */
};
typedef struct PushServer_Report {
    int nSize;                 /* sizeof(PushServer_Report) as the plug-in was built */
    int nMsgID;
    intptr_t pUserData;
    int nMpuType;              /* the message's MPU_ type */
    int nOutcome;              /* PUSH_OUTCOME_ */
    int nHttpStatus;           /* 0: none arrived */
    int nAttempts;             /* requests made for it */
    int nRetryAfterSeconds;    /* -1: none given */
    long long nMillis;         /* from acceptance to this report */
    const char* pReason;       /* the service's reason ("Unregistered", "UNREGISTERED", "80300007", Umeng's
                                  error code) or why it failed or was dropped; never null; at most 127 bytes,
                                  control characters escaped */
    const char* pInvalidToken; /* the token for PUSH_OUTCOME_TOKEN_INVALID, else null */
    const char* pApnsId;       /* the apns-id the service echoed, else null */
    int nApp;                  /* the app that sent it: 0 for the Init calls' credentials */
    const char* pToken;        /* the token this report is for (each of a multicast's in turn); null when none */
    long long nTokenInvalidSinceMs; /* PUSH_OUTCOME_TOKEN_INVALID from APNs: its 410's timestamp (ms since 1970); else 0 */
} PushServer_Report;
typedef void (*PushServer_ReportCallback)(const PushServer_Report* pReport);
/* Null turns it off. Before or after an initialisation; kept across them. */
PUSH_SERVER_API void PushServer_SetReportCallback(PushServer_ReportCallback pfn);

/*
 * Retries, off until asked for: what a service documents as retryable
 * (APNs 429 TooManyRequests, 500, 503; FCM 429, 500, 503 and legacy
 * Unavailable; Huawei 502, 503; Umeng 5xx and internal errors) and transfers
 * that provably never reached it are tried again, at most nMaxAttempts
 * requests in all (1 to 10; 1: no retries), after an exponential delay from
 * 1 s with full jitter of at most nMaxDelayMs (1 to 3600000), or the
 * service's Retry-After, while within nDeadlineMs (1 to 86400000) of the
 * acceptance. 0, or -1 for a value out of range (the policy stays).
 */
PUSH_SERVER_API int PushServer_SetRetryPolicy(int nMaxAttempts, int nMaxDelayMs, int nDeadlineMs);

/* Accepted for compatibility; stores nothing. 0 success, -1 failure. */
PUSH_SERVER_API int PushServer_AddToken(const char* pToken);
/* The plug-in's counters as Prometheus text (exposition format 0.0.4),
 * kept from the first initialisation to process exit (they survive
 * PushServer_UnInit). Writes at most nBufferSize - 1 bytes and a zero byte
 * when nBufferSize > 0; returns the length of the whole text, without the
 * zero, like snprintf: call again with a larger buffer when it is not
 * smaller than nBufferSize. A null buffer with size 0 returns the length
 * only. Any thread, at any time, initialised or not. -1 when out of memory. */
PUSH_SERVER_API int PushServer_GetStats(char* pBuffer, int nBufferSize);

/*
 * A message with every option its service offers, as one JSON object of at
 * most 8192 bytes (without the terminating zero), for MPU_APNS_TOKEN,
 * MPU_FCM (HTTP v1 only), MPU_HUAWEI, MPU_UMENG and MPU_UMENG_HD. Accepted
 * and reported like PushServer_SendMsg: the message ID, or -1 with
 * PushServer_LastRefusal set (PUSH_REFUSED_INVALID for an unknown member,
 * a wrong type or value, invalid JSON or nesting deeper than 32;
 * PUSH_REFUSED_UNSUPPORTED for legacy FCM and the certificate types). The
 * plug-in sends its own serialisation of what it parsed.
 *   APNs:   token (hex), topic, push_type, priority (10, 5, 1), expiration,
 *           collapse_id, apns_id, payload
 *   FCM:    exactly one of token, topic, condition; message (the v1 message
 *           without its target: a token, topic or condition inside it is refused)
 *   Huawei: token, message (Push Kit's message without token; data a string)
 *   Umeng:  token, payload, policy, description
 *   Web Push (MPU_WEBPUSH, JSON only): subscription {endpoint, keys {p256dh, auth}} as the browser gave it,
 *           payload (a text, or a JSON value sent as its serialisation; at most 3993 bytes), ttl (0 to
 *           2419200 s, 86400 when left out), urgency (very-low, low, normal, high), topic (1-32 base64url
 *           characters). The endpoint must be https on port 443 with a host name; its addresses must be
 *           public unless PushServer_SetEndpoint("webpush-allow", ..) lists them. 404 and 410 report
 *           PUSH_OUTCOME_TOKEN_INVALID with the endpoint as the token.
 * Multicast: a Huawei (v1 and v3) or Umeng message may carry "tokens", an
 * array of 1 to 1000 (Huawei) or 500 (Umeng) distinct tokens, in place of
 * token; the text may then be up to 262144 bytes, the rest of it within
 * 8192. It is one message, one ID and one request (Huawei's token list,
 * Umeng's listcast with the tokens comma-joined), reported once per token.
 * More tokens are refused (PUSH_REFUSED_INVALID), never split: the host
 * sends the rest as another message. Huawei's partial success (80100000)
 * gives PUSH_OUTCOME_TOKEN_INVALID to the tokens its answer names and
 * PUSH_OUTCOME_DELIVERED to the others; Umeng's answer names no token, so
 * every token shares its outcome. Other types refuse "tokens".
 */
PUSH_SERVER_API int PushServer_SendJson(int nMpuType, const char* pJson, intptr_t pUserData);

/*
 * Apps: named sets of credentials in one process, changed while messages
 * flow. App 0 is what PushServer_Init/_V20 set up; PushServer_SendMsg and
 * PushServer_SendJson send for it. The configuration is one JSON object,
 * every member optional, an unknown member refused:
 *   {"apns":     {"team_id": "..", "key_id": "..", "key": "-----BEGIN PRIVATE KEY-----..", "sandbox": false}
 *                or {"certificate": "<PEM>", "private_key": "<PEM>", "sandbox": false}
 *                or {"p12": "<base64>", "password": "..", "sandbox": false},
 *    "fcm":      {"service_account": {<the service-account key file's object>}},
 *    "huawei":   {"app_id": "..", "app_secret": ".."},
 *    "umeng":    {"app_key": "..", "master_secret": "..", "production": true},
 *    "umeng_hd": {"app_key": "..", "master_secret": "..", "production": true},
 *    "webpush":  {"vapid_private_key": "<PEM of a P-256 key>", "subject": "mailto:..|https://.."},
 *    "limits":   {"max_alive_bytes": 115343360, "max_alive": 100000}}
 * "limits" bound each provider's messages alive (accepted, not yet reported): in bytes
 * (65536 to 17179869184, by default 110 MiB; a message counts 2048 and the pooled blocks it holds:
 * a 200-byte APNs alert 2816, so about 40,000 of them; a longer text or a JSON message more), and,
 * when "max_alive" (1 to 100000) is set, in count too. Past either: PUSH_REFUSED_QUEUE_FULL.
 * An app sends APNs with MPU_APNS_TOKEN whatever its credential form. Any
 * thread, any time between Init and UnInit; UnInit removes every app.
 */

/* An app: a named set of credentials. App 0 is what PushServer_Init/_V20 set up.
 * pName: 1-64 bytes of [A-Za-z0-9._-], unique, not "default" (app 0's name in stats and tools). pConfigJson: at most 65536 bytes.
 * Returns the app's ID (1 to 2147483647, never reused in the process), or -1 with
 * PushServer_LastRefusal: PUSH_REFUSED_NOT_INITIALISED, PUSH_REFUSED_INVALID (bad name,
 * name taken, bad JSON, a credential that does not load: one level-5 line naming the member by its
 * path, e.g. "apns.key", never its value), PUSH_REFUSED_NO_MEMORY. */
PUSH_SERVER_API int PushServer_AddApp(const char* pName, const char* pConfigJson);
/* Replaces the app's whole configuration (app 0 too: its configuration is first what the Init calls
 * gave). Messages already accepted finish as they would have; every request made after the call returns
 * uses the new credentials. Nothing is dropped. 0, or -1 with PushServer_LastRefusal (the old
 * configuration stays). */
PUSH_SERVER_API int PushServer_UpdateApp(int nApp, const char* pConfigJson);
/* Not for app 0 (-1). No new message for the app is accepted; its messages alive get up to nGraceMs (0-60000) to
 * finish, then leave with PUSH_OUTCOME_DROPPED; its connections close. Returns after that. 0 or -1. */
PUSH_SERVER_API int PushServer_RemoveApp(int nApp, int nGraceMs);
/* The ID of the app of that name, or -1. */
PUSH_SERVER_API int PushServer_FindApp(const char* pName);
/* PushServer_SendMsg and PushServer_SendJson for one app; nApp 0 is the same as those calls. */
PUSH_SERVER_API int PushServer_SendAppMsg(int nApp, int nMpuType, const void* pMsg, intptr_t pUserData);
PUSH_SERVER_API int PushServer_SendAppJson(int nApp, int nMpuType, const char* pJson, intptr_t pUserData);
/* Sends nCount messages of one type and app; pIds receives each message's ID or -1 (with
 * pRefusals[i], when not null, its PUSH_REFUSED_ reason). Returns how many were accepted. The
 * records follow the rules of PushServer_SendMsg one by one; one refusal never stops the others.
 * The accepted ones are handed to the workers together, in the records' order (their IDs rise with
 * it). pUserData may be null (0 for each). nCount 0 returns 0; a negative nCount, or null ppMsgs or
 * pIds with records, returns -1 (PUSH_REFUSED_INVALID). PushServer_LastRefusal tells the batch's
 * last refusal. */
PUSH_SERVER_API int PushServer_SendAppMsgBatch(int nApp, int nMpuType, const void* const* ppMsgs,
                                               const intptr_t* pUserData, int nCount,
                                               int* pIds, int* pRefusals);

/*
 * Broadcast channels (iOS 18 and later: one send updates the Live Activity on every device subscribed to a
 * channel), for an app's APNs credential (token or certificate), on the channel-management host of the app's
 * environment ("apns-channels" in PushServer_SetEndpoint overrides both). pBundleId: the app's bundle ID
 * (letters, digits, '.', '-'); nStoragePolicy 0 (no message stored) or 1 (the most recent stored).
 * Create writes the new channel ID (base64, at most 64 bytes + zero) into pChannelId.
 * 0, or -1 with PushServer_LastRefusal (PUSH_REFUSED_INVALID for a bad argument or an answer refusing it,
 * PUSH_REFUSED_NO_PROVIDER for an app without APNs, PUSH_REFUSED_UNSUPPORTED when called on a thread of the
 * plug-in, PUSH_REFUSED_QUEUE_FULL when no answer came or the service failed); the service's reason goes to
 * the log and, on -1 after an answer, into pReason (at most nReasonSize bytes with its zero) when pReason is
 * not null. These calls block their caller until the answer (at most the transfer limit); never on a pool
 * worker or an engine thread.
 * A broadcast is a message: PushServer_SendAppJson(nApp, MPU_APNS_TOKEN, {"channel_id": .., "topic": <bundle>,
 * "priority": 10|5, "expiration": .., "payload": {..}}), a Live Activity update reported like any message.
 */
PUSH_SERVER_API int PushServer_ApnsCreateChannel(int nApp, const char* pBundleId, int nStoragePolicy,
                                                char* pChannelId, int nChannelIdSize,
                                                char* pReason, int nReasonSize);
PUSH_SERVER_API int PushServer_ApnsDeleteChannel(int nApp, const char* pBundleId, const char* pChannelId,
                                                char* pReason, int nReasonSize);
/* All channel IDs of the bundle as a JSON array of strings, written like PushServer_GetStats
 * (the whole length returned; call again with a larger buffer). -1 on failure. */
PUSH_SERVER_API int PushServer_ApnsListChannels(int nApp, const char* pBundleId, char* pBuffer, int nBufferSize);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PUSH_SERVER_H */

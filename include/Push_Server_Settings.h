/*
 * QelPushServer settings beyond the initialisation arguments: the service
 * endpoints (for relays, regional hosts, APNs port 2197 and test fakes) and
 * the trusted CA bundle, and fixed send rates. Each may be called at any time,
 * also while sends run; a change applies to requests that start after the
 * call returns.
 */
#ifndef QEL_PUSH_SERVER_SETTINGS_H
#define QEL_PUSH_SERVER_SETTINGS_H

#include "Push_Server.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * pService: "apns", "apns-development", "fcm", "google-oauth" (FCM HTTP v1
 * tokens), "huawei-oauth", "huawei-push" or "umeng". pBaseUrl: "https://host[:port]", no path, query or user part.
 * 0 success, -1 (one log line) otherwise.
 * "webpush-allow" takes address ranges in place of a URL: "127.0.0.0/8,::1/128" lets Web Push endpoints
 * reach those addresses, on any port (by default only public addresses on port 443); "" or NULL clears it;
 * a malformed list returns -1 and changes nothing.
 */
PUSH_SERVER_API int PushServer_SetEndpoint(const char* pService, const char* pBaseUrl);

/*
 * PEM bundle that replaces the system trust store; NULL returns to the
 * system store. Peer and host name verification always stay on.
 * 0 success, -1 when the file cannot be read.
 */
PUSH_SERVER_API int PushServer_SetCaFile(const char* pPath);

/*
 * Pacing is on for every app and service without a call: the send rate
 * follows the service's rate-limit answers (see the README). This sets a
 * fixed ceiling for one service, for every app, in messages a second, for a
 * host that knows its quota: pService "apns", "fcm", "huawei", "umeng" (both
 * Umeng types) or "webpush"; nMaxPerSecond 0 for none (the default). The
 * lower of it and the service's own pacing holds. 0, or -1 (nothing
 * changes) for a null or unknown service or a negative value.
 */
PUSH_SERVER_API int PushServer_SetPacing(const char* pService, int nMaxPerSecond);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PUSH_SERVER_SETTINGS_H */

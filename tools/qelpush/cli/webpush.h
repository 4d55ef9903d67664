// Web Push in qelpush: the message of `send webpush`, the app configuration
// made from a VAPID key file, and `qelpush webpush-keys`.
#ifndef QELPUSH_WEBPUSH_H
#define QELPUSH_WEBPUSH_H

#include <string>

namespace qelpush {

// The subscription as a browser's PushSubscription.toJSON() gives it: the
// JSON text itself, or the file holding it. SUsageError when it is neither.
std::string WebPushSubscription(const std::string& strFileOrJson);
// The PushServer_SendJson message; nTtl -1 and empty texts leave members out.
std::string WebPushMessage(const std::string& strSubscriptionJson, const std::string& strPayload, long long nTtl,
                           const std::string& strUrgency, const std::string& strTopic);
// {"webpush": {"vapid_private_key": <the file's PEM>, "subject": ..}}; the key
// is checked first (SUsageError naming the file, never the key).
std::string WebPushAppConfig(const std::string& strKeyFile, const std::string& strSubject);
// A new P-256 key pair: the PEM into strOutFile (mode 0600, never over a file
// that exists), the base64url public key for the front end's
// applicationServerKey on stdout. 0, or 2 for a usage error.
int RunWebPushKeys(const std::string& strOutFile);
// The same without a word on stdout: 0, or what went wrong in strWhy.
int WriteWebPushKey(const std::string& strOutFile, std::string& strPublic, std::string& strWhy);
// The base64url public key of a PEM private key file ("" when unreadable).
std::string WebPushPublicKey(const std::string& strKeyFile);

}  // namespace qelpush

#endif

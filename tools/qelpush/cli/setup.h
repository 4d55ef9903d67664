// What `send` and `worker` share: the credentials of each service from flags
// and the config file, checked before the plug-in is loaded, and the input
// record of one message built from its texts.
#ifndef QELPUSH_SETUP_H
#define QELPUSH_SETUP_H

#include <rapidjson/document.h>

#include <list>
#include <string>
#include <vector>

#include "Push_Server.h"

namespace qelpush {

// A problem with what the user gave; the text names it, never a secret.
struct SUsageError {
    std::string text;
};

// apns, fcm, huawei, umeng, umeng-hd
bool IsService(const std::string& strService);
// The plug-in's message type of a service (MPU_UMENG for any other).
int MessageType(const std::string& strService);

struct SCredentials {
    std::string team_id, key_id, key_file, topic;  // APNs; topic is the default of its messages
    std::string server_key, service_account;       // FCM: legacy key, or HTTP v1 key file
    std::string app_id, app_secret;                // Huawei
    std::string app_key, master_secret;            // Umeng, Umeng HD
};

// Fills the empty members of stCred from the config file's object for
// strService; false when the file has none.
bool ApplyConfig(const std::string& strConfig, const std::string& strService, SCredentials& stCred);
// The same from the parsed file.
bool ApplyConfig(const rapidjson::Value& stConfig, const std::string& strService, SCredentials& stCred);

// The text member pMember of the config file's top level ("" when absent).
std::string ConfigText(const std::string& strConfig, const char* pMember);

std::string ReadWholeFile(const std::string& strPath, const char* pWhat);

// The PEM private key in strPem, of OpenSSL type nType (EVP_PKEY_EC,
// EVP_PKEY_RSA; 0: any); "" or what is wrong with it. Never shows the key.
std::string CheckPrivateKey(const std::string& strPem, int nType, const char* pTypeName);
// An APNs .p8 file: a P-256 (EC) private key in PEM; SUsageError naming strPath.
void CheckApnsKey(const std::string& strPath, const std::string& strText);
// A Google service-account key: JSON with "type": "service_account" and the
// members the plug-in signs with; SUsageError naming strPath.
void CheckServiceAccount(const std::string& strPath, const std::string& strText);

// The initialisation record of the plug-in, one service at a time; the
// texts it points to live as long as this object.
class CInitData {
public:
    CInitData();
    // Checks the credentials of strService (key files read and parsed)
    // and sets its members; SUsageError when something is missing or wrong.
    void AddService(const std::string& strService, const SCredentials& stCred);
    InitDataV20 stInit;

private:
    const char* Keep(std::string strText);
    std::list<std::string> m_texts;
};

// The texts of one message, named as `qelpush send`'s flags.
struct SMessageTexts {
    std::string token, topic, body, title, subtitle, loc_key, title_loc_key, ext, message, collapse_id;
};

// The plug-in's input record of a message for one service. The record
// points into this object, which the plug-in copies at SendMsg.
class CMessageRecord {
public:
    CMessageRecord(const std::string& strService, SMessageTexts stTexts);
    CMessageRecord(const CMessageRecord&) = delete;
    CMessageRecord& operator=(const CMessageRecord&) = delete;
    int Type() const { return m_type; }
    const void* Record() const { return m_record; }

private:
    SMessageTexts m_texts;
    std::string m_other_params, m_titled_body, m_umeng_message;
    APNS_TOKEN_INFO m_apns{};
    FCM_INFO m_fcm{};
    HUAWEI_INFO m_huawei{};
    UMENG_INFO m_umeng{};
    int m_type = MPU_UMENG;
    const void* m_record = nullptr;
};

std::string JsonString(const std::string& strText);

// strText with the whole userinfo of every URL in it shown as ***: from
// "://" (or the word's start, or its '=') to the word's last '@', whatever
// it holds (a password may hold '/', ':' and '@').
std::string MaskUserinfo(const std::string& strText);

class CPlugin;

// Loads the plug-in (empty path: beside this program), routes its log
// (nVerbose: 1 level 3 and up, 2 everything), aims it (SERVICE=URL
// endpoints, a CA file) and initialises it; SUsageError saying which step
// was refused.
void StartPlugin(CPlugin& plugin, const std::string& strLibrary, int nVerbose,
                 const std::vector<std::string>& vecEndpoints, const std::string& strCaFile,
                 const InitDataV20& stInit, PushServer_ReportCallback pfnReports = nullptr);

}  // namespace qelpush

#endif

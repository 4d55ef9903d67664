// An app's configuration, as PushServer_AddApp and PushServer_UpdateApp
// take it: one JSON object, read strictly (an unknown or repeated member is
// refused at any depth; a service account's members are Google's), into
// the texts the providers are made from. Nothing here is logged: a
// refusal names the member by its path, never its value.
#ifndef QEL_PUSH_APP_CONFIG_H
#define QEL_PUSH_APP_CONFIG_H

#include <string>

namespace Qel {
namespace Push_Server {

constexpr size_t kAppConfigMaxBytes = 65536;
constexpr size_t kAppNameMaxBytes = 64;

struct SApnsConfig {
    enum class EForm { Token, Certificate, P12 } eForm = EForm::Token;
    std::string strTeamId, strKeyId, strKey;     // token
    std::string strCertificate, strPrivateKey;   // certificate
    std::string strP12, strPassword;             // PKCS#12 (base64, as given)
    bool bSandbox = false;
};

struct SUmengConfig {
    std::string strAppKey, strMasterSecret;
    bool bProduction = true;
};

struct SAppConfig {
    bool bApns = false, bFcm = false, bHuawei = false, bUmeng = false, bUmengHd = false, bWebPush = false;
    SApnsConfig stApns;
    std::string strServiceAccount;  // the object's compact JSON text
    std::string strHuaweiAppId, strHuaweiAppSecret;
    // Huawei's service-account key file, compact JSON; not empty: Push Kit v3.
    std::string strHuaweiServiceAccount;
    SUmengConfig stUmeng, stUmengHd;
    // Web Push: the VAPID key (PEM of a P-256 key) and the JWTs' "sub".
    std::string strVapidKey, strVapidSubject;
    int nMaxAlive = 0;  // 0: no count, only the byte budget
    long long nMaxAliveBytes = 0;  // 0: the built-in budget (kDefaultMaxAliveBytes)
    ~SAppConfig();      // the secrets are wiped
};

// Why a configuration was refused: the member's path ("apns.key",
// "limits.max_alive", "" for the whole text) and what is wrong with it.
struct SConfigRefusal {
    std::string strPath;
    std::string strWhy;
};

// False with the refusal when the text is not a configuration.
bool ReadAppConfig(const char* pJson, SAppConfig& stOut, SConfigRefusal& stWhy);

// Whether a name may name an app: 1-64 bytes of [A-Za-z0-9._-], not "default".
// pWhy says why not (no part of the name).
bool IsAppName(const char* pName, const char** pWhy);

}  // namespace Push_Server
}  // namespace Qel

#endif

#include "setup.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "apps.h"
#include "plugin.h"

#if defined(_WIN32)
#undef GetObject  // wingdi.h's macro would rename rapidjson's GetObject
#endif

namespace qelpush {

namespace {

const char* const kServices[] = {"apns", "fcm", "huawei", "umeng", "umeng-hd"};

void Require(const std::string& strValue, const std::string& strWhat) {
    if (strValue.empty()) throw SUsageError{"missing " + strWhat};
}

// The "other_params" form when a title is given, the plain text otherwise.
std::string BodyWithTitle(const std::string& strBody, const std::string& strTitle) {
    if (strTitle.empty()) return strBody;
    return "{\"body\":" + JsonString(strBody) + ",\"other_params\":" + JsonString("{\"title\":" + JsonString(strTitle) + "}") + "}";
}

}  // namespace

std::string CheckPrivateKey(const std::string& strPem, int nType, const char* pTypeName) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())),
                                                 &BIO_free);
    if (!bio) return "cannot be read";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), &EVP_PKEY_free);
    if (!key) return "is not a PEM private key";
    if (nType != 0 && EVP_PKEY_base_id(key.get()) != nType) return std::string("is not an ") + pTypeName + " private key";
    return std::string();
}

void CheckApnsKey(const std::string& strPath, const std::string& strText) {
    std::string problem = CheckPrivateKey(strText, EVP_PKEY_EC, "EC (P-256)");
    if (!problem.empty()) throw SUsageError{"APNs key file " + strPath + " " + problem + " (want the .p8 file Apple gives)"};
}

void CheckServiceAccount(const std::string& strPath, const std::string& strText) {
    const std::string what = "service-account file " + strPath;
    rapidjson::Document doc;
    doc.Parse(strText.c_str(), strText.size());
    if (doc.HasParseError())
        throw SUsageError{what + " is not JSON (" + rapidjson::GetParseError_En(doc.GetParseError()) +
                          " at offset " + std::to_string(doc.GetErrorOffset()) + ")"};
    if (!doc.IsObject()) throw SUsageError{what + " is not a JSON object"};
    auto text = [&](const char* pName) {
        auto m = doc.FindMember(pName);
        return m != doc.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                           : std::string();
    };
    if (text("type") != "service_account")
        throw SUsageError{what + " is not a service account: want \"type\": \"service_account\""};
    for (const char* name : {"client_email", "private_key", "project_id", "token_uri"})
        if (text(name).empty()) throw SUsageError{what + " has no \"" + name + "\" text"};
    std::string problem = CheckPrivateKey(text("private_key"), EVP_PKEY_RSA, "RSA");
    if (!problem.empty()) throw SUsageError{what + ": its \"private_key\" " + problem};
}

bool IsService(const std::string& strService) {
    return std::find(std::begin(kServices), std::end(kServices), strService) != std::end(kServices);
}

std::string ReadWholeFile(const std::string& strPath, const char* pWhat) {
    std::ifstream f(strPath, std::ios::binary);
    if (!f) throw SUsageError{std::string("cannot read ") + pWhat + " " + strPath};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ApplyConfig(const std::string& strConfig, const std::string& strService, SCredentials& o) {
    if (strConfig.empty()) return false;
    rapidjson::Document doc;
    ParseConfigFile(strConfig, doc);
    return ApplyConfig(doc, strService, o);
}

bool ApplyConfig(const rapidjson::Value& stConfig, const std::string& strService, SCredentials& o) {
    auto svc = stConfig.FindMember(strService.c_str());
    if (svc == stConfig.MemberEnd()) return false;
    if (!svc->value.IsObject()) throw SUsageError{"config file: \"" + strService + "\" is not an object"};
    const std::map<std::string, std::string*> fields = {
        {"team_id", &o.team_id},       {"key_id", &o.key_id},         {"key_file", &o.key_file},
        {"topic", &o.topic},           {"server_key", &o.server_key}, {"service_account", &o.service_account},
        {"app_id", &o.app_id},         {"app_secret", &o.app_secret}, {"app_key", &o.app_key},
        {"master_secret", &o.master_secret},
    };
    for (const auto& m : svc->value.GetObject()) {
        auto f = fields.find(m.name.GetString());
        // Init_V20 carries no Huawei key file: an app carries it.
        if (strService == "huawei" && f != fields.end() && f->first == "service_account")
            throw SUsageError{"config file: \"huawei.service_account\" is taken only in an app: put it in "
                              "apps.NAME.huawei and send with --app NAME"};
        if (f == fields.end())
            throw SUsageError{"config file: unknown member \"" + strService + "." + OneLine(m.name.GetString(), 64) + "\""};
        if (!m.value.IsString())
            throw SUsageError{"config file: \"" + strService + "." + f->first + "\" is not a text"};
        if (f->second->empty()) *f->second = m.value.GetString();
    }
    return true;
}

std::string ConfigText(const std::string& strConfig, const char* pMember) {
    if (strConfig.empty()) return std::string();
    std::string text = ReadWholeFile(strConfig, "config file");
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::string();  // ApplyConfig says why
    auto m = doc.FindMember(pMember);
    if (m == doc.MemberEnd()) return std::string();
    if (!m->value.IsString()) throw SUsageError{std::string("config file: \"") + pMember + "\" is not a text"};
    return std::string(m->value.GetString(), m->value.GetStringLength());
}

CInitData::CInitData() : stInit() {}

const char* CInitData::Keep(std::string strText) {
    m_texts.push_back(std::move(strText));
    return m_texts.back().c_str();
}

void CInitData::AddService(const std::string& strService, const SCredentials& o) {
    if (strService == "apns") {
        Require(o.team_id, "APNs team ID (--team-id or apns.team_id)");
        Require(o.key_id, "APNs key ID (--key-id or apns.key_id)");
        Require(o.key_file, "APNs key file (--key-file or apns.key_file)");
        Require(o.topic, "APNs topic (--topic or apns.topic)");
        std::string key_text = ReadWholeFile(o.key_file, "APNs key file");
        CheckApnsKey(o.key_file, key_text);
        stInit.pAPNSTeamID = Keep(o.team_id);
        stInit.pAPNSKeyID = Keep(o.key_id);
        stInit.pAPNSAuthKey = Keep(std::move(key_text));
    } else if (strService == "fcm") {
        if (!o.service_account.empty()) {
            // HTTP v1: the key file's JSON text is the credential.
            std::string key_text = ReadWholeFile(o.service_account, "service-account file");
            CheckServiceAccount(o.service_account, key_text);
            stInit.pFcmProjectName = Keep(std::move(key_text));
        } else {
            Require(o.server_key,
                    "FCM credential (--service-account FILE, --server-key, fcm.service_account or fcm.server_key)");
            stInit.pFcmProjectName = Keep(o.server_key);
        }
    } else if (strService == "huawei") {
        Require(o.app_id, "Huawei app ID (--app-id or huawei.app_id)");
        Require(o.app_secret, "Huawei app secret (--app-secret or huawei.app_secret)");
        stInit.pHuaWeiAppID = Keep(o.app_id);
        stInit.pHuaWeiAppSecret = Keep(o.app_secret);
    } else {
        Require(o.app_key, "Umeng app key (--app-key or " + strService + ".app_key)");
        Require(o.master_secret, "Umeng master secret (--master-secret or " + strService + ".master_secret)");
        bool hd = strService == "umeng-hd";
        (hd ? stInit.pUMengHDAppKey : stInit.pUMengAppKey) = Keep(o.app_key);
        (hd ? stInit.pUMengHDAppMasterSecret : stInit.pUMengAppMasterSecret) = Keep(o.master_secret);
    }
}

std::string JsonString(const std::string& strText) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.String(strText.c_str(), static_cast<rapidjson::SizeType>(strText.size()));
    return buf.GetString();
}

CMessageRecord::CMessageRecord(const std::string& strService, SMessageTexts stTexts) : m_texts(std::move(stTexts)) {
    const SMessageTexts& t = m_texts;
    if (!t.title.empty() || !t.collapse_id.empty()) {
        m_other_params = "{";
        if (!t.title.empty()) m_other_params += "\"title\":" + JsonString(t.title);
        if (!t.collapse_id.empty())
            m_other_params += std::string(t.title.empty() ? "" : ",") + "\"guid\":" + JsonString(t.collapse_id);
        m_other_params += "}";
    }
    m_titled_body = BodyWithTitle(t.body, t.title);
    m_umeng_message = t.message.empty() ? t.body : t.message;
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    m_apns = {t.token.c_str(), t.topic.c_str(),       t.body.c_str(),         opt(t.subtitle),
              opt(t.loc_key),  opt(t.title_loc_key), opt(m_other_params)};
    m_fcm = {t.token.c_str(), m_titled_body.c_str(), t.loc_key.c_str()};
    m_huawei = {t.token.c_str(), m_titled_body.c_str(), t.loc_key.c_str()};
    m_umeng = {t.token.c_str(), t.ext.c_str(), m_umeng_message.c_str()};
    m_type = MessageType(strService);
    m_record = m_type == MPU_APNS_TOKEN ? static_cast<const void*>(&m_apns)
               : m_type == MPU_FCM      ? static_cast<const void*>(&m_fcm)
               : m_type == MPU_HUAWEI   ? static_cast<const void*>(&m_huawei)
                                        : static_cast<const void*>(&m_umeng);
}

int MessageType(const std::string& strService) {
    if (strService == "apns") return MPU_APNS_TOKEN;
    if (strService == "fcm") return MPU_FCM;
    if (strService == "huawei") return MPU_HUAWEI;
    if (strService == "webpush") return MPU_WEBPUSH;
    if (strService == "umeng-hd") return MPU_UMENG_HD;
    return MPU_UMENG;
}

std::string MaskUserinfo(const std::string& strText) {
    static const char* const kSpace = " \t\r\n\"'<>";
    std::string out;
    size_t word = 0;
    while (word < strText.size()) {
        size_t end = strText.find_first_of(kSpace, word);
        if (end == std::string::npos) end = strText.size();
        size_t at = strText.rfind('@', end == 0 ? 0 : end - 1);
        size_t start = word;
        if (at != std::string::npos && at >= word) {
            size_t scheme = strText.find("://", word);
            size_t eq = strText.find('=', word);
            if (scheme != std::string::npos && scheme < at) start = scheme + 3;
            else if (eq != std::string::npos && eq < at) start = eq + 1;
            out.append(strText, word, start - word).append("***").append(strText, at, end - at);
        } else {
            out.append(strText, word, end - word);
        }
        if (end < strText.size()) out += strText[end];
        word = end + 1;
    }
    return out;
}

void StartPlugin(CPlugin& plugin, const std::string& strLibrary, int nVerbose,
                 const std::vector<std::string>& vecEndpoints, const std::string& strCaFile,
                 const InitDataV20& stInit, PushServer_ReportCallback pfnReports) {
    std::string error;
    if (!plugin.Load(strLibrary, error)) throw SUsageError{error};
    if (pfnReports) {
        if (!plugin.SetReportCallback || !plugin.LastRefusal || !plugin.SetRetryPolicy)
            throw SUsageError{"the plug-in is older than this qelpush (no PushServer_SetReportCallback)"};
        plugin.SetReportCallback(pfnReports);
    }
    ShowPluginLog(nVerbose >= 2 ? 2 : nVerbose == 1 ? 3 : 0);
    for (const auto& e : vecEndpoints) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) throw SUsageError{"--endpoint wants SERVICE=URL, got " + MaskUserinfo(e)};
        if (plugin.SetEndpoint(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str()) != 0)
            throw SUsageError{"--endpoint " + MaskUserinfo(e) +
                              " was refused (https://host[:port] and a known service)"};
    }
    if (!strCaFile.empty() && plugin.SetCaFile(strCaFile.c_str()) != 0)
        throw SUsageError{"cannot read CA file " + strCaFile};
    if (plugin.Init_V20(&stInit) != 0) throw SUsageError{"the plug-in refused the initialisation (see -v)"};
}

}  // namespace qelpush

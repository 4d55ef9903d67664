#include "apps.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "plugin.h"
#include "setup.h"

#if defined(_WIN32)
#undef GetObject  // wingdi.h's macro would rename rapidjson's GetObject
#endif

namespace qelpush {

namespace {

using CWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// One app's members read into the plug-in's JSON; every problem names the
// app and the member by its path, never its value.
class CAppReader {
public:
    CAppReader(const std::string& strName, bool bSandbox, CWriter& w) : m_name(strName), m_sandbox(bSandbox), m_w(w) {}

    [[noreturn]] void Fail(const std::string& strMember, const std::string& strProblem) const {
        throw SUsageError{"config file: app \"" + m_name + "\": " + (strMember.empty() ? "" : strMember + " ") +
                          strProblem};
    }

    // Every member of the object must be one of known.
    void OnlyKnown(const rapidjson::Value& v, const std::string& strPath,
                   std::initializer_list<const char*> known) const {
        if (!v.IsObject()) Fail(strPath, "is not an object");  // "": the app itself
        for (const auto& m : v.GetObject()) {
            std::string name(m.name.GetString(), m.name.GetStringLength());
            if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
                Fail((strPath.empty() ? "" : strPath + ".") + OneLine(name, 64), "is an unknown member");
        }
    }

    bool Has(const rapidjson::Value& v, const char* pName) const { return v.FindMember(pName) != v.MemberEnd(); }

    // A text member ("" when absent); bEmptyOk for a password.
    std::string Text(const rapidjson::Value& v, const std::string& strPath, const char* pName,
                     bool bEmptyOk = false) const {
        auto m = v.FindMember(pName);
        if (m == v.MemberEnd()) return std::string();
        const std::string path = strPath + "." + pName;
        if (!m->value.IsString()) Fail(path, "is not a text");
        std::string text(m->value.GetString(), m->value.GetStringLength());
        if (text.empty() && !bEmptyOk) Fail(path, "is empty");
        if (text.find('\0') != std::string::npos) Fail(path, "holds a NUL character");
        return text;
    }

    bool Flag(const rapidjson::Value& v, const std::string& strPath, const char* pName, bool bDefault) const {
        auto m = v.FindMember(pName);
        if (m == v.MemberEnd()) return bDefault;
        if (!m->value.IsBool()) Fail(strPath + "." + pName, "is not true or false");
        return m->value.GetBool();
    }

    // A text given inline (pInline) or as a file (pFile), not both; "" when neither.
    std::string Inline(const rapidjson::Value& v, const std::string& strPath, const char* pInline,
                       const char* pFile, bool bBinary = false) const {
        bool inline_given = Has(v, pInline), file_given = Has(v, pFile);
        if (inline_given && file_given)
            Fail(strPath + "." + pInline, std::string("and ") + strPath + "." + pFile + " are both given: one of them");
        if (inline_given) return Text(v, strPath, pInline);
        if (!file_given) return std::string();
        std::string path = Text(v, strPath, pFile);
        std::string text;
        try {
            text = ReadWholeFile(path, "file");
        } catch (const SUsageError&) {
            Fail(strPath + "." + pFile, "cannot be read: " + OneLine(path, 300));
        }
        if (text.empty()) Fail(strPath + "." + pFile, "is an empty file: " + OneLine(path, 300));
        if (!bBinary) return text;
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    void Key(const char* pName, const std::string& strText) {
        m_w.Key(pName);
        m_w.String(strText.c_str(), static_cast<rapidjson::SizeType>(strText.size()));
    }

    // {"vapid_key_file": PEM file | "vapid_private_key": PEM, "subject": mailto:.. | https://..}
    void WebPush(const rapidjson::Value& v, SAppSetup& a) {
        const std::string p = "webpush";
        OnlyKnown(v, p, {"vapid_private_key", "vapid_key_file", "subject"});
        std::string pem = Inline(v, p, "vapid_private_key", "vapid_key_file");
        if (pem.empty()) Fail(p + ".vapid_key_file", "is missing (or webpush.vapid_private_key)");
        std::string problem = CheckPrivateKey(pem, EVP_PKEY_EC, "EC (P-256)");
        if (!problem.empty()) Fail(p + ".vapid_key_file", problem);
        std::string subject = Text(v, p, "subject");
        if (subject.compare(0, 7, "mailto:") != 0 && subject.compare(0, 8, "https://") != 0)
            Fail(p + ".subject", "is not a mailto: or https: URL");
        m_w.Key("webpush");
        m_w.StartObject();
        Key("vapid_private_key", pem);
        Key("subject", subject);
        m_w.EndObject();
        a.services.insert("webpush");
    }

    void Apns(const rapidjson::Value& v, SAppSetup& a) {
        const std::string p = "apns";
        OnlyKnown(v, p,
                  {"team_id", "key_id", "key", "key_file", "certificate", "certificate_file", "private_key",
                   "private_key_file", "p12", "p12_file", "password", "sandbox", "topic"});
        // The three forms, each named by its first member given.
        const std::vector<std::vector<const char*>> forms = {
            {"team_id", "key_id", "key", "key_file"},
            {"certificate", "certificate_file", "private_key", "private_key_file"},
            {"p12", "p12_file", "password"}};
        std::vector<std::string> given;
        int form = -1;
        for (size_t f = 0; f < forms.size(); ++f)
            for (const char* m : forms[f])
                if (Has(v, m)) {
                    given.push_back(p + "." + m);
                    form = static_cast<int>(f);
                    break;
                }
        if (given.size() > 1) Fail(given[0], "and " + given[1] + " are members of two credential forms: one form");
        if (form < 0) Fail(p, "has no credential (team_id, key_id and key_file; certificate_file and private_key_file; or p12_file)");
        a.topic = Text(v, p, "topic");
        a.apns_certificate = form != 0;
        a.sandbox = Flag(v, p, "sandbox", m_sandbox);
        m_w.Key("apns");
        m_w.StartObject();
        if (form == 0) {
            std::string team = Text(v, p, "team_id"), key_id = Text(v, p, "key_id");
            if (team.empty()) Fail(p + ".team_id", "is missing");
            if (key_id.empty()) Fail(p + ".key_id", "is missing");
            std::string key = Inline(v, p, "key", "key_file");
            if (key.empty()) Fail(p + ".key_file", "is missing (or apns.key)");
            std::string problem = CheckPrivateKey(key, EVP_PKEY_EC, "EC (P-256)");
            if (!problem.empty()) Fail(p + (Has(v, "key") ? ".key" : ".key_file"), problem + " (want the .p8 file Apple gives)");
            Key("team_id", team);
            Key("key_id", key_id);
            Key("key", key);
        } else if (form == 1) {
            std::string cert = Inline(v, p, "certificate", "certificate_file");
            std::string key = Inline(v, p, "private_key", "private_key_file");
            if (cert.empty()) Fail(p + ".certificate_file", "is missing (or apns.certificate)");
            if (key.empty()) Fail(p + ".private_key_file", "is missing (or apns.private_key)");
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(
                BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())), &BIO_free);
            std::unique_ptr<X509, decltype(&X509_free)> x509(
                bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
            if (!x509) Fail(p + (Has(v, "certificate") ? ".certificate" : ".certificate_file"), "is not a PEM certificate");
            std::string problem = CheckPrivateKey(key, 0, "");
            if (!problem.empty()) Fail(p + (Has(v, "private_key") ? ".private_key" : ".private_key_file"), problem);
            Key("certificate", cert);
            Key("private_key", key);
        } else {
            std::string p12 = Inline(v, p, "p12", "p12_file", true);
            if (p12.empty()) Fail(p + ".p12_file", "is missing (or apns.p12)");
            Key("p12", p12);
            if (Has(v, "password")) Key("password", Text(v, p, "password", true));
        }
        m_w.Key("sandbox");
        m_w.Bool(a.sandbox);
        m_w.EndObject();
        a.services.insert("apns");
    }

    // A service_account member: its object, or the text of the file it names; shown: how to name it.
    std::string KeyFileText(const rapidjson::Value& v, const std::string& strPath, std::string& shown) const {
        auto m = v.FindMember("service_account");
        std::string text;
        if (m->value.IsObject()) {
            rapidjson::StringBuffer buf;
            CWriter w(buf);
            m->value.Accept(w);
            shown = "(inline)";
            return buf.GetString();
        }
        shown = Text(v, strPath, "service_account");
        try {
            text = ReadWholeFile(shown, "file");
        } catch (const SUsageError&) {
            Fail(strPath + ".service_account", "cannot be read: " + OneLine(shown, 300));
        }
        return text;
    }

    void Fcm(const rapidjson::Value& v, SAppSetup& a) {
        const std::string p = "fcm";
        OnlyKnown(v, p, {"service_account"});
        if (!Has(v, "service_account")) Fail(p + ".service_account", "is missing");
        std::string shown;
        std::string text = KeyFileText(v, p, shown);
        try {
            CheckServiceAccount(OneLine(shown, 300), text);
        } catch (const SUsageError& e) {
            Fail(p + ".service_account:", e.text);
        }
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        m_w.Key("fcm");
        m_w.StartObject();
        m_w.Key("service_account");
        doc.Accept(m_w);
        m_w.EndObject();
        a.services.insert("fcm");
    }

    // Huawei: app_id and app_secret (v1), or a service_account (v3) with
    // or without them; the plug-in checks the key itself.
    void Huawei(const rapidjson::Value& v, SAppSetup& a) {
        const std::string p = "huawei";
        OnlyKnown(v, p, {"app_id", "app_secret", "service_account"});
        if (!Has(v, "service_account")) return Pair(v, "huawei", "app_id", "app_secret", false, a);
        std::string shown;
        std::string text = KeyFileText(v, p, shown);
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        if (doc.HasParseError() || !doc.IsObject())
            Fail(p + ".service_account", "is not a key file's JSON object: " + OneLine(shown, 300));
        std::string id = Text(v, p, "app_id"), secret = Text(v, p, "app_secret");
        if (id.empty() != secret.empty()) Fail(p + (id.empty() ? ".app_id" : ".app_secret"), "is missing");
        m_w.Key("huawei");
        m_w.StartObject();
        if (!id.empty()) {
            Key("app_id", id);
            Key("app_secret", secret);
        }
        m_w.Key("service_account");
        doc.Accept(m_w);
        m_w.EndObject();
        a.huawei_v3 = true;
        a.services.insert("huawei");
    }

    // Huawei, Umeng, Umeng HD: two texts, and Umeng's mode.
    void Pair(const rapidjson::Value& v, const char* pSection, const char* pId, const char* pSecret, bool bUmeng,
              SAppSetup& a) {
        const std::string p = pSection;
        if (bUmeng) OnlyKnown(v, p, {pId, pSecret, "production"});
        else OnlyKnown(v, p, {pId, pSecret});
        std::string id = Text(v, p, pId), secret = Text(v, p, pSecret);
        if (id.empty()) Fail(p + "." + pId, "is missing");
        if (secret.empty()) Fail(p + "." + pSecret, "is missing");
        m_w.Key(pSection);
        m_w.StartObject();
        Key(pId, id);
        Key(pSecret, secret);
        if (bUmeng) {
            m_w.Key("production");
            m_w.Bool(Flag(v, p, "production", !m_sandbox));
        }
        m_w.EndObject();
        a.services.insert(p == "umeng_hd" ? "umeng-hd" : p);
    }

private:
    const std::string& m_name;
    bool m_sandbox;
    CWriter& m_w;
};

}  // namespace

bool IsAppName(const std::string& strName) {
    if (strName.empty() || strName.size() > 64 || strName == kDefaultApp) return false;
    return std::all_of(strName.begin(), strName.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

void ParseConfigFile(const std::string& strPath, rapidjson::Document& doc) {
    std::string text = ReadWholeFile(strPath, "config file");
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        throw SUsageError{"config file " + strPath + " is not a JSON object (" +
                          (doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError()) : "wrong type") +
                          " at offset " + std::to_string(doc.GetErrorOffset()) + ")"};
}

std::vector<SAppSetup> ReadApps(const rapidjson::Value& stConfig, bool bSandbox) {
    std::vector<SAppSetup> apps;
    auto all = stConfig.FindMember("apps");
    if (all == stConfig.MemberEnd()) return apps;
    if (!all->value.IsObject()) throw SUsageError{"config file: \"apps\" is not an object"};
    for (const auto& m : all->value.GetObject()) {
        SAppSetup a;
        a.name.assign(m.name.GetString(), m.name.GetStringLength());
        if (!IsAppName(a.name))
            throw SUsageError{"config file: app name \"" + OneLine(a.name, 64) +
                              "\" is not 1 to 64 of A-Z a-z 0-9 . _ - (nor \"default\")"};
        if (std::any_of(apps.begin(), apps.end(), [&](const SAppSetup& o) { return o.name == a.name; }))
            throw SUsageError{"config file: app \"" + a.name + "\" is given twice"};
        a.sandbox = bSandbox;
        rapidjson::StringBuffer buf;
        CWriter w(buf);
        CAppReader r(a.name, bSandbox, w);
        r.OnlyKnown(m.value, "", {"apns", "fcm", "huawei", "umeng", "umeng_hd", "webpush", "limits", "api_keys"});
        w.StartObject();
        for (const auto& s : m.value.GetObject()) {
            std::string section(s.name.GetString(), s.name.GetStringLength());
            if (section == "apns") r.Apns(s.value, a);
            else if (section == "fcm") r.Fcm(s.value, a);
            else if (section == "huawei") r.Huawei(s.value, a);
            else if (section == "webpush") r.WebPush(s.value, a);
            else if (section == "api_keys") a.api_keys = ReadApiKeys(m.value, a.name);
            else if (section == "umeng" || section == "umeng_hd")
                r.Pair(s.value, section == "umeng" ? "umeng" : "umeng_hd", "app_key", "master_secret", true, a);
            else {
                // The plug-in checks its limits itself.
                if (!s.value.IsObject()) r.Fail("limits", "is not an object");
                w.Key("limits");
                s.value.Accept(w);
            }
        }
        w.EndObject();
        a.json = buf.GetString();
        apps.push_back(std::move(a));
    }
    return apps;
}

std::string WebPushAppSection(const rapidjson::Value& stWebPush) {
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    CAppReader r(kDefaultApp, false, w);
    SAppSetup a;
    w.StartObject();
    r.WebPush(stWebPush, a);
    w.EndObject();
    return buf.GetString();
}

std::vector<std::string> ReadApiKeys(const rapidjson::Value& stObject, const std::string& strApp) {
    std::vector<std::string> keys;
    auto m = stObject.FindMember("api_keys");
    if (m == stObject.MemberEnd()) return keys;
    const std::string where = strApp.empty() ? "config file: \"api_keys\"" : "config file: app \"" + strApp + "\": api_keys";
    if (!m->value.IsArray()) throw SUsageError{where + " is not an array"};
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (rapidjson::SizeType i = 0; i < m->value.Size(); ++i) {
        const rapidjson::Value& v = m->value[i];
        const std::string item = where + "[" + std::to_string(i) + "]";
        if (!v.IsString()) throw SUsageError{item + " is not a text"};
        std::string text(v.GetString(), v.GetStringLength());
        if (text.size() != 7 + 64 || text.compare(0, 7, "sha256:") != 0)
            throw SUsageError{item + " is not \"sha256:\" and 64 hex digits (qelpush api-key new makes one)"};
        std::string digest;
        for (size_t k = 7; k < text.size(); k += 2) {
            int hi = nibble(text[k]), lo = nibble(text[k + 1]);
            if (hi < 0 || lo < 0) throw SUsageError{item + " is not \"sha256:\" and 64 hex digits"};
            digest.push_back(static_cast<char>(hi * 16 + lo));
        }
        keys.push_back(std::move(digest));
    }
    return keys;
}

std::string AppRefusal(const CPlugin& plugin, CErrorLines& errors, const std::string& strName) {
    std::string why = errors.First();
    // Its text alone: the log line's [function] before it and [file(line)] after it go.
    if (!why.empty() && why[0] == '[' && why.find(']') != std::string::npos) why.erase(0, why.find(']') + 1);
    if (why.size() > 2 && why.compare(why.size() - 2, 2, ")]") == 0 && why.rfind('[') != std::string::npos)
        why.erase(why.rfind('['));
    // The line names the app as this one does already.
    const std::string prefix = "app " + strName + " refused: ";
    if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
    if (why.empty()) why = plugin.LastRefusal ? RefusalText(plugin.LastRefusal()) : "no reason given";
    return why;
}

std::vector<int> AddApps(CPlugin& plugin, const std::vector<SAppSetup>& vecApps) {
    std::vector<int> ids;
    if (vecApps.empty()) return ids;
    if (!plugin.HasApps()) {
        plugin.UnInit();
        throw SUsageError{"config file: \"apps\" needs a plug-in with apps (no PushServer_AddApp)"};
    }
    for (const SAppSetup& a : vecApps) {
        CErrorLines errors;
        int id = plugin.AddApp(a.name.c_str(), a.json.c_str());
        if (id <= 0) {
            std::string why = AppRefusal(plugin, errors, a.name);
            plugin.UnInit();
            throw SUsageError{"config file: app \"" + a.name + "\": the plug-in refused it: " + why};
        }
        ids.push_back(id);
    }
    return ids;
}

std::string InitDataJson(const InitDataV20& st, bool* pFits) {
    *pFits = true;
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    auto text = [&](const char* pName, const char* pValue) {
        w.Key(pName);
        w.String(pValue);
    };
    w.StartObject();
    if (st.pAPNSTeamID && st.pAPNSKeyID && st.pAPNSAuthKey) {
        w.Key("apns");
        w.StartObject();
        text("team_id", st.pAPNSTeamID);
        text("key_id", st.pAPNSKeyID);
        text("key", st.pAPNSAuthKey);
        w.Key("sandbox");
        w.Bool(st.bSandBox);
        w.EndObject();
    }
    if (st.pFcmProjectName) {
        rapidjson::Document doc;
        doc.Parse(st.pFcmProjectName);
        w.Key("fcm");
        w.StartObject();
        if (doc.HasParseError() || !doc.IsObject()) {
            *pFits = false;
            text("server_key", st.pFcmProjectName);
        } else {
            w.Key("service_account");
            doc.Accept(w);
        }
        w.EndObject();
    }
    if (st.pHuaWeiAppID && st.pHuaWeiAppSecret) {
        w.Key("huawei");
        w.StartObject();
        text("app_id", st.pHuaWeiAppID);
        text("app_secret", st.pHuaWeiAppSecret);
        w.EndObject();
    }
    const char* const umeng[][3] = {{"umeng", st.pUMengAppKey, st.pUMengAppMasterSecret},
                                    {"umeng_hd", st.pUMengHDAppKey, st.pUMengHDAppMasterSecret}};
    for (const auto& u : umeng) {
        if (!u[1] || !u[2]) continue;
        w.Key(u[0]);
        w.StartObject();
        text("app_key", u[1]);
        text("master_secret", u[2]);
        w.Key("production");
        w.Bool(!st.bSandBox);
        w.EndObject();
    }
    w.EndObject();
    return buf.GetString();
}

}  // namespace qelpush

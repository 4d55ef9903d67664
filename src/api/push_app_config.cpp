#include "push_app_config.h"

#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <set>

#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {

namespace {

using rapidjson::Value;

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void Wipe(std::string& str) {
    if (!str.empty()) OPENSSL_cleanse(&str[0], str.size());
    str.clear();
}

// Walks one object: each member named once, each one of the names allowed.
class CObject {
public:
    CObject(const Value& v, std::string strPath, SConfigRefusal& stWhy) : m_v(v), m_path(std::move(strPath)), m_why(stWhy) {}

    // False (refused) unless it is an object of known members, none twice.
    bool Check(std::initializer_list<const char*> names) {
        if (!m_v.IsObject()) return Refuse(m_path, "is not an object");
        std::set<std::string> seen;
        for (auto it = m_v.MemberBegin(); it != m_v.MemberEnd(); ++it) {
            std::string name(it->name.GetString(), it->name.GetStringLength());
            bool known = false;
            for (const char* n : names) known = known || name == n;
            // The member's name is the user's: shown only when it is a plain word.
            if (!known) return Refuse(Child(name), "is not a member this configuration takes");
            if (!seen.insert(name).second) return Refuse(Child(name), "is given twice");
        }
        return true;
    }
    bool Has(const char* pName) const { return m_v.HasMember(pName); }
    const Value& Get(const char* pName) const { return m_v[pName]; }
    std::string Child(const std::string& strName) const {
        bool plain = !strName.empty() && strName.size() <= 64;
        for (char c : strName) plain = plain && (IsAsciiAlnum(c) || c == '_' || c == '-');
        return (m_path.empty() ? "" : m_path + ".") + (plain ? strName : "(a member)");
    }
    // A text member: present, a string, not empty, no control character (a
    // PEM's line ends only where bPem), at most nMax bytes.
    bool Text(const char* pName, std::string& strOut, size_t nMax = 256, bool bPem = false) {
        if (!Has(pName)) return Refuse(Child(pName), "is missing");
        const Value& v = Get(pName);
        if (!v.IsString()) return Refuse(Child(pName), "is not a text");
        std::string text(v.GetString(), v.GetStringLength());
        if (text.empty()) return Refuse(Child(pName), "is empty");
        if (text.size() > nMax) return Refuse(Child(pName), "is too long");
        // A control character would reach a header, a body or a log line.
        for (char c : text)
            if ((static_cast<unsigned char>(c) < 0x20 && !(bPem && (c == '\n' || c == '\r'))) || c == 0x7f) {
                Wipe(text);
                return Refuse(Child(pName), "holds a control character");
            }
        strOut.swap(text);
        return true;
    }
    bool Bool(const char* pName, bool& bOut) {
        if (!Has(pName)) return true;
        if (!Get(pName).IsBool()) return Refuse(Child(pName), "is not true or false");
        bOut = Get(pName).GetBool();
        return true;
    }
    bool Refuse(const std::string& strPath, const char* pWhy) {
        m_why.strPath = strPath;
        m_why.strWhy = pWhy;
        return false;
    }
    const std::string& Path() const { return m_path; }

private:
    const Value& m_v;
    std::string m_path;
    SConfigRefusal& m_why;
};

bool ReadApns(const Value& v, SApnsConfig& st, SConfigRefusal& stWhy) {
    CObject o(v, "apns", stWhy);
    if (!o.Check({"team_id", "key_id", "key", "certificate", "private_key", "p12", "password", "sandbox"}))
        return false;
    bool token = o.Has("team_id") || o.Has("key_id") || o.Has("key");
    bool cert = o.Has("certificate") || o.Has("private_key");
    bool p12 = o.Has("p12") || o.Has("password");
    if (token + cert + p12 > 1)
        return o.Refuse("apns", "holds members of two credential forms (a token key, a certificate, a PKCS#12)");
    if (!token && !cert && !p12)
        return o.Refuse("apns", "has no credential (team_id, key_id and key; certificate and private_key; or p12)");
    if (!o.Bool("sandbox", st.bSandbox)) return false;
    if (token) {
        st.eForm = SApnsConfig::EForm::Token;
        return o.Text("team_id", st.strTeamId, 64) && o.Text("key_id", st.strKeyId, 64) &&
               o.Text("key", st.strKey, kAppConfigMaxBytes, true);
    }
    if (cert) {
        st.eForm = SApnsConfig::EForm::Certificate;
        return o.Text("certificate", st.strCertificate, kAppConfigMaxBytes, true) &&
               o.Text("private_key", st.strPrivateKey, kAppConfigMaxBytes, true);
    }
    st.eForm = SApnsConfig::EForm::P12;
    if (!o.Text("p12", st.strP12, kAppConfigMaxBytes, true)) return false;  // base64 may be wrapped
    if (!o.Has("password")) return true;  // a PKCS#12 without one
    if (!o.Get("password").IsString()) return o.Refuse("apns.password", "is not a text");
    st.strPassword.assign(o.Get("password").GetString(), o.Get("password").GetStringLength());
    return true;
}

bool ReadFcm(const Value& v, std::string& strServiceAccount, SConfigRefusal& stWhy) {
    CObject o(v, "fcm", stWhy);
    if (!o.Check({"service_account"})) return false;
    if (!o.Has("service_account")) return o.Refuse("fcm.service_account", "is missing");
    const Value& sa = o.Get("service_account");
    // Google's key file: its members are Google's to add to; the ones sent with are checked.
    if (!sa.IsObject()) return o.Refuse("fcm.service_account", "is not an object");
    CObject key(sa, "fcm.service_account", stWhy);
    std::string type, text;
    if (!key.Text("type", type, 64)) return false;
    if (type != "service_account") return o.Refuse("fcm.service_account.type", "is not \"service_account\"");
    for (const char* member : {"project_id", "private_key", "client_email", "token_uri"}) {
        if (!key.Text(member, text, kAppConfigMaxBytes, std::strcmp(member, "private_key") == 0)) return false;
        Wipe(text);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    sa.Accept(writer);
    strServiceAccount.assign(buffer.GetString(), buffer.GetSize());
    OPENSSL_cleanse(const_cast<char*>(buffer.GetString()), buffer.GetSize());
    return true;
}

// app_id and app_secret (v1), a service-account key file (v3: the object or
// its text), or both; the key file's other members are Huawei's.
bool ReadHuawei(const Value& v, SAppConfig& st, SConfigRefusal& stWhy) {
    CObject o(v, "huawei", stWhy);
    if (!o.Check({"app_id", "app_secret", "service_account"})) return false;
    bool v1 = o.Has("app_id") || o.Has("app_secret");
    if (!v1 && !o.Has("service_account"))
        return o.Refuse("huawei", "has no credential (app_id and app_secret, or service_account)");
    if (v1 && (!o.Text("app_id", st.strHuaweiAppId, 64) || !o.Text("app_secret", st.strHuaweiAppSecret, 256)))
        return false;
    if (!o.Has("service_account")) return true;
    const Value& given = o.Get("service_account");
    rapidjson::Document text;
    const Value* sa = &given;
    if (given.IsString()) {
        text.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(given.GetString(),
                                                                                           given.GetStringLength());
        if (text.HasParseError() || !text.IsObject())
            return o.Refuse("huawei.service_account", "is a text that is not a key file's JSON object");
        sa = &text;
    } else if (!given.IsObject()) {
        return o.Refuse("huawei.service_account", "is not an object or a key file's text");
    }
    CObject key(*sa, "huawei.service_account", stWhy);
    // Its members are Huawei's to add to; none may come twice (which one would be read?).
    std::set<std::string> seen;
    for (auto it = sa->MemberBegin(); it != sa->MemberEnd(); ++it)
        if (!seen.insert(std::string(it->name.GetString(), it->name.GetStringLength())).second)
            return o.Refuse(key.Child(std::string(it->name.GetString(), it->name.GetStringLength())), "is given twice");
    std::string member;
    for (const char* name : {"project_id", "key_id", "sub_account"}) {
        if (!key.Text(name, member, 256)) return false;
        Wipe(member);
    }
    if (!key.Text("private_key", member, kAppConfigMaxBytes, true)) return false;
    Wipe(member);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    sa->Accept(writer);
    st.strHuaweiServiceAccount.assign(buffer.GetString(), buffer.GetSize());
    OPENSSL_cleanse(const_cast<char*>(buffer.GetString()), buffer.GetSize());
    return true;
}

bool ReadWebPush(const Value& v, SAppConfig& st, SConfigRefusal& stWhy) {
    CObject o(v, "webpush", stWhy);
    if (!o.Check({"vapid_private_key", "subject"})) return false;
    if (!o.Text("vapid_private_key", st.strVapidKey, kAppConfigMaxBytes, true) ||
        !o.Text("subject", st.strVapidSubject, 1024))
        return false;
    bool mailto = st.strVapidSubject.compare(0, 7, "mailto:") == 0 && st.strVapidSubject.size() > 7;
    bool https = st.strVapidSubject.compare(0, 8, "https://") == 0 && st.strVapidSubject.size() > 8;
    if (!mailto && !https) return o.Refuse("webpush.subject", "is not a mailto: or https: URL");
    return true;
}

bool ReadUmeng(const Value& v, const char* pPath, SUmengConfig& st, SConfigRefusal& stWhy) {
    CObject o(v, pPath, stWhy);
    if (!o.Check({"app_key", "master_secret", "production"})) return false;
    if (!o.Text("app_key", st.strAppKey, 64) || !o.Text("master_secret", st.strMasterSecret, 256)) return false;
    if (!IsJsonStringSafe(st.strAppKey.c_str())) return o.Refuse(o.Child("app_key"), "is not valid inside a JSON string");
    return o.Bool("production", st.bProduction);
}

}  // namespace

SAppConfig::~SAppConfig() {
    Wipe(stApns.strKey);
    Wipe(stApns.strPrivateKey);
    Wipe(stApns.strP12);
    Wipe(stApns.strPassword);
    Wipe(strServiceAccount);
    Wipe(strHuaweiAppSecret);
    Wipe(strHuaweiServiceAccount);
    Wipe(stUmeng.strMasterSecret);
    Wipe(stUmengHd.strMasterSecret);
    Wipe(strVapidKey);
}

bool ReadAppConfig(const char* pJson, SAppConfig& st, SConfigRefusal& stWhy) {
    stWhy = SConfigRefusal();
    if (!pJson) {
        stWhy.strWhy = "is missing";
        return false;
    }
    size_t length = strnlen(pJson, kAppConfigMaxBytes + 1);
    if (length > kAppConfigMaxBytes) {
        stWhy.strWhy = "is longer than 65536 bytes";
        return false;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(pJson, length);
    if (doc.HasParseError()) {
        stWhy.strWhy = "is not JSON (at byte " + std::to_string(doc.GetErrorOffset()) + ")";
        return false;
    }
    CObject top(doc, "", stWhy);
    if (!top.Check({"apns", "fcm", "huawei", "umeng", "umeng_hd", "webpush", "limits"})) return false;
    if (top.Has("apns")) {
        st.bApns = true;
        if (!ReadApns(top.Get("apns"), st.stApns, stWhy)) return false;
    }
    if (top.Has("fcm")) {
        st.bFcm = true;
        if (!ReadFcm(top.Get("fcm"), st.strServiceAccount, stWhy)) return false;
    }
    if (top.Has("huawei")) {
        st.bHuawei = true;
        if (!ReadHuawei(top.Get("huawei"), st, stWhy)) return false;
    }
    if (top.Has("umeng")) {
        st.bUmeng = true;
        if (!ReadUmeng(top.Get("umeng"), "umeng", st.stUmeng, stWhy)) return false;
    }
    if (top.Has("umeng_hd")) {
        st.bUmengHd = true;
        if (!ReadUmeng(top.Get("umeng_hd"), "umeng_hd", st.stUmengHd, stWhy)) return false;
    }
    if (top.Has("webpush")) {
        st.bWebPush = true;
        if (!ReadWebPush(top.Get("webpush"), st, stWhy)) return false;
    }
    if (top.Has("limits")) {
        CObject o(top.Get("limits"), "limits", stWhy);
        if (!o.Check({"max_alive", "max_alive_bytes"})) return false;
        if (o.Has("max_alive")) {
            const Value& n = o.Get("max_alive");
            if (!n.IsInt() || n.GetInt() < 1 || n.GetInt() > 100000)
                return o.Refuse("limits.max_alive", "is not a whole number from 1 to 100000");
            st.nMaxAlive = n.GetInt();
        }
        // Bytes its messages alive may count (large ones count more): 64 KiB to 16 GiB.
        if (o.Has("max_alive_bytes")) {
            const Value& n = o.Get("max_alive_bytes");
            if (!n.IsInt64() || n.GetInt64() < (64LL << 10) || n.GetInt64() > (16LL << 30))
                return o.Refuse("limits.max_alive_bytes", "is not a whole number from 65536 to 17179869184");
            st.nMaxAliveBytes = n.GetInt64();
        }
    }
    return true;
}

bool IsAppName(const char* pName, const char** pWhy) {
    const char* why = nullptr;
    size_t n = pName ? strnlen(pName, kAppNameMaxBytes + 1) : 0;
    if (!pName)
        why = "is missing";
    else if (n == 0)
        why = "is empty";
    else if (n > kAppNameMaxBytes)
        why = "is longer than 64 bytes";
    else if (std::strcmp(pName, "default") == 0)
        why = "is \"default\", app 0's";
    else
        for (size_t i = 0; i < n && !why; ++i) {
            char c = pName[i];
            if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-')
                why = "holds a character other than A-Z, a-z, 0-9, '.', '_' and '-'";
        }
    if (pWhy) *pWhy = why;
    return why == nullptr;
}

}  // namespace Push_Server
}  // namespace Qel

#include "push_json_message.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Push_Server.h"
#include "util/push_formatter.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {

namespace {

using rapidjson::Document;
using rapidjson::SizeType;
using rapidjson::Value;

// Forwards every event to the document and stops the parse one level past
// the limit, so no nesting ever costs more than the limit.
struct SDepthLimit {
    Document& doc;
    int nDepth = 0;
    bool bTooDeep = false;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned u) { return doc.Uint(u); }
    bool Int64(int64_t i) { return doc.Int64(i); }
    bool Uint64(uint64_t u) { return doc.Uint64(u); }
    bool Double(double d) { return doc.Double(d); }
    bool RawNumber(const char* p, SizeType n, bool bCopy) { return doc.RawNumber(p, n, bCopy); }
    bool String(const char* p, SizeType n, bool bCopy) { return doc.String(p, n, bCopy); }
    bool Key(const char* p, SizeType n, bool bCopy) { return doc.Key(p, n, bCopy); }
    bool Enter() {
        if (++nDepth <= kJsonDepthMax) return true;
        bTooDeep = true;
        return false;
    }
    bool StartObject() { return Enter() && doc.StartObject(); }
    bool EndObject(SizeType n) { --nDepth; return doc.EndObject(n); }
    bool StartArray() { return Enter() && doc.StartArray(); }
    bool EndArray(SizeType n) { --nDepth; return doc.EndArray(n); }
};

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// Parses with the depth limit. An error text for the log, or null.
const char* Parse(const char* pText, size_t nLength, Document& doc) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(pText, nLength);
    SDepthLimit limit{doc};
    rapidjson::ParseResult result;
    auto generator = [&](Document& d) {
        (void)d;
        result = reader.Parse<kParseFlags>(ms, limit);
        return !result.IsError();
    };
    doc.Populate(generator);
    if (limit.bTooDeep) return "nests deeper than 32";
    if (result.IsError()) return rapidjson::GetParseError_En(result.Code());
    return nullptr;
}

// The plug-in's own compact serialisation of a message, straight from the
// parser into the writer: strings written anew, numbers exactly as given
// (a DOM would write 1e3 as 1000.0 and may round a decimal). Beside the
// whole, the text of each top-level member's value, for the requests.
class CSplit {
public:
    CSplit() : m_all(m_all_buf), m_member(m_member_buf) {}

    // False when the text does not parse (checked before, so only for memory).
    bool Run(const char* pText, size_t nLength) {
        rapidjson::Reader reader;
        rapidjson::MemoryStream ms(pText, nLength);
        constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                                    rapidjson::kParseNumbersAsStringsFlag;
        return !reader.Parse<kFlags>(ms, *this).IsError();
    }
    std::string All() const { return std::string(m_all_buf.GetString(), m_all_buf.GetSize()); }
    // The whole without one top-level member (the names are the checked, known ones).
    std::string AllWithout(const char* pName) const {
        std::string out = "{";
        for (const auto& m : m_members) {
            if (m.first == pName) continue;
            if (out.size() > 1) out += ',';
            out += '"' + m.first + "\":" + m.second;
        }
        return out + "}";
    }
    // The member's value as written, or null when it was not given.
    const std::string* Member(const char* pName) const {
        for (const auto& m : m_members)
            if (m.first == pName) return &m.second;
        return nullptr;
    }

    bool Null() { return Scalar([](Writer& w) { return w.Null(); }); }
    bool Bool(bool b) { return Scalar([b](Writer& w) { return w.Bool(b); }); }
    bool Int(int) { return false; }  // numbers come as RawNumber
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* p, SizeType n, bool) {
        return Scalar([p, n](Writer& w) { return w.RawValue(p, n, rapidjson::kNumberType); });
    }
    bool String(const char* p, SizeType n, bool) {
        return Scalar([p, n](Writer& w) { return w.String(p, n); });
    }
    bool Key(const char* p, SizeType n, bool) {
        if (m_depth == 1) {
            m_name.assign(p, n);
            m_member_buf.Clear();
            m_member.Reset(m_member_buf);
            return m_all.Key(p, n);
        }
        return m_all.Key(p, n) && m_member.Key(p, n);
    }
    bool StartObject() { return Open([](Writer& w) { return w.StartObject(); }); }
    bool EndObject(SizeType n) { return Close([n](Writer& w) { return w.EndObject(n); }); }
    bool StartArray() { return Open([](Writer& w) { return w.StartArray(); }); }
    bool EndArray(SizeType n) { return Close([n](Writer& w) { return w.EndArray(n); }); }

private:
    using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
    template <class F>
    bool Scalar(F fn) {
        if (!fn(m_all)) return false;
        if (m_depth < 1) return true;
        if (!fn(m_member)) return false;
        if (m_depth == 1) Keep();
        return true;
    }
    template <class F>
    bool Open(F fn) {
        bool ok = fn(m_all) && (m_depth < 1 || fn(m_member));
        ++m_depth;
        return ok;
    }
    template <class F>
    bool Close(F fn) {
        --m_depth;
        if (!fn(m_all)) return false;
        if (m_depth < 1) return true;
        if (!fn(m_member)) return false;
        if (m_depth == 1) Keep();
        return true;
    }
    void Keep() { m_members.emplace_back(m_name, std::string(m_member_buf.GetString(), m_member_buf.GetSize())); }

    // Room for any message at once: no regrowth while writing.
    rapidjson::StringBuffer m_all_buf{nullptr, kJsonMessageMax + 1};
    rapidjson::StringBuffer m_member_buf{nullptr, kJsonMessageMax + 1};
    Writer m_all;
    Writer m_member;
    int m_depth = 0;
    std::string m_name;
    std::vector<std::pair<std::string, std::string>> m_members;
};

// One refusal line; the member by name (ours, or the sender's made safe), never its value.
bool Refuse(int nMpuType, const std::string& strMember, const char* pWhy) {
    PUSH_LOG(LOG_ERROR, "json message of type %d refused: member %s %s", nMpuType, LogSafe(strMember, 64).c_str(),
             pWhy);
    return false;
}

std::string Str(const Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

// The members of one object: every one known, none given twice.
bool KnownMembers(int nMpuType, const Value& obj, const char* const* pNames, size_t nNames, const char* pWhere) {
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        std::string name = Str(m->name);
        bool known = false;
        for (size_t i = 0; i < nNames && !known; ++i) known = name == pNames[i];
        std::string shown = pWhere ? std::string(pWhere) + "." + name : name;
        if (!known) return Refuse(nMpuType, shown, "is unknown");
        for (auto n = obj.MemberBegin(); n != m; ++n)
            if (Str(n->name) == name) return Refuse(nMpuType, shown, "is given twice");
    }
    return true;
}

const Value* Member(const Value& obj, const char* pName) {
    auto m = obj.FindMember(pName);
    return m == obj.MemberEnd() ? nullptr : &m->value;
}

// A string member: its presence as required, its length and its bytes.
bool StringMember(int nMpuType, const Value& obj, const char* pName, bool bRequired, size_t nMax, bool bHeader,
                  std::string& strOut) {
    const Value* v = Member(obj, pName);
    if (!v) return bRequired ? Refuse(nMpuType, pName, "is required") : true;
    if (!v->IsString()) return Refuse(nMpuType, pName, "is not a string");
    strOut = Str(*v);
    if (strOut.empty()) return Refuse(nMpuType, pName, "is empty");
    if (strOut.size() > nMax) return Refuse(nMpuType, pName, "is too long");
    // A header value: a control character could add a header line.
    if (bHeader && HasControlChar(strOut)) return Refuse(nMpuType, pName, "holds a control character");
    return true;
}

bool ObjectMember(int nMpuType, const Value& obj, const char* pName, const char* pShown) {
    const Value* v = Member(obj, pName);
    if (v && !v->IsObject()) return Refuse(nMpuType, pShown, "is not an object");
    return true;
}

// ------------------------------------------------------------------ APNs

struct SPushType {
    const char* pName;
    const char* pSuffix;  // the topic must end with it; "" for none
};
const SPushType kPushTypes[] = {
    {"alert", ""},
    {"background", ""},
    {"voip", ".voip"},
    {"complication", ".complication"},
    {"fileprovider", ".pushkit.fileprovider"},
    {"mdm", ""},
    {"location", ".location-query"},
    {"liveactivity", ".push-type.liveactivity"},
    {"pushtotalk", ".voip-ptt"},
    {"widgets", ".push-type.widgets"},
};

bool IsCanonicalUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

const SPushType* FindPushType(const std::string& strName) {
    for (const auto& p : kPushTypes)
        if (strName == p.pName) return &p;
    return nullptr;
}

bool TopicFits(const std::string& strTopic, const SPushType& type) {
    size_t suffix = std::strlen(type.pSuffix);
    return !suffix ||
           (strTopic.size() > suffix && strTopic.compare(strTopic.size() - suffix, suffix, type.pSuffix) == 0);
}

// A broadcast: channel_id, topic (the bundle ID, in the request path),
// priority 10 or 5, expiration, payload; a Live Activity update.
bool CheckApnsBroadcast(const Value& msg, const CSplit& split, SApnsJson& st) {
    const int t = MPU_APNS_TOKEN;
    static const char* const kNames[] = {"channel_id", "topic", "push_type", "priority", "expiration", "payload"};
    if (!KnownMembers(t, msg, kNames, sizeof kNames / sizeof *kNames, nullptr)) return false;
    if (!StringMember(t, msg, "channel_id", true, 64, true, st.strChannelId)) return false;
    if (!IsApnsChannelId(st.strChannelId)) return Refuse(t, "channel_id", "is not a base64 channel ID");
    if (!StringMember(t, msg, "topic", true, 255, true, st.strTopic)) return false;
    if (!IsApnsBundleId(st.strTopic)) return Refuse(t, "topic", "is not a bundle ID");
    st.strPushType = "liveactivity";
    if (!StringMember(t, msg, "push_type", false, 64, true, st.strPushType)) return false;
    if (st.strPushType != "liveactivity") return Refuse(t, "push_type", "is not liveactivity for a broadcast");
    st.nPriority = 10;
    if (const Value* v = Member(msg, "priority")) {
        if (!v->IsInt() || (v->GetInt() != 10 && v->GetInt() != 5)) return Refuse(t, "priority", "is not 10 or 5");
        st.nPriority = v->GetInt();
    }
    if (const Value* v = Member(msg, "expiration")) {
        if (!v->IsInt64() || v->GetInt64() < 0) return Refuse(t, "expiration", "is not UNIX seconds");
        st.nExpiration = v->GetInt64();
    }
    const Value* v = Member(msg, "payload");
    if (!v) return Refuse(t, "payload", "is required");
    if (!v->IsObject()) return Refuse(t, "payload", "is not an object");
    if (const std::string* text = split.Member("payload")) st.strPayload = *text;
    if (st.strPayload.size() > 4096) return Refuse(t, "payload", "is larger than APNs takes");
    return true;
}

bool CheckApns(const Value& msg, const CSplit& split, SApnsJson& st, bool bTopicOptional) {
    const int t = MPU_APNS_TOKEN;
    if (Member(msg, "channel_id")) {
        if (Member(msg, "token")) return Refuse(t, "channel_id", "and token: a broadcast has no token");
        return CheckApnsBroadcast(msg, split, st);
    }
    static const char* const kNames[] = {"token", "topic", "push_type", "priority", "expiration",
                                         "collapse_id", "apns_id", "payload"};
    if (!KnownMembers(t, msg, kNames, sizeof kNames / sizeof *kNames, nullptr)) return false;
    // The token ends the request path: hexadecimal digits only.
    if (!StringMember(t, msg, "token", true, 255, true, st.strToken)) return false;
    if (!IsHexText(st.strToken.c_str()) || std::strlen(st.strToken.c_str()) != st.strToken.size())
        return Refuse(t, "token", "is not hexadecimal digits");
    if (!StringMember(t, msg, "topic", !bTopicOptional, 255, true, st.strTopic)) return false;
    st.strPushType = "alert";
    if (!StringMember(t, msg, "push_type", false, 64, true, st.strPushType)) return false;
    const SPushType* type = FindPushType(st.strPushType);
    if (!type) return Refuse(t, "push_type", "is not a push type APNs knows");
    // A topic left out is the provider's to fill, and to check.
    if (!st.strTopic.empty() && !TopicFits(st.strTopic, *type))
        return Refuse(t, "topic", "does not end with the push type's suffix");
    bool background = st.strPushType == "background";
    st.nPriority = background ? 5 : 10;
    if (const Value* v = Member(msg, "priority")) {
        if (!v->IsInt() || (v->GetInt() != 10 && v->GetInt() != 5 && v->GetInt() != 1))
            return Refuse(t, "priority", "is not 10, 5 or 1");
        st.nPriority = v->GetInt();
        if (background && st.nPriority == 10) return Refuse(t, "priority", "is 10 for a background push");
    }
    if (const Value* v = Member(msg, "expiration")) {
        if (!v->IsInt64() || v->GetInt64() < 0) return Refuse(t, "expiration", "is not UNIX seconds");
        st.nExpiration = v->GetInt64();
    }
    if (!StringMember(t, msg, "collapse_id", false, 64, true, st.strCollapseId)) return false;
    if (!StringMember(t, msg, "apns_id", false, 36, true, st.strApnsId)) return false;
    if (!st.strApnsId.empty() && !IsCanonicalUuid(st.strApnsId)) return Refuse(t, "apns_id", "is not a canonical UUID");
    st.strPayload = "{\"aps\":{}}";
    if (const Value* v = Member(msg, "payload")) {
        if (!v->IsObject()) return Refuse(t, "payload", "is not an object");
        if (const std::string* text = split.Member("payload")) st.strPayload = *text;
    }
    size_t max = st.strPushType == "voip" ? 5120 : 4096;
    if (st.strPayload.size() > max) return Refuse(t, "payload", "is larger than APNs takes");
    return true;
}

// ------------------------------------------------------------------ FCM v1

const char* const kTargets[] = {"token", "topic", "condition"};

bool CheckFcm(const Value& msg, const CSplit& split, std::string& strToken) {
    const int t = MPU_FCM;
    static const char* const kNames[] = {"token", "topic", "condition", "message"};
    if (!KnownMembers(t, msg, kNames, 4, nullptr)) return false;
    int targets = 0;
    for (const char* name : kTargets) {
        std::string value;
        if (!StringMember(t, msg, name, false, kJsonTokenMax, false, value)) return false;
        if (!value.empty()) {
            ++targets;
            if (std::strcmp(name, "token") == 0) strToken = value;
        }
    }
    const Value* m = Member(msg, "message");
    if (!m) return Refuse(t, "message", "is required");
    if (!m->IsObject()) return Refuse(t, "message", "is not an object");
    // The target goes beside message, where the body takes it from.
    for (const char* name : kTargets)
        if (Member(*m, name)) return Refuse(t, std::string("message.") + name, "is a target: give it beside message");
    static const char* const kMessage[] = {"notification", "data", "android", "apns", "webpush", "fcm_options"};
    if (!KnownMembers(t, *m, kMessage, sizeof kMessage / sizeof *kMessage, "message")) return false;
    if (targets != 1) return Refuse(t, "token", targets ? "and topic or condition: more than one target"
                                                        : "or topic or condition is required");
    for (const char* name : {"notification", "android", "apns", "webpush", "fcm_options"})
        if (!ObjectMember(t, *m, name, (std::string("message.") + name).c_str())) return false;
    if (const Value* d = Member(*m, "data")) {
        if (!d->IsObject()) return Refuse(t, "message.data", "is not an object");
        for (auto e = d->MemberBegin(); e != d->MemberEnd(); ++e)
            if (!e->value.IsString()) return Refuse(t, "message.data", "holds a value that is not a string");
    }
    const std::string* text = split.Member("message");
    if (text && text->size() > 4096) return Refuse(t, "message", "is larger than 4096 bytes");
    return true;
}

// ------------------------------------------------------------------ Huawei

// bMulticast: its tokens were checked beside it, and no "token" is given.
bool CheckHuawei(const Value& msg, std::string& strToken, bool bMulticast) {
    const int t = MPU_HUAWEI;
    static const char* const kNames[] = {"token", "tokens", "message"};
    if (!KnownMembers(t, msg, kNames, 3, nullptr)) return false;
    if (!bMulticast && !StringMember(t, msg, "token", true, kJsonTokenMax, false, strToken)) return false;
    const Value* m = Member(msg, "message");
    if (!m) return true;
    if (!m->IsObject()) return Refuse(t, "message", "is not an object");
    if (Member(*m, "token")) return Refuse(t, "message.token", "is a second target");
    static const char* const kMessage[] = {"data", "notification", "android", "apns", "webpush"};
    if (!KnownMembers(t, *m, kMessage, sizeof kMessage / sizeof *kMessage, "message")) return false;
    if (const Value* d = Member(*m, "data"))
        if (!d->IsString()) return Refuse(t, "message.data", "is not a string");
    for (const char* name : {"notification", "android", "apns", "webpush"})
        if (!ObjectMember(t, *m, name, (std::string("message.") + name).c_str())) return false;
    return true;
}

// The v3 scenario form: push-type selects what the payload is; the
// service checks the payload's own members.
const int kHuaweiPushTypes[] = {0, 1, 2, 6, 7, 10};

bool CheckHuaweiV3(const Value& msg, const CSplit& split, std::string& strToken, int* pPushType, bool bMulticast) {
    const int t = MPU_HUAWEI;
    static const char* const kNames[] = {"token", "tokens", "push_type", "payload", "push_options"};
    if (!KnownMembers(t, msg, kNames, 5, nullptr)) return false;
    if (!bMulticast && !StringMember(t, msg, "token", true, kJsonTokenMax, false, strToken)) return false;
    const Value* type = Member(msg, "push_type");
    if (!type) return Refuse(t, "push_type", "is required");
    bool known = false;
    if (type->IsInt())
        for (int n : kHuaweiPushTypes) known = known || type->GetInt() == n;
    // Its text is what goes in the header: a number written as 0.0 or 1e0 is refused.
    const std::string* text = split.Member("push_type");
    if (!known || !text || *text != std::to_string(type->GetInt()))
        return Refuse(t, "push_type", "is not 0, 1, 2, 6, 7 or 10");
    const Value* payload = Member(msg, "payload");
    if (!payload) return Refuse(t, "payload", "is required");
    if (!payload->IsObject()) return Refuse(t, "payload", "is not an object");
    if (!ObjectMember(t, msg, "push_options", "push_options")) return false;
    int n = type->GetInt();
    const Value* notification = Member(*payload, "notification");
    // An alert and an extended notification show one; a background message never does.
    if ((n == 0 || n == 2) && !(notification && notification->IsObject()))
        return Refuse(t, "payload.notification", "is required as an object for this push_type");
    if (n == 6 && notification) return Refuse(t, "payload.notification", "is not taken by a background message");
    if (pPushType) *pPushType = n;
    return true;
}

// ------------------------------------------------------------------ Umeng

bool CheckUmeng(int nMpuType, const Value& msg, std::string& strToken, bool bMulticast) {
    static const char* const kNames[] = {"token", "tokens", "payload", "policy", "description"};
    if (!KnownMembers(nMpuType, msg, kNames, 5, nullptr)) return false;
    if (!bMulticast && !StringMember(nMpuType, msg, "token", true, kJsonTokenMax, false, strToken)) return false;
    if (!ObjectMember(nMpuType, msg, "payload", "payload") || !ObjectMember(nMpuType, msg, "policy", "policy"))
        return false;
    std::string description;
    return StringMember(nMpuType, msg, "description", false, kJsonMessageMax, false, description);
}

bool IsUtf8(const std::string& strText) {
    rapidjson::StringStream in(strText.c_str());
    rapidjson::StringBuffer out;
    while (static_cast<size_t>(in.Tell()) < strText.size())
        if (!rapidjson::UTF8<>::Validate(in, out)) return false;
    return true;
}

// A multicast's "tokens": 1 to nMax distinct strings, each as a "token" may
// be; bNoComma for Umeng, whose listcast joins them with commas.
bool CheckTokens(int nMpuType, const Value& msg, size_t nMax, bool bNoComma, std::vector<std::string>& vecOut) {
    const Value* v = Member(msg, "tokens");
    if (Member(msg, "token")) return Refuse(nMpuType, "tokens", "and token: give one of them");
    if (!v->IsArray()) return Refuse(nMpuType, "tokens", "is not an array");
    if (v->Empty()) return Refuse(nMpuType, "tokens", "is empty");
    if (v->Size() > nMax) return Refuse(nMpuType, "tokens", nMax == kUmengTokensMax ? "holds more than 500 tokens"
                                                                                   : "holds more than 1000 tokens");
    vecOut.clear();
    vecOut.reserve(v->Size());
    std::unordered_set<std::string> seen;
    for (SizeType i = 0; i < v->Size(); ++i) {
        const Value& e = (*v)[i];
        std::string shown = "tokens[" + std::to_string(i) + "]";
        if (!e.IsString()) return Refuse(nMpuType, shown, "is not a string");
        std::string token = Str(e);
        if (token.empty()) return Refuse(nMpuType, shown, "is empty");
        if (token.size() > kJsonTokenMax) return Refuse(nMpuType, shown, "is too long");
        // Written anew into the body: an escape of half a surrogate pair would
        // give it bytes that are no UTF-8.
        if (!IsUtf8(token)) return Refuse(nMpuType, shown, "is not valid UTF-8");
        if (bNoComma && token.find(',') != std::string::npos) return Refuse(nMpuType, shown, "holds a comma");
        // One report per token: a token given twice would have two.
        if (!seen.insert(token).second) return Refuse(nMpuType, shown, "is given twice");
        vecOut.push_back(std::move(token));
    }
    return true;
}

// The tokens of a multicast as a JSON array.
std::string TokenArray(const std::vector<std::string>& vecTokens) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartArray();
    for (const std::string& t : vecTokens) w.String(t.data(), static_cast<SizeType>(t.size()));
    w.EndArray();
    return std::string(out.GetString(), out.GetSize());
}

bool ParseChecked(const char* pCompact, Document& doc) {
    return Parse(pCompact, std::strlen(pCompact), doc) == nullptr && doc.IsObject();
}

// An object's text with one more member at its end: {member} for none given.
std::string WithMember(const std::string* pObject, const std::string& strMember) {
    if (!pObject || *pObject == "{}") return "{" + strMember + "}";
    return pObject->substr(0, pObject->size() - 1) + "," + strMember + "}";
}

}  // namespace

bool CheckJsonMessage(int nMpuType, const char* pJson, std::string& strCompact, std::string& strToken,
                      bool bTopicOptional, bool bHuaweiV3, std::vector<std::string>* pTokens) {
    // Only a multicast may be longer; never read past what could be taken.
    size_t len = strnlen(pJson, (pTokens ? kJsonMulticastMax : kJsonMessageMax) + 1);
    if (len > kJsonMulticastMax) return Refuse(nMpuType, "(message)", "is longer than 262144 bytes");
    if (len > kJsonMessageMax && !pTokens) return Refuse(nMpuType, "(message)", "is longer than 8192 bytes");
    Document doc;
    if (const char* why = Parse(pJson, len, doc)) {
        PUSH_LOG(LOG_ERROR, "json message of type %d refused: %s", nMpuType, why);
        return false;
    }
    if (!doc.IsObject()) return Refuse(nMpuType, "(message)", "is not a JSON object");
    bool huawei = nMpuType == MPU_HUAWEI, umeng = nMpuType == MPU_UMENG || nMpuType == MPU_UMENG_HD;
    bool multicast = Member(doc, "tokens") != nullptr;
    if (multicast && (!pTokens || !(huawei || umeng)))
        return Refuse(nMpuType, "tokens", "is not taken for this type: one message per token");
    if (multicast && !CheckTokens(nMpuType, doc, umeng ? kUmengTokensMax : kHuaweiTokensMax, umeng, *pTokens))
        return false;
    if (len > kJsonMessageMax && !multicast) return Refuse(nMpuType, "(message)", "is longer than 8192 bytes");
    CSplit split;
    if (!split.Run(pJson, len)) return Refuse(nMpuType, "(message)", "could not be written");
    bool ok = false;
    switch (nMpuType) {
        case MPU_APNS_TOKEN: {
            SApnsJson st;
            ok = CheckApns(doc, split, st, bTopicOptional);
            strToken = st.strToken;
            break;
        }
        case MPU_FCM:
            ok = CheckFcm(doc, split, strToken);
            break;
        case MPU_HUAWEI:
            ok = bHuaweiV3 ? CheckHuaweiV3(doc, split, strToken, nullptr, multicast) : CheckHuawei(doc, strToken, multicast);
            break;
        case MPU_UMENG:
        case MPU_UMENG_HD:
            ok = CheckUmeng(nMpuType, doc, strToken, multicast);
            break;
        default:
            return Refuse(nMpuType, "(message)", "is of a type without JSON messages");
    }
    if (!ok) return false;
    if (strToken.size() > kJsonTokenMax) return Refuse(nMpuType, "token", "is too long");
    // A multicast keeps its tokens beside the message, not in it.
    strCompact = multicast ? split.AllWithout("tokens") : split.All();
    // The parser checks the bytes it reads, not what an escape stands for: a
    // lone surrogate (\udc00) would go out as invalid UTF-8 (ED B0 80).
    for (size_t i = 0; i + 1 < strCompact.size(); ++i)
        if (static_cast<unsigned char>(strCompact[i]) == 0xED && static_cast<unsigned char>(strCompact[i + 1]) >= 0xA0)
            return Refuse(nMpuType, "(message)", "holds an escaped lone surrogate");
    // Only escapes and white space change, never for longer: kept as a bound of the block.
    if (strCompact.size() > kJsonMessageMax)
        return Refuse(nMpuType, "(message)", multicast ? "is longer than 8192 bytes beside its tokens"
                                                       : "is longer than 8192 bytes written");
    return true;
}

bool ReadApnsJson(const char* pCompact, SApnsJson& stOut, bool bTopicOptional) {
    Document doc;
    CSplit split;
    return ParseChecked(pCompact, doc) && split.Run(pCompact, std::strlen(pCompact)) &&
           CheckApns(doc, split, stOut, bTopicOptional);
}

bool IsApnsBundleId(const std::string& strBundleId) {
    if (strBundleId.empty() || strBundleId.size() > 255) return false;
    for (char c : strBundleId)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return true;
}

bool IsApnsChannelId(const std::string& strChannelId) {
    size_t n = strChannelId.size();
    if (n == 0 || n > 64 || n % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && strChannelId[n - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i < n - pad; ++i) {
        char c = strChannelId[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
}

bool ApnsTopicFitsPushType(const std::string& strTopic, const std::string& strPushType) {
    const SPushType* type = FindPushType(strPushType);
    return type && TopicFits(strTopic, *type);
}

std::string FcmJsonBody(const char* pCompact) {
    CSplit split;
    if (!split.Run(pCompact, std::strlen(pCompact))) return std::string();
    std::string target;
    for (const char* name : kTargets)
        if (const std::string* value = split.Member(name)) target = std::string("\"") + name + "\":" + *value;
    if (target.empty()) return std::string();  // the check takes none without one
    return "{\"message\":" + WithMember(split.Member("message"), target) + "}";
}

std::string HuaweiJsonBody(const char* pCompact, const std::vector<std::string>* pTokens) {
    CSplit split;
    if (!split.Run(pCompact, std::strlen(pCompact))) return std::string();
    std::string tokens;
    if (pTokens) {
        tokens = TokenArray(*pTokens);
    } else {
        const std::string* token = split.Member("token");
        if (!token) return std::string();
        tokens = "[" + *token + "]";
    }
    return "{\"validate_only\":false,\"message\":" + WithMember(split.Member("message"), "\"token\":" + tokens) + "}";
}

bool HuaweiV3JsonBody(const char* pCompact, std::string& strBody, int& nPushType,
                      const std::vector<std::string>* pTokens) {
    Document doc;
    CSplit split;
    std::string token;
    if (!ParseChecked(pCompact, doc) || !split.Run(pCompact, std::strlen(pCompact)) ||
        !CheckHuaweiV3(doc, split, token, &nPushType, pTokens != nullptr))
        return false;
    const std::string* given = split.Member("token");
    std::string tokens = pTokens ? TokenArray(*pTokens) : "[" + *given + "]";
    strBody = "{\"payload\":" + *split.Member("payload") + ",\"target\":{\"token\":" + tokens + "}";
    if (const std::string* options = split.Member("push_options")) strBody += ",\"pushOptions\":" + *options;
    strBody += "}";
    return true;
}

std::string UmengJsonBody(const char* pCompact, const std::string& strAppKey, long long nTimestamp,
                          bool bProduction, const std::vector<std::string>* pTokens) {
    CSplit split;
    if (!split.Run(pCompact, std::strlen(pCompact))) return std::string();
    std::string tokens;
    if (pTokens) {
        // listcast: the tokens (checked to hold no comma) joined by commas, one JSON string.
        std::string joined;
        for (const std::string& t : *pTokens) joined += (joined.empty() ? "" : ",") + t;
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> tw(out);
        tw.String(joined.data(), static_cast<SizeType>(joined.size()));
        tokens.assign(out.GetString(), out.GetSize());
    } else {
        const std::string* token = split.Member("token");
        if (!token) return std::string();
        tokens = *token;
    }
    rapidjson::StringBuffer key;
    rapidjson::Writer<rapidjson::StringBuffer> w(key);
    w.String(strAppKey.c_str(), static_cast<SizeType>(strAppKey.size()));
    std::string body = std::string("{\"appkey\":") + key.GetString() + ",\"timestamp\":\"" +
                       std::to_string(nTimestamp) + "\",\"type\":\"" + (pTokens ? "listcast" : "unicast") +
                       "\",\"device_tokens\":" + tokens +
                       ",\"production_mode\":\"" + (bProduction ? "true" : "false") + "\"";
    for (const char* name : {"payload", "policy", "description"})
        if (const std::string* v = split.Member(name)) body += std::string(",\"") + name + "\":" + *v;
    return body + "}";
}

}  // namespace Push_Server
}  // namespace Qel

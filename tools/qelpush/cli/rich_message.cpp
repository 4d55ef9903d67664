#include "rich_message.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qelpush {

namespace {

using rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

struct SBadBase {
    std::string strWhy;
};

// The object member pName of v, made an object when missing.
Value& ObjectIn(Value& v, const char* pName, Allocator& a) {
    if (!v.HasMember(pName)) v.AddMember(Value(pName, a), Value(rapidjson::kObjectType), a);
    Value& m = v[pName];
    if (!m.IsObject()) throw SBadBase{std::string("\"") + pName + "\" is not an object"};
    return m;
}

void SetString(Value& v, const char* pName, const std::string& strValue, Allocator& a) {
    v.RemoveMember(pName);
    v.AddMember(Value(pName, a), Value(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()), a), a);
}

std::string Serialised(const Value& v) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace

std::string BuildRichMessage(const SRichOptions& o, std::string& strJson) {
    if (o.pBase && !o.pBase->IsObject()) return "the base is not a JSON object";
    if (o.pPolicy && !o.pPolicy->IsObject()) return "\"policy\" is not a JSON object";
    const bool apns = o.service == "apns", fcm = o.service == "fcm", huawei = o.service == "huawei";
    const bool umeng = o.service == "umeng" || o.service == "umeng-hd";
    if (!o.topic_target.empty() && !fcm) return "a topic target is for fcm";
    if ((o.pPolicy || !o.description.empty()) && !umeng) return "policy and description are for umeng";
    try {
        rapidjson::Document base(rapidjson::kObjectType);
        auto& a = base.GetAllocator();
        if (o.pBase) base.CopyFrom(*o.pBase, a);
        auto add_data = [&](Value& v) {
            for (const auto& kv : o.data) SetString(v, kv.first.c_str(), kv.second, a);
        };
        const std::string ttl = o.ttl >= 0 ? std::to_string(o.ttl) + "s" : std::string();
        rapidjson::Document msg(rapidjson::kObjectType);
        auto& m = msg.GetAllocator();
        auto put = [&](const char* pName, const std::string& strValue) {
            if (!strValue.empty()) SetString(msg, pName, strValue, m);
        };
        if (apns) {
            put("token", o.token);
            put("topic", o.topic);
            put("push_type", o.push_type);
            if (o.priority >= 0) msg.AddMember("priority", o.priority, m);
            if (o.expiration >= 0) msg.AddMember("expiration", static_cast<int64_t>(o.expiration), m);
            put("collapse_id", o.collapse_id);
            put("apns_id", o.apns_id);
            Value& aps = ObjectIn(base, "aps", a);
            if (!o.body.empty() || !o.title.empty()) {
                Value& alert = ObjectIn(aps, "alert", a);
                if (!o.title.empty()) SetString(alert, "title", o.title, a);
                if (!o.body.empty()) SetString(alert, "body", o.body, a);
            }
            if (o.push_type == "background" && !aps.HasMember("content-available"))
                aps.AddMember("content-available", 1, a);
            add_data(base);  // custom keys beside aps
            msg.AddMember("payload", Value(base, m), m);
        } else if (fcm || huawei) {
            if (o.topic_target.empty()) put("token", o.token);
            else put("topic", o.topic_target);
            if (!o.body.empty() || !o.title.empty()) {
                Value& n = ObjectIn(base, "notification", a);
                if (!o.title.empty()) SetString(n, "title", o.title, a);
                if (!o.body.empty()) SetString(n, "body", o.body, a);
            }
            if (!o.data.empty()) {
                if (fcm) {
                    add_data(ObjectIn(base, "data", a));
                } else {
                    // Huawei's data is a string holding JSON.
                    rapidjson::Document d(rapidjson::kObjectType);
                    for (const auto& kv : o.data) SetString(d, kv.first.c_str(), kv.second, d.GetAllocator());
                    SetString(base, "data", Serialised(d), a);
                }
            }
            if (!o.android_priority.empty() || !ttl.empty()) {
                Value& android = ObjectIn(base, "android", a);
                if (!o.android_priority.empty())
                    SetString(android, fcm ? "priority" : "urgency", o.android_priority, a);
                if (!ttl.empty()) SetString(android, "ttl", ttl, a);
            }
            // Huawei's collapse_key is a number: given inside the message.
            if (fcm && !o.collapse_id.empty()) SetString(ObjectIn(base, "android", a), "collapse_key", o.collapse_id, a);
            msg.AddMember("message", Value(base, m), m);
        } else if (umeng) {
            put("token", o.token);
            if (!o.body.empty() || !o.title.empty()) {
                if (!base.HasMember("display_type")) SetString(base, "display_type", "notification", a);
                Value& body = ObjectIn(base, "body", a);
                if (!o.title.empty()) SetString(body, "title", o.title, a);
                if (!o.title.empty()) SetString(body, "ticker", o.title, a);
                if (!o.body.empty()) SetString(body, "text", o.body, a);
            }
            if (!o.data.empty()) add_data(ObjectIn(base, "extra", a));
            msg.AddMember("payload", Value(base, m), m);
            if (o.pPolicy) msg.AddMember("policy", Value(*o.pPolicy, m), m);
            put("description", o.description);
        } else {
            return "unknown service \"" + o.service + "\"";
        }
        strJson = Serialised(msg);
        return std::string();
    } catch (const SBadBase& e) {
        return e.strWhy;
    }
}

}  // namespace qelpush

/*
 * Keeps a RapidJSON tree and reads or changes it through slash-separated paths. Reads resolve a
 * path with Find, which leaves the tree as it is; setters and node additions use Make, which
 * creates or converts whatever stands in the way. A node handle is the address of a stored path
 * string, not of a tree value, and is resolved again on each addition. Parsing works on a separate
 * document that replaces the current one only on success.
 */
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

#include "proto.h"

namespace proto {

IProto::~IProto() = default;

namespace {

// One step of a path: the member to enter and, optionally, the element to take from the array
// found there.
struct PathSegment {
    std::string name;
    long index = -1;  // -1: no index given
};

// "/a/b[2]/c" -> {a}, {b,2}, {c}. False for an empty or malformed path.
bool ParsePath(const std::string& strPath, std::vector<PathSegment>& out) {
    if (strPath.empty() || strPath[0] != '/') return false;
    size_t pos = 1;
    // The bound includes size() so that a trailing slash yields an empty segment and is refused:
    // in "/a/" pos reaches 3, equal to the size. After a proper last segment pos is size() + 1 and
    // the loop ends.
    while (pos <= strPath.size()) {
        size_t end = strPath.find('/', pos);
        if (end == std::string::npos) end = strPath.size();
        std::string seg = strPath.substr(pos, end - pos);
        if (seg.empty()) return false;
        PathSegment ps;
        size_t br = seg.find('[');
        if (br != std::string::npos) {
            // For "b[2]" br is 1 and the size 4, so 3 < 4 passes; "b[]" has size 3 and fails, as
            // does "[2]", which has no name.
            if (seg.back() != ']' || br == 0 || br + 2 >= seg.size()) return false;
            std::string digits = seg.substr(br + 1, seg.size() - br - 2);
            // Nine digits at most keep the index within a 32-bit long. A second index fails here
            // too: "a[1][2]" leaves "1][2" as its digits.
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
                return false;
            ps.index = std::strtol(digits.c_str(), nullptr, 10);
            ps.name = seg.substr(0, br);
        } else {
            ps.name = seg;
        }
        out.push_back(std::move(ps));
        pos = end + 1;
    }
    return !out.empty();
}

// Looks a member up by its full name. A bare StringRef would convert to a
// C string and stop at an embedded zero byte.
template <class V>
auto FindByName(V& v, const std::string& strName) -> decltype(v.MemberEnd()) {
    // The key borrows strName's bytes without copying, which suffices because it lives only for
    // this lookup.
    rapidjson::Value key(rapidjson::StringRef(strName.data(), static_cast<rapidjson::SizeType>(strName.size())));
    return v.FindMember(key);
}

}  // namespace

class CRapidJsonProtoImpl {
public:
    // A new RapidJSON document is null; making it an object lets an untouched one serialise as
    // "{}".
    CRapidJsonProtoImpl() { m_doc.SetObject(); }

    // Gives null for a malformed path, a missing member or a value of the wrong kind, so callers
    // need one check. A root that is not an object has no reachable paths.
    const rapidjson::Value* Find(const std::string& strPath) const {
        std::vector<PathSegment> segs;
        if (!ParsePath(strPath, segs)) return nullptr;
        const rapidjson::Value* v = &m_doc;
        for (const auto& s : segs) {
            if (!v->IsObject()) return nullptr;
            auto it = FindByName(*v, s.name);
            if (it == v->MemberEnd()) return nullptr;
            v = &it->value;
            if (s.index >= 0) {
                // Checked first because RapidJSON's operator[] only asserts its range. With one
                // element, "/ids[1]" is absent.
                if (!v->IsArray() || static_cast<rapidjson::SizeType>(s.index) >= v->Size())
                    return nullptr;
                v = &(*v)[static_cast<rapidjson::SizeType>(s.index)];
            }
        }
        return v;
    }

    // Walks the path, creating objects (and array slots) on the way; the
    // returned value is the target, ready to be assigned.
    rapidjson::Value* Make(const std::string& strPath) {
        std::vector<PathSegment> segs;
        if (!ParsePath(strPath, segs)) return nullptr;
        auto& a = m_doc.GetAllocator();
        rapidjson::Value* v = &m_doc;
        for (const auto& s : segs) {
            // Replaces a scalar or array in the way, losing its content: setting "/a/b" where a is
            // "x" turns a into {"b":..}.
            if (!v->IsObject()) v->SetObject();
            auto it = FindByName(*v, s.name);
            if (it == v->MemberEnd()) {
                rapidjson::Value key(s.name.data(), static_cast<rapidjson::SizeType>(s.name.size()), a);
                // The empty object serves as the next level of the path; at the last segment the
                // caller overwrites it. The name is copied into the document's allocator because
                // segs ends with this call.
                v->AddMember(key, rapidjson::Value(rapidjson::kObjectType), a);
                v = &(v->MemberEnd() - 1)->value;
            } else {
                v = &it->value;
            }
            if (s.index >= 0) {
                if (!v->IsArray()) v->SetArray();
                if (static_cast<rapidjson::SizeType>(s.index) < v->Size()) {
                    v = &(*v)[static_cast<rapidjson::SizeType>(s.index)];
                } else {
                    // The given index is not kept: "[5]" on an array of two creates element 2.
                    v->PushBack(rapidjson::Value(rapidjson::kObjectType), a);
                    v = &(*v)[v->Size() - 1];
                }
            }
        }
        // Points into the tree, so use it before the next insertion, which may move members or
        // elements.
        return v;
    }

    rapidjson::Document m_doc;
    // A deque, because push_back leaves existing elements where they are; a vector could move them
    // and break handles already given out.
    std::deque<std::string> m_nodes;  // node handles: stable addresses of paths
};

CRapidJsonProto::CRapidJsonProto() : m_impl(new CRapidJsonProtoImpl) {}
// Defined here, where CRapidJsonProtoImpl is complete, as unique_ptr needs in order to delete it.
CRapidJsonProto::~CRapidJsonProto() = default;

namespace {
// True when every number is finite. RapidJSON 1.1 reads a number beyond the
// range of a double as infinity, which no JSON text can carry back out.
// Iterative: a service's answer may nest deeper than any stack.
bool AllNumbersFinite(const rapidjson::Value& root) {
    // Pending values wait in this vector on the heap, so depth costs heap memory instead of stack
    // frames.
    std::vector<const rapidjson::Value*> todo{&root};
    while (!todo.empty()) {
        const rapidjson::Value* v = todo.back();
        todo.pop_back();
        if (v->IsDouble() && !std::isfinite(v->GetDouble())) return false;
        if (v->IsArray())
            for (const auto& e : v->GetArray()) todo.push_back(&e);
        else if (v->IsObject())
            for (const auto& m : v->GetObject()) todo.push_back(&m.value);
    }
    return true;
}
}  // namespace

// On failure the current document stays unchanged. Handles from get_node survive a successful
// parse and then refer to the same paths in the new document.
bool CRapidJsonProto::set_str(const std::string& strText) {
    rapidjson::Document doc;
    // Iterative parsing: no recursion, whatever the nesting depth.
    doc.Parse<rapidjson::kParseIterativeFlag>(strText.c_str(), strText.size());
    if (doc.HasParseError() || !AllNumbersFinite(doc)) return false;
    // Swaps the allocators along with the values, so each tree keeps the memory it lives in; the
    // old one is freed with doc.
    m_impl->m_doc.Swap(doc);
    return true;
}

std::string CRapidJsonProto::get_str(int) const {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    m_impl->m_doc.Accept(writer);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string CRapidJsonProto::get_v(const std::string& strPath, const std::string& strDefault) const {
    const rapidjson::Value* v = m_impl->Find(strPath);
    if (!v || !v->IsString()) return strDefault;
    return std::string(v->GetString(), v->GetStringLength());
}

int CRapidJsonProto::get_int_v(const std::string& strPath, int nDefault) const {
    const rapidjson::Value* v = m_impl->Find(strPath);
    // IsInt holds only for integers that fit 32 bits: 3000000000 and 5.0 both give nDefault.
    if (!v || !v->IsInt()) return nDefault;
    return v->GetInt();
}

// False only for a malformed path; an existing value of any kind is overwritten.
bool CRapidJsonProto::set_v(const std::string& strPath, int nValue) {
    rapidjson::Value* v = m_impl->Make(strPath);
    if (!v) return false;
    v->SetInt(nValue);
    return true;
}

bool CRapidJsonProto::set_v(const std::string& strPath, const std::string& strValue) {
    rapidjson::Value* v = m_impl->Make(strPath);
    if (!v) return false;
    // Passing the allocator makes RapidJSON copy the text, so strValue need not outlive the call.
    v->SetString(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()),
                 m_impl->m_doc.GetAllocator());
    return true;
}

bool CRapidJsonProto::set_bool_v(const std::string& strPath, bool bValue) {
    rapidjson::Value* v = m_impl->Make(strPath);
    if (!v) return false;
    v->SetBool(bValue);
    return true;
}

bool CRapidJsonProto::set_int64_v(const std::string& strPath, long long nValue) {
    rapidjson::Value* v = m_impl->Make(strPath);
    if (!v) return false;
    // A value within int range can be read back with get_int_v; a larger one gives its default
    // there.
    v->SetInt64(static_cast<int64_t>(nValue));
    return true;
}

void* CRapidJsonProto::get_node(const std::string& strPath) {
    if (!m_impl->Find(strPath)) return nullptr;
    // Stores a copy of the path for every call, also for a path already stored.
    m_impl->m_nodes.push_back(strPath);
    return &m_impl->m_nodes.back();
}

namespace {
// The object a node handle designates; a non-object there becomes one.
rapidjson::Value* NodeObject(CRapidJsonProtoImpl& impl, void* pNode) {
    if (!pNode) return nullptr;
    // Make rather than Find, so a node that has vanished since get_node is created again.
    rapidjson::Value* v = impl.Make(*static_cast<std::string*>(pNode));
    if (v && !v->IsObject()) v->SetObject();
    return v;
}
}  // namespace

void* CRapidJsonProto::add_v(void* pNode, const std::string& strKey, const std::string& strValue) {
    rapidjson::Value* obj = NodeObject(*m_impl, pNode);
    if (!obj) return nullptr;
    auto& a = m_impl->m_doc.GetAllocator();
    auto old = FindByName(*obj, strKey);
    // Removing first keeps the key unique. RemoveMember fills the gap with the last member, so
    // order can change: replacing a in {a,b,c} gives {c,b,a}.
    if (old != obj->MemberEnd()) obj->RemoveMember(old);
    obj->AddMember(rapidjson::Value(strKey.data(), static_cast<rapidjson::SizeType>(strKey.size()), a),
                   rapidjson::Value(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()), a),
                   a);
    // The same handle comes back, not one for the new member, so further additions go to the same
    // object.
    return pNode;
}

void* CRapidJsonProto::add_v(void* pNode, const std::string& strKey, int nValue) {
    rapidjson::Value* obj = NodeObject(*m_impl, pNode);
    if (!obj) return nullptr;
    auto& a = m_impl->m_doc.GetAllocator();
    auto old = FindByName(*obj, strKey);
    if (old != obj->MemberEnd()) obj->RemoveMember(old);
    obj->AddMember(rapidjson::Value(strKey.data(), static_cast<rapidjson::SizeType>(strKey.size()), a),
                   rapidjson::Value(nValue), a);
    return pNode;
}

void* CRapidJsonProto::add_list_v(void* pNode, const std::string& strKey, const std::string& strValue) {
    rapidjson::Value* obj = NodeObject(*m_impl, pNode);
    if (!obj) return nullptr;
    auto& a = m_impl->m_doc.GetAllocator();
    auto it = FindByName(*obj, strKey);
    if (it == obj->MemberEnd()) {
        obj->AddMember(rapidjson::Value(strKey.data(), static_cast<rapidjson::SizeType>(strKey.size()), a),
                       rapidjson::Value(rapidjson::kArrayType), a);
        // Fetched anew because AddMember may have moved the members; the new one is last.
        it = obj->MemberEnd() - 1;
    } else if (!it->value.IsArray()) {
        // A value of another kind is discarded, and the list starts empty.
        it->value.SetArray();
    }
    it->value.PushBack(
        rapidjson::Value(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()), a), a);
    return pNode;
}

void CRapidJsonProto::clear() {
    m_impl->m_doc.SetObject();
    // Frees the stored paths, so handles obtained earlier must not be used after this call.
    m_impl->m_nodes.clear();
}

}  // namespace proto

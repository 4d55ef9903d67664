// JSON document addressed by slash-separated paths ("/aps/alert/body",
// "/registration_ids[1]"). One document per build or parse; not shared
// between threads.
#ifndef QEL_PROTO_H
#define QEL_PROTO_H

#include <memory>
#include <string>

#if defined(_WIN32)
#  if defined(qelproto_EXPORTS)
#    define PROTO_API __declspec(dllexport)
#  else
#    define PROTO_API __declspec(dllimport)
#  endif
#else
#  define PROTO_API __attribute__((visibility("default")))
#endif

namespace proto {

class PROTO_API IProto {
public:
    virtual ~IProto();
    // Parses pText as the whole document; false when it is not JSON.
    virtual bool set_str(const std::string& strText) = 0;
    // The whole document as compact JSON text; nFlags is unused.
    virtual std::string get_str(int nFlags) const = 0;
    // String at the path, or strDefault when absent or not a string.
    virtual std::string get_v(const std::string& strPath, const std::string& strDefault) const = 0;
    // Integer at the path, or nDefault when absent or not an integer.
    virtual int get_int_v(const std::string& strPath, int nDefault) const = 0;
    // Set the member at the path, creating missing intermediate objects.
    // An index past the end of an array appends.
    virtual bool set_v(const std::string& strPath, int nValue) = 0;
    virtual bool set_v(const std::string& strPath, const std::string& strValue) = 0;
    virtual bool set_bool_v(const std::string& strPath, bool bValue) = 0;
    // A 64-bit integer (times in seconds since 1970 outlive 2038).
    virtual bool set_int64_v(const std::string& strPath, long long nValue) = 0;
    // A handle on the value at the path (null when absent). It stays valid
    // until the document is destroyed, whatever is set later.
    virtual void* get_node(const std::string& strPath) = 0;
    // Adds a member to the object that pNode designates (an empty string
    // value there becomes an object first).
    virtual void* add_v(void* pNode, const std::string& strKey, const std::string& strValue) = 0;
    virtual void* add_v(void* pNode, const std::string& strKey, int nValue) = 0;
    // Appends to the array member strKey of the node, creating it.
    virtual void* add_list_v(void* pNode, const std::string& strKey, const std::string& strValue) = 0;
    virtual void clear() = 0;
};

class CRapidJsonProtoImpl;

class PROTO_API CRapidJsonProto : public IProto {
public:
    CRapidJsonProto();
    ~CRapidJsonProto() override;
    CRapidJsonProto(const CRapidJsonProto&) = delete;
    CRapidJsonProto& operator=(const CRapidJsonProto&) = delete;

    bool set_str(const std::string& strText) override;
    std::string get_str(int nFlags) const override;
    std::string get_v(const std::string& strPath, const std::string& strDefault) const override;
    int get_int_v(const std::string& strPath, int nDefault) const override;
    bool set_v(const std::string& strPath, int nValue) override;
    bool set_v(const std::string& strPath, const std::string& strValue) override;
    bool set_bool_v(const std::string& strPath, bool bValue) override;
    bool set_int64_v(const std::string& strPath, long long nValue) override;
    void* get_node(const std::string& strPath) override;
    void* add_v(void* pNode, const std::string& strKey, const std::string& strValue) override;
    void* add_v(void* pNode, const std::string& strKey, int nValue) override;
    void* add_list_v(void* pNode, const std::string& strKey, const std::string& strValue) override;
    void clear() override;

private:
    std::unique_ptr<CRapidJsonProtoImpl> m_impl;
};

}  // namespace proto

#endif

// The JSON limits of a request, shared by `qelpush worker` (parsing a msg)
// and `qelpush enqueue` (checking a line before it is added).
#ifndef QELPUSH_WORKER_JSON_H
#define QELPUSH_WORKER_JSON_H

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qelpush {

constexpr size_t kMaxMsgBytes = 64 * 1024;
// A request with "tokens" (at most kMaxTokens of them) may be this large.
constexpr size_t kMaxMultiMsgBytes = 256 * 1024;
constexpr size_t kMaxTokens = 1000;
constexpr int kMaxJsonDepth = 32;

// Feeds a document the reader's events, refusing objects and arrays nested
// deeper than kMaxJsonDepth.
template <typename Handler>
struct SDepthLimit {
    Handler& h;
    int nDepth = 0;
    bool bTooDeep = false;
    bool Null() { return h.Null(); }
    bool Bool(bool b) { return h.Bool(b); }
    bool Int(int i) { return h.Int(i); }
    bool Uint(unsigned u) { return h.Uint(u); }
    bool Int64(int64_t i) { return h.Int64(i); }
    bool Uint64(uint64_t u) { return h.Uint64(u); }
    bool Double(double d) { return h.Double(d); }
    bool RawNumber(const char* p, rapidjson::SizeType n, bool b) { return h.RawNumber(p, n, b); }
    bool String(const char* p, rapidjson::SizeType n, bool b) { return h.String(p, n, b); }
    bool Key(const char* p, rapidjson::SizeType n, bool b) { return h.Key(p, n, b); }
    bool Deeper() { return !(bTooDeep = ++nDepth > kMaxJsonDepth); }
    bool StartObject() { return Deeper() && h.StartObject(); }
    bool StartArray() { return Deeper() && h.StartArray(); }
    bool EndObject(rapidjson::SizeType n) { return --nDepth, h.EndObject(n); }
    bool EndArray(rapidjson::SizeType n) { return --nDepth, h.EndArray(n); }
};

// Parses pText[0, nLength) into doc without recursion (outside input may nest
// without end) and with valid UTF-8 only; "" or why it is not JSON.
template <typename Document>
std::string ParseJson(Document& doc, const char* pText, size_t nLength) {
    // The reader ends at a NUL: anything after one would go unseen.
    if (std::memchr(pText, '\0', nLength)) return "holds a NUL character";
    rapidjson::ParseResult result;
    bool too_deep = false;
    auto generate = [&](Document& d) {
        SDepthLimit<Document> limit{d};
        rapidjson::MemoryStream in(pText, nLength);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, typename Document::AllocatorType> reader(
            &d.GetAllocator(), 256);
        result = reader.template Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
            in, limit);
        too_deep = limit.bTooDeep;
        return !result.IsError();
    };
    doc.Populate(generate);
    if (too_deep) return "nested deeper than " + std::to_string(kMaxJsonDepth);
    if (result.IsError())
        return std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
               std::to_string(result.Offset());
    return std::string();
}

}  // namespace qelpush

#endif

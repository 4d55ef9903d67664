// The JSON document's paths: any path and value, set and read back; the
// document always serialises to JSON that parses again.
#include <cstdlib>
#include <string>

#include "proto.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    std::string input(reinterpret_cast<const char*>(pData), nSize);
    proto::CRapidJsonProto doc;
    size_t pos = 0;
    // Lines: "path=value"; a line without '=' is parsed as a whole document.
    while (pos <= input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            doc.set_str(line);
        } else {
            std::string path = line.substr(0, eq), value = line.substr(eq + 1);
            // Without an index (which appends when past the end) a set reads back.
            bool plain = path.find('[') == std::string::npos;
            if (doc.set_v(path, value) && plain && doc.get_v(path, "\x01") != value) std::abort();
            if (void* node = doc.get_node(path)) {
                doc.add_v(node, "k", value);
                doc.add_list_v(node, "l", value);
            }
            doc.set_v(path + "/n", 1);
            doc.get_int_v(path, -1);
        }
        pos = end + 1;
    }
    proto::CRapidJsonProto back;
    if (!back.set_str(doc.get_str(0))) std::abort();
    return 0;
}

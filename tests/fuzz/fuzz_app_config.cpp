// An app's configuration: whatever it takes holds only values that cannot
// change a request beyond themselves (no control character where a header
// or a log line takes it, a Umeng app key that stands in its JSON, a bound
// in range), and a refusal always names why.
#include <cstdlib>
#include <string>

#include "api/push_app_config.h"
#include "util/push_formatter.h"

using namespace Qel::Push_Server;

namespace {
bool Clean(const std::string& str) {
    for (char c : str)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r') || c == 0x7f) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    std::string text(reinterpret_cast<const char*>(pData), nSize);
    SAppConfig cfg;
    SConfigRefusal why;
    if (!ReadAppConfig(text.c_str(), cfg, why)) {
        if (why.strWhy.empty() || !Clean(why.strPath) || why.strPath.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    for (const std::string* s : {&cfg.stApns.strTeamId, &cfg.stApns.strKeyId, &cfg.strHuaweiAppId,
                                 &cfg.stUmeng.strAppKey, &cfg.stUmengHd.strAppKey})
        if (!Clean(*s) || s->find('\n') != std::string::npos) std::abort();
    if (cfg.bUmeng && !IsJsonStringSafe(cfg.stUmeng.strAppKey.c_str())) std::abort();
    if (cfg.bUmengHd && !IsJsonStringSafe(cfg.stUmengHd.strAppKey.c_str())) std::abort();
    if (cfg.nMaxAlive < 0 || cfg.nMaxAlive > 100000) std::abort();
    return 0;
}

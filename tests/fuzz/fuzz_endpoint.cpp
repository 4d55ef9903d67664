// The endpoint setting: whatever it accepts is "https://host[:port]" with
// no path, query, fragment or user part.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Push_Server_Settings.h"
#include "net/push_settings.h"
#include "yarl.h"

static void Quiet(void*, int, const char*, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
    static bool once = (yarl_SetSink(&Quiet, nullptr), true);
    (void)once;
    std::string url(reinterpret_cast<const char*>(pData), nSize);
    url = url.c_str();
    if (PushServer_SetEndpoint("fcm", url.c_str()) != 0) return 0;
    std::string got = Qel::Push_Server::GetEndpoint(Qel::Push_Server::EService::Fcm);
    if (got.compare(0, 8, "https://") != 0) std::abort();
    std::string rest = got.substr(8);
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string::npos) std::abort();
    return 0;
}

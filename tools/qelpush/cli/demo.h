// `qelpush demo` and `qelpush fake-services`.
#ifndef QELPUSH_DEMO_H
#define QELPUSH_DEMO_H

#include <string>

namespace qelpush {

// One accepted and one rejected message per service against the local
// fakes, shown as a table; with bQueue also through Redis and a worker.
// 0 when every case came out as expected.
int RunDemo(const std::string& strLibrary, const std::string& strFakesScript, int nVerbose, bool bQueue = false);

// Runs the fakes until interrupted, printing their endpoints, CA, keys, a
// service-account file, one ready `qelpush send` line per service and how to
// script answers.
int RunFakeServices(const std::string& strLibrary, const std::string& strFakesScript);

// A service-account key (JSON text) for the OAuth fake: the fakes' RSA key,
// project strProject, token_uri strTokenUri.
std::string FakeServiceAccount(const std::string& strRsaKeyFile, const std::string& strProject,
                               const std::string& strTokenUri);

// The fakes script: the given path, else the one of the source tree.
std::string FakesScript(const std::string& strGiven);

}  // namespace qelpush

#endif

// `qelpush demo` and `qelpush fake-services`.
#ifndef QELPUSH_DEMO_H
#define QELPUSH_DEMO_H

#include <string>

namespace qelpush {

// One accepted and one rejected message per service against the local
// fakes, shown as a table. 0 when every case came out as expected.
int RunDemo(const std::string& strLibrary, const std::string& strFakesScript, int nVerbose);

// Runs the fakes until interrupted, printing their endpoints and CA.
int RunFakeServices(const std::string& strFakesScript);

// The fakes script: the given path, else the one of the source tree.
std::string FakesScript(const std::string& strGiven);

}  // namespace qelpush

#endif

// `qelpush demo --queue`, its third part: `qelpush serve` on the same fakes,
// driven by the `curl` command (Linux builds with the worker).
#ifndef QELPUSH_SERVE_DEMO_H
#define QELPUSH_SERVE_DEMO_H

#include <string>

namespace qelfakes {
class CFakeServices;
}

namespace qelpush {

// Starts `qelpush serve` with an API key on a free loopback port, sends with
// curl (wait=true, wait=false and its results, no key), then stops it with
// SIGTERM. True when each answer came out as expected (or curl is missing:
// then it says so and skips).
bool RunServeDemo(qelfakes::CFakeServices& fakes, const std::string& strLibrary, const std::string& strUmengSecret);

}  // namespace qelpush

#endif

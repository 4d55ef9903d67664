// `qelpush demo --queue`: the same fakes, fed through Redis Streams to a
// `qelpush worker` process (Linux builds with the worker).
#ifndef QELPUSH_QUEUE_DEMO_H
#define QELPUSH_QUEUE_DEMO_H

#include <string>

namespace qelfakes {
class CFakeServices;
}

namespace qelpush {

// Starts redis-server on a free loopback port and one worker aimed at the
// fakes, queues a request per service and a bad one, and shows each result
// entry. True when each came out as expected (or redis-server is missing:
// then it says so and skips).
bool RunQueueDemo(qelfakes::CFakeServices& fakes, const std::string& strLibrary, const std::string& strUmengSecret);

}  // namespace qelpush

#endif

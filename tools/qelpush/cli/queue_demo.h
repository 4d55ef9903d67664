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

// Whether a program of that name is on PATH (a demo part skips itself without it).
bool OnPath(const char* pName);

// A demo part's own folder under /tmp (its name begins with pPrefix),
// removed with all it holds when the object goes; Path() empty when it
// could not be made.
class CDemoDir {
public:
    explicit CDemoDir(const char* pPrefix);
    ~CDemoDir();
    CDemoDir(const CDemoDir&) = delete;
    CDemoDir& operator=(const CDemoDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace qelpush

#endif

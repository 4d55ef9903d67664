// A real redis-server (Debian's) for one test: a free loopback port, its
// own folder, the append-only file on (fsync at every write), stopped with
// the object. Stop() and Start() again keep the data, as a restart does;
// StartEmpty() loses it.
#ifndef QEL_TEST_REDIS_SERVER_H
#define QEL_TEST_REDIS_SERVER_H

#include <sys/types.h>

#include <string>

namespace qeltest {

class CRedisServer {
public:
    CRedisServer();
    ~CRedisServer();
    CRedisServer(const CRedisServer&) = delete;
    CRedisServer& operator=(const CRedisServer&) = delete;

    // False when it did not answer PING within a few seconds.
    bool Start();
    // Started again with nothing of what the last run wrote: a Redis without
    // persistence comes back empty.
    bool StartEmpty();
    // SIGTERM (Redis writes its file and exits), then waits for it.
    void Stop();
    int Port() const { return m_port; }
    // redis://127.0.0.1:port/0
    std::string Url() const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_started = false;  // once up, it keeps its port
    std::string m_dir;
};

}  // namespace qeltest

#endif

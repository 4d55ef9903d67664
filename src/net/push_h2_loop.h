// The HTTP/2 engine's loop threads: the queue, the dispatch of requests to
// connections, the tick and the stop. Private to the engine's units.
#ifndef QEL_PUSH_H2_LOOP_H
#define QEL_PUSH_H2_LOOP_H

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "push_h2_backoff.h"
#include "push_h2_engine.h"
#include "push_h2_request.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

class CH2Engine;
class CConnection;

struct SEndpoint {
    std::string strKey;
    std::deque<CTransferPtr> waiting;
    std::vector<std::shared_ptr<CConnection>> conns;
    CConnectBackoff backoff;
};

// One loop thread: its io_context, its endpoints and their connections.
// m_queue and m_accepting are guarded by m_mutex; everything else belongs
// to the thread.
class CLoop {
public:
    CLoop(CH2Engine& engine, const SH2Options& st)
        : m_engine(engine), m_options(st), m_work(asio::make_work_guard(m_io)), m_tick(m_io), m_batch(m_io) {}
    ~CLoop() {
        for (auto& s : m_sessions) SSL_SESSION_free(s.second);
    }
    void Run();
    // Any thread. False when the loop no longer takes requests: t stays the caller's.
    bool Enqueue(CTransferPtr& t);
    void BeginStop(Clock::time_point tDeadline);

    // Loop thread only.
    void Dispatch(SEndpoint& ep);
    void PostDispatch(const std::string& strKey);
    void Finish(CTransferPtr t, int nCode, bool bNotSent);
    void Succeed(CTransferPtr t);
    void Resend(CTransferPtr t, const void* pFrom);
    void ToHttp1(CTransferPtr t);
    void Gone(CConnection& conn);
    SEndpoint* Endpoint(const std::string& strKey) {
        auto it = m_endpoints.find(strKey);
        return it == m_endpoints.end() ? nullptr : &it->second;
    }
    asio::io_context& Io() { return m_io; }
    const SH2Options& Options() const { return m_options; }
    bool Stopping() const { return m_stopping; }
    void ArmTick();
    void KeepSession(const std::string& strKey, SSL_SESSION* pSession) {
        SSL_SESSION*& slot = m_sessions[strKey];
        if (slot) SSL_SESSION_free(slot);
        slot = pSession;
    }
    SSL_SESSION* Session(const std::string& strKey) {
        auto it = m_sessions.find(strKey);
        return it == m_sessions.end() ? nullptr : it->second;
    }

    std::thread m_thread;

private:
    void Take();
    void Add(CTransferPtr t);
    void Tick();
    void FailLongWaits(SEndpoint& ep, Clock::time_point now);
    void StopNow(Clock::time_point tDeadline);
    void EndAll();
    void MaybeEnd();
    bool Renew();
    asio::ssl::context* Tls(int& nCode);

    CH2Engine& m_engine;
    const SH2Options m_options;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::mutex m_mutex;
    std::deque<CTransferPtr> m_queue;
    bool m_accepting = true;
    bool m_take_due = false;  // a Take is posted or timed: Enqueue wakes no one
    // Loop thread only.
    asio::steady_timer m_tick;
    bool m_tick_armed = false;
    asio::steady_timer m_batch;  // the next Take after one that found requests
    std::unordered_map<std::string, SEndpoint> m_endpoints;
    std::set<std::string> m_dispatch_posted;
    std::map<std::string, SSL_SESSION*> m_sessions;
    std::unique_ptr<asio::ssl::context> m_tls;
    unsigned long m_generation = 0;
    bool m_stopping = false;
    bool m_ended = false;
    bool m_end_posted = false;
    Clock::time_point m_deadline;
    size_t m_held = 0;  // transfers this loop holds
};

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

#endif

// The HTTP/2 engine's loop threads: the queue, the dispatch of requests to
// connections, the tick and the stop. Private to the engine's units.
#ifndef QEL_PUSH_H2_LOOP_H
#define QEL_PUSH_H2_LOOP_H

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <functional>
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

// One endpoint and connection key (and client identity, and proxy
// setting): what connections are kept by. strKey is ConnectionKeyOf's; strLabel what log lines show.
struct SEndpoint {
    std::string strKey;
    std::shared_ptr<const std::string> pKey;  // strKey, held by its transfers
    std::string strConnKey;
    std::string strLabel;
    std::shared_ptr<const SClientIdentity> pIdentity;
    std::shared_ptr<const SProxy> pProxy;  // null: straight to the service
    // The addresses its connections may use (Web Push); null: any.
    std::shared_ptr<const CAddressPolicy> pPolicy;
    STarget stTarget;  // where its connections go (the origin of its requests' URLs)
    std::deque<CTransferPtr> waiting;
    std::vector<std::shared_ptr<CConnection>> conns;
    CConnectBackoff backoff;
};

// A Retire, Cancel or TakeBack on its way to a loop thread, taken with the
// queue so that a request submitted after it returned is taken after it.
struct SControl {
    const void* pOwner = nullptr;  // a Cancel's or a TakeBack's; null for a Retire
    bool bTakeBack = false;
    std::string strConnKey;        // a Retire's
    std::deque<CTransferPtr> queued;  // the owner's requests the queue held
    std::function<void()> fnAfter;
};

// A TLS session to resume: made on a connection of strConnKey with pIdentity,
// resumed only by one with the very same identity.
struct SKeptSession {
    SSL_SESSION* pSession = nullptr;
    std::string strConnKey;
    std::weak_ptr<const SClientIdentity> pIdentity;
};

// One loop thread: its io_context, its endpoints and their connections.
// m_queue, m_controls and m_accepting are guarded by m_mutex; everything
// else belongs to the thread.
class CLoop {
public:
    CLoop(CH2Engine& engine, const SH2Options& st)
        : m_engine(engine), m_options(st), m_work(asio::make_work_guard(m_io)), m_tick(m_io), m_batch(m_io) {}
    ~CLoop() {
        for (auto& s : m_sessions) SSL_SESSION_free(s.second.pSession);
    }
    void Run();
    // Any thread. False when the loop no longer takes requests: t stays the caller's.
    bool Enqueue(CTransferPtr& t);
    void BeginStop(Clock::time_point tDeadline);
    // Any thread; both take effect on the loop's next Take.
    void Retire(const std::string& strConnKey);
    void Cancel(const void* pOwner, const std::function<void()>& fnAfter);
    void TakeBack(const void* pOwner);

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
    void KeepSession(const std::string& strKey, const std::string& strConnKey,
                     const std::shared_ptr<const SClientIdentity>& pIdentity, SSL_SESSION* pSession) {
        // Endpoints from outside (Web Push) are many: the kept sessions have a bound.
        if (m_sessions.size() >= kMaxKeptSessions && !m_sessions.count(strKey)) {
            for (auto& s : m_sessions) SSL_SESSION_free(s.second.pSession);
            m_sessions.clear();
        }
        SKeptSession& slot = m_sessions[strKey];
        if (slot.pSession) SSL_SESSION_free(slot.pSession);
        slot.pSession = pSession;
        slot.strConnKey = strConnKey;
        slot.pIdentity = pIdentity;
    }
    SSL_SESSION* Session(const std::string& strKey, const std::shared_ptr<const SClientIdentity>& pIdentity) {
        auto it = m_sessions.find(strKey);
        if (it == m_sessions.end()) return nullptr;
        const auto& kept = it->second.pIdentity;
        // Same owner, or both none: an identity gone and another made at its
        // address is not the same.
        bool same = !kept.owner_before(pIdentity) && !pIdentity.owner_before(kept);
        return same ? it->second.pSession : nullptr;
    }

    std::thread m_thread;
    static constexpr size_t kMaxKeptSessions = 4096;
    // What a connection still opening is counted on to carry (APNs allows 1,000 streams).
    static constexpr size_t kStreamsPerOpening = 1000;

private:
    void Take();
    // The endpoint of strKey, made for t when new (to pTarget; null: parsed
    // from t's URL, as for a resend); t takes its shared key.
    SEndpoint& EndpointFor(const std::string& strKey, STransfer& t, const STarget* pTarget);
    // Needs m_mutex: queues a control for the loop (with its owner's
    // requests still in the queue) and makes sure a Take runs.
    void PushControlLocked(SControl control);
    void RetireNow(const std::string& strConnKey);
    void CancelNow(SControl& control);
    void TakeBackNow(SControl& control);
    // Completes t unsent, given back to its owner.
    void GiveBack(CTransferPtr t);
    void Tick();
    void FailLongWaits(SEndpoint& ep, Clock::time_point now);
    // Before a connection to an endpoint from outside opens: beyond the
    // bound of such origins with connections, the idle ones close.
    void BoundOutsideOrigins(const SEndpoint& ep);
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
    std::deque<SControl> m_controls;
    bool m_accepting = true;
    bool m_take_due = false;  // a Take is posted or timed: Enqueue wakes no one
    // Loop thread only.
    asio::steady_timer m_tick;
    bool m_tick_armed = false;
    asio::steady_timer m_batch;  // the next Take after one that found requests
    std::unordered_map<std::string, SEndpoint> m_endpoints;
    // The last shared header lines found free of control characters: held, so
    // that no other block can take their address.
    std::shared_ptr<const std::vector<std::string>> m_shared_checked;
    CTargetParser m_targets;
    std::set<std::string> m_dispatch_posted;
    std::map<std::string, SKeptSession> m_sessions;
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

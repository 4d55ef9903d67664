// The delivery engine: sends prepared requests with many in flight on a few
// connections. Providers build an SHttpRequest exactly as they would
// send it and hand it over with a completion; the engine owns the transfer
// until the completion has run.
#ifndef QEL_PUSH_ENGINE_H
#define QEL_PUSH_ENGINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "push_http.h"

namespace Qel {
namespace Push_Server {

class IHttpEngine {
public:
    // Runs exactly once per accepted request, on an engine thread: it must
    // be quick and never block (post a task, do not judge the answer here;
    // never Submit from it). nCode is a libcurl result code whatever the
    // engine. A request is sent again only when the server provably did not
    // process it; one lost in flight completes with its transfer error.
    // Stop completes a request it never wrote with CURLE_ABORTED_BY_CALLBACK
    // and bNotSent, one whose grace ran out with CURLE_ABORTED_BY_CALLBACK.
    using FnDone = std::function<void(SHttpResult&&)>;

    virtual ~IHttpEngine() = default;
    // False when the threads could not be started.
    virtual bool Start() = 0;
    // Hands a request over; what cannot go out yet waits in the engine.
    // False when the engine is stopped or stopping: then fnDone is not
    // called and the caller still owns the message.
    virtual bool Submit(SHttpRequest&& stRequest, FnDone fnDone) = 0;
    // Refuses new requests, completes those not yet written at once, gives
    // those in flight at most nGraceMs, ends the rest, joins the threads.
    virtual void Stop(long nGraceMs) = 0;
    // Requests accepted whose completion has not run yet.
    virtual size_t InFlight() const = 0;
    // The connections of strConnectionKey (every endpoint) take no new
    // stream: they finish theirs, then close. A later request with that key
    // opens a new one. Any thread; returns at once.
    virtual void Retire(const std::string& strConnectionKey) { (void)strConnectionKey; }
    // Ends every request of pOwner at once: one not yet written completes
    // with CURLE_ABORTED_BY_CALLBACK and bNotSent, one in flight has its
    // stream reset and completes with CURLE_ABORTED_BY_CALLBACK. Any thread;
    // the completions may run after it returned.
    virtual void Cancel(const void* pOwner) { (void)pOwner; }
    // Gives back every request of pOwner not yet written: each completes
    // at once with CURLE_ABORTED_BY_CALLBACK, bNotSent and bTakenBack, for
    // its owner to send again later. One whose HEADERS went out, or that is
    // on a connection already, is left alone. Any thread; the completions
    // may run after it returned.
    virtual void TakeBack(const void* pOwner) { (void)pOwner; }
};

// Runs a request's completion on an engine thread; an exception from it
// must not end that thread (it is logged and ignored).
void RunCompletion(IHttpEngine::FnDone& fnDone, SHttpResult&& stResult, const SHttpRequest& stRequest);

// One pass of an engine thread over its connections (what one read, or one
// round of a libcurl multi handle, finished): a completion that runs inside
// it may leave its hand-off to the pass's end, so that the answers of a pass
// reach the next stage together (one lock, at most one wake-up) rather than
// one by one. Outside a pass Current() is null and completions hand off at
// once. Thread-local; passes do not nest.
class CEnginePass {
public:
    CEnginePass();
    // Runs what was left to the end, in the order it was left; never throws.
    ~CEnginePass();
    CEnginePass(const CEnginePass&) = delete;
    CEnginePass& operator=(const CEnginePass&) = delete;
    static CEnginePass* Current();
    // pfnAtEnd(pArg) runs once when the pass ends, however often it is left.
    void AtEnd(void (*pfnAtEnd)(void*), void* pArg);

private:
    CEnginePass* m_outer;
    std::vector<std::pair<void (*)(void*), void*>> m_at_end;
};

// The delivery engine. HTTP/2 requests on the nghttp2 engine
// (push_h2_engine.h: nThreads loop threads, the server's stream limit, at
// most 6 connections per endpoint per thread, never a resend of what the
// server may have processed); HTTP/1.x ones (EVersion::Http10, a proxy, an
// endpoint whose ALPN offers no h2 for an EVersion::Default request) on
// libcurl: nThreads threads with a multi handle each, at most a quarter of
// nMaxInFlightPerThread transfers under way per thread, at most 8 HTTP/1.1
// ones per endpoint and thread (a kept connection each), at most 64 HTTP/1.0
// ones (a connection per request) per endpoint and thread; the rest wait in
// the engine. After DropKeptHandles a libcurl thread finishes what it has,
// then starts over with new connections. Submit never waits. Stop
// completes the requests not yet written at once, unsent. Not restartable
// after Stop. libcurl's global set-up is the caller's.
std::unique_ptr<IHttpEngine> MakeProtocolEngine(int nThreads, size_t nMaxInFlightPerThread = 1000);

}  // namespace Push_Server
}  // namespace Qel

#endif

// The HTTP/2 delivery engine: libnghttp2 sessions over OpenSSL on
// Boost.Asio loop threads. Streams open only as the server's
// SETTINGS_MAX_CONCURRENT_STREAMS allows; the rest wait in the engine. A
// request is sent again only when the server provably did not process it
// (REFUSED_STREAM, or above a GOAWAY's last-stream-id), at most 3 times.
#ifndef QEL_PUSH_H2_ENGINE_H
#define QEL_PUSH_H2_ENGINE_H

#include <functional>
#include <memory>

#include "push_engine.h"

namespace Qel {
namespace Push_Server {

struct SH2Options {
    int nThreads = 1;
    // Per loop thread: with 8 loops and APNs' 1,000 streams, 48,000 in
    // flight, more than a provider's budget keeps alive (a 1 s round trip
    // wants about 40,000).
    size_t nMaxConnectionsPerEndpoint = 6;
    long nConnectSeconds = 10;              // TCP connect and TLS handshake
    long nPingAfterSeconds = 60;            // without traffic
    long nPingAnswerSeconds = 10;
    long nIdleCloseSeconds = 600;           // without a stream
    // A connection that ended before it carried a request: the endpoint's
    // next attempt waits this long, 1.6 times longer after each such
    // failure up to 120 s, +-20% (gRPC's connection backoff).
    long nConnectBackoffMs = 1000;
};

// Where a request goes that this engine cannot carry (an endpoint whose
// ALPN offers no h2, for an EVersion::Default request): the HTTP/1.x
// engine's Submit. False when it did not take the request.
using FnHttp1 = std::function<bool(SHttpRequest&&, IHttpEngine::FnDone&)>;

// Runs once every loop has taken a Cancel, for the requests a loop handed to
// the HTTP/1.x engine meanwhile.
using FnCancelHttp1 = std::function<void(const void*)>;

std::unique_ptr<IHttpEngine> MakeH2Engine(const SH2Options& stOptions, FnHttp1 fnHttp1,
                                          FnCancelHttp1 fnCancelHttp1 = FnCancelHttp1());

// MakeProtocolEngine (push_engine.h) with these options for its HTTP/2 side.
std::unique_ptr<IHttpEngine> MakeProtocolEngine(const SH2Options& stOptions, size_t nMaxInFlightPerThread);

}  // namespace Push_Server
}  // namespace Qel

#endif

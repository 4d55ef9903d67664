// The HTTP/2 engine's requests: the target as it goes on the wire, one
// transfer from Submit to its completion, its header fields. Private to
// the engine's units (push_h2_*.cpp).
#ifndef QEL_PUSH_H2_REQUEST_H
#define QEL_PUSH_H2_REQUEST_H

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "push_engine.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// "https://host[:port]/path?query", split as the request goes on the wire.
struct STarget {
    std::string strHost;  // without brackets
    std::string strPort = "443";
    std::string strAuthority;  // as in the URL
    std::string strPath;
    bool bIpLiteral = false;
};

bool ParseTarget(const std::string& strUrl, STarget& st);

// ParseTarget for URL after URL of the same few origins: the origin's part
// is parsed when it differs from the last one, the path every time.
class CTargetParser {
public:
    // The URL's origin (valid until the next call; its strPath is not this
    // URL's); null when ParseTarget refuses it. The path is the URL's own
    // text from nPathAt on, or (npos) strPath when it is not.
    const STarget* Parse(const std::string& strUrl, size_t& nPathAt, std::string& strPath);

private:
    std::string m_origin;  // "https://authority" of m_target
    STarget m_target;
};
// "host:port" for a proxy's CONNECT line and Host header ("[v6]:port");
// empty when the target holds anything but a host name or address and a
// port, so that nothing of it can add to the request.
std::string ConnectAuthority(const STarget& st);

// One accepted request from Submit until its completion has run.
struct STransfer {
    SHttpRequest stRequest;
    IHttpEngine::FnDone fnDone;
    // Its result: the numbers here, the texts (answer body, kept headers,
    // error) made when the first of them comes, so that the thousands
    // waiting for their answers keep no room for any.
    int nCode = CURLE_OK;
    long nStatus = 0;
    long nConnects = 0;
    bool bNotSent = false;
    std::unique_ptr<SHttpResult> pResult;
    SHttpResult& Texts() {
        if (!pResult) pResult.reset(new SHttpResult);
        return *pResult;
    }
    // ":path": the URL's text from nPathAt on, or strPath when the URL holds
    // it not as it goes (no '/', a fragment); the rest of the target is its
    // endpoint's.
    size_t nPathAt = std::string::npos;
    std::string strPath;
    std::shared_ptr<const std::string> pKey;  // its endpoint's key (CLoop::EndpointFor)
    std::shared_ptr<const SProxy> pProxy;  // the service's proxy, when one is set
    Clock::time_point tQueued;
    Clock::time_point tWritten;
    bool bWritten = false;  // its HEADERS frame went out
    bool bBroken = false;   // we reset it: its answer broke the protocol
    bool bTooLarge = false;
    size_t nBodySent = 0;
    int nResends = 0;
    const void* pAvoid = nullptr;  // the connection that refused it
    size_t nCap = 0;  // the answer cap
    // Its connection key's count of requests in the engine (CH2Engine::LoopFor); null when unkeyed.
    std::atomic<int>* pKeyInFlight = nullptr;

    // Made on the pool's workers and freed on the loops: from one shared
    // store of freed ones, so that each worker's allocator arena does not
    // keep its own high-water mark of tens of thousands alive.
    static void* operator new(size_t nSize);
    static void operator delete(void* p) noexcept;
};
using CTransferPtr = std::unique_ptr<STransfer>;

// The header fields straight from the request's "Name: value" lines, their
// names lower-cased in place (HTTP/2 wants them so), into vecNv: no copies
// but of the length, which goes into strLength. strAuthority (its
// connection's) must outlive the HEADERS frame; vecNv and strLength only
// the submit (nghttp2 copies the list, and the length's text).
void BuildHeaders(STransfer& t, const std::string& strAuthority, std::vector<nghttp2_nv>& vecNv,
                  std::string& strLength);

// Runs the transfer's completion with its result.
void RunDone(STransfer& t);

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

#endif

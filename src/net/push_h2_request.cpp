#include "push_h2_request.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/push_formatter.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

std::string ConnectAuthority(const STarget& st) {
    if (st.strHost.empty() || st.strPort.empty() || st.strPort.size() > 5) return std::string();
    for (char c : st.strHost)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(".-_:", c)) return std::string();
    for (char c : st.strPort)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::string();
    bool v6 = st.strHost.find(':') != std::string::npos;
    return (v6 ? "[" + st.strHost + "]" : st.strHost) + ":" + st.strPort;
}

namespace {

const char kScheme[] = "https://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;

// The path from nEnd (where the authority ends) on, without a fragment, "/" first.
void PathOf(const std::string& strUrl, size_t nEnd, std::string& strPath) {
    if (nEnd == std::string::npos) {
        strPath.assign("/");
        return;
    }
    size_t hash = strUrl.find('#', nEnd);
    strPath.assign(strUrl, nEnd, hash == std::string::npos ? std::string::npos : hash - nEnd);
    if (strPath.empty() || strPath[0] != '/') strPath.insert(0, "/");
}

}  // namespace

bool ParseTarget(const std::string& strUrl, STarget& st) {
    // Nothing a control character could mean here; the endpoint's key
    // relies on there being no NUL in it.
    if (HasControlChar(strUrl)) return false;
    if (strUrl.compare(0, kSchemeLength, kScheme) != 0) return false;
    size_t start = kSchemeLength;
    size_t end = strUrl.find_first_of("/?#", start);
    st.strAuthority = strUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (st.strAuthority.empty() || st.strAuthority.find('@') != std::string::npos) return false;
    PathOf(strUrl, end, st.strPath);
    const std::string& a = st.strAuthority;
    if (a[0] == '[') {
        size_t close = a.find(']');
        if (close == std::string::npos) return false;
        st.strHost = a.substr(1, close - 1);
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':') return false;
            st.strPort = a.substr(close + 2);
        }
        st.bIpLiteral = true;
    } else {
        size_t colon = a.rfind(':');
        st.strHost = a.substr(0, colon);
        if (colon != std::string::npos) st.strPort = a.substr(colon + 1);
        boost::system::error_code ec;
        asio::ip::make_address(st.strHost, ec);
        st.bIpLiteral = !ec;
    }
    if (st.strHost.empty() || st.strPort.empty() ||
        st.strPort.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return true;
}

const STarget* CTargetParser::Parse(const std::string& strUrl, size_t& nPathAt, std::string& strPath) {
    if (HasControlChar(strUrl) || strUrl.compare(0, kSchemeLength, kScheme) != 0) return nullptr;
    size_t end = strUrl.find_first_of("/?#", kSchemeLength);
    size_t origin = end == std::string::npos ? strUrl.size() : end;
    if (m_origin.empty() || origin != m_origin.size() || strUrl.compare(0, origin, m_origin) != 0) {
        STarget target;
        if (!ParseTarget(strUrl, target)) return nullptr;
        m_target = std::move(target);
        m_origin.assign(strUrl, 0, origin);
    }
    if (end != std::string::npos && strUrl[end] == '/' && strUrl.find('#', end) == std::string::npos) {
        nPathAt = end;  // most often: no copy
        strPath.clear();
    } else {
        nPathAt = std::string::npos;
        PathOf(strUrl, end, strPath);
    }
    return &m_target;
}

namespace {

nghttp2_nv Nv(const char* pName, size_t nName, const char* pValue, size_t nValue) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(pName));
    nv.namelen = nName;
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(pValue));
    nv.valuelen = nValue;
    // The transfer, and so every text named here, outlives the HEADERS frame.
    nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    return nv;
}

}  // namespace

void BuildHeaders(STransfer& t, const std::string& strAuthority, std::vector<nghttp2_nv>& vecNv,
                  std::string& strLength) {
    SHttpRequest& r = t.stRequest;
    strLength = std::to_string(r.strBody.size());
    vecNv.clear();
    vecNv.reserve(r.vecHeaders.size() + (r.pSharedHeaders ? r.pSharedHeaders->size() : 0) + 7);
    vecNv.push_back(Nv(":method", 7, r.strMethod.data(), r.strMethod.size()));
    vecNv.push_back(Nv(":scheme", 7, "https", 5));
    vecNv.push_back(Nv(":authority", 10, strAuthority.data(), strAuthority.size()));
    if (t.nPathAt != std::string::npos)
        vecNv.push_back(Nv(":path", 5, r.strUrl.data() + t.nPathAt, r.strUrl.size() - t.nPathAt));
    else
        vecNv.push_back(Nv(":path", 5, t.strPath.data(), t.strPath.size()));
    bool type = false;
    auto add = [&](std::string* pOwn, const std::string& line) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return;
        size_t name_end = colon;
        while (name_end > 0 && line[name_end - 1] == ' ') --name_end;
        if (pOwn) {
            for (size_t i = 0; i < name_end; ++i)
                (*pOwn)[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        }
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        size_t v_end = line.size();
        while (v_end > v && line[v_end - 1] == ' ') --v_end;
        auto named = [&](const char* p) { return name_end == std::strlen(p) && line.compare(0, name_end, p) == 0; };
        // Connection-specific fields are not HTTP/2's; the length is ours.
        if (named("connection") || named("keep-alive") || named("transfer-encoding") || named("upgrade") ||
            named("host") || named("content-length") || named("proxy-connection") || named("te"))
            return;
        if (v_end == v) return;  // libcurl drops a header line without a value too
        if (named("content-type")) type = true;
        vecNv.push_back(Nv(line.data(), name_end, line.data() + v, v_end - v));
    };
    // Shared lines are lower-cased already (CSharedHeaders); own ones here, in place.
    ForEachHeaderLine(r, [&](const std::string& line, bool bShared) {
        add(bShared ? nullptr : const_cast<std::string*>(&line), line);
        return true;
    });
    if (!type) vecNv.push_back(Nv("content-type", 12, "application/x-www-form-urlencoded", 33));
    nghttp2_nv length = Nv("content-length", 14, strLength.data(), strLength.size());
    length.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME;  // the text is the caller's scratch: nghttp2 copies it
    vecNv.push_back(length);
}

namespace {
// Freed transfers kept for the next ones; beyond the bound they go back to
// the allocator, so a burst leaves at most this many behind.
constexpr size_t kKeptTransfers = 16384;
// Set when the store below is gone (the library unloaded, or the process
// ending): transfers freed after it go straight back to the allocator.
std::atomic<bool> g_free_gone{false};
struct SFreeTransfers {
    std::mutex mutex;
    std::vector<void*> vecFree;
    ~SFreeTransfers() {
        g_free_gone.store(true, std::memory_order_release);
        for (void* p : vecFree) ::operator delete(p);
    }
};
SFreeTransfers& FreeTransfers() {
    static SFreeTransfers store;
    return store;
}
}  // namespace

void* STransfer::operator new(size_t nSize) {
    if (nSize == sizeof(STransfer) && !g_free_gone.load(std::memory_order_acquire)) {
        SFreeTransfers& f = FreeTransfers();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.vecFree.empty()) {
            void* p = f.vecFree.back();
            f.vecFree.pop_back();
            return p;
        }
    }
    return ::operator new(nSize);
}

void STransfer::operator delete(void* p) noexcept {
    if (!p) return;
    if (!g_free_gone.load(std::memory_order_acquire)) {
        SFreeTransfers& f = FreeTransfers();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.vecFree.size() < kKeptTransfers) {
            try {
                if (f.vecFree.capacity() == 0) f.vecFree.reserve(kKeptTransfers);
                f.vecFree.push_back(p);
                return;
            } catch (const std::exception&) {
            }
        }
    }
    ::operator delete(p);
}

void RunDone(STransfer& t) {
    SHttpResult result;
    if (t.pResult) result = std::move(*t.pResult);
    result.nCode = t.nCode;
    result.nStatus = t.nStatus;
    result.nConnects = t.nConnects;
    result.bNotSent = t.bNotSent;
    RunCompletion(t.fnDone, std::move(result), t.stRequest);
}

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

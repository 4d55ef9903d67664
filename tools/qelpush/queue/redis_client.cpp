#include "redis_client.h"

#include <cctype>
#include <cstdlib>

namespace qelpush {

namespace {

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// hiredis's own reply objects, counted as they are made: one that would take
// the reply past kMaxReplyBytes is not made, and hiredis fails the read.
struct SReplyCount {
    static redisReplyObjectFunctions* pHiredis;
    // What the allocator adds to each block, about: a reply of many small
    // strings costs that much more.
    static constexpr size_t kBlock = 16;
    static constexpr size_t kObject = sizeof(redisReply) + kBlock;

    static bool Take(const redisReadTask* pTask, size_t nBytes) {
        CRedis* redis = static_cast<CRedis*>(pTask->privdata);
        if (redis->m_held + nBytes > kMaxReplyBytes) {
            redis->m_too_big = true;
            return false;
        }
        redis->m_held += nBytes;
        return true;
    }
    static void* String(const redisReadTask* pTask, char* p, size_t n) {
        return Take(pTask, kObject + n + 1 + kBlock) ? pHiredis->createString(pTask, p, n) : nullptr;
    }
    static void* Array(const redisReadTask* pTask, int n) {
        size_t bytes = kObject + static_cast<size_t>(n > 0 ? n : 0) * sizeof(redisReply*) + kBlock;
        return Take(pTask, bytes) ? pHiredis->createArray(pTask, n) : nullptr;
    }
    static void* Integer(const redisReadTask* pTask, long long n) {
        return Take(pTask, kObject) ? pHiredis->createInteger(pTask, n) : nullptr;
    }
    static void* Nil(const redisReadTask* pTask) {
        return Take(pTask, kObject) ? pHiredis->createNil(pTask) : nullptr;
    }
    // The counting functions, made once from hiredis's (every reader starts with the same).
    static redisReplyObjectFunctions* Functions(redisReplyObjectFunctions* pDefaults) {
        static redisReplyObjectFunctions* const s_pCounting = [pDefaults] {
            pHiredis = pDefaults;
            static redisReplyObjectFunctions s_functions = {&String, &Array, &Integer, &Nil, pDefaults->freeObject};
            return &s_functions;
        }();
        return s_pCounting;
    }
};
redisReplyObjectFunctions* SReplyCount::pHiredis = nullptr;

std::string SRedisUrl::Shown() const {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

bool ParseRedisUrl(const std::string& strUrl, SRedisUrl& u, std::string& strError) {
    u = SRedisUrl();
    const std::string scheme = "redis://";
    if (strUrl.compare(0, scheme.size(), scheme) != 0) {
        strError = "wants redis://[[user]:password@]host[:port][/db]";
        return false;
    }
    std::string rest = strUrl.substr(scheme.size());
    // A password may hold '/': the path starts after the last '@'.
    size_t last_at = rest.rfind('@');
    size_t slash = rest.find('/', last_at == std::string::npos ? 0 : last_at);
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        if (!db.empty()) {
            if (db.size() > 5 || db.find_first_not_of("0123456789") != std::string::npos) {
                strError = "has a database that is not a number";
                return false;
            }
            u.db = std::atoi(db.c_str());
        }
    }
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        size_t colon = info.find(':');
        u.user = PercentDecode(info.substr(0, colon));
        if (colon != std::string::npos) u.password = PercentDecode(info.substr(colon + 1));
        else std::swap(u.user, u.password);  // redis://secret@host: a password alone
        authority.erase(0, at + 1);
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            strError = "has an unclosed [";
            return false;
        }
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                strError = "has text after ]";
                return false;
            }
            port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) {
        strError = "has no host";
        return false;
    }
    for (char c : u.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            strError = "has a control character or space in its host";
            return false;
        }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
            strError = "has a port that is not 1-65535";
            return false;
        }
        u.port = std::atoi(port.c_str());
    }
    return true;
}

std::string ReplyText(const redisReply* p) {
    if (!p) return std::string();
    if (p->type == REDIS_REPLY_STRING || p->type == REDIS_REPLY_STATUS || p->type == REDIS_REPLY_ERROR)
        return std::string(p->str, p->len);
    return std::string();
}

bool CRedis::Connect(const SRedisUrl& u, int nTimeoutMs, std::string& strError) {
    Close();
    timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
    m_ctx.reset(redisConnectWithTimeout(u.host.c_str(), u.port, tv));
    if (!m_ctx || m_ctx->err) {
        strError = m_ctx ? m_ctx->errstr : "out of memory";
        Close();
        return false;
    }
    m_ctx->reader->fn = SReplyCount::Functions(m_ctx->reader->fn);
    m_ctx->reader->privdata = this;
    m_held = 0;
    m_too_big = false;
    redisSetTimeout(m_ctx.get(), tv);
    redisEnableKeepAlive(m_ctx.get());
    auto check = [&](std::vector<std::string> args, const char* pWhat) {
        CReply r = Command(args);
        if (!r) {
            strError = m_error;
            return false;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            // Redis's own words; they never hold the password.
            strError = std::string(pWhat) + " refused: " + ReplyText(r.get());
            Close();
            return false;
        }
        return true;
    };
    if (!u.password.empty()) {
        std::vector<std::string> auth = {"AUTH"};
        if (!u.user.empty()) auth.push_back(u.user);
        auth.push_back(u.password);
        if (!check(auth, "AUTH")) return false;
    }
    if (u.db != 0 && !check({"SELECT", std::to_string(u.db)}, "SELECT")) return false;
    return true;
}

void CRedis::Fail() {
    m_error = m_ctx && m_ctx->err ? m_ctx->errstr : "connection lost";
    if (m_error.empty()) m_error = "connection lost";
    Close();
}

static std::vector<const char*> Argv(const std::vector<std::string>& v, std::vector<size_t>& lens) {
    std::vector<const char*> argv;
    argv.reserve(v.size());
    lens.clear();
    for (const auto& s : v) argv.push_back(s.data()), lens.push_back(s.size());
    return argv;
}

CReply CRedis::Command(const std::vector<std::string>& vecArgs) {
    if (!m_ctx) {
        m_error = "not connected";
        return nullptr;
    }
    Append(vecArgs);
    return m_ctx ? GetReply() : nullptr;
}

void CRedis::Append(const std::vector<std::string>& vecArgs) {
    if (!m_ctx) return;
    std::vector<size_t> lens;
    std::vector<const char*> argv = Argv(vecArgs, lens);
    if (redisAppendCommandArgv(m_ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
        Fail();
}

bool CRedis::Flush() {
    if (!m_ctx) return false;
    int done = 0;
    while (!done)
        if (redisBufferWrite(m_ctx.get(), &done) != REDIS_OK) {
            Fail();
            return false;
        }
    return true;
}

CReply CRedis::GetReply() {
    if (!m_ctx) {
        m_error = "not connected";
        return nullptr;
    }
    // As redisGetReply, with the reply's size checked after each read.
    redisContext* c = m_ctx.get();
    void* p = nullptr;
    if (redisGetReplyFromReader(c, &p) != REDIS_OK) return Failed();
    if (!p) {
        int done = 0;
        while (!done)
            if (redisBufferWrite(c, &done) != REDIS_OK) return Failed();
        while (!p) {
            if (redisBufferRead(c) != REDIS_OK || redisGetReplyFromReader(c, &p) != REDIS_OK) return Failed();
            // One string is parsed only once it is all here: its bytes count too.
            if (!p && m_held + (c->reader->len - c->reader->pos) > kMaxReplyBytes) {
                m_too_big = true;
                return Failed();
            }
        }
    }
    m_held = 0;
    return CReply(static_cast<redisReply*>(p));
}

// The read ends, the connection with it: the rest of the reply is never read.
CReply CRedis::Failed() {
    if (m_too_big) {
        m_error = "a reply over " + std::to_string(kMaxReplyBytes >> 20) +
                  " MiB (an oversized stream entry?): connection closed";
        Close();
    } else {
        Fail();
    }
    return nullptr;
}

}  // namespace qelpush

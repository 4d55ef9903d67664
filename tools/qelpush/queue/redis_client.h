// A Redis connection for the worker and `enqueue`: hiredis's blocking
// client behind RAII, with the redis:// URL it was made from. Replies are
// read here, not by hiredis alone, so that one reply cannot hold more than
// kMaxReplyBytes.
#ifndef QELPUSH_REDIS_CLIENT_H
#define QELPUSH_REDIS_CLIENT_H

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace qelpush {

// redis://[[user]:password@]host[:port][/db]; host may be [v6].
struct SRedisUrl {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string user, password;
    // host:port/db, never the password.
    std::string Shown() const;
};
bool ParseRedisUrl(const std::string& strUrl, SRedisUrl& stUrl, std::string& strError);

struct SReplyFree {
    void operator()(redisReply* p) const { freeReplyObject(p); }
};
using CReply = std::unique_ptr<redisReply, SReplyFree>;

// What one reply may hold while it is read (its objects and its bytes not
// yet parsed): Redis hands out stream entries whole, however large.
constexpr size_t kMaxReplyBytes = 16u << 20;

// The text of a string, status or error reply ("" otherwise).
std::string ReplyText(const redisReply* p);

class CRedis {
public:
    CRedis() = default;
    CRedis(const CRedis&) = delete;
    CRedis& operator=(const CRedis&) = delete;

    // Connects, authenticates and selects the database; nTimeoutMs bounds
    // the connection and every later command.
    bool Connect(const SRedisUrl& stUrl, int nTimeoutMs, std::string& strError);
    bool Connected() const { return m_ctx != nullptr; }
    void Close() { m_ctx.reset(); }

    // One command; null when the connection failed (it is closed then and
    // Error() says why), also for a reply over kMaxReplyBytes. A Redis error
    // is a reply of type REDIS_REPLY_ERROR.
    CReply Command(const std::vector<std::string>& vecArgs);
    // Pipelining: queue commands, then read their replies in order.
    void Append(const std::vector<std::string>& vecArgs);
    CReply GetReply();
    // Sends what Append queued without waiting for the answers (pipelines
    // on several connections, then their answers); false when it failed.
    bool Flush();
    const std::string& Error() const { return m_error; }

private:
    struct SFree {
        void operator()(redisContext* p) const { redisFree(p); }
    };
    friend struct SReplyCount;
    CReply Failed();
    void Fail();
    std::unique_ptr<redisContext, SFree> m_ctx;
    std::string m_error;
    size_t m_held = 0;  // the objects of the reply being read
    bool m_too_big = false;
};

}  // namespace qelpush

#endif

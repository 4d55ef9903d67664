// The dead-token ledger, shared by `qelpush worker` (which writes and checks
// it) and `qelpush tokens` (which reads and edits it): per app and service a
// Redis hash of token -> {"since": ms, "reason": text, "at": ms}.
#ifndef QELPUSH_LEDGER_H
#define QELPUSH_LEDGER_H

#include <string>
#include <vector>

#include "redis_client.h"
#include "redis_cluster.h"

namespace qelpush {

constexpr int kDefaultDeadTokenDays = 270;

// qelpush:tokens:dead:<app>:<service>; in a cluster the app is the hash tag,
// so that one app's ledgers live on one master.
std::string LedgerKey(const std::string& strApp, const std::string& strService, bool bCluster);

struct SDeadToken {
    long long nSince = 0, nAt = 0;  // ms since 1970
    std::string strReason;
};
// A hash value as the worker writes it; false for anything else.
bool ParseDeadToken(const char* pText, size_t nLength, SDeadToken& stEntry);
std::string DeadTokenValue(const SDeadToken& stEntry);

// ms since 1970 as ISO 8601 UTC with milliseconds.
std::string IsoTime(long long nMs);
long long NowMs();

// Commands sent in one pipeline per node (each node's sent before any
// answer is read), MOVED and ASK followed. vecReplies[i] is null where the
// connection failed; false then.
bool Pipeline(CRedisNodes& redis, const std::vector<std::vector<std::string>>& vecCalls,
              std::vector<CReply>& vecReplies);

}  // namespace qelpush

#endif

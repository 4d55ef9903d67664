// PushServer_GetStats's Prometheus text, written from the plug-in's
// counters (message/push_stats.h).
#ifndef QEL_PUSH_STATS_TEXT_H
#define QEL_PUSH_STATS_TEXT_H

#include <string>
#include <utility>
#include <vector>

#include "message/push_stats.h"

namespace Qel {
namespace Push_Server {

// The whole exposition text of every app's set (AllStats()), each row
// labelled with its app; nQueuedTasks is the pool's count now.
std::string StatsText(const std::vector<std::pair<std::string, const CPushStats*>>& vecSets, int nQueuedTasks);

}  // namespace Push_Server
}  // namespace Qel

#endif

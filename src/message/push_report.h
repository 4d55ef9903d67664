// The host's report callback (one structured report per accepted message)
// and the making of that report. Set from any thread at any time; kept
// across initialisations.
#ifndef QEL_PUSH_REPORT_H
#define QEL_PUSH_REPORT_H

#include <string>

#include "Push_Server.h"

namespace Qel {
namespace Push_Server {

void SetReportCallback(PushServer_ReportCallback pfnCallback);
PushServer_ReportCallback GetReportCallback();

// The reason as a report carries it: at most 127 bytes, control characters
// escaped (\xNN), never cut inside an escape.
std::string ReportReason(const std::string& strReason);

}  // namespace Push_Server
}  // namespace Qel

#endif

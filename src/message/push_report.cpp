/*
 * Keeps the report callback in an atomic pointer, so one thread can swap it while others read it,
 * and turns a reason into escaped text of bounded length.
 */
#include "push_report.h"

#include <atomic>
#include <cstdio>

namespace Qel {
namespace Push_Server {

namespace {
std::atomic<PushServer_ReportCallback> g_report_callback{nullptr};
constexpr size_t kMaxReasonBytes = 127;
}  // namespace

void SetReportCallback(PushServer_ReportCallback pfnCallback) { g_report_callback.store(pfnCallback); }

PushServer_ReportCallback GetReportCallback() { return g_report_callback.load(); }

std::string ReportReason(const std::string& strReason) {
    std::string out;
    for (unsigned char c : strReason) {
        char piece[8];
        if (c < 0x20 || c == 0x7f || c == '\\')
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        else
            piece[0] = static_cast<char>(c), piece[1] = '\0';
        std::string add(piece);
        // After 124 bytes a four-byte escape would make 128, so it is dropped whole, with all that
        // follows.
        if (out.size() + add.size() > kMaxReasonBytes) break;
        out += add;
    }
    return out;
}

}  // namespace Push_Server
}  // namespace Qel

// The slots: one per entry this worker holds, taken by the reader, filled
// by the dispatchers and the plug-in's reports, given back by the writer
// (or when a report is overdue). Any thread, under m_mutex.
#include <chrono>
#include <mutex>

#include "worker_core.h"

namespace qelpush {
namespace worker {

size_t CWorker::FreeSlots() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free.size();
}

// Under m_mutex. The texts keep their room for the next entry.
void CWorker::ReleaseSlot(size_t nSlot) {
    SSlot& s = m_slots[nSlot];
    if (!s.bUsed) return;  // once only: m_free holds each slot once
    auto held = m_held.find(HeldKey(s.strStream, s.strEntry));
    if (held != m_held.end() && held->second == nSlot) m_held.erase(held);
    s.bUsed = s.bSent = s.bTaken = false;
    s.strStream.clear(), s.strEntry.clear(), s.strMsg.clear(), s.strId.clear();
    s.strService.clear(), s.strPluginService.clear(), s.strApp.clear();
    s.vecMsgStart.clear();
    s.bHanding = s.bMulti = false;
    s.nLeft = 0;
    // A multicast's room is not kept for every entry after it.
    if (s.vecTokens.capacity() > 16) {
        std::vector<STokenResult>().swap(s.vecTokens);
        std::vector<uint32_t>().swap(s.vecMsgTokens);
    }
    m_free.push_back(nSlot);
    m_room_cond.notify_one();
}

// An entry queued for the dispatchers holds its slot already.
bool CWorker::Holds(const std::string& strStream, const std::string& strEntry) {
    std::string key = HeldKey(strStream, strEntry);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.count(key) != 0;
}

void CWorker::QueueResult(SResult r) {
    r.strTime = NowText();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(std::move(r));
    m_result_cond.notify_one();
}

void CWorker::ExpireSlots() {
    Clock::time_point now = Clock::now();
    auto limit = std::chrono::duration<double>(m_report_timeout);
    size_t expired = 0;
    std::string first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_slots.size(); ++i) {
            SSlot& s = m_slots[i];
            if (!s.bUsed || !s.bSent || now - s.tSent < limit) continue;
            // No result and no acknowledgement: the entry stays pending, and a
            // later claim delivers it again (or moves it to the dead stream).
            if (expired++ == 0) first = OneLine(s.strStream, 200) + " " + OneLine(s.strEntry, 64);
            ReleaseSlot(i);
        }
    }
    if (expired)
        Log("%zu entries (the first %s) had no report from the plug-in within %.0f s; left pending for a claim",
            expired, first.c_str(), m_report_timeout);
    unsigned long long dropped, kept;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = m_dropped, kept = m_kept_failed;
        why.swap(m_left_reason);
        m_dropped = m_kept_failed = 0;
    }
    if (dropped || kept)
        Log("%llu entries left unsent by the plug-in and %llu failed (--keep-failed) (%s); left pending for a claim",
            dropped, kept, why.c_str());
}

}  // namespace worker
}  // namespace qelpush

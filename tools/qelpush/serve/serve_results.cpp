// Reports, on the plug-in's pool workers: each one the result of its
// message, in the worker's result fields; a wait=true request answered once
// its last report is in (or at its wait limit, the rest "pending"); every
// other result kept, with its seq, for /results.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>

#include "serve_core.h"

namespace qelpush {
namespace serve {

CServer* g_server = nullptr;

namespace {

using CWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(CWriter& w, const char* pName, const std::string& strValue) {
    w.Key(pName);
    w.String(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()));
}

void Number(CWriter& w, const char* pName, const std::string& strValue) {
    w.Key(pName);
    w.Int(std::atoi(strValue.c_str()));
}

// A report's outcome, invalid token, status, attempts, reason and time, as
// the worker's result entries give them.
void FillResult(const PushServer_Report& stReport, worker::SResult& r) {
    const int outcome = stReport.nOutcome;
    r.strOutcome = outcome >= 0 && outcome < 4 ? worker::kOutcomes[outcome] : "failed";
    if (outcome == PUSH_OUTCOME_TOKEN_INVALID && stReport.pInvalidToken) r.strToken = stReport.pInvalidToken;
    r.strStatus = std::to_string(stReport.nHttpStatus);
    r.strAttempts = std::to_string(stReport.nAttempts);
    if (stReport.pReason) r.strReason = stReport.pReason;
    r.strTime = worker::NowText();
}

size_t OutcomeIndex(const std::string& s) {
    for (size_t i = 0; i < worker::kOutcomeCount; ++i)
        if (s == worker::kOutcomes[i]) return i;
    return worker::kOutcomeCount - 1;
}

}  // namespace

void CServer::OnReport(const PushServer_Report* p) {
    if (g_server && p) g_server->Report(*p);
}

// A result as the worker writes it (the stream's own fields left out), with
// its msg_id and, when kept, its seq; null pResult: "pending".
std::string CServer::ResultJson(const SEntry& e, int nMsgId, const worker::SResult* pResult, uint64_t nSeq) {
    rapidjson::StringBuffer buf;
    CWriter w(buf);
    w.StartObject();
    Text(w, "id", e.strId);
    Text(w, "service", e.strService);
    Text(w, "app", e.strApp);
    w.Key("msg_id");
    w.Int(nMsgId);
    if (!pResult) {
        Text(w, "outcome", "pending");
    } else {
        const worker::SResult& r = *pResult;
        Text(w, "outcome", r.strOutcome);
        if (!r.strToken.empty()) Text(w, "token", r.strToken);
        Number(w, "status", r.strStatus);
        Number(w, "attempts", r.strAttempts);
        Text(w, "reason", r.strReason);
        Text(w, "time", r.strTime);
    }
    if (nSeq) {
        w.Key("seq");
        w.Uint64(nSeq);
    }
    w.EndObject();
    return buf.GetString();
}

// Its results, one per report, and "pending" for those not in yet.
std::string CServer::EntryJson(const SEntry& e) {
    std::string out;
    for (size_t i = 0; i < e.vecResults.size(); ++i)
        out += (out.empty() ? "" : ",") + ResultJson(e, e.vecMsgIds[i], &e.vecResults[i], 0);
    if (!e.Done()) out += (out.empty() ? "" : ",") + ResultJson(e, e.nMsgId, nullptr, 0);
    return out;
}

std::string CServer::BatchJson(const SBatch& b) {
    std::string out = "{\"results\":[";
    for (size_t i = 0; i < b.vecEntries.size(); ++i) out += (i ? "," : "") + EntryJson(b.vecEntries[i]);
    return out + "]}";
}

void CServer::Report(const PushServer_Report& stReport) {
    const uint64_t key = static_cast<uint64_t>(stReport.pUserData);
    worker::SResult result;
    FillResult(stReport, result);
    // A multicast's report names its token (a plug-in built before them has no pToken).
    const bool has_token =
        stReport.nSize >= static_cast<int>(offsetof(PushServer_Report, pToken) + sizeof stReport.pToken);
    const bool has_since = stReport.nSize >= static_cast<int>(offsetof(PushServer_Report, nTokenInvalidSinceMs) +
                                                               sizeof stReport.nTokenInvalidSinceMs);
    std::shared_ptr<SBatch> answer;
    std::string ledger_key, ledger_token;
    // Off the pool worker (at the end): the ledger's thread writes it.
    struct SRecord {
        CServer& server;
        const PushServer_Report& stReport;
        const std::string &strKey, &strToken;
        long long nSince;
        ~SRecord() {
            if (strKey.empty() || strToken.empty()) return;
            SDeadToken entry;
            entry.nAt = NowMs();
            entry.nSince = nSince > 0 ? nSince : entry.nAt;
            entry.strReason = OneLine(stReport.pReason ? stReport.pReason : "", 128);
            server.m_ledger_writer.Record(strKey, strToken, DeadTokenValue(entry));
        }
    } record{*this, stReport, ledger_key, ledger_token, has_since ? stReport.nTokenInvalidSinceMs : 0};
    {
        std::lock_guard<std::mutex> lock(m_board_mutex);
        auto it = m_pending.find(key);
        if (it == m_pending.end()) return;
        std::shared_ptr<SBatch> batch = it->second.pBatch;
        SEntry& e = batch->vecEntries[it->second.nIndex];
        if (m_ledger && stReport.nOutcome == PUSH_OUTCOME_TOKEN_INVALID) {
            ledger_key = LedgerKey(e.strApp, e.strService, false);
            if (has_token && stReport.pToken) ledger_token = stReport.pToken;
            else if (!e.bMulti) ledger_token = e.strToken;
        }
        if (--it->second.nReportsLeft == 0) {
            m_pending.erase(it);
            if (m_pending.empty()) m_board_cond.notify_all();
        }
        // A multicast's result names its token, whatever its outcome (as the worker's).
        if (e.bMulti && has_token && stReport.pToken) result.strToken = stReport.pToken;
        ++m_outcomes[OutcomeIndex(result.strOutcome)];
        if (batch->bAnswered) {
            // Answered at its wait limit as pending: this result is kept.
            Keep(e, stReport.nMsgID, result);
            return;
        }
        e.vecResults.push_back(std::move(result));
        e.vecMsgIds.push_back(stReport.nMsgID);
        if (!batch->bWait) Keep(e, stReport.nMsgID, e.vecResults.back());
        if (!e.Done()) return;
        --batch->nLeft;
        if (batch->bWait && batch->nLeft == 0 && batch->bSealed) {
            batch->bAnswered = true;
            --m_waiting;
            m_board_cond.notify_all();
            answer = std::move(batch);
        }
    }
    if (answer) {
        // Its timer would hold the request until the wait limit: gone now.
        auto timer = answer->pTimer;
        asio::post(m_io, [timer] { timer->cancel(); });
        answer->fnAnswer(MakeAnswer(200, BatchJson(*answer)));
    }
}

// Every message of the request handed over: answered now when their
// reports (or refusals) are all in.
void CServer::Seal(const std::shared_ptr<SBatch>& pBatch) {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(m_board_mutex);
        pBatch->bSealed = true;
        if (!pBatch->bWait) return;
        ++m_waiting;
        if (pBatch->nLeft == 0) {
            pBatch->bAnswered = true;
            --m_waiting;
            now = true;
        }
    }
    if (now) {
        pBatch->pTimer->cancel();  // on the thread that armed it
        pBatch->fnAnswer(MakeAnswer(200, BatchJson(*pBatch)));
    }
}

// The wait limit (or the drain's end): what has no report yet is "pending",
// its msg_id given; its result is kept when it comes.
void CServer::Answer(const std::shared_ptr<SBatch>& pBatch) {
    {
        std::lock_guard<std::mutex> lock(m_board_mutex);
        if (pBatch->bAnswered || !pBatch->bSealed) return;
        pBatch->bAnswered = true;
        --m_waiting;
        m_board_cond.notify_all();
        m_outcomes[worker::kOutcomeCount] += pBatch->nLeft;
    }
    // Frozen now: later reports are kept, never written here.
    pBatch->fnAnswer(MakeAnswer(200, BatchJson(*pBatch)));
}

void CServer::Keep(const SEntry& stEntry, int nMsgId, const worker::SResult& stResult) {
    std::lock_guard<std::mutex> lock(m_kept_mutex);
    const uint64_t seq = ++m_seq;
    const Clock::time_point now = Clock::now();
    m_kept.push_back(SKept{seq, now, stEntry.strApp, ResultJson(stEntry, nMsgId, &stResult, seq)});
    const Clock::time_point oldest = now - std::chrono::milliseconds(static_cast<long long>(m_o.results_keep * 1000));
    while (!m_kept.empty() && (m_kept.size() > kMaxKeptResults || m_kept.front().tAt < oldest)) m_kept.pop_front();
}

void CServer::Trim() {
    const Clock::time_point oldest =
        Clock::now() - std::chrono::milliseconds(static_cast<long long>(m_o.results_keep * 1000));
    std::lock_guard<std::mutex> lock(m_kept_mutex);
    while (!m_kept.empty() && m_kept.front().tAt < oldest) m_kept.pop_front();
}

}  // namespace serve
}  // namespace qelpush

#include "send.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <psapi.h>
#undef GetObject  // wingdi.h's macro would rename rapidjson's GetObject
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "apps.h"
#include "plugin.h"
#include "rich_message.h"
#include "setup.h"
#include "webpush.h"

namespace qelpush {

namespace {

using Clock = std::chrono::steady_clock;
using CJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Sum of the samples of a metric whose labels hold strLabel ("" for any).
double SumOf(const std::string& strText, const std::string& strName, const std::string& strLabel = std::string()) {
    double sum = 0;
    std::istringstream in(strText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strName.size(), strName) != 0) continue;
        char next = line.size() > strName.size() ? line[strName.size()] : '\0';
        if (next != '{' && next != ' ') continue;
        size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        if (!strLabel.empty() && line.find(strLabel) > space) continue;
        sum += std::atof(line.c_str() + space + 1);
    }
    return sum;
}

// One line of what the plug-in counted: the statuses as "200 x5".
std::string StatsSummary(const std::string& strText) {
    std::string statuses;
    std::istringstream in(strText);
    std::string line;
    const std::string prefix = "qelpush_responses_total{";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t at = line.find("status=\"");
        size_t end = at == std::string::npos ? at : line.find('"', at + 8);
        if (end == std::string::npos) continue;
        statuses += (statuses.empty() ? "" : ", ") + line.substr(at + 8, end - at - 8) + " x" +
                    line.substr(line.rfind(' ') + 1);
    }
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "plug-in counters: accepted %.0f, refused %.0f, reports %.0f delivered %.0f not delivered, "
                  "invalid tokens %.0f, in flight %.0f, queued tasks %.0f, connections %.0f, transfer errors %.0f",
                  SumOf(strText, "qelpush_messages_accepted_total"), SumOf(strText, "qelpush_messages_refused_total"),
                  SumOf(strText, "qelpush_reports_total", "outcome=\"delivered\""),
                  SumOf(strText, "qelpush_reports_total", "outcome=\"not_delivered\""),
                  SumOf(strText, "qelpush_invalid_tokens_total"), SumOf(strText, "qelpush_in_flight"),
                  SumOf(strText, "qelpush_queued_tasks"), SumOf(strText, "qelpush_connections_opened_total"),
                  SumOf(strText, "qelpush_transfer_errors_total"));
    std::string out = buf;
    if (!statuses.empty()) out += ", HTTP " + statuses;
    double count = SumOf(strText, "qelpush_delivery_seconds_count");
    if (count > 0) {
        std::snprintf(buf, sizeof buf, ", mean delivery %.1f ms",
                      SumOf(strText, "qelpush_delivery_seconds_sum") * 1000 / count);
        out += buf;
    }
    return out;
}

struct SOutcome {
    size_t sent = 0, accepted = 0, delivered = 0, failed = 0, invalid = 0;
    double seconds = 0, p50_ms = 0, p99_ms = 0;
};

// Latencies in buckets 1% apart from 1 µs to hours: percentiles within 1%
// in a few KiB, however many messages a run sends.
class CLatencies {
public:
    void Add(double nMs) {
        size_t i = 0;
        if (nMs > kLowMs) i = 1 + static_cast<size_t>(std::log(nMs / kLowMs) / std::log(kStep));
        ++m_buckets[std::min(i, m_buckets.size() - 1)];
        ++m_count;
    }
    double Percentile(double p) const {
        if (m_count == 0) return 0;
        size_t rank = static_cast<size_t>(p * static_cast<double>(m_count - 1) + 0.5), seen = 0;
        for (size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            if (seen > rank) return i == 0 ? kLowMs : kLowMs * std::pow(kStep, static_cast<double>(i) - 0.5);
        }
        return 0;
    }

    void Merge(const CLatencies& other) {
        for (size_t i = 0; i < m_buckets.size(); ++i) m_buckets[i] += other.m_buckets[i];
        m_count += other.m_count;
    }

private:
    static constexpr double kLowMs = 0.001, kStep = 1.01;
    std::vector<size_t> m_buckets = std::vector<size_t>(2400);
    size_t m_count = 0;
};

// What a run's reports add up to.
struct SReportTotals {
    size_t outcomes = 0, delivered = 0, invalid = 0;
    CLatencies latencies;
    Clock::time_point last;
    // Each reason of a failure and how often it came, in order of first sight.
    std::vector<std::pair<std::string, size_t>> reasons;
};

// The reports of one run of send, from the plug-in's workers. Each worker
// writes into a shard of its own (its lines, counts and latencies), so
// that the workers never wait for each other; its lines go out in chunks,
// and the shards are added up at the end. A report counts only between
// Open and Close, and each one is written once.
class CRunReports {
public:
    static CRunReports& Get() {
        static CRunReports s;
        return s;
    }
    static void ReportCallback(const PushServer_Report* pReport);

    // Before the first message: the user values are ns after tStart.
    void Open(bool bJson, Clock::time_point tStart) {
        std::lock_guard<std::mutex> shards(m_shards_mutex);
        for (auto& shard : m_shards) {
            std::lock_guard<std::mutex> lock(shard->mutex);
            *shard->pTotals = SReportTotals();
            shard->strLines.clear();
        }
        m_json = bJson;
        m_start = tStart;
        m_wrote_any = false;
        m_outcomes.store(0);
        m_open.store(true);
    }
    // Later reports are not this run's; every line of the run is out.
    void Close() {
        m_open.store(false);
        FlushLines();
    }
    // The lines the shards hold, out now (a slow run's lines wait no longer).
    void FlushLines() {
        std::lock_guard<std::mutex> shards(m_shards_mutex);
        for (auto& shard : m_shards) {
            std::lock_guard<std::mutex> lock(shard->mutex);
            Write(*shard);
        }
    }
    size_t Outcomes() const { return m_outcomes.load(); }
    bool WaitOutcomes(size_t nOutcomes, Clock::time_point tDeadline) {
        m_wanted.store(nOutcomes);
        std::unique_lock<std::mutex> lock(m_wait_mutex);
        bool done = m_cond.wait_until(lock, tDeadline, [&] { return m_outcomes.load() >= nOutcomes; });
        m_wanted.store(SIZE_MAX);
        return done;
    }
    // After Close: the shards added up.
    SReportTotals Totals() {
        SReportTotals all;
        std::vector<std::pair<uint64_t, std::pair<std::string, size_t>>> seen;
        std::lock_guard<std::mutex> shards(m_shards_mutex);
        all.last = m_start;
        for (auto& shard : m_shards) {
            std::lock_guard<std::mutex> lock(shard->mutex);
            const SReportTotals& t = *shard->pTotals;
            all.outcomes += t.outcomes;
            all.delivered += t.delivered;
            all.invalid += t.invalid;
            all.latencies.Merge(t.latencies);
            if (t.outcomes > 0) all.last = std::max(all.last, t.last);
            for (size_t i = 0; i < t.reasons.size(); ++i) {
                auto it = std::find_if(seen.begin(), seen.end(),
                                       [&](const auto& p) { return p.second.first == t.reasons[i].first; });
                if (it == seen.end()) seen.emplace_back(shard->vecFirstSeen[i], t.reasons[i]);
                else it->first = std::min(it->first, shard->vecFirstSeen[i]), it->second.second += t.reasons[i].second;
            }
        }
        std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& p : seen) all.reasons.push_back(std::move(p.second));
        return all;
    }

private:
    struct SShard {
        std::mutex mutex;  // only Open, FlushLines and Totals ever wait on it
        std::unique_ptr<SReportTotals> pTotals{new SReportTotals()};
        std::vector<uint64_t> vecFirstSeen;  // each reason's first sight, in run order
        std::string strLines;
        Clock::time_point tOldest;  // of the lines not yet out
        rapidjson::StringBuffer buf;
        CJsonWriter writer;
    };
    static constexpr size_t kChunkBytes = 16384;
    static constexpr std::chrono::milliseconds kLineAge{100};

    SShard& Mine() {
        thread_local SShard* t_shard = nullptr;
        if (!t_shard) {
            std::lock_guard<std::mutex> shards(m_shards_mutex);
            m_shards.emplace_back(new SShard());
            t_shard = m_shards.back().get();
        }
        return *t_shard;
    }
    void Add(SShard& s, const PushServer_Report& r, Clock::time_point tNow);
    // The shard's lines to stdout (needs s.mutex); the first object of the
    // array goes without its comma.
    void Write(SShard& s) {
        if (s.strLines.empty()) return;
        std::lock_guard<std::mutex> lock(m_out_mutex);
        size_t skip = m_json && !m_wrote_any ? 1 : 0;
        std::fwrite(s.strLines.data() + skip, 1, s.strLines.size() - skip, stdout);
        m_wrote_any = true;
        s.strLines.clear();
    }

    std::mutex m_shards_mutex;
    std::vector<std::unique_ptr<SShard>> m_shards;
    std::mutex m_out_mutex;
    bool m_wrote_any = false;  // needs m_out_mutex
    bool m_json = false;
    Clock::time_point m_start;
    std::atomic<bool> m_open{false};
    std::atomic<size_t> m_outcomes{0};
    std::atomic<uint64_t> m_reason_order{0};
    // The waiter's count: only the report that reaches it wakes the waiter.
    std::atomic<size_t> m_wanted{SIZE_MAX};
    std::mutex m_wait_mutex;
    std::condition_variable m_cond;
};

void CRunReports::ReportCallback(const PushServer_Report* pReport) {
    const PushServer_Report& r = *pReport;
    Clock::time_point now = Clock::now();
    CRunReports& b = Get();
    SShard& s = b.Mine();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!b.m_open.load()) return;
        b.Add(s, r, now);
    }
    if (b.m_outcomes.fetch_add(1) + 1 >= b.m_wanted.load()) {
        std::lock_guard<std::mutex> lock(b.m_wait_mutex);
        b.m_cond.notify_all();
    }
}

void CRunReports::Add(SShard& s, const PushServer_Report& r, Clock::time_point tNow) {
    SReportTotals& t = *s.pTotals;
    const bool success = r.nOutcome == PUSH_OUTCOME_DELIVERED;
    std::string reason;
    if (!success) {
        reason = ReasonOf(r);
        if (reason.empty()) reason = "the plug-in gave no reason (try -v)";
        auto it = std::find_if(t.reasons.begin(), t.reasons.end(), [&](const auto& p) { return p.first == reason; });
        if (it != t.reasons.end()) {
            ++it->second;
        } else {
            t.reasons.emplace_back(reason, 1);
            s.vecFirstSeen.push_back(m_reason_order.fetch_add(1));
        }
    }
    ++t.outcomes;
    if (success) ++t.delivered;
    if (r.pInvalidToken) ++t.invalid;
    t.latencies.Add(std::chrono::duration<double, std::milli>(tNow - (m_start + std::chrono::nanoseconds(r.pUserData)))
                        .count());
    t.last = std::max(t.last, tNow);
    if (s.strLines.empty()) s.tOldest = tNow;
    if (m_json) {
        // An invalid token's own object first, then the message's.
        for (int part = r.pInvalidToken ? 0 : 1; part < 2; ++part) {
            s.buf.Clear();
            s.writer.Reset(s.buf);
            s.writer.StartObject();
            s.writer.Key("id");
            s.writer.Int(part == 0 ? 0 : r.nMsgID);
            s.writer.Key("success");
            s.writer.Bool(part == 1 && success);
            if (part == 0) {
                s.writer.Key("invalid_token");
                s.writer.String(r.pInvalidToken);
            } else if (!success) {
                s.writer.Key("reason");
                s.writer.String(reason.c_str(), static_cast<rapidjson::SizeType>(reason.size()));
            }
            s.writer.EndObject();
            s.strLines += ',';
            s.strLines.append(s.buf.GetString(), s.buf.GetSize());
        }
    } else {
        if (r.pInvalidToken) s.strLines.append("invalid token: ").append(OneLine(r.pInvalidToken)).append("\n");
        char head[32];
        std::snprintf(head, sizeof head, "msg %d: ", r.nMsgID);
        s.strLines.append(head).append(success ? "delivered\n" : "failed: ");
        if (!success) s.strLines.append(reason).append("\n");
    }
    if (s.strLines.size() >= kChunkBytes || tNow - s.tOldest >= kLineAge) Write(s);
}

void Progress(size_t nDone, size_t nTotal) {
    const int width = 30;
    int filled = nTotal ? static_cast<int>(width * nDone / nTotal) : width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(static_cast<size_t>(filled), '=').c_str(),
                 std::string(static_cast<size_t>(width - filled), ' ').c_str(), nDone, nTotal);
    std::fflush(stderr);
}

bool IsRich(const SSendOptions& o) {
    return !o.payload.empty() || !o.push_type.empty() || o.priority >= 0 || o.expiration >= 0 || !o.apns_id.empty() ||
           !o.data.empty() || !o.android_priority.empty() || o.ttl >= 0 || !o.topic_target.empty();
}

// --payload's text: as given, or @FILE's.
std::string PayloadText(const std::string& strPayload) {
    std::string text = strPayload;
    if (!text.empty() && text[0] == '@') {
        std::ifstream in(text.substr(1), std::ios::binary);
        if (!in) throw SUsageError{"--payload: cannot read " + text.substr(1)};
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    return text;
}

// --payload as the object it must be, written into w.
void WritePayloadObject(const SSendOptions& o, CJsonWriter& w) {
    std::string text = PayloadText(o.payload);
    rapidjson::Document doc;
    if (doc.Parse(text.c_str(), text.size()).HasParseError() || !doc.IsObject())
        throw SUsageError{"--payload is not a JSON object"};
    doc.Accept(w);
}

void WriteText(CJsonWriter& w, const char* pName, const std::string& strText) {
    w.Key(pName);
    w.String(strText.c_str(), static_cast<rapidjson::SizeType>(strText.size()));
}

// Flags a message of this kind does not take; pWhat names the kind.
void RefuseFlags(const SSendOptions& o, const char* pWhat, bool bPriority) {
    const std::pair<bool, const char*> flags[] = {
        {!o.apns_id.empty(), "--apns-id"},          {!o.data.empty(), "--data"},
        {!o.android_priority.empty(), "--android-priority"}, {!o.topic_target.empty(), "--topic-target"},
        {!o.collapse_id.empty(), "--collapse-id"},  {!o.subtitle.empty(), "--subtitle"},
        {!o.loc_key.empty(), "--loc-key"},          {!o.title_loc_key.empty(), "--title-loc-key"},
        {!o.ext.empty() || !o.message.empty(), "--ext and --message"},
        {!bPriority && (o.priority >= 0 || o.expiration >= 0), "--priority and --expiration"}};
    for (const auto& f : flags)
        if (f.first) throw SUsageError{std::string(f.second) + " is not for " + pWhat};
    if (!o.payload.empty() && (!o.body.empty() || !o.title.empty()))
        throw SUsageError{std::string("--payload or --body/--title for ") + pWhat + ", not both"};
}

// A Push Kit v3 message: {"token", "push_type", "payload", "push_options"}.
// The payload is --payload, or for 0 and 2 a notification of --title and
// --body (the body as the title without one), category MARKETING.
std::string HuaweiV3Message(const SSendOptions& o) {
    static const char* const kTypes[] = {"0", "1", "2", "6", "7", "10"};
    if (std::none_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return o.push_type == t; }))
        throw SUsageError{"--push-type for huawei is 0, 1, 2, 6, 7 or 10"};
    // --data goes where v3 carries an alert's custom data; RefuseFlags knows no exception.
    SSendOptions rest = o;
    rest.data.clear();
    RefuseFlags(rest, "a Huawei --push-type message", false);
    const int type = std::atoi(o.push_type.c_str());
    if (!o.data.empty() && (!o.payload.empty() || (type != 0 && type != 2)))
        throw SUsageError{"--data for huawei --push-type is for 0 and 2 without --payload (put it in the payload)"};
    std::vector<std::pair<std::string, std::string>> data;
    for (const auto& kv : o.data) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) throw SUsageError{"--data wants KEY=VALUE"};
        data.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    rapidjson::StringBuffer buf;
    CJsonWriter w(buf);
    w.StartObject();
    WriteText(w, "token", o.token);
    w.Key("push_type");
    w.Int(type);
    w.Key("payload");
    if (!o.payload.empty()) {
        WritePayloadObject(o, w);
    } else if (type == 0 || type == 2) {
        if (o.body.empty()) throw SUsageError{"--push-type " + o.push_type + " needs --body (or --payload)"};
        w.StartObject();
        w.Key("notification");
        w.StartObject();
        WriteText(w, "category", "MARKETING");
        WriteText(w, "title", o.title.empty() ? o.body : o.title);
        WriteText(w, "body", o.body);
        if (!data.empty()) {
            // What the app gets when the notification is tapped, as for a record.
            w.Key("clickAction");
            w.StartObject();
            w.Key("actionType");
            w.Int(0);
            w.Key("data");
            w.StartObject();
            for (const auto& kv : data) WriteText(w, kv.first.c_str(), kv.second);
            w.EndObject();
            w.EndObject();
        }
        w.EndObject();
        w.EndObject();
    } else {
        throw SUsageError{"--push-type " + o.push_type + " needs --payload (the v3 payload object)"};
    }
    if (o.ttl >= 0) {
        w.Key("push_options");
        w.StartObject();
        w.Key("ttl");
        w.Int64(o.ttl);
        w.EndObject();
    }
    w.EndObject();
    return buf.GetString();
}

// A broadcast to an APNs channel: --payload, or an aps alert of --title
// and --body on a Live Activity update stamped now.
std::string BroadcastMessage(const SSendOptions& o, const std::string& strTopic) {
    if (!o.token.empty()) throw SUsageError{"--channel and --token: a broadcast has no token"};
    if (!o.push_type.empty() && o.push_type != "liveactivity")
        throw SUsageError{"--push-type of a broadcast is liveactivity"};
    if (o.ttl >= 0) throw SUsageError{"--ttl is not for a broadcast"};
    RefuseFlags(o, "a broadcast", true);
    if (strTopic.empty()) throw SUsageError{"missing --topic (the bundle ID) of the broadcast"};
    rapidjson::StringBuffer buf;
    CJsonWriter w(buf);
    w.StartObject();
    WriteText(w, "channel_id", o.channel);
    WriteText(w, "topic", strTopic);
    if (o.priority >= 0) w.Key("priority"), w.Int(o.priority);
    if (o.expiration >= 0) w.Key("expiration"), w.Int64(o.expiration);
    w.Key("payload");
    if (!o.payload.empty()) {
        WritePayloadObject(o, w);
    } else {
        if (o.body.empty() && o.title.empty()) throw SUsageError{"a broadcast needs --body, --title or --payload"};
        w.StartObject();
        w.Key("aps");
        w.StartObject();
        w.Key("timestamp");
        w.Int64(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count());
        WriteText(w, "event", "update");
        w.Key("alert");
        w.StartObject();
        if (!o.title.empty()) WriteText(w, "title", o.title);
        if (!o.body.empty()) WriteText(w, "body", o.body);
        w.EndObject();
        w.EndObject();
        w.EndObject();
    }
    w.EndObject();
    return buf.GetString();
}

// The PushServer_SendJson message of the flags: --payload as the base (the
// APNs or Umeng payload, the FCM or Huawei message), the other flags on it.
std::string RichMessage(const SSendOptions& o, const std::string& strTopic) {
    std::string text = PayloadText(o.payload);
    rapidjson::Document base;
    if (!text.empty() && (base.Parse(text.c_str(), text.size()).HasParseError() || !base.IsObject()))
        throw SUsageError{"--payload is not a JSON object"};
    SRichOptions r;
    r.service = o.service;
    r.token = o.token;
    r.topic = strTopic;
    r.body = o.body;
    r.title = o.title;
    r.collapse_id = o.collapse_id;
    r.push_type = o.push_type;
    r.apns_id = o.apns_id;
    r.android_priority = o.android_priority;
    r.topic_target = o.topic_target;
    r.priority = o.priority;
    r.expiration = o.expiration;
    r.ttl = o.ttl;
    for (const auto& kv : o.data) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) throw SUsageError{"--data wants KEY=VALUE"};
        r.data.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    if (!text.empty()) r.pBase = &base;
    std::string json;
    std::string why = BuildRichMessage(r, json);
    if (why == "a topic target is for fcm") throw SUsageError{"--topic-target is for fcm"};
    if (!why.empty()) throw SUsageError{"--payload: " + why};
    return json;
}

}  // namespace

void ApplyProxies(CPlugin& plugin, const std::vector<std::string>& vecProxies) {
    for (const std::string& proxy : vecProxies) {
        // SERVICE=URL: that service's tunnel proxy.
        size_t eq = proxy.find('=');
        std::string service = eq == std::string::npos ? std::string() : proxy.substr(0, eq);
        static const char* const kProxyServices[] = {"apns", "fcm", "huawei", "umeng",
                                                     "google-oauth", "huawei-oauth", "*"};
        bool named = false;
        for (const char* name : kProxyServices) named |= service == name;
        if (named) {
            if (!plugin.SetServiceProxy) throw SUsageError{"the plug-in has no PushServer_SetServiceProxy"};
            if (plugin.SetServiceProxy(service.c_str(), proxy.c_str() + eq + 1) != 0)
                throw SUsageError{"--proxy " + service + "= refused: " + MaskUrlPasswords(proxy.substr(eq + 1))};
            continue;
        }
        // [http://][user:password@]host:port; the port is the last ':' after any '@'.
        size_t at = proxy.rfind('@');
        size_t colon = proxy.rfind(':');
        if (colon == std::string::npos || (at != std::string::npos && colon < at) || colon + 1 == proxy.size() ||
            proxy.find_first_not_of("0123456789", colon + 1) != std::string::npos)
            throw SUsageError{"--proxy wants [user:password@]host:port, got " + MaskUrlPasswords(proxy)};
        plugin.SetProxy(proxy.substr(0, colon).c_str(), std::atoi(proxy.c_str() + colon + 1));
    }
}

int RunSend(SSendOptions o) {
    bool json_open = false;  // the JSON object's reports went out, its end not yet
    try {
        const bool webpush = o.service == "webpush";
        if (!IsService(o.service) && !webpush)
            throw SUsageError{"unknown service \"" + o.service + "\" (apns, fcm, huawei, umeng, umeng-hd, webpush)"};
        SCredentials cred{o.team_id, o.key_id, o.key_file, o.topic, o.server_key, o.service_account,
                          o.app_id,  o.app_secret, o.app_key, o.master_secret};
        rapidjson::Document config;
        std::vector<SAppSetup> apps;
        if (!o.config.empty()) {
            ParseConfigFile(o.config, config);
            apps = ReadApps(config, o.sandbox);
        }
        // The app it sends for: its index in apps, -1 for app 0.
        int app = -1;
        if (!o.app.empty() && o.app != kDefaultApp) {
            auto it = std::find_if(apps.begin(), apps.end(), [&](const SAppSetup& a) { return a.name == o.app; });
            if (it == apps.end())
                throw SUsageError{"no app \"" + OneLine(o.app, 64) + "\" in " +
                                  (o.config.empty() ? std::string("(no --config)") : "config file " + o.config)};
            if (!it->services.count(o.service))
                throw SUsageError{"app \"" + it->name + "\" has no " + o.service + " credentials"};
            for (const std::string* flag : {&o.team_id, &o.key_id, &o.key_file, &o.server_key, &o.service_account,
                                            &o.app_id, &o.app_secret, &o.app_key, &o.master_secret})
                if (!flag->empty())
                    throw SUsageError{"--app takes the credentials of the config file's app: no credential flags"};
            app = static_cast<int>(it - apps.begin());
            cred = SCredentials{};
            cred.topic = o.topic.empty() ? it->topic : o.topic;
            if (o.service == "apns" && cred.topic.empty() && !it->apns_certificate)
                throw SUsageError{"missing APNs topic (--topic or apps." + it->name + ".apns.topic)"};
        } else if (!o.config.empty() && webpush) {
            // "webpush": {"vapid_key_file": .., "subject": ..}; flags win.
            auto w = config.IsObject() ? config.FindMember("webpush") : config.MemberEnd();
            if (config.IsObject() && w != config.MemberEnd() && w->value.IsObject()) {
                auto text = [&](const char* pName) {
                    auto m = w->value.FindMember(pName);
                    return m != w->value.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString())
                                                                            : std::string();
                };
                if (o.vapid_key.empty()) o.vapid_key = text("vapid_key_file");
                if (o.subject.empty()) o.subject = text("subject");
            }
        } else if (!o.config.empty()) {
            ApplyConfig(config, o.service, cred);
        }
        if (webpush && app >= 0) throw SUsageError{"webpush sends for app 0: give --vapid-key and --subject"};
        if (webpush && o.subscription.empty()) throw SUsageError{"missing --subscription (a file or its JSON)"};
        const std::string webpush_config = webpush ? WebPushAppConfig(o.vapid_key, o.subject) : std::string();
        const bool huawei_v3 = o.service == "huawei" && !o.push_type.empty();
        const bool broadcast = !o.channel.empty();
        if (huawei_v3 && (app < 0 || !apps[static_cast<size_t>(app)].huawei_v3))
            throw SUsageError{"--push-type for huawei needs an app whose huawei holds a service_account (--app NAME)"};
        if (broadcast && o.service != "apns") throw SUsageError{"--channel is for apns"};
        if (o.token.empty() && !broadcast && !webpush && (o.topic_target.empty() || o.service != "fcm"))
            throw SUsageError{"missing --token"};
        if (o.count < 1) throw SUsageError{"--count must be at least 1"};
        // Built before the plug-in starts: a wrong flag sends nothing.
        const std::string own_json =
            webpush     ? WebPushMessage(WebPushSubscription(o.subscription), PayloadText(o.payload.empty() ? o.body : o.payload),
                                         o.ttl, o.urgency, o.topic)
            : huawei_v3 ? HuaweiV3Message(o)
            : broadcast ? BroadcastMessage(o, cred.topic)
                        : std::string();

        CInitData setup;
        InitDataV20& init = setup.stInit;
        init.bSandBox = o.sandbox;
        if (app < 0 && !webpush) setup.AddService(o.service, cred);

        CPlugin plugin;
        StartPlugin(plugin, o.library, o.verbose, o.endpoints, o.cacert, init, &CRunReports::ReportCallback);
        const std::vector<int> app_ids = AddApps(plugin, apps);
        // App 0's Web Push: the Init calls have no fields for it.
        if (webpush && (!plugin.UpdateApp || plugin.UpdateApp(0, webpush_config.c_str()) != 0))
            throw SUsageError{"the plug-in refused the Web Push credentials (see -v)"};
        const int app_id = app < 0 ? 0 : app_ids[static_cast<size_t>(app)];
        if (o.retries < 0 || o.retries > 9) throw SUsageError{"--retries must be 0 to 9"};
        if (o.retries > 0) plugin.SetRetryPolicy(o.retries + 1, 60000, 300000);
        ApplyProxies(plugin, o.proxy);

        // The plug-in copies the record's texts.
        CMessageRecord message(o.service, SMessageTexts{o.token, cred.topic, o.body, o.title, o.subtitle, o.loc_key,
                                                        o.title_loc_key, o.ext, o.message, o.collapse_id});
        const int type = message.Type();
        const void* record = message.Record();
        const bool rich = !own_json.empty() || IsRich(o);
        const std::string rich_json = !own_json.empty() ? own_json : rich ? RichMessage(o, cred.topic) : std::string();
        if (rich && !plugin.SendJson) throw SUsageError{"the plug-in has no PushServer_SendJson"};

#if defined(_WIN32)
        bool show_progress = !o.json && o.count > 1 && _isatty(2) && !_isatty(1);
#else
        // Not over the report lines when both go to the terminal.
        bool show_progress = !o.json && o.count > 1 && isatty(2) && !isatty(1);
#endif
        SOutcome out;
        std::string refusal;  // why the plug-in refused the record
        Clock::time_point start = Clock::now();
        // Each copy's user value is when it was offered (ns after start): its
        // report gives its latency, and nothing is kept per copy.
        auto stamp = [&](Clock::time_point t) {
            return static_cast<intptr_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count());
        };
        // The reports as they come: written out and counted, never kept.
        CRunReports& reports = CRunReports::Get();
        // Each reason of a failure and how often it came, in order of first sight.
        std::vector<std::pair<std::string, size_t>> reasons;
        auto count_reason = [&](const std::string& strReason, size_t n) {
            auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& p) { return p.first == strReason; });
            if (it == reasons.end()) reasons.emplace_back(strReason, n);
            else it->second += n;
        };
        if (o.json) {
            rapidjson::StringBuffer head;
            rapidjson::Writer<rapidjson::StringBuffer> w(head);
            w.StartObject();
            w.Key("service");
            w.String(o.service.c_str());
            w.Key("app");
            w.String(app < 0 ? kDefaultApp : apps[static_cast<size_t>(app)].name.c_str());
            w.Key("reports");
            w.StartArray();
            // The writer wants its object and array closed: only the opening goes out.
            std::string text = head.GetString();
            std::fputs(text.c_str(), stdout);
            json_open = true;
        }
        // Whatever way the run ends, no report counts any more and every line is out.
        struct SReportsOff {
            ~SReportsOff() { CRunReports::Get().Close(); }
        } reports_off;
        reports.Open(o.json, start);
        // A copy refused while the plug-in is busy is offered again, until it
        // is taken or --timeout has passed since the start.
        const Clock::time_point offer_until =
            start + std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));
        const bool batched = plugin.SendAppMsgBatch && !rich && o.count > 1;
        // The copies in the order they go, refused ones first again: user values.
        std::vector<intptr_t> waiting;
        bool given_up = false;  // the record itself is refused: every copy would be
        auto refused_for_good = [&](int nWhy, size_t nCopies) {
            out.sent += nCopies;
            if (out.accepted == 0) {
                out.sent = static_cast<size_t>(o.count);
                refusal = RefusalText(nWhy);
                given_up = true;
            }
        };
        if (batched) {
            // 100 records a call: one hand-over to the plug-in's workers each.
            constexpr int kBatch = 100;
            std::vector<const void*> records(kBatch, record);
            std::vector<intptr_t> users;
            std::vector<int> ids(kBatch), whys(kBatch);
            intptr_t next = 0;
            size_t retry_at = 0;  // in waiting: the copies busy-refused the round before
            while (!given_up && (next < o.count || retry_at < waiting.size())) {
                users.clear();
                while (static_cast<int>(users.size()) < kBatch && retry_at < waiting.size())
                    users.push_back(waiting[retry_at++]);
                while (static_cast<int>(users.size()) < kBatch && next < o.count) users.push_back(next++);
                if (retry_at == waiting.size()) {
                    waiting.clear();
                    retry_at = 0;
                }
                const int n = static_cast<int>(users.size());
                Clock::time_point t = Clock::now();
                // Copies are alike: what goes to the plug-in is when each was offered.
                std::vector<intptr_t> stamps(users.size(), stamp(t));
                int taken = plugin.SendAppMsgBatch(app_id, type, records.data(), stamps.data(), n, ids.data(), whys.data());
                if (taken < 0) throw SUsageError{"the plug-in refused a batch of " + std::to_string(n) + " records"};
                size_t busy = 0;
                for (int k = 0; k < n && !given_up; ++k) {
                    if (ids[static_cast<size_t>(k)] > 0) {
                        ++out.sent;
                        ++out.accepted;
                    } else if (IsBusyRefusal(whys[static_cast<size_t>(k)]) && Clock::now() < offer_until) {
                        waiting.push_back(users[static_cast<size_t>(k)]);
                        ++busy;
                    } else {
                        refused_for_good(whys[static_cast<size_t>(k)], 1);
                    }
                }
                // Nothing taken: the workers catch up before the next offer.
                if (busy > 0 && taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (show_progress) Progress(reports.Outcomes(), static_cast<size_t>(o.count));
            }
        } else {
            for (int i = 0; i < o.count && !given_up; ++i) {
                Clock::time_point t = Clock::now();
                int id = -1;
                int why = PUSH_REFUSED_NONE;
                for (int attempt = 0; id <= 0; ++attempt) {
                    if (attempt > 0) {
                        if (Clock::now() >= offer_until) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    const intptr_t user = stamp(t);
                    if (app_id > 0)
                        id = rich ? plugin.SendAppJson(app_id, type, rich_json.c_str(), user)
                                  : plugin.SendAppMsg(app_id, type, record, user);
                    else
                        id = rich ? plugin.SendJson(type, rich_json.c_str(), user) : plugin.SendMsg(type, record, user);
                    if (id <= 0) why = plugin.LastRefusal();
                    if (id <= 0 && !IsBusyRefusal(why)) break;
                }
                if (id > 0) {
                    ++out.sent;
                    ++out.accepted;
                } else {
                    refused_for_good(why, 1);
                }
                if (show_progress && i % 64 == 0) Progress(reports.Outcomes(), static_cast<size_t>(o.count));
            }
        }
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));
        while (!reports.WaitOutcomes(out.accepted, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)))) {
            reports.FlushLines();
            if (Clock::now() >= deadline) break;
            if (show_progress) Progress(reports.Outcomes(), static_cast<size_t>(o.count));
        }
        if (show_progress) {
            Progress(reports.Outcomes(), static_cast<size_t>(o.count));
            std::fputc('\n', stderr);
        }
        // Reports after this point (UnInit's) are not this run's.
        reports.Close();
        const SReportTotals totals = reports.Totals();
        const size_t outcomes = totals.outcomes;
        out.delivered = totals.delivered;
        out.invalid = totals.invalid;
        for (const auto& p : totals.reasons) count_reason(p.first, p.second);
        // Before UnInit, so the in-flight and queue figures are those of the wait's end.
        std::string stats = plugin.ReadStats();
        plugin.UnInit();

        out.failed = out.sent - out.delivered;
        if (out.accepted < out.sent)
            count_reason("refused by the plug-in" + (refusal.empty() ? std::string() : ": " + refusal),
                         out.sent - out.accepted);
        if (outcomes < out.accepted)
            count_reason("no report within " + OneLine(std::to_string(static_cast<long>(o.timeout))) + " s",
                         out.accepted - outcomes);
        out.seconds = std::chrono::duration<double>(totals.last - start).count();
        out.p50_ms = totals.latencies.Percentile(0.50);
        out.p99_ms = totals.latencies.Percentile(0.99);
        double rate = out.seconds > 0 ? static_cast<double>(outcomes) / out.seconds : 0;
#if defined(_WIN32)
        FILETIME created, ended, kernel, user;
        GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
        auto ms = [](const FILETIME& t) {  // 100 ns units
            return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
        };
        double cpu_ms = ms(kernel) + ms(user);
        PROCESS_MEMORY_COUNTERS memory{};
        K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
        long long peak_rss_kb = static_cast<long long>(memory.PeakWorkingSetSize / 1024);
#else
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        long long peak_rss_kb = usage.ru_maxrss;
#endif

        if (o.json) {
            // The rest of the object the reports opened: a writer of its own, inside an object.
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            w.StartObject();
            w.Key("summary");
            w.StartObject();
            w.Key("sent"), w.Uint64(out.sent);
            w.Key("accepted"), w.Uint64(out.accepted);
            w.Key("delivered"), w.Uint64(out.delivered);
            w.Key("failed"), w.Uint64(out.failed);
            w.Key("invalid_tokens"), w.Uint64(out.invalid);
            w.Key("messages_per_second"), w.Double(rate);
            w.Key("latency_p50_ms"), w.Double(out.p50_ms);
            w.Key("latency_p99_ms"), w.Double(out.p99_ms);
            w.Key("cpu_ms_per_message"), w.Double(out.sent ? cpu_ms / static_cast<double>(out.sent) : 0);
            w.Key("peak_rss_kb"), w.Int64(peak_rss_kb);
            w.Key("failure_reasons");
            w.StartObject();
            for (const auto& p : reasons) w.Key(p.first.c_str()), w.Uint64(p.second);
            w.EndObject();
            w.EndObject();
            if (!stats.empty()) {
                w.Key("stats");  // the plug-in's Prometheus text, as it gave it
                w.String(stats.c_str(), static_cast<rapidjson::SizeType>(stats.size()));
            }
            w.EndObject();
            std::printf("],%s\n", buf.GetString() + 1);  // after its own "{"
            json_open = false;
        } else {
            std::printf("sent %zu, accepted %zu, delivered %zu, failed %zu, invalid tokens %zu\n", out.sent,
                        out.accepted, out.delivered, out.failed, out.invalid);
            for (const auto& p : reasons) std::printf("  failed %zu: %s\n", p.second, p.first.c_str());
            std::printf("%.1f messages/s, latency p50 %.1f ms, p99 %.1f ms\n", rate, out.p50_ms, out.p99_ms);
            if (!stats.empty()) std::printf("%s\n", StatsSummary(stats).c_str());
        }
        return out.delivered == out.sent ? kExitDelivered : kExitFailed;
    } catch (const SUsageError& e) {
        if (json_open) std::printf("]}\n");
        std::fprintf(stderr, "qelpush send: %s\n", OneLine(MaskUrlPasswords(e.text), 1000).c_str());
        return kExitUsage;
    }
}

int RunChannels(const SChannelOptions& o) {
    try {
        const bool create = o.action == "create", remove = o.action == "delete";
        if (!create && !remove && o.action != "list")
            throw SUsageError{"unknown action \"" + OneLine(o.action, 64) + "\" (create, list, delete)"};
        if (o.bundle.empty()) throw SUsageError{"missing --bundle"};
        if (remove == o.channel.empty())
            throw SUsageError{remove ? "delete needs --channel" : "--channel is for delete"};
        if (!create && o.storage >= 0) throw SUsageError{"--storage is for create"};
        if (o.storage > 1) throw SUsageError{"--storage is 0 or 1"};
        rapidjson::Document config;
        ParseConfigFile(o.config, config);
        std::vector<SAppSetup> apps = ReadApps(config, o.sandbox);
        int app = -1;
        CInitData setup;
        setup.stInit.bSandBox = o.sandbox;
        if (!o.app.empty() && o.app != kDefaultApp) {
            auto it = std::find_if(apps.begin(), apps.end(), [&](const SAppSetup& a) { return a.name == o.app; });
            if (it == apps.end()) throw SUsageError{"no app \"" + OneLine(o.app, 64) + "\" in config file " + o.config};
            if (!it->services.count("apns")) throw SUsageError{"app \"" + it->name + "\" has no apns credentials"};
            app = static_cast<int>(it - apps.begin());
        } else {
            SCredentials cred;
            if (!ApplyConfig(config, "apns", cred)) throw SUsageError{"config file " + o.config + " has no \"apns\""};
            if (cred.topic.empty()) cred.topic = o.bundle;  // the channels' bundle stands for the topic here
            setup.AddService("apns", cred);
        }

        CPlugin plugin;
        StartPlugin(plugin, o.library, o.verbose, o.endpoints, o.cacert, setup.stInit);
        const std::vector<int> app_ids = AddApps(plugin, apps);
        const int app_id = app < 0 ? 0 : app_ids[static_cast<size_t>(app)];
        if (!plugin.HasChannels()) {
            plugin.UnInit();
            throw SUsageError{"the plug-in has no broadcast channels (PushServer_ApnsCreateChannel)"};
        }
        char reason[256] = "";
        int rc;
        std::string out;
        if (create) {
            char id[65] = "";
            rc = plugin.ApnsCreateChannel(app_id, o.bundle.c_str(), o.storage < 0 ? 0 : o.storage, id, sizeof id,
                                          reason, sizeof reason);
            out = id;
        } else if (remove) {
            rc = plugin.ApnsDeleteChannel(app_id, o.bundle.c_str(), o.channel.c_str(), reason, sizeof reason);
            out = "deleted";
        } else {
            // The whole length comes back when the list outgrew the buffer.
            std::string buf(4096, '\0');
            rc = plugin.ApnsListChannels(app_id, o.bundle.c_str(), &buf[0], static_cast<int>(buf.size()));
            for (int attempt = 0; attempt < 3 && rc >= static_cast<int>(buf.size()); ++attempt) {
                buf.assign(static_cast<size_t>(rc) + 1, '\0');
                rc = plugin.ApnsListChannels(app_id, o.bundle.c_str(), &buf[0], static_cast<int>(buf.size()));
            }
            if (rc >= static_cast<int>(buf.size())) rc = -1;
            if (rc >= 0) out.assign(buf.c_str());
            if (rc > 0) rc = 0;
        }
        const int why = rc == 0 ? PUSH_REFUSED_NONE : plugin.LastRefusal();
        plugin.UnInit();
        if (rc != 0) {
            std::fprintf(stderr, "qelpush apns-channels: %s refused: %s%s%s\n", o.action.c_str(), RefusalText(why),
                         reason[0] ? ": " : "", OneLine(reason).c_str());
            return kExitFailed;
        }
        std::printf("%s\n", OneLine(out, out.size()).c_str());
        return kExitDelivered;
    } catch (const SUsageError& e) {
        std::fprintf(stderr, "qelpush apns-channels: %s\n", OneLine(MaskUrlPasswords(e.text), 1000).c_str());
        return kExitUsage;
    }
}

}  // namespace qelpush

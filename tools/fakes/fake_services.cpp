#include "fake_services.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(_WIN32)
#include <string.h>
#define strcasecmp _stricmp
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>


#if !defined(_WIN32)
extern char** environ;
#endif

namespace qelfakes {

namespace {

size_t Collect(void* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(static_cast<char*>(p), s * n);
    return s * n;
}

void WriteReply(rapidjson::Writer<rapidjson::StringBuffer>& w, const SReply& r) {
    w.StartObject();
    w.Key("status");
    w.Int(r.status);
    w.Key("body");
    w.String(r.body.c_str(), static_cast<rapidjson::SizeType>(r.body.size()));
    w.Key("headers");
    w.StartObject();
    for (const auto& h : r.headers) {
        w.Key(h.first.c_str());
        w.String(h.second.c_str());
    }
    w.EndObject();
    if (r.delayMs) {
        w.Key("delayMs");
        w.Int(r.delayMs);
    }
    if (!r.action.empty()) {
        w.Key("action");
        w.String(r.action.c_str());
    }
    if (r.dripMs) {
        w.Key("dripMs");
        w.Int(r.dripMs);
    }
    if (r.noLength) {
        w.Key("noLength");
        w.Bool(true);
    }
    if (r.bodyBytes) {
        w.Key("bodyBytes");
        w.Int64(r.bodyBytes);
    }
    if (!r.failTokens.empty()) {
        w.Key("failTokens");
        w.StartArray();
        for (const auto& t : r.failTokens) w.String(t.c_str(), static_cast<rapidjson::SizeType>(t.size()));
        w.EndArray();
    }
    w.EndObject();
}

std::string Str(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return std::string();
    auto it = v.FindMember(name);
    if (it == v.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}


// Standard base64, as the fake writes decrypted bodies.
std::string Base64Decode(const std::string& strText) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (char c : strText) {
        size_t d = kDigits.find(c);
        if (d == std::string::npos) continue;
        acc = (acc << 6) | static_cast<unsigned int>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}
}  // namespace

std::string ReadFile(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#if !defined(_WIN32)
int FreeLoopbackPort() {
    static std::atomic<unsigned> s_next{static_cast<unsigned>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 20000 + static_cast<int>(s_next.fetch_add(1) % 12000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}
#endif

std::string SRequest::Header(const std::string& strName) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), strName.c_str()) == 0) return h.second;
    return std::string();
}

int SRequest::HeaderCount(const std::string& strName) const {
    int n = 0;
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), strName.c_str()) == 0) ++n;
    return n;
}

std::string CFakeService::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void CFakeService::Script(const std::vector<SReply>& replies) { PostScript(replies, nullptr); }
void CFakeService::Script(const std::vector<SReply>& replies, const SReply& stDefault) {
    PostScript(replies, &stDefault);
}

void CFakeService::PostScript(const std::vector<SReply>& replies, const SReply* pDefault) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("service");
    w.String(m_name.c_str());
    w.Key("replies");
    w.StartArray();
    for (const auto& r : replies) WriteReply(w, r);
    w.EndArray();
    if (pDefault) {
        w.Key("default");
        WriteReply(w, *pDefault);
    }
    w.EndObject();
    m_owner.Control("POST", "/script", buf.GetString());
}

std::vector<SRequest> CFakeService::Requests(size_t nCount, int nTimeoutMs) {
    std::string text = m_owner.Control("GET", "/requests?service=" + m_name + "&count=" + std::to_string(nCount) +
                                                  "&timeoutMs=" + std::to_string(nTimeoutMs),
                                       "");
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    std::vector<SRequest> out;
    if (!doc.IsArray()) return out;
    for (const auto& v : doc.GetArray()) {
        SRequest r;
        r.method = Str(v, "method");
        r.path = Str(v, "path");
        r.query = Str(v, "query");
        r.httpVersion = Str(v, "httpVersion");
        r.body = Str(v, "body");
        if (v.HasMember("time")) r.timeMs = v["time"].GetInt64();
        if (v.HasMember("connection") && v["connection"].IsInt()) r.connection = v["connection"].GetInt();
        for (const auto& h : v["headers"].GetArray())
            r.headers.emplace_back(h[0].GetString(), h[1].GetString());
        if (v.HasMember("jwt") && v["jwt"].IsObject()) {
            const auto& j = v["jwt"];
            r.jwtParts = j["parts"].GetInt();
            r.jwtRaw = Str(j, "raw");
            r.jwtHeaderText = Str(j, "headerText");
            r.jwtClaimsText = Str(j, "claimsText");
            if (j.HasMember("signatureLength")) r.jwtSignatureLength = j["signatureLength"].GetInt();
            r.jwtVerified = j.HasMember("verified") && j["verified"].IsBool() && j["verified"].GetBool();
        }
        r.team = Str(v, "team");
        r.refusedForSharing = v.HasMember("refusedForSharing") && v["refusedForSharing"].IsBool() &&
                              v["refusedForSharing"].GetBool();
        if (v.HasMember("cert") && v["cert"].IsObject()) {
            r.certUid = Str(v["cert"], "uid");
            r.certSubject = Str(v["cert"], "subject");
            r.certFingerprint = Str(v["cert"], "fingerprint");
        }
        if (v.HasMember("sign") && v["sign"].IsObject()) {
            r.signExpected = Str(v["sign"], "expected");
            r.signGot = Str(v["sign"], "got");
        }
        if (v.HasMember("webpush") && v["webpush"].IsObject()) {
            const auto& w = v["webpush"];
            r.webpushKnown = w.HasMember("known") && w["known"].IsBool() && w["known"].GetBool();
            r.webpushError = Str(w, "error");
            if (w.HasMember("rs") && w["rs"].IsNumber()) r.webpushRecordSize = w["rs"].GetInt64();
            if (w.HasMember("plain") && w["plain"].IsString()) {
                r.webpushDecrypted = true;
                r.webpushPlain = Base64Decode(w["plain"].GetString());
            }
            if (w.HasMember("vapid") && w["vapid"].IsObject()) {
                const auto& j = w["vapid"];
                r.vapidVerified = j.HasMember("verified") && j["verified"].IsBool() && j["verified"].GetBool();
                r.vapidAud = Str(j, "aud");
                r.vapidSub = Str(j, "sub");
                r.vapidK = Str(j, "k");
                r.vapidWhy = Str(j, "why");
                if (j.HasMember("exp") && j["exp"].IsNumber()) r.vapidExp = j["exp"].GetInt64();
                if (j.HasMember("header") && j["header"].IsObject()) {
                    rapidjson::StringBuffer b;
                    rapidjson::Writer<rapidjson::StringBuffer> wr(b);
                    j["header"].Accept(wr);
                    r.vapidHeaderText = b.GetString();
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

int CFakeService::Connections() {
    rapidjson::Document doc;
    doc.Parse(m_owner.Control("GET", "/connections?service=" + m_name, "").c_str());
    return doc.IsObject() && doc.HasMember("connections") ? doc["connections"].GetInt() : -1;
}

int CFakeService::RefusedHandshakes() {
    rapidjson::Document doc;
    doc.Parse(m_owner.Control("GET", "/connections?service=" + m_name, "").c_str());
    return doc.IsObject() && doc.HasMember("refused") ? doc["refused"].GetInt() : -1;
}

int CFakeService::MaxConcurrent() {
    rapidjson::Document doc;
    doc.Parse(m_owner.Control("GET", "/concurrency?service=" + m_name, "").c_str());
    return doc.IsObject() && doc.HasMember("max") ? doc["max"].GetInt() : -1;
}

#if defined(_WIN32)
// Node runs the fakes on the machine that runs Wine, not in the Windows
// process: whoever started them hands over their first line (the ports, the
// CA file, the keys) in QELPUSH_FAKES, and stops them.
CFakeServices::CFakeServices(const std::string&, int) {
    const char* p = std::getenv("QELPUSH_FAKES");
    if (!p || !*p)
        throw std::runtime_error("on Windows the fakes run outside this process: set QELPUSH_FAKES to their "
                                 "first line (bash scripts/windows.sh demo does)");
    Attach(p);
}

CFakeServices::~CFakeServices() = default;
#else
CFakeServices::CFakeServices(const std::string& strScript, int nMaxSeconds) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::string script = strScript.empty() ? std::string(QELPUSH_FAKES_JS) : strScript;
    std::string max_seconds = std::to_string(nMaxSeconds);
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>("--max-seconds"),
                    const_cast<char*>(max_seconds.c_str()), nullptr};
    if (posix_spawnp(&m_pid, "node", &fa, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start node for the fake services");
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    m_stdin = in_pipe[1];

    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out_pipe[0]);
    Attach(line);
}

CFakeServices::~CFakeServices() {
    if (m_stdin >= 0) close(m_stdin);  // the fake ends when its stdin closes
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}
#endif

void CFakeServices::Attach(const std::string& line) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    if (!doc.IsObject()) throw std::runtime_error("the fake services did not start: " + line);
    m_control_port = doc["control"].GetInt();
    m_ca = Str(doc, "ca");
    m_apns_key = Str(doc["keys"], "apns");
    m_rsa_key = Str(doc["keys"], "rsa");
    m_huawei_service_account = Str(doc["keys"], "huaweiServiceAccount");
    m_client_ca = Str(doc, "clientCa");
    auto team = [&](const char* pName, SApnsTeam& t) {
        if (!doc.HasMember("teams") || !doc["teams"].HasMember(pName)) return;
        const auto& v = doc["teams"][pName];
        t = SApnsTeam{Str(v, "team"), Str(v, "kid"), Str(v, "key")};
    };
    team("A", m_team_a);
    team("B", m_team_b);
    auto client = [&](const char* pName, SClientCert& c) {
        if (!doc.HasMember("clientCerts") || !doc["clientCerts"].HasMember(pName)) return;
        const auto& v = doc["clientCerts"][pName];
        c = SClientCert{Str(v, "uid"), Str(v, "cert"), Str(v, "key"), Str(v, "p12"), Str(v, "p12PasswordFile")};
    };
    if (doc.HasMember("webpushSubscription") && doc["webpushSubscription"].IsObject()) {
        rapidjson::StringBuffer b;
        rapidjson::Writer<rapidjson::StringBuffer> w(b);
        doc["webpushSubscription"].Accept(w);
        m_subscription = b.GetString();
    }
    client("good", m_client_cert);
    client("untrusted", m_untrusted_client_cert);
    for (const auto& s : doc["services"].GetObject()) {
        std::string name = s.name.GetString();
        m_services[name].reset(new CFakeService(*this, name, s.value.GetInt()));
    }
}

std::string CFakeServices::NewSubscription(const std::string& strService) {
    return Control("POST", "/subscription?service=" + strService, "");
}

CFakeServices& CFakeServices::Get() {
    static CFakeServices s;
    return s;
}

CFakeService& CFakeServices::Service(const std::string& strName) {
    auto it = m_services.find(strName);
    if (it == m_services.end()) throw std::runtime_error("no fake service " + strName);
    return *it->second;
}

void CFakeServices::Reset() { Control("POST", "/reset", ""); }
void CFakeServices::Config(const std::string& strJson) { Control("POST", "/config", strJson); }

void CFakeServices::FcmQuota(int nPerWindow, int nWindowMs, int nRetryAfterSeconds, const std::string& strProject) {
    if (nPerWindow < 0) {
        Config("{\"fcmQuota\":null}");
        return;
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("fcmQuota");
    w.StartObject();
    w.Key("perWindow");
    w.Int(nPerWindow);
    w.Key("windowMs");
    w.Int(nWindowMs);
    if (nRetryAfterSeconds >= 0) {
        w.Key("retryAfter");
        w.Int(nRetryAfterSeconds);
    }
    if (!strProject.empty()) {
        w.Key("project");
        w.String(strProject.c_str(), static_cast<rapidjson::SizeType>(strProject.size()));
    }
    w.EndObject();
    w.EndObject();
    Config(buf.GetString());
}

CFakeServices::SQuotaCount CFakeServices::FcmQuotaCount(const std::string& strProject) {
    rapidjson::Document doc;
    doc.Parse(Control("GET", "/quota", "").c_str());
    SQuotaCount out;
    if (!doc.IsObject() || !doc.HasMember(strProject.c_str())) return out;
    const auto& c = doc[strProject.c_str()];
    if (c.HasMember("within") && c["within"].IsInt64()) out.within = c["within"].GetInt64();
    if (c.HasMember("limited") && c["limited"].IsInt64()) out.limited = c["limited"].GetInt64();
    return out;
}

std::map<std::string, std::string> CFakeServices::Endpoints() const {
    std::map<std::string, std::string> out;
    for (const auto& s : m_services) out[s.first] = s.second->BaseUrl();
    return out;
}

std::string CFakeServices::Control(const std::string& strMethod, const std::string& strPathQuery,
                                   const std::string& strBody) {
    CURL* h = curl_easy_init();
    std::string out;
    std::string url = "http://127.0.0.1:" + std::to_string(m_control_port) + strPathQuery;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    if (strMethod == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, strBody.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(strBody.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("fake services control failed: " + url);
    return out;
}

}  // namespace qelfakes

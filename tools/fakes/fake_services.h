// The local fake push services (fake_push_services.js beside this file),
// driven from C++: one Node process, one CFakeService handle per service to
// script its answers and read what it received. The process is stopped when
// the object goes. Used by the tests (one process per test binary) and by
// `qelpush demo` and `qelpush fake-services`.
#ifndef QEL_FAKE_SERVICES_H
#define QEL_FAKE_SERVICES_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelfakes {

struct SReply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    int delayMs = 0;
    std::string action;  // "", "hang", "close", "reset", "drip", "closeAfter", "closeOnNext"
    int dripMs = 0;
    long bodyBytes = 0;  // a body of that many 'x'
    bool noLength = false;  // no content-length: the body's end is the stream's
    // Huawei: the request's tokens among these fail, answered as the service does
    // (80000000 for none, 80300007 for all, 80100000 naming them otherwise).
    std::vector<std::string> failTokens;
    static SReply Status(int nStatus, std::string strBody = std::string()) {
        SReply r;
        r.status = nStatus;
        r.body = std::move(strBody);
        return r;
    }
    static SReply FailTokens(std::vector<std::string> vecTokens) {
        SReply r;
        r.failTokens = std::move(vecTokens);
        return r;
    }
    static SReply Action(std::string strAction) {
        SReply r;
        r.action = std::move(strAction);
        return r;
    }
};

struct SRequest {
    std::string method, path, query, httpVersion, body;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    long long timeMs = 0;
    int connection = 0;  // client port
    // APNs: the provider token as the fake's own ES256 verifier saw it (with
    // the key and key ID of the team it names);
    // Google OAuth: the grant's assertion, checked RS256 with the test RSA key;
    // Huawei v3: the bearer, checked PS256 with the service account's key and claims.
    int jwtParts = 0;
    std::string jwtRaw, jwtHeaderText, jwtClaimsText;
    int jwtSignatureLength = 0;
    bool jwtVerified = false;
    // APNs: the team the token was judged as, "A" or "B" ("" when the bearer
    // is no JWT at all, or absent), and whether it was refused (403
    // InvalidProviderToken) because its connection belongs to the other team.
    std::string team;
    bool refusedForSharing = false;
    // apns-cert: the client certificate of the connection: its subject's UID
    // and its SHA-256 fingerprint (upper-case hex bytes joined by ':').
    std::string certUid, certSubject, certFingerprint;
    // Umeng: the signature the fake computed itself, and the one received.
    std::string signExpected, signGot;
    // Web Push: whether the path named a subscription of the fake; the body
    // as the fake decrypted it with the subscription's keys (and why not,
    // and its header's record size); the VAPID JWT verified with the k=
    // key, its claims, and why it was refused.
    bool webpushKnown = false;
    bool webpushDecrypted = false;
    std::string webpushPlain, webpushError;
    long webpushRecordSize = 0;
    bool vapidVerified = false;
    std::string vapidAud, vapidSub, vapidK, vapidWhy, vapidHeaderText;
    long long vapidExp = 0;

    // First value of the header, name compared without case; "" when absent.
    std::string Header(const std::string& strName) const;
    int HeaderCount(const std::string& strName) const;
};

class CFakeServices;

// An APNs developer team of the fake: its IDs and the .p8 file of its key.
struct SApnsTeam {
    std::string teamId, keyId, keyFile;
};

// A client certificate made for the run, shaped like an Apple push
// certificate (the bundle ID as the subject's UID, RSA 2048): PEM files.
// The p12 files only for the trusted one; the p12's password is in the file
// p12PasswordFile, never printed.
struct SClientCert {
    std::string uid, certFile, keyFile, p12File, p12PasswordFile;
};

class CFakeService {
public:
    CFakeService(CFakeServices& owner, std::string strName, int nPort)
        : m_owner(owner), m_name(std::move(strName)), m_port(nPort) {}
    // "https://127.0.0.1:port"
    std::string BaseUrl() const;
    int Port() const { return m_port; }
    const std::string& Name() const { return m_name; }
    // Replies used in order, then stDefault (or the service's success answer).
    void Script(const std::vector<SReply>& replies);
    void Script(const std::vector<SReply>& replies, const SReply& stDefault);
    // Waits up to nTimeoutMs for nCount requests, then returns all so far.
    std::vector<SRequest> Requests(size_t nCount = 0, int nTimeoutMs = 0);
    // TLS connections accepted (apns-b: connections bound to team B).
    int Connections();
    // TLS handshakes that failed, e.g. apns-cert's without a trusted client certificate.
    int RefusedHandshakes();
    // Most requests under way at once (received, not yet answered or gone).
    int MaxConcurrent();

private:
    void PostScript(const std::vector<SReply>& replies, const SReply* pDefault);
    CFakeServices& m_owner;
    std::string m_name;
    int m_port;
};

class CFakeServices {
public:
    // strScript: path of fake_push_services.js; empty: the one of the source
    // tree. The fakes end by themselves after nMaxSeconds (0: never).
    explicit CFakeServices(const std::string& strScript = std::string(), int nMaxSeconds = 900);
    ~CFakeServices();
    CFakeServices(const CFakeServices&) = delete;
    CFakeServices& operator=(const CFakeServices&) = delete;

    // One process for the whole test binary.
    static CFakeServices& Get();

    CFakeService& Service(const std::string& strName);
    CFakeService& Apns() { return Service("apns"); }
    // Team B's requests on the APNs fake (the same port as Apns()): their own
    // records and scripts; Apns() holds team A's and unjudged ones.
    CFakeService& ApnsB() { return Service("apns-b"); }
    // APNs with certificate authentication: the handshake needs a client
    // certificate from ClientCaFile(); answers like Apns(), and 400
    // TopicDisallowed for an apns-topic the certificate does not cover.
    CFakeService& ApnsCert() { return Service("apns-cert"); }
    // APNs' channel management and broadcast hosts: channels kept per
    // bundle ID, provider tokens verified as Apns() does.
    CFakeService& ApnsChannels() { return Service("apns-channels"); }
    CFakeService& ApnsBroadcast() { return Service("apns-broadcast"); }
    CFakeService& Fcm() { return Service("fcm"); }
    CFakeService& GoogleOauth() { return Service("google-oauth"); }
    CFakeService& HuaweiOauth() { return Service("huawei-oauth"); }
    CFakeService& HuaweiPush() { return Service("huawei-push"); }
    CFakeService& Umeng() { return Service("umeng"); }
    // HTTPS fakes with a certificate from another CA, and one for another host.
    CFakeService& BadCa() { return Service("bad-ca"); }
    CFakeService& BadHost() { return Service("bad-host"); }
    // A browser's push service (HTTP/2 and HTTP/1.1) and one of HTTP/1.1 only.
    CFakeService& WebPush() { return Service("webpush"); }
    CFakeService& WebPushH1() { return Service("webpush-h1"); }
    // A new subscription of that push service, as PushSubscription.toJSON()
    // gives it (endpoint on "localhost"); its keys stay in the fake.
    std::string NewSubscription(const std::string& strService = "webpush");
    // The subscription the fake made at its start.
    const std::string& FirstSubscription() const { return m_subscription; }

    const std::string& CaFile() const { return m_ca; }
    const std::string& ApnsKeyFile() const { return m_apns_key; }
    const std::string& RsaKeyFile() const { return m_rsa_key; }
    // Huawei's service-account key file (JSON) whose JWTs the v3 endpoint takes.
    const std::string& HuaweiServiceAccountFile() const { return m_huawei_service_account; }
    // Team A: "TEAM123456", "KEYID12345", ApnsKeyFile(); the fake takes any
    // other team and key ID with that key as team A too, but team B's key ID.
    const SApnsTeam& ApnsTeamA() const { return m_team_a; }
    // Team B: its own key; its tokens must carry exactly its team and key ID.
    const SApnsTeam& ApnsTeamB() const { return m_team_b; }
    const std::string& ApnsKeyFileB() const { return m_team_b.keyFile; }
    // The CA whose client certificates ApnsCert() accepts.
    const std::string& ClientCaFile() const { return m_client_ca; }
    // "com.example.certapp", from ClientCaFile(), with a PKCS#12.
    const SClientCert& ClientCert() const { return m_client_cert; }
    // "com.example.otherapp", from another CA: ApnsCert() refuses it.
    const SClientCert& UntrustedClientCert() const { return m_untrusted_client_cert; }
    // Forget scripts, requests and counters of every service.
    void Reset();
    void Config(const std::string& strJson);
    // FCM v1's quota: at most nPerWindow sends of strProject ("": of each
    // project) per nWindowMs, 429 RESOURCE_EXHAUSTED beyond it, with
    // Retry-After nRetryAfterSeconds when it is 0 or more. nPerWindow < 0
    // ends it; Reset() too.
    void FcmQuota(int nPerWindow, int nWindowMs = 100, int nRetryAfterSeconds = -1,
                  const std::string& strProject = std::string());
    // A project's sends the quota let through, and those it refused.
    struct SQuotaCount {
        long long within = 0, limited = 0;
    };
    SQuotaCount FcmQuotaCount(const std::string& strProject);
    // Service name -> base URL, for every service the fake runs.
    std::map<std::string, std::string> Endpoints() const;
    int ControlPort() const { return m_control_port; }

    std::string Control(const std::string& strMethod, const std::string& strPathQuery,
                        const std::string& strBody);

private:
    // Takes the ports, CA file and keys from the fake's first line.
    void Attach(const std::string& line);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_control_port = 0;
    std::string m_ca, m_apns_key, m_rsa_key, m_client_ca, m_huawei_service_account, m_subscription;
    SApnsTeam m_team_a, m_team_b;
    SClientCert m_client_cert, m_untrusted_client_cert;
    std::map<std::string, std::unique_ptr<CFakeService>> m_services;
};

std::string ReadFile(const std::string& strPath);

#if !defined(_WIN32)
// A TCP port on 127.0.0.1 that nothing listens on now, for a server a test
// (or the demo) starts. Taken below the kernel's range of ephemeral ports,
// where the outgoing connections of tests running beside it cannot hold it.
int FreeLoopbackPort();
#endif

}  // namespace qelfakes

#endif

// APNs: one HTTP/2 request per message, authenticated by an ES256
// provider token or by a TLS client certificate. Several workers send at
// once; they share the atomic latest-send result (hold-back after 403/500),
// the un-initialised flag and the provider token: the key is parsed once,
// and one token serves every request for 50 minutes (one worker renews it
// while the others go on with the old one), or until APNs says it is
// expired or invalid. With a certificate no token is made: the requests
// carry its identity, and connections are kept apart by its fingerprint.
#ifndef QEL_PUSH_APNS_TOKEN_MGR_H
#define QEL_PUSH_APNS_TOKEN_MGR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message/push_json_message.h"
#include "message/push_msg_center_mgr.h"
#include "net/push_http.h"
#include "push_apns_credential.h"
#include "util/push_crypto.h"

namespace Qel {
namespace Push_Server {

// Result of a send that asks the next sends to hold back.
constexpr int kApnsReconnect = 2;
// How long before a certificate's end its warnings begin.
constexpr long long kApnsCertWarningSeconds = 30LL * 86400;

class CAPNSTokenMgr : public CMsgCenterMgr {
public:
    // Any argument may be null: its field stays empty.
    CAPNSTokenMgr(const char* pTeamID, const char* pKeyID, const char* pAuthKey);
    // An app's credential, loaded and checked (push_apns_credential.h).
    explicit CAPNSTokenMgr(const SApnsCredential& stCredential);
    ~CAPNSTokenMgr() override;

    // -1 when the team or key ID could not stand in the token's JSON. A
    // certificate within 30 days of its end is warned of here.
    int Init() override;
    void SendMsgToMPU(_MSG_STRUCT_& stMsg) override;
    // With a certificate that names its app: a message without a topic
    // goes to the certificate's UID.
    bool TopicOptional() const override;
    std::string ConnectionKey() const override { return m_connection_key; }
    bool IsCertificateMode() const { return m_cert_mode; }

    // One level-4 line when the certificate ends within 30 days and none
    // was written in the day before tNow; every request checks, at the cost
    // of one atomic read.
    void WarnOfExpiry(std::time_t tNow);

    std::string MakeJsonMessage(const _MSG_STRUCT_& stMsg);
    // The request of a message, headers in APNs' order. False, with one
    // level-5 line, when its collapse ID holds a control character. With a
    // certificate there is no authorization line (pAuthLine unused).
    bool MakeRequest(const _MSG_STRUCT_& stMsg, const std::shared_ptr<const std::string>& pAuthLine,
                     SHttpRequest& stRequest);
    // The request of a checked JSON message, headers in the same order.
    bool MakeJsonRequest(const char* pJson, const std::shared_ptr<const std::string>& pAuthLine,
                         SHttpRequest& stRequest);
    // The same with the provider token's text (its line made or reused here).
    bool MakeRequest(const _MSG_STRUCT_& stMsg, const std::string& strProviderToken, SHttpRequest& stRequest) {
        return MakeRequest(stMsg, m_cert_mode ? nullptr : AuthorizationLine(strProviderToken), stRequest);
    }
    bool MakeJsonRequest(const char* pJson, const std::string& strProviderToken, SHttpRequest& stRequest) {
        return MakeJsonRequest(pJson, m_cert_mode ? nullptr : AuthorizationLine(strProviderToken), stRequest);
    }

    // Channel management (create, delete, list) for a bundle ID, on the
    // channels endpoint of the provider's environment, with its credential.
    // False, with one line, when no provider token can be signed or a value
    // cannot go on the wire.
    enum class EChannelOp { Create, Delete, List };
    bool MakeChannelRequest(EChannelOp eOp, const std::string& strBundleId, int nStoragePolicy,
                            const std::string& strChannelId, SHttpRequest& stRequest);

    // The encoded ES256 signature (86 characters), or empty.
    static std::string AuthkeySign(const std::string& strSigningInput, const std::string& strAuthKey);
    static std::string AuthkeySign(const std::string& strSigningInput, EVP_PKEY* pKey);
    // header.claims.signature, or empty when no signature could be made.
    static std::string MakeJwtToken(const std::string& strKeyID, const std::string& strTeamID,
                                    const std::string& strAuthKey);
    static std::string MakeJwtToken(const std::string& strKeyID, const std::string& strTeamID, EVP_PKEY* pKey);

protected:
    // While the last result asks for it (403, 500, no provider token).
    bool IsHolding() const override;
    void LogHoldBack() override;
    void LogHoldReleased() override;
    // The provider token, then the request; the last result becomes 2 when
    // no token can be signed.
    bool PrepareRequest(_MSG_STRUCT_& stMsg, SHttpRequest& stRequest, SMsgContext& stContext) override;
    // The last result: the status, or 2 (hold back) after 403 and 500; a
    // 500 asks for the message to be queued again with its ID.
    void JudgeAnswer(_MSG_STRUCT_& stMsg, SMsgContext& stContext, SHttpResult& stResult) override;

private:
    // A broadcast's request, from its checked message.
    bool MakeBroadcastRequest(const SApnsJson& stMsg, const std::shared_ptr<const std::string>& pAuthLine,
                              SHttpRequest& stRequest);
    // The kept provider token, made anew when missing or older than its lifetime.
    std::string ProviderToken();
    // After APNs refused the token of tag nTag (TokenTag): the next request signs a new one.
    void DropProviderToken(size_t nTag);
    // The "authorization" line of strToken, one for all the requests that carry it.
    std::shared_ptr<const std::string> AuthorizationLine(const std::string& strToken);
    // The kept token's authorization line and its tag, one lock and no copy
    // while the token is fresh (made anew as ProviderToken does); null when
    // no token can be signed.
    std::shared_ptr<const std::string> RequestLine(size_t& nTag);
    static size_t TokenTag(const std::string& strToken) { return std::hash<std::string>()(strToken); }
    // What every request carries beside its headers: the connection key,
    // the certificate and the owner; and the expiry check.
    void ApplyCredential(SHttpRequest& stRequest);
    // Puts vecLines (first among the request's lines) on stRequest as a
    // shared block; false without memory.
    bool Share(std::vector<std::string>&& vecLines, SHttpRequest& stRequest);

    std::string m_team_id;
    std::string m_key_id;
    std::string m_auth_key;  // PEM, kept only when it does not parse (for its log line); a secret
    std::atomic<int> m_last_send_result{0};
    CPkey m_key;
    std::mutex m_token_mutex;
    std::condition_variable m_token_cond;
    std::string m_connection_key;  // "" shares connections by endpoint
    // The header lines its requests share (content type, topic, provider token, ...).
    CSharedHeaders m_shared_headers;
    // Certificate mode.
    bool m_cert_mode = false;
    std::shared_ptr<const SClientIdentity> m_identity;
    std::string m_cert_uid;   // the default topic; may be ""
    std::string m_cert_name;  // the UID, or the fingerprint's start, for log lines
    std::time_t m_not_after = 0;
    std::atomic<long long> m_next_expiry_warning{std::numeric_limits<long long>::max()};
    std::string m_token;  // never logged
    size_t m_token_tag = 0;  // TokenTag(m_token)
    std::shared_ptr<const std::string> m_token_line;  // m_token's authorization line; never logged
    std::shared_ptr<const std::string> m_auth_line;  // of m_auth_line_token; never logged
    std::string m_auth_line_token;
    std::chrono::steady_clock::time_point m_token_made;
    bool m_token_renewing = false;
};

}  // namespace Push_Server
}  // namespace Qel

#endif

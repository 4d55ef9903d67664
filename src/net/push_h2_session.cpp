// The connection's nghttp2 session: its set-up and callbacks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "push_h2_connection.h"
#include "push_http.h"
#include "util/push_log.h"

namespace Qel {
namespace Push_Server {
namespace H2 {

namespace {

const size_t kMaxGoawayDebugBytes = 256;
const int32_t kLocalWindow = 16 << 20;  // answers never wait for a WINDOW_UPDATE

struct SCallbacksDelete {
    void operator()(nghttp2_session_callbacks* p) const { nghttp2_session_callbacks_del(p); }
};
struct SOptionDelete {
    void operator()(nghttp2_option* p) const { nghttp2_option_del(p); }
};

// A connection carries at most this many streams whatever the peer allows.
const size_t kMaxStreamsPerConnection = 1000;

// Frames that carry no answer a peer may send on a connection: this many,
// a few for each stream started (its WINDOW_UPDATEs, an RST_STREAM), and a
// few for each second it is open (PINGs, SETTINGS). Counted over the whole
// connection, so answers late by a long round trip still count against the
// streams they answer. More is a flood nghttp2 does not stop (PINGs read as
// fast as they come, WINDOW_UPDATE, empty DATA), which would keep a loop
// thread from the other connections.
const size_t kIdleFramesBase = 1000;
const size_t kIdleFramesPerStream = 4;
const size_t kIdleFramesPerSecond = 100;

}  // namespace

bool CConnection::SetUpSession() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return false;
    std::unique_ptr<nghttp2_session_callbacks, SCallbacksDelete> cbs(raw);
    nghttp2_session_callbacks_set_on_header_callback(raw, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, OnData);
    nghttp2_session_callbacks_set_on_begin_frame_callback(raw, OnBeginFrame);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, OnStreamClose);
    nghttp2_option* opt_raw = nullptr;
    if (nghttp2_option_new(&opt_raw) != 0) return false;
    std::unique_ptr<nghttp2_option, SOptionDelete> opt(opt_raw);
    // Until the peer's SETTINGS come nothing is started, so no stream can
    // run past its limit.
    nghttp2_option_set_peer_max_concurrent_streams(opt_raw, 1);
    // nghttp2's flood guards, at their defaults, end the session: 1000
    // queued PING and SETTINGS ACKs (Flush leaves them queued while the
    // peer does not read), 8 CONTINUATION frames after a HEADERS.
    nghttp2_option_set_max_outbound_ack(opt_raw, 1000);
    nghttp2_option_set_max_continuations(opt_raw, 8);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_client_new2(&session, raw, this, opt_raw) != 0) return false;
    m_session.reset(session);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kLocalWindow);
    return true;
}

int CConnection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!t) return 0;
    auto is = [&](const char* p) { return namelen == std::strlen(p) && std::memcmp(name, p, namelen) == 0; };
    if (is(":status")) {
        long status = 0;
        for (size_t i = 0; i < valuelen && i < 3; ++i) status = status * 10 + (value[i] - '0');
        if (valuelen == 3 && status >= 200) t->nStatus = status;
        return 0;
    }
    if (is("content-length")) {
        size_t cap = t->nCap;
        if (valuelen > 12 || std::strtoull(std::string(reinterpret_cast<const char*>(value), valuelen).c_str(),
                                           nullptr, 10) > cap) {
            t->bTooLarge = true;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
        }
        return 0;
    }
    if (is("apns-id") || is("retry-after") || is("apns-channel-id")) {
        std::string line(reinterpret_cast<const char*>(name), namelen);
        line += ": ";
        line.append(reinterpret_cast<const char*>(value), std::min<size_t>(valuelen, 4 * kMaxKeptHeaderBytes));
        KeepAnswerHeader(line.data(), line.size(), t->Texts());
    }
    return 0;
}

int CConnection::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, id));
    if (!t || t->bTooLarge) return 0;
    size_t cap = t->nCap;
    size_t kept = t->pResult ? t->pResult->strBody.size() : 0;
    if (len > cap - std::min(cap, kept)) {
        t->bTooLarge = true;
        if (t->pResult) t->pResult->strBody.clear();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
    }
    t->Texts().strBody.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int CConnection::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<CConnection*>(user);
    bool answers = hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION || hd->type == NGHTTP2_GOAWAY ||
                   (hd->type == NGHTTP2_DATA && (hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM)));
    if (answers) return 0;
    size_t allowed = kIdleFramesBase + kIdleFramesPerStream * self->m_streams_started;
    if (++self->m_idle_frames <= allowed) return 0;
    // Past the part a clock read is not needed for.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - self->m_opened).count();
    allowed += kIdleFramesPerSecond * static_cast<size_t>(seconds);
    if (self->m_idle_frames <= allowed) return 0;
    PUSH_LOG(LOG_ERROR, "HTTP/2 peer %s sent %zu frames that carry no answer, for %zu streams in %lld s: a flood",
             self->m_label.c_str(), self->m_idle_frames, self->m_streams_started,
             static_cast<long long>(seconds));
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int CConnection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<CConnection*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
            self->m_limit = std::min<size_t>(
                kMaxStreamsPerConnection,
                nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
            if (self->m_state == EState::Connecting) {
                self->m_state = EState::Ready;
                self->m_idle_since = Clock::now();
            }
            break;
        case NGHTTP2_GOAWAY: {
            const nghttp2_goaway& g = frame->goaway;
            std::string debug(reinterpret_cast<const char*>(g.opaque_data), std::min(g.opaque_data_len, kMaxGoawayDebugBytes));
            PUSH_LOG(LOG_WARN, "GOAWAY from %s: error %u (%s), last stream %d, \"%s\"", self->m_label.c_str(),
                     g.error_code, nghttp2_http2_strerror(g.error_code), g.last_stream_id,
                     LogSafe(debug, kMaxGoawayDebugBytes).c_str());
            if (self->m_state == EState::Ready || self->m_state == EState::Connecting) self->m_state = EState::Draining;
            break;
        }
        default:
            break;
    }
    return 0;
}

int CConnection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            auto* self = static_cast<CConnection*>(user);
            self->m_we_ended = true;
            std::string why(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                            std::min(frame->goaway.opaque_data_len, kMaxGoawayDebugBytes));
            PUSH_LOG(LOG_ERROR, "HTTP/2 session with %s ended: %s (%s)", self->m_label.c_str(),
                     nghttp2_http2_strerror(frame->goaway.error_code), LogSafe(why, kMaxGoawayDebugBytes).c_str());
        }
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    auto* t = static_cast<STransfer*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!t) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // Ours are CANCELs; any other code is nghttp2's, for an answer that broke the protocol.
        if (frame->rst_stream.error_code != NGHTTP2_CANCEL) t->bBroken = true;
        return 0;
    }
    ++static_cast<CConnection*>(user)->m_streams_started;
    // The transfer limit runs from here.
    t->bWritten = true;
    t->tWritten = Clock::now();
    return 0;
}

int CConnection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<CConnection*>(user);
    CTransferPtr t = self->Take(id);
    if (!t) return 0;  // ended by its time limit or the stop
    CLoop& loop = self->m_loop;
    // Refused, above a GOAWAY's last stream (nghttp2 reports those as
    // refused too), or never written: the server did not process it.
    if (!t->bWritten || code == NGHTTP2_REFUSED_STREAM) {
        loop.Resend(std::move(t), self);
        return 0;
    }
    if (t->bTooLarge) {
        PUSH_LOG(LOG_ERROR, "answer of %s is longer than %zu bytes: transfer ended",
                 LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(),
                 t->nCap);
        t->nStatus = 0;
        loop.Finish(std::move(t), CURLE_FILESIZE_EXCEEDED, false);
        return 0;
    }
    if (t->bBroken) {
        // Whatever status came first, this is no answer; the server may
        // have processed the request, so it is not sent again.
        PUSH_LOG(LOG_ERROR, "answer of %s broke HTTP/2 (%s): stream reset",
                 LogSafe(MaskUrlPassword(t->stRequest.strUrl)).c_str(), nghttp2_http2_strerror(code));
        t->nStatus = 0;
        loop.Finish(std::move(t), CURLE_HTTP2_STREAM, false);
        return 0;
    }
    if (t->nStatus >= 200) self->Worked();
    if (code == NGHTTP2_NO_ERROR && t->nStatus >= 200) {
        loop.Succeed(std::move(t));
        return 0;
    }
    // A status that arrived before a failure stays: APNs judges by it alone.
    loop.Finish(std::move(t), CURLE_HTTP2_STREAM, false);
    return 0;
}

ssize_t CConnection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto* t = static_cast<STransfer*>(source->ptr);
    const std::string& body = t->stRequest.strBody;
    size_t n = std::min(length, body.size() - t->nBodySent);
    if (n) std::memcpy(buf, body.data() + t->nBodySent, n);
    t->nBodySent += n;
    if (t->nBodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace H2
}  // namespace Push_Server
}  // namespace Qel

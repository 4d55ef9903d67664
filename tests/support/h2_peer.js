#!/usr/bin/env node
// One HTTPS server on 127.0.0.1 for the HTTP/2 engine's connection events,
// with the certificate of the fakes' run (server.pem, server.key in DIR).
//
//   node h2_peer.js '{"dir":DIR,"mode":"h2"|"h1"|"noalpn"|"mute","maxStreams":N,
//                     "delayMs":D,"hang":false,"event":{"at":K,"kind":...}}'
//
// kind: "goaway" (GOAWAY naming "last" streams of this connection as the
// last processed, or every stream when "last" is absent), "rst" (RST_STREAM
// with "code" on the K-th stream), "tcpreset" (the TCP connection reset),
// "settings" (SETTINGS_MAX_CONCURRENT_STREAMS "value").
//
// mode "raw": a TLS server with ALPN h2 that writes hand-built frames, as
// "raw" says: "closeBeforeSettings" (TLS, then the socket closed),
// "badSettings" (SETTINGS_MAX_FRAME_SIZE=100), "doubleStatus" (every
// request answered with :status 200 and :status 500), "lateWindows" (every
// request answered after "delayMs", three WINDOW_UPDATEs first, as a server
// a long round trip away), "flood" (after the
// first request's HEADERS, frames of kind "flood" - ping, settings, rst,
// window, emptydata, continuation - for "floodMs", reading what comes only
// when "read"; then the socket closed). It prints {"open","conn"} and
// {"closed","conn"} per connection, {"stream","conn","sid"} per HEADERS
// received, {"flood","conn","ended":"client"|"time","mb"} when a flood ends.
// The h2 mode prints {"open"} and {"closed"} lines too.
// TLS: "cert" names the server's certificate in DIR ("server" when absent);
// "clientCa" (a file in DIR) makes the h2 and h1 modes require a client
// certificate it issued; "maxTls" caps the version ("TLSv1.2"). The h2
// mode's {"open"} line names the client certificate's subject CN
// ("subject", "" for none); the h1 mode's request lines name it too.
// Answers by path: "hangPrefix" never answered, "slowPrefix" after
// "slowMs", the rest after "delayMs". A stream (h1: a request) that ends
// unanswered prints {"reset","path","conn","code"} (h1: code 0).
// First stdout line {"port":P}; then one line per request:
// {"path","conn","sid","ms","version","refused","over"[,"busy"]}: refused when the
// server told the client it did not process it, over when the stream came
// beyond the limit the client had acknowledged; and {"goaway","conn","last"}
// when a GOAWAY went out: streams of that connection above "last" count as
// refused, whenever they came. Ends when stdin closes.
'use strict';
const fs = require('fs');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const tls = require('tls');
const path = require('path');

const cfg = JSON.parse(process.argv[2]);
const certName = cfg.cert || 'server';
const key = fs.readFileSync(path.join(cfg.dir, `${certName}.key`));
const cert = fs.readFileSync(path.join(cfg.dir, `${certName}.pem`));
// What the h2 and h1 modes add to their TLS options.
const tlsExtra = {};
if (cfg.clientCa) {
  tlsExtra.ca = fs.readFileSync(path.join(cfg.dir, cfg.clientCa));
  tlsExtra.requestCert = true;
  tlsExtra.rejectUnauthorized = true;
}
if (cfg.maxTls) tlsExtra.maxVersion = cfg.maxTls;
const subjectOf = (sock) => {
  const c = sock && sock.getPeerCertificate ? sock.getPeerCertificate() : null;
  return (c && c.subject && c.subject.CN) || '';
};
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const ev = cfg.event || {};
let arrivals = 0;
let nextConn = 0;
const sockets = [];

function later(fn, p) {
  if (cfg.hang) return;
  if (cfg.hangPrefix && p && p.startsWith(cfg.hangPrefix)) return;
  const slow = cfg.slowPrefix && p && p.startsWith(cfg.slowPrefix);
  setTimeout(fn, slow ? cfg.slowMs : (cfg.delayMs || 0));
}

function frame(type, flags, sid, payload) {
  const b = Buffer.alloc(9 + payload.length);
  b.writeUIntBE(payload.length, 0, 3);
  b[3] = type;
  b[4] = flags;
  b.writeUInt32BE(sid & 0x7fffffff, 5);
  payload.copy(b, 9);
  return b;
}
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const NONE = Buffer.alloc(0);
const STATUS_200 = Buffer.from([0x88]);  // HPACK static table entry 8
const STATUS_500 = Buffer.from([0x8e]);  // entry 14

function flood(s, conn, sid) {
  const units = {
    ping: frame(6, 0, 0, Buffer.alloc(8)),
    settings: frame(4, 0, 0, NONE),
    rst: frame(3, 0, sid, u32(8)),
    window: frame(8, 0, 0, u32(1)),
    emptydata: frame(0, 0, sid, NONE),
    continuation: frame(9, 0, sid, NONE),
  };
  const unit = units[cfg.flood];
  if (cfg.flood === 'emptydata') s.write(frame(1, 4, sid, STATUS_200));
  if (cfg.flood === 'continuation') s.write(frame(1, 0, sid, STATUS_200));  // no END_HEADERS
  const chunk = Buffer.concat(Array(Math.ceil(65536 / unit.length)).fill(unit));
  if (!cfg.read) s.pause();
  const t0 = Date.now();
  let bytes = 0;
  let done = false;
  const finish = (how) => {
    if (done) return;
    done = true;
    out({ flood: true, conn, ended: how, mb: Math.round(bytes / 1e6) });
    s.destroy();
  };
  s.on('close', () => finish('client'));
  const pump = () => {
    while (!done) {
      if (Date.now() - t0 >= cfg.floodMs) return finish('time');
      bytes += chunk.length;
      if (!s.write(chunk)) {
        s.once('drain', pump);
        return;
      }
    }
  };
  setTimeout(() => finish('time'), cfg.floodMs);  // a writer that never drains
  pump();
}

function rawConnection(s) {
  const conn = ++nextConn;
  out({ open: true, conn, ms: Date.now() });
  s.on('close', () => out({ closed: true, conn, ms: Date.now() }));
  s.on('error', () => {});
  if (cfg.raw === 'closeBeforeSettings') {
    s.destroy();
    return;
  }
  const settings = cfg.raw === 'badSettings' ? Buffer.concat([Buffer.from([0, 5]), u32(100)]) : NONE;
  s.write(frame(4, 0, 0, settings));
  let buf = NONE;
  let preface = false;
  let flooding = false;
  s.on('data', (d) => {
    if (flooding) return;  // read and dropped
    buf = Buffer.concat([buf, d]);
    if (!preface) {
      if (buf.length < 24) return;
      buf = buf.subarray(24);
      preface = true;
    }
    while (buf.length >= 9 && !flooding) {
      const len = buf.readUIntBE(0, 3);
      if (buf.length < 9 + len) break;
      const type = buf[3], flags = buf[4], sid = buf.readUInt32BE(5) & 0x7fffffff;
      buf = buf.subarray(9 + len);
      if (type === 4 && !(flags & 1)) s.write(frame(4, 1, 0, NONE));
      if (type !== 1) continue;
      out({ stream: true, conn, sid });
      if (cfg.raw === 'doubleStatus') {
        s.write(frame(1, 5, sid, Buffer.concat([STATUS_200, STATUS_500])));
      } else if (cfg.raw === 'lateWindows') {
        setTimeout(() => {
          if (s.destroyed) return;
          s.write(Buffer.concat([frame(8, 0, sid, u32(1)), frame(8, 0, 0, u32(1)), frame(8, 0, 0, u32(1)),
            frame(1, 5, sid, STATUS_200)]));
        }, cfg.delayMs || 0);
      } else if (cfg.raw === 'flood') {
        flooding = true;
        flood(s, conn, sid);
      }
    }
  });
}

let server;
if (cfg.mode === 'raw') {
  server = tls.createServer({ key, cert, ALPNProtocols: ['h2'] }, rawConnection);
} else if (cfg.mode === 'mute') {
  // h2 by ALPN and one empty SETTINGS frame, then silence: no PING answer,
  // no SETTINGS ACK, no answer at all.
  server = tls.createServer({ key, cert, ALPNProtocols: ['h2'] }, (s) => {
    s.write(Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0]));
    s.on('data', () => {});
    s.on('error', () => {});
  });
} else if (cfg.mode === 'h1' || cfg.mode === 'noalpn') {
  const opts = Object.assign({ key, cert }, tlsExtra);
  if (cfg.mode === 'h1') opts.ALPNProtocols = ['http/1.1'];
  // busy: connections carrying a request when this one came, itself
  // included, as the server sees them, not from arrival times (a timer may
  // fire early against Date.now() on a busy machine). A socket counts once:
  // the next request on it may be read before the last answer's 'finish'.
  const under = new Map();  // socket -> requests not yet answered
  server = https.createServer(opts, (req, res) => {
    const sock = req.socket;
    under.set(sock, (under.get(sock) || 0) + 1);
    let done = false;
    const end = () => {
      if (done) return;
      done = true;
      const n = under.get(sock) - 1;
      if (n) under.set(sock, n); else under.delete(sock);
    };
    let answered = false;
    res.on('finish', () => { answered = true; end(); });
    res.on('close', () => {
      if (!answered) out({ reset: true, path: req.url, conn: sock.remotePort, code: 0 });
      end();
    });
    const now = under.size;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      out({ path: req.url, conn: req.socket.remotePort, sid: 0, ms: Date.now(), version: req.httpVersion,
        refused: false, over: false, busy: now, subject: subjectOf(req.socket) });
      later(() => { res.writeHead(200, { 'content-type': 'application/json' }); res.end('{}'); }, req.url);
    });
  });
} else {
  const settings = { maxConcurrentStreams: cfg.maxStreams || 1000 };
  const h2 = http2.createSecureServer(Object.assign({ key, cert, settings, peerMaxConcurrentStreams: 2000 }, tlsExtra));
  // The TCP sockets come through here, so that one can be reset.
  server = net.createServer((s) => { sockets.push(s); h2.emit('connection', s); });
  h2.on('tlsClientError', () => {});
  h2.on('sessionError', () => {});
  h2.on('session', (session) => {
    session.qConn = ++nextConn;
    session.qOpen = 0;
    session.qLimit = settings.maxConcurrentStreams;
    session.qFirst = 0;
    session.qLast = Infinity;
    session.qSocket = sockets.shift();
    session.on('error', () => {});
    out({ open: true, conn: session.qConn, ms: Date.now(), subject: subjectOf(session.socket) });
    session.on('close', () => out({ closed: true, conn: session.qConn, ms: Date.now() }));
  });
  h2.on('stream', (stream, headers) => {
    const session = stream.session;
    session.qOpen++;
    if (!session.qFirst) session.qFirst = stream.id;
    let answered = false;
    stream.on('close', () => {
      session.qOpen--;
      if (!answered) out({ reset: true, path: headers[':path'], conn: session.qConn, code: stream.rstCode });
    });
    stream.on('error', () => {});
    const n = ++arrivals;
    const rec = { path: headers[':path'], conn: session.qConn, sid: stream.id, ms: Date.now(), version: '2.0',
      refused: false, over: session.qOpen > session.qLimit };
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      if (n === ev.at) {
        answered = true;  // an event's own stream reports itself
        if (ev.kind === 'goaway') {
          const last = ev.last === undefined ? 2147483647 : session.qFirst + 2 * (ev.last - 1);
          session.qLast = last;
          out({ goaway: true, conn: session.qConn, last });
          session.goaway(http2.constants.NGHTTP2_NO_ERROR, last, Buffer.from('{"reason":"Shutdown"}'));
        } else if (ev.kind === 'rst') {
          rec.refused = ev.code === http2.constants.NGHTTP2_REFUSED_STREAM;
          out(rec);
          stream.close(ev.code);
          return;
        } else if (ev.kind === 'tcpreset') {
          out(rec);
          session.qSocket.resetAndDestroy();
          return;
        } else if (ev.kind === 'settings') {
          session.settings({ maxConcurrentStreams: ev.value }, () => { session.qLimit = ev.value; });
        }
      }
      if (stream.id > session.qLast) rec.refused = true;
      out(rec);
      if (rec.refused) return;  // the client was told it was not processed
      later(() => {
        if (stream.destroyed || stream.closed || stream.id > session.qLast) return;
        answered = true;
        stream.respond({ ':status': 200, 'content-type': 'application/json', 'apns-id': `id-${n}` });
        stream.end('{}');
      }, headers[':path']);
    });
  });
}
server.on('tlsClientError', () => {});
server.on('sessionError', () => {});
server.listen(0, '127.0.0.1', () => out({ port: server.address().port }));
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));

#!/usr/bin/env node
// Local fakes of APNs (HTTP/2 only), FCM (legacy and HTTP v1), the Google
// and Huawei OAuth token endpoints, Huawei Push and Umeng (HTTPS, HTTP/1.x), on 127.0.0.1 with ephemeral ports and a CA
// made for the run. Every request is recorded; answers follow a script that
// the control port takes, except where the service itself would refuse the
// request (a send whose body is not one JSON object, among others). The process ends when its stdin closes, on
// SIGTERM, or after --max-seconds (default 900; 0 for no limit).
//
//   node fake_push_services.js [--dir DIR] [--max-seconds N]
//
// First stdout line: JSON {"control":port,"services":{name:port},"ca":path,
// "dir":path,"keys":{...}}.
//
// Control (plain HTTP on 127.0.0.1:control):
//   POST /script  {"service":S,"replies":[R...],"default":R}   replies are used in
//                 order, then the default. R = {"status":200,"headers":{},
//                 "body":"...","delayMs":0,"action":"hang"|"close"|"reset"|"drip"|"closeAfter",
//                 "dripMs":10,"bodyBytes":N,"noLength":true (no content-length)}
//   POST /config  {"umengSecret":"..."}  lets the Umeng fake check signatures
//   GET  /requests?service=S[&count=N&timeoutMs=T]  waits for N requests, then
//                 returns them: [{method,path,query,httpVersion,headers:[[name,value]],
//                 body,time,connection,jwt?,sign?}]
//   GET  /connections?service=S   TLS connections accepted so far
//   POST /reset   forget scripts, requests and counters
//   GET  /concurrency?service=S   {"max":N}: most requests under way at once
//   POST /config  {"apnsMaxConcurrentStreams":N}  the APNs fake's HTTP/2 setting for new
//                 connections (reset restores the default)
//   actions "goaway" (GOAWAY naming this stream the last, then answer) and "rst"
//                 (RST_STREAM INTERNAL_ERROR on this stream only; HTTP/1.x: close);
//                 "closeOnNext" (answer; the connection's next request ends it, unanswered)
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const os = require('os');
const path = require('path');
const { isUtf8 } = require('buffer');
const { execFileSync } = require('child_process');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const dir = arg('--dir', null) || fs.mkdtempSync(path.join(os.tmpdir(), 'qelpush-fakes-'));
const ownDir = !arg('--dir', null);
const maxSeconds = Number(arg('--max-seconds', '900'));
fs.mkdirSync(dir, { recursive: true });

// ------------------------------------------------------------ certificates
function openssl(args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}
function makeCa(name, cn) {
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2', '-subj', `/CN=${cn}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
}
function makeServerCert(name, ca, san) {
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    `basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=${san}\n`);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', '/CN=qelpush-fake']);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`]);
}
if (!fs.existsSync(path.join(dir, 'server.pem'))) {
  makeCa('ca', 'QelPush Test CA');
  makeCa('other-ca', 'QelPush Other CA');
  makeServerCert('server', 'ca', 'IP:127.0.0.1,IP:::1,DNS:localhost');
  makeServerCert('wrong-host', 'ca', 'DNS:wrong-host.invalid');
  makeServerCert('other-server', 'other-ca', 'IP:127.0.0.1,DNS:localhost');
  const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1',
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } });
  fs.writeFileSync(path.join(dir, 'apns-key.p8'), ec.privateKey);
  fs.writeFileSync(path.join(dir, 'apns-key.pub'), ec.publicKey);
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } });
  fs.writeFileSync(path.join(dir, 'rsa-key.pem'), rsa.privateKey);
  fs.writeFileSync(path.join(dir, 'rsa-key.pub'), rsa.publicKey);
}
const read = (f) => fs.readFileSync(path.join(dir, f));
const apnsPublicKey = crypto.createPublicKey(read('apns-key.pub'));
const rsaPublicKey = crypto.createPublicKey(read('rsa-key.pub'));

// ---------------------------------------------------------------- state
const defaults = {
  // APNs echoes the apns-id it was given.
  apns: (n, req) => ({ status: 200, headers: { 'apns-id': headerOf(req, 'apns-id') || crypto.randomUUID() },
    body: '' }),
  fcm: (n, req) => (req.path.startsWith('/v1/')
    ? { status: 200, body: JSON.stringify({ name: `${req.path.split('/messages:')[0].slice(4)}/messages/0:${n}` }) }
    : { status: 200, body: JSON.stringify({ multicast_id: 1, success: 1, failure: 0,
      canonical_ids: 0, results: [{ message_id: '0:1' }] }) }),
  'google-oauth': (n) => ({ status: 200, body: JSON.stringify({ access_token: `fake-google-token-${n}`,
    expires_in: 3599, token_type: 'Bearer' }) }),
  'huawei-oauth': (n) => ({ status: 200, body: JSON.stringify({ access_token: `fake-access-token-${n}`,
    expires_in: 3600, token_type: 'Bearer' }) }),
  'huawei-push': () => ({ status: 200, body: JSON.stringify({ code: '80000000', msg: 'Success',
    requestId: crypto.randomUUID() }) }),
  umeng: () => ({ status: 200, body: JSON.stringify({ ret: 'SUCCESS', data: { msg_id: 'uumsg1' } }) }),
};
defaults['bad-ca'] = defaults.fcm;
defaults['bad-host'] = defaults.fcm;
const names = Object.keys(defaults);
let state;
function reset() {
  state = { config: {}, services: {} };
  for (const n of names) state.services[n] = { replies: [], def: null, requests: [], connections: 0, waiters: [] };
}
reset();
const hanging = new Set();

function verifyJwt(authorization, rs256) {
  const m = /^bearer (.*)$/.exec(authorization || '');
  if (!m) return null;
  const parts = m[1].split('.');
  const out = { parts: parts.length, raw: m[1] };
  if (parts.length !== 3) return out;
  try {
    out.headerText = Buffer.from(parts[0], 'base64url').toString('utf8');
    out.claimsText = Buffer.from(parts[1], 'base64url').toString('utf8');
    out.signatureLength = Buffer.from(parts[2], 'base64url').length;
    out.verified = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`),
      rs256 ? rsaPublicKey : { key: apnsPublicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(parts[2], 'base64url'));
  } catch (e) {
    out.error = String(e);
  }
  return out;
}

function record(name, req, body) {
  const svc = state.services[name];
  const url = new URL(req.url, 'https://fake');
  const headers = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = { method: req.method, path: url.pathname, query: url.search, httpVersion: req.httpVersion,
    headers, body: body.toString('utf8'), time: Date.now(), connection: req.socket.remotePort };
  // Kept aside: the text above shows bytes that are not UTF-8 as U+FFFD.
  Object.defineProperty(entry, 'utf8', { value: isUtf8(body), enumerable: false });
  if (name === 'apns') entry.jwt = verifyJwt(req.headers.authorization, false);
  if (name === 'google-oauth') {
    // The JWT bearer grant: the assertion, checked with the test RSA key's public half.
    entry.jwt = verifyJwt(`bearer ${new URLSearchParams(entry.body).get('assertion') || ''}`, true);
  }
  if (name === 'umeng') {
    const host = req.headers.host || req.headers[':authority'];
    const base = `POST${'https://' + host + url.pathname}${entry.body}${state.config.umengSecret || ''}`;
    entry.sign = { expected: crypto.createHash('md5').update(base).digest('hex'),
      got: url.searchParams.get('sign') };
  }
  svc.requests.push(entry);
  svc.waiters = svc.waiters.filter((w) => !w());
  return svc.requests.length;
}

function headerOf(entry, name) {
  const h = entry.headers.find((x) => x[0].toLowerCase() === name);
  return h ? h[1] : undefined;
}

// The body of a service that reads JSON, parsed as strictly as the service:
// one JSON object in UTF-8. Undefined when it is not one.
function jsonBody(entry) {
  if (!entry.utf8) return undefined;
  try {
    const v = JSON.parse(entry.body);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch (e) {
    return undefined;
  }
}

// Each JSON service's answer to a body that is not a JSON object, in its own
// error shape; the token endpoints take forms and are not among them.
const notJson = {
  apns: (entry) => ({ status: 400, body: JSON.stringify({ reason: entry.body.length ? 'BadPayload' : 'PayloadEmpty' }) }),
  fcm: (entry) => (entry.path.startsWith('/v1/')
    ? { status: 400, body: JSON.stringify({ error: { code: 400, status: 'INVALID_ARGUMENT',
      message: 'Invalid JSON payload received.' } }) }
    : { status: 400, contentType: 'text/plain', body: 'JSON_PARSING_ERROR: the request body is not JSON.' }),
  'huawei-push': () => ({ status: 400, body: JSON.stringify({ code: '80100003',
    msg: 'Illegal payload: the message structure is not JSON', requestId: crypto.randomUUID() }) }),
  umeng: () => ({ status: 400, body: JSON.stringify({ ret: 'FAIL',
    data: { error_code: '1000', error_msg: 'the request body is not JSON' } }) }),
};

// What the services refuse before any script: a body that is not JSON, an
// APNs push type its topic does not carry, a background push at priority 10,
// FCM v1 data values that are not strings. Records carry no push type and no
// typed data.
const pushTypeSuffix = { voip: '.voip', complication: '.complication', fileprovider: '.pushkit.fileprovider',
  location: '.location-query', liveactivity: '.push-type.liveactivity', pushtotalk: '.voip-ptt' };
function refusal(name, entry) {
  let parsed;
  if (notJson[name]) {
    parsed = jsonBody(entry);
    if (parsed === undefined) return notJson[name](entry);
  }
  if (name === 'apns') {
    const type = headerOf(entry, 'apns-push-type');
    if (type === undefined) return null;
    const suffix = pushTypeSuffix[type];
    const topic = headerOf(entry, 'apns-topic') || '';
    if (suffix !== undefined && !(topic.endsWith(suffix) && topic.length > suffix.length)) {
      return { status: 400, body: JSON.stringify({ reason: 'InvalidPushType' }) };
    }
    if (type === 'background' && headerOf(entry, 'apns-priority') === '10') {
      return { status: 400, body: JSON.stringify({ reason: 'BadPriority' }) };
    }
  }
  if (name === 'fcm' && entry.path.startsWith('/v1/')) {
    const data = (parsed.message || {}).data;
    if (data && typeof data === 'object' && Object.values(data).some((v) => typeof v !== 'string')) {
      return { status: 400, body: JSON.stringify({ error: { code: 400, status: 'INVALID_ARGUMENT',
        message: 'Invalid value at \'message.data\': values must be strings' } }) };
    }
  }
  return null;
}

function nextReply(name, n) {
  const svc = state.services[name];
  const refused = refusal(name, svc.requests[svc.requests.length - 1]);
  if (refused) return refused;
  if (svc.replies.length) return svc.replies.shift();
  return svc.def || defaults[name](n, svc.requests[svc.requests.length - 1]);
}

function answer(name, req, res) {
  // Kept now: a stream that has ended no longer knows its session.
  const session = req.stream ? req.stream.session : null;
  if ((session || req.socket).dropNext) {
    // "closeOnNext": the connection ends as this request arrives, unanswered and unrecorded.
    if (session) session.destroy(); else req.socket.destroy();
    return;
  }
  const busy = state.services[name];
  busy.active = (busy.active || 0) + 1;
  busy.maxActive = Math.max(busy.maxActive || 0, busy.active);
  res.on('close', () => { busy.active--; });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const n = record(name, req, Buffer.concat(chunks));
    const r = nextReply(name, n);
    const go = () => {
      if (r.action === 'hang') {
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      if (r.action === 'rst') {
        if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR); else req.socket.destroy();
        return;
      }
      if (r.action === 'close') {
        if (session) session.destroy(); else req.socket.destroy();
        return;
      }
      let body = r.body || '';
      if (r.bodyBytes) body = 'x'.repeat(r.bodyBytes);
      const headers = Object.assign({}, r.headers || {});
      if (r.action !== 'drip' && !r.noLength) headers['content-length'] = Buffer.byteLength(body);
      if (r.contentType !== null) headers['content-type'] = r.contentType || 'application/json';
      res.writeHead(r.status || 200, headers);
      if (r.action === 'reset') {
        res.write(body.slice(0, Math.max(1, body.length >> 1)));
        setTimeout(() => { if (session) session.destroy(); else req.socket.destroy(); }, 20);
        return;
      }
      if (r.action === 'drip') {
        let i = 0;
        const t = setInterval(() => {
          if (i >= body.length) { clearInterval(t); res.end(); return; }
          res.write(body[i++]);
        }, r.dripMs || 10);
        res.on('close', () => clearInterval(t));
        return;
      }
      if (r.action === 'closeOnNext') (session || req.socket).dropNext = true;
      if (r.action === 'closeAfter') {
        // Answer, then end the connection: the client must not lose its next request.
        res.on('finish', () => setImmediate(() => {
          if (session) session.close(); else req.socket.destroy();
        }));
      }
      res.end(body);
    };
    // Streams above this one are refused at once; this one and older ones are answered.
    if (r.action === 'goaway' && req.stream) req.stream.session.goaway(http2.constants.NGHTTP2_NO_ERROR, req.stream.id);
    if (r.delayMs) setTimeout(go, r.delayMs); else go();
  });
}

// --------------------------------------------------------------- servers
const servers = [];
function listen(name, certName, h1) {  // h1: 'h2', 'both' or 'h1'
  return new Promise((resolve) => {
    // APNs speaks only HTTP/2; FCM, Google's and Huawei's endpoints HTTP/2
    // or HTTP/1.1, as the real ones do; Umeng HTTP/1.x only, as libcurl's
    // HTTP/1.0 requests offer an ALPN that an h2 server would refuse.
    const opts = { key: read(`${certName}.key`), cert: read(`${certName}.pem`) };
    if (h1 === 'h1') opts.ALPNProtocols = ['http/1.1', 'http/1.0'];
    if (h1 === 'both') opts.allowHTTP1 = true;
    const srv = h1 === 'h1' ? https.createServer(opts) : http2.createSecureServer(opts);
    srv.on('secureConnection', () => { state.services[name].connections++; });
    srv.on('request', (req, res) => answer(name, req, res));
    srv.on('sessionError', () => {});
    srv.on('clientError', (e, socket) => socket.destroy());
    srv.on('tlsClientError', () => {});
    srv.listen(0, '127.0.0.1', () => { servers.push(srv); resolve(srv.address().port); });
  });
}

function control(req, res) {
  const url = new URL(req.url, 'http://control');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const reply = (obj, status = 200) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    let body = {};
    try { body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {}; } catch (e) {
      return reply({ error: 'bad json' }, 400);
    }
    const svc = state.services[url.searchParams.get('service') || body.service];
    if (url.pathname === '/reset' || (url.pathname === '/config' && 'apnsMaxConcurrentStreams' in body)) {
      const h2 = servers.find((x) => typeof x.updateSettings === 'function');
      if (h2) h2.updateSettings({ maxConcurrentStreams: Number(body.apnsMaxConcurrentStreams) || 4294967295 });
    }
    if (url.pathname === '/reset') { reset(); return reply({ ok: true }); }
    if (url.pathname === '/config') { Object.assign(state.config, body); return reply({ ok: true }); }
    if (!svc) return reply({ error: 'unknown service' }, 404);
    if (url.pathname === '/script') {
      svc.replies = body.replies || [];
      svc.def = body.default || null;
      return reply({ ok: true });
    }
    if (url.pathname === '/concurrency') return reply({ max: svc.maxActive || 0 });
    if (url.pathname === '/connections') return reply({ connections: svc.connections });
    if (url.pathname === '/requests') {
      const count = Number(url.searchParams.get('count') || 0);
      const timeoutMs = Number(url.searchParams.get('timeoutMs') || 0);
      const done = () => { reply(svc.requests); return true; };
      if (svc.requests.length >= count) return done();
      const timer = setTimeout(() => { svc.waiters = svc.waiters.filter((w) => w !== check); done(); }, timeoutMs);
      const check = () => (svc.requests.length >= count ? (clearTimeout(timer), done()) : false);
      svc.waiters.push(check);
      return undefined;
    }
    return reply({ error: 'unknown path' }, 404);
  });
}

function shutdown() {
  for (const res of hanging) { try { res.destroy(); } catch (e) { /* already gone */ } }
  if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
}

(async () => {
  const ports = {};
  ports.apns = await listen('apns', 'server', 'h2');
  for (const n of ['fcm', 'google-oauth', 'huawei-oauth', 'huawei-push']) ports[n] = await listen(n, 'server', 'both');
  ports.umeng = await listen('umeng', 'server', 'h1');
  ports['bad-ca'] = await listen('bad-ca', 'other-server', 'h1');
  ports['bad-host'] = await listen('bad-host', 'wrong-host', 'h1');
  const ctl = http.createServer(control);
  ctl.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ control: ctl.address().port, services: ports,
      ca: path.join(dir, 'ca.pem'), otherCa: path.join(dir, 'other-ca.pem'), dir,
      keys: { apns: path.join(dir, 'apns-key.p8'), apnsPublic: path.join(dir, 'apns-key.pub'),
        rsa: path.join(dir, 'rsa-key.pem'), rsaPublic: path.join(dir, 'rsa-key.pub') } }) + '\n');
  });
})();

process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);
process.stdin.resume();
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (maxSeconds > 0) setTimeout(shutdown, maxSeconds * 1000).unref();  // 0: no limit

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
// "dir":path,"keys":{...},"teams":{"A"|"B":{team,kid,key}},"clientCa":path,
// "clientCerts":{"good":{uid,cert,key,p12,p12PasswordFile},"untrusted":{uid,cert,key}}}.
//
// APNs has two developer teams, each with its own P-256 key: a provider
// token is checked with the key of the team its "iss" names (team B by its
// ID, team A any other), 403 InvalidProviderToken when it does not verify or
// when its connection already carried another team's. Team B's requests are
// the service "apns-b" (same port): its own records, scripts and counters
// (its connections: those bound to team B). "apns-cert" is APNs with
// certificate authentication: the handshake needs a client certificate from
// clientCa; records carry its "cert" {uid, subject, fingerprint}.
// "apns-channels" and "apns-broadcast" are APNs' channel management and
// broadcast hosts: channels kept per bundle ID, provider tokens verified as
// APNs does (a request without one refused 403).
//
// Web Push ("webpush": HTTP/2 and HTTP/1.1; "webpush-h1": HTTP/1.1 only) is a
// browser's push service: POST /push/<id> for a subscription it made (404
// for any other). It decrypts the body (aes128gcm) with the subscription's
// private key and auth secret and verifies the VAPID JWT of "Authorization:
// vapid t=.., k=.." with k (ES256, aud the origin it was sent to, exp within
// 24 h, sub mailto: or https:); records carry "webpush" {plain (base64),
// error, rs, vapid {verified, aud, exp, sub, k, why}}. A JWT that does not
// verify: 401 before any script; a body that does not decrypt: 400. Success: 201.
// The first line's "webpushSubscription" is one subscription of "webpush".
//
// Huawei Push v3 (POST /v3/<project>/messages:send) checks the JWT with the
// service account's key (keys.huaweiServiceAccount, the key file made for the
// run): PS256, its kid, iss = sub_account, aud = token_uri, at most 3600 s;
// 401 80200001 (80200005 once expired) otherwise, before any script. Then
// push-type against the body: 400 80100001 for a body it does not fit.
//
// Control (plain HTTP on 127.0.0.1:control):
//   POST /script  {"service":S,"replies":[R...],"default":R}   replies are used in
//                 order, then the default. R = {"status":200,"headers":{},
//                 "body":"...","delayMs":0,"action":"hang"|"close"|"reset"|"drip"|"closeAfter",
//                 "dripMs":10,"bodyBytes":N,"noLength":true (no content-length),
//                 "failTokens":[...] (Huawei: the request's tokens among them failed, as
//                 the service answers it: none, 80000000; all, 80300007; some, 80100000
//                 with msg {"success","failure","illegal_tokens":[...]} on v1,
//                 {"illegalTokens":{"tokenFormatError":[...]},...} on v3)}
//                 Umeng takes listcast as it takes unicast: device_tokens comma-joined.
//   POST /config  {"umengSecret":"..."}  lets the Umeng fake check signatures
//   GET  /requests?service=S[&count=N&timeoutMs=T]  waits for N requests, then
//                 returns them: [{method,path,query,httpVersion,headers:[[name,value]],
//                 body,time,connection,jwt?,team?,refusedForSharing?,cert?,sign?}]
//   GET  /connections?service=S   {"connections":N,"refused":M}: TLS connections accepted
//                 so far, and handshakes that failed (a missing or untrusted client certificate)
//   POST /reset   forget scripts, requests and counters
//   GET  /concurrency?service=S   {"max":N}: most requests under way at once
//   POST /config  {"apnsMaxConcurrentStreams":N}  the APNs fake's HTTP/2 setting for new
//                 connections (reset restores the default)
//   POST /subscription?service=webpush|webpush-h1  a new subscription of that push
//                 service: {"endpoint":..,"keys":{"p256dh":..,"auth":..}} as a browser gives it
//   POST /config  {"fcmQuota":{"perWindow":N,"windowMs":100,"retryAfter":S,"project":P}}
//                 FCM v1's quota: at most N sends of project P (absent: of each project)
//                 per window of its clock, 429 RESOURCE_EXHAUSTED (QUOTA_EXCEEDED) beyond it,
//                 with Retry-After S when given; before any script. {"fcmQuota":null} ends it
//   GET  /quota   {project:{"within":N,"limited":M}}: sends the quota let through and refused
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
// A client certificate shaped like an Apple push certificate: the app's
// bundle ID as the subject's UID, RSA 2048, for TLS client authentication.
function makeClientCert(name, ca, uid, team) {
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n');
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`,
    '-subj', `/UID=${uid}/CN=Apple Push Services: ${uid}/OU=${team}/O=QelPush Test/C=US`]);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`]);
}
function makeEcKey(base) {
  const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1',
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } });
  fs.writeFileSync(path.join(dir, `${base}.p8`), ec.privateKey, { mode: 0o600 });
  fs.writeFileSync(path.join(dir, `${base}.pub`), ec.publicKey);
}
// The APNs fake's two developer teams. Team A is every token that does not
// name team B, as tests pick their own team and key IDs for it.
const teams = {
  A: { team: 'TEAM123456', kid: 'KEYID12345', file: 'apns-key' },
  B: { team: 'TEAMB67890', kid: 'KEYIDB6789', file: 'apns-key-b' },
};
const huaweiAccount = { project_id: 'fake-project-101', key_id: 'fake-hw-kid-1', sub_account: 'fake-sub-account-7',
  token_uri: 'https://oauth-login.cloud.huawei.com/oauth2/v3/token' };
const clientUids = { good: 'com.example.certapp', untrusted: 'com.example.otherapp' };
if (!fs.existsSync(path.join(dir, 'server.pem'))) {
  makeCa('ca', 'QelPush Test CA');
  makeCa('other-ca', 'QelPush Other CA');
  makeCa('client-ca', 'QelPush Client CA');
  makeServerCert('server', 'ca', 'IP:127.0.0.1,IP:::1,DNS:localhost');
  makeServerCert('wrong-host', 'ca', 'DNS:wrong-host.invalid');
  makeServerCert('other-server', 'other-ca', 'IP:127.0.0.1,DNS:localhost');
  makeClientCert('client-cert', 'client-ca', clientUids.good, 'TEAMCERT01');
  makeClientCert('untrusted-client-cert', 'other-ca', clientUids.untrusted, 'TEAMCERT02');
  // The PKCS#12 as Keychain exports it, password-protected (AES-256, PBKDF2,
  // SHA-256 MAC); the password only in a file, never on a command line.
  fs.writeFileSync(path.join(dir, 'client-cert.p12.password'), crypto.randomBytes(12).toString('hex'),
    { mode: 0o600 });
  openssl(['pkcs12', '-export', '-in', 'client-cert.pem', '-inkey', 'client-cert.key', '-name', clientUids.good,
    '-out', 'client-cert.p12', '-passout', 'file:client-cert.p12.password',
    '-keypbe', 'AES-256-CBC', '-certpbe', 'AES-256-CBC', '-macalg', 'sha256']);
  makeEcKey(teams.A.file);
  makeEcKey(teams.B.file);
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } });
  fs.writeFileSync(path.join(dir, 'rsa-key.pem'), rsa.privateKey);
  fs.writeFileSync(path.join(dir, 'rsa-key.pub'), rsa.publicKey);
}
if (!fs.existsSync(path.join(dir, 'huawei-service-account.json'))) {
  // Huawei's service-account key file for v3, as the API Console gives it.
  const hw = crypto.generateKeyPairSync('rsa', { modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } });
  fs.writeFileSync(path.join(dir, 'huawei-sa-key.pub'), hw.publicKey);
  fs.writeFileSync(path.join(dir, 'huawei-service-account.json'), JSON.stringify(Object.assign({},
    huaweiAccount, { private_key: hw.privateKey,
      auth_uri: 'https://oauth-login.cloud.huawei.com/oauth2/v3/authorize',
      auth_provider_cert_uri: 'https://oauth-login.cloud.huawei.com/oauth2/v3/certs',
      client_cert_uri: 'https://oauth-login.cloud.huawei.com/oauth2/v3/x509?client_id=' }), null, 2),
    { mode: 0o600 });
}
const read = (f) => fs.readFileSync(path.join(dir, f));
for (const t of Object.values(teams)) t.publicKey = crypto.createPublicKey(read(`${t.file}.pub`));
const rsaPublicKey = crypto.createPublicKey(read('rsa-key.pub'));
const huaweiPublicKey = crypto.createPublicKey(read('huawei-sa-key.pub'));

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
// Broadcast channels, kept per bundle ID across both broadcast fakes (a
// reset forgets them). Channel management answers as Apple documents it:
// create 201 with apns-channel-id, delete 204, the list 200 {"channels":[...]}.
const channelPath = /^\/1\/apps\/([A-Za-z0-9.-]+)\/(channels|all-channels)$/;
const base64Id = (id) => typeof id === 'string' && id.length > 0 && id.length <= 64 && id.length % 4 === 0 &&
  /^[A-Za-z0-9+/]+={0,2}$/.test(id);
const reasonOf = (status, reason) => ({ status, body: JSON.stringify({ reason }) });
defaults['apns-channels'] = (n, req) => {
  const m = channelPath.exec(req.path);
  const requestId = { 'apns-request-id': headerOf(req, 'apns-request-id') || crypto.randomUUID() };
  if (!m) return reasonOf(404, 'BadPath');
  const set = state.channels[m[1]] || (state.channels[m[1]] = new Set());
  if (m[2] === 'all-channels') {
    if (req.method !== 'GET') return reasonOf(405, 'MethodNotAllowed');
    return { status: 200, headers: requestId, body: JSON.stringify({ channels: [...set] }) };
  }
  if (req.method === 'POST') {
    const body = jsonBody(req) || {};
    if (body['message-storage-policy'] !== 0 && body['message-storage-policy'] !== 1) {
      return reasonOf(400, 'BadMessageStoragePolicy');
    }
    if (body['push-type'] !== 'LiveActivity') return reasonOf(400, 'InvalidPushType');
    // Made from a count, so that runs (the demo on Linux and under Wine) show the same IDs.
    state.channelCount = (state.channelCount || 0) + 1;
    const id = crypto.createHash('sha256').update(`channel ${m[1]} ${state.channelCount}`).digest()
      .subarray(0, 16).toString('base64');
    set.add(id);
    return { status: 201, headers: Object.assign({ 'apns-channel-id': id }, requestId), body: '' };
  }
  const id = headerOf(req, 'apns-channel-id');
  if (id === undefined) return reasonOf(400, 'MissingChannelId');
  if (!base64Id(id)) return reasonOf(400, 'BadChannelId');
  if (!set.has(id)) return reasonOf(404, 'ChannelNotRegistered');
  if (req.method === 'DELETE') {
    set.delete(id);
    return { status: 204, headers: requestId, body: '' };
  }
  if (req.method === 'GET') return { status: 200, headers: requestId, body: JSON.stringify({ 'message-storage-policy': 0, 'push-type': 'LiveActivity' }) };
  return reasonOf(405, 'MethodNotAllowed');
};
// A broadcast to a channel of the bundle: refused once the channel is gone.
defaults['apns-broadcast'] = (n, req) => {
  const m = /^\/4\/broadcasts\/apps\/([A-Za-z0-9.-]+)$/.exec(req.path);
  if (!m) return reasonOf(404, 'BadPath');
  if (req.method !== 'POST') return reasonOf(405, 'MethodNotAllowed');
  const id = headerOf(req, 'apns-channel-id');
  if (id === undefined) return reasonOf(400, 'MissingChannelId');
  if (!base64Id(id)) return reasonOf(400, 'BadChannelId');
  if (headerOf(req, 'apns-push-type') !== 'liveactivity') return reasonOf(400, 'InvalidPushType');
  if (!(state.channels[m[1]] || new Set()).has(id)) return reasonOf(410, 'ChannelNotRegistered');
  return { status: 200, headers: { 'apns-request-id': headerOf(req, 'apns-request-id') || crypto.randomUUID() },
    body: '' };
};
defaults.webpush = () => ({ status: 201, contentType: null, headers: { location: '/message/1' }, body: '' });
defaults['webpush-h1'] = defaults.webpush;
defaults['apns-b'] = defaults.apns;
defaults['apns-cert'] = defaults.apns;
defaults['bad-ca'] = defaults.fcm;
defaults['bad-host'] = defaults.fcm;
const names = Object.keys(defaults);
let state;
// Web Push subscriptions by ID, made by /subscription: kept across resets.
const subscriptions = new Map();
const pushPorts = {};
function newSubscription(service) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  const id = crypto.randomBytes(12).toString('base64url');
  const auth = crypto.randomBytes(16);
  subscriptions.set(id, { ecdh, auth, service });
  return { endpoint: `https://localhost:${pushPorts[service]}/push/${id}`,
    keys: { p256dh: ecdh.getPublicKey().toString('base64url'), auth: auth.toString('base64url') } };
}
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
// The receiving user agent's side of the content coding: one record.
function decryptPush(sub, body) {
  if (body.length < 21) return { error: 'no header' };
  const salt = body.subarray(0, 16);
  const rs = body.readUInt32BE(16);
  const idlen = body[20];
  const asPublic = body.subarray(21, 21 + idlen);
  const ct = body.subarray(21 + idlen);
  const out = { rs, idlen, length: body.length };
  if (idlen !== 65 || ct.length < 17) return Object.assign(out, { error: 'bad header' });
  if (ct.length > rs) return Object.assign(out, { error: 'more than one record' });
  try {
    const uaPublic = sub.ecdh.getPublicKey();
    const secret = sub.ecdh.computeSecret(asPublic);
    const prkKey = hmac(sub.auth, secret);
    const ikm = hmac(prkKey, Buffer.concat([Buffer.from('WebPush: info\0'), uaPublic, asPublic, Buffer.from([1])]));
    const prk = hmac(salt, ikm);
    const cek = hmac(prk, Buffer.from('Content-Encoding: aes128gcm\0\x01')).subarray(0, 16);
    const nonce = hmac(prk, Buffer.from('Content-Encoding: nonce\0\x01')).subarray(0, 12);
    const d = crypto.createDecipheriv('aes-128-gcm', cek, nonce);
    d.setAuthTag(ct.subarray(ct.length - 16));
    const padded = Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]);
    let end = padded.length - 1;
    while (end >= 0 && padded[end] === 0) end--;
    if (end < 0 || padded[end] !== 2) return Object.assign(out, { error: 'no last-record delimiter' });
    out.plain = padded.subarray(0, end).toString('base64');
  } catch (e) {
    out.error = `decryption failed: ${e.message}`;
  }
  return out;
}
// RFC 8292: t is an ES256 JWT for this origin, k the key that verifies it.
function judgeVapid(req) {
  const out = { verified: false };
  const m = /^vapid t=([A-Za-z0-9_.-]+), ?k=([A-Za-z0-9_-]+)$/.exec(req.headers.authorization || '');
  if (!m) return Object.assign(out, { why: 'no vapid authorization' });
  out.k = m[2];
  const parts = m[1].split('.');
  if (parts.length !== 3) return Object.assign(out, { why: 'not a JWT' });
  try {
    const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    Object.assign(out, { header, aud: claims.aud, exp: claims.exp, sub: claims.sub });
    const point = Buffer.from(m[2], 'base64url');
    if (point.length !== 65 || point[0] !== 4) return Object.assign(out, { why: 'k is no P-256 point' });
    const key = crypto.createPublicKey({ format: 'jwk', key: { kty: 'EC', crv: 'P-256',
      x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') } });
    const sig = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key, dsaEncoding: 'ieee-p1363' },
      Buffer.from(parts[2], 'base64url'));
    const origin = `https://${req.headers[':authority'] || req.headers.host}`;
    const now = Date.now() / 1000;
    if (!sig) out.why = 'signature';
    else if (header.alg !== 'ES256') out.why = 'alg';
    else if (claims.aud !== origin) out.why = 'aud';
    else if (!Number.isInteger(claims.exp) || claims.exp <= now || claims.exp > now + 86400) out.why = 'exp';
    else if (!/^(mailto:|https:\/\/)./.test(claims.sub || '')) out.why = 'sub';
    else out.verified = true;
  } catch (e) {
    out.why = `unreadable: ${e.message}`;
  }
  return out;
}
const isWebPush = (name) => name === 'webpush' || name === 'webpush-h1';

function reset() {
  state = { config: {}, services: {}, channels: {}, quota: {} };
  for (const n of names) {
    state.services[n] = { replies: [], def: null, requests: [], connections: 0, refused: 0, waiters: [] };
  }
}
reset();
const hanging = new Set();

// key: RSA for RS256, Huawei's service-account key for PS256, else an APNs
// team's P-256 key for ES256.
function verifyJwt(authorization, key) {
  const m = /^bearer (.*)$/.exec(authorization || '');
  if (!m) return null;
  const parts = m[1].split('.');
  const out = { parts: parts.length, raw: m[1] };
  if (parts.length !== 3) return out;
  try {
    out.headerText = Buffer.from(parts[0], 'base64url').toString('utf8');
    out.claimsText = Buffer.from(parts[1], 'base64url').toString('utf8');
    out.signatureLength = Buffer.from(parts[2], 'base64url').length;
    const how = key === rsaPublicKey ? key
      : key === huaweiPublicKey ? { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 }
        : { key, dsaEncoding: 'ieee-p1363' };
    out.verified = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), how,
      Buffer.from(parts[2], 'base64url'));
  } catch (e) {
    out.error = String(e);
  }
  return out;
}

function jsonObject(text) {
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch (e) {
    return undefined;
  }
}

// APNs' verdict on a request's provider token: the team its claims name
// ("iss"), checked with that team's key and key ID, and whether the
// connection already belongs to another team (Apple refuses a second team's
// token on a connection). A connection is bound by its first token that
// verifies. A bearer that is no JWT at all (the HTTP/2 engine's tests send a
// placeholder) and a missing one are not judged: they go to team A's script.
function judgeApns(req, session) {
  const out = { jwt: verifyJwt(req.headers.authorization, teams.A.publicKey), team: null, refused: false,
    shared: false };
  const header = out.jwt && out.jwt.headerText !== undefined ? jsonObject(out.jwt.headerText) : undefined;
  const claims = out.jwt && out.jwt.claimsText !== undefined ? jsonObject(out.jwt.claimsText) : undefined;
  if (!header || !claims) return out;
  out.team = claims.iss === teams.B.team ? 'B' : 'A';
  if (out.team === 'B') out.jwt = verifyJwt(req.headers.authorization, teams.B.publicKey);
  // Team A takes whatever IDs a test gives it, but not team B's key ID.
  const kidOk = out.team === 'B' ? header.kid === teams.B.kid : header.kid !== teams.B.kid;
  out.jwt.verified = out.jwt.verified === true && kidOk && header.alg === 'ES256';
  if (!out.jwt.verified) {
    out.refused = true;
  } else if (session.apnsTeam && session.apnsTeam !== out.team) {
    out.refused = out.shared = true;
  } else if (!session.apnsTeam) {
    session.apnsTeam = out.team;
    if (out.team === 'B') state.services['apns-b'].connections++;
  }
  return out;
}

// Huawei v3's verdict on its JWT: PS256 with the service account's key, its
// kid, the claims Huawei asks for (iss the sub_account, aud the token URI,
// a lifetime of at most 3600 s, not over), on the key file's project path.
function judgeHuaweiV3(req) {
  const out = { jwt: verifyJwt((req.headers.authorization || '').replace(/^Bearer /, 'bearer '), huaweiPublicKey),
    refused: false, expired: false };
  const jwt = out.jwt;
  const header = jwt && jwt.headerText !== undefined ? jsonObject(jwt.headerText) : undefined;
  const claims = jwt && jwt.claimsText !== undefined ? jsonObject(jwt.claimsText) : undefined;
  const now = Date.now() / 1000;
  const ok = !!(header && claims && jwt.verified === true && header.alg === 'PS256' && header.typ === 'JWT' &&
    header.kid === huaweiAccount.key_id && claims.iss === huaweiAccount.sub_account &&
    claims.aud === huaweiAccount.token_uri && Number.isInteger(claims.iat) && Number.isInteger(claims.exp) &&
    claims.exp - claims.iat <= 3600 && claims.exp > claims.iat && claims.iat <= now + 60);
  if (jwt) jwt.verified = ok;
  out.expired = ok && claims.exp <= now;
  out.refused = !ok || out.expired ||
    new URL(req.url, 'https://fake').pathname !== `/v3/${huaweiAccount.project_id}/messages:send`;
  return out;
}

// What push-type asks of a v3 body: an alert (0) and an extended
// notification (2) show payload.notification, a background message (6) has
// none; target.token is a list of tokens.
function huaweiV3BodyRefusal(entry, parsed) {
  const type = headerOf(entry, 'push-type');
  const bad = (msg) => ({ status: 400, body: JSON.stringify({ code: '80100001', msg, requestId: crypto.randomUUID() }) });
  if (!['0', '1', '2', '6', '7', '10'].includes(type)) return bad('Illegal push-type');
  const payload = parsed.payload;
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return bad('payload is required');
  const target = parsed.target || {};
  if (!Array.isArray(target.token) || !target.token.length || target.token.some((t) => typeof t !== 'string')) {
    return bad('target.token is required');
  }
  const n = payload.notification;
  const shown = n && typeof n === 'object' && !Array.isArray(n);
  if ((type === '0' || type === '2') && !shown) return bad('payload.notification is required for this push-type');
  if (type === '6' && n !== undefined) return bad('a background message has no notification');
  if (type === '0' && !(typeof n.title === 'string' && typeof n.body === 'string' && typeof n.category === 'string')) {
    return bad('notification category, title and body are required');
  }
  return null;
}

// The client certificate the TLS layer already checked against the client CA.
function clientCertificate(session) {
  const c = session ? session.socket.getPeerCertificate() : null;
  if (!c || !c.subject) return null;
  return { uid: c.subject.UID || '', subject: Object.entries(c.subject).map((kv) => kv.join('=')).join(','),
    fingerprint: c.fingerprint256 };
}

function record(name, req, body, verdict) {
  const svc = state.services[name];
  const url = new URL(req.url, 'https://fake');
  const headers = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = { method: req.method, path: url.pathname, query: url.search, httpVersion: req.httpVersion,
    headers, body: body.toString('utf8'), time: Date.now(), connection: req.socket.remotePort };
  // Kept aside: the text above shows bytes that are not UTF-8 as U+FFFD.
  Object.defineProperty(entry, 'utf8', { value: isUtf8(body), enumerable: false });
  if (verdict && name === 'huawei-push') {
    entry.jwt = verdict.jwt;
  } else if (verdict) {
    entry.jwt = verdict.jwt;
    entry.team = verdict.team;
    entry.refusedForSharing = verdict.shared;
  }
  if (name === 'apns-cert') entry.cert = clientCertificate(req.stream ? req.stream.session : null);
  if (isWebPush(name)) {
    const m = /^\/push\/([A-Za-z0-9_-]+)$/.exec(url.pathname);
    const sub = m ? subscriptions.get(m[1]) : undefined;
    entry.webpush = { known: !!sub, vapid: judgeVapid(req) };
    if (sub && body.length) Object.assign(entry.webpush, decryptPush(sub, body));
  }
  if (name === 'google-oauth') {
    // The JWT bearer grant: the assertion, checked with the test RSA key's public half.
    entry.jwt = verifyJwt(`bearer ${new URLSearchParams(entry.body).get('assertion') || ''}`, rsaPublicKey);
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
  return entry.utf8 ? jsonObject(entry.body) : undefined;
}

// Each JSON service's answer to a body that is not a JSON object, in its own
// error shape; the token endpoints take forms and are not among them.
const notJson = {
  apns: (entry) => ({ status: 400, body: JSON.stringify({ reason: entry.body.length ? 'BadPayload' : 'PayloadEmpty' }) }),
  fcm: (entry) => (entry.path.startsWith('/v1/')
    ? { status: 400, body: JSON.stringify({ error: { code: 400, status: 'INVALID_ARGUMENT',
      message: 'Invalid JSON payload received.' } }) }
    : { status: 400, contentType: 'text/plain', body: 'JSON_PARSING_ERROR: the request body is not JSON.' }),
  'apns-b': (entry) => notJson.apns(entry),
  'apns-cert': (entry) => notJson.apns(entry),
  'huawei-push': () => ({ status: 400, body: JSON.stringify({ code: '80100003',
    msg: 'Illegal payload: the message structure is not JSON', requestId: crypto.randomUUID() }) }),
  umeng: () => ({ status: 400, body: JSON.stringify({ ret: 'FAIL',
    data: { error_code: '1000', error_msg: 'the request body is not JSON' } }) }),
};

// What the services refuse before any script: a provider token that does not
// verify or belongs to another team than the connection's, a body that is not
// JSON, a topic a client certificate does not cover, an APNs push type its
// topic does not carry, a background push at priority 10, FCM v1 data values
// that are not strings. Records carry no push type and no typed data.
const pushTypeSuffix = { voip: '.voip', complication: '.complication', fileprovider: '.pushkit.fileprovider',
  location: '.location-query', liveactivity: '.push-type.liveactivity', pushtotalk: '.voip-ptt',
  widgets: '.push-type.widgets' };
const isBroadcast = (name) => name === 'apns-channels' || name === 'apns-broadcast';
const isApns = (name) => name === 'apns' || name === 'apns-b' || name === 'apns-cert';
function refusal(name, entry, verdict) {
  if (isWebPush(name)) {
    const w = entry.webpush;
    if (!w.known) return { status: 404, body: JSON.stringify({ reason: 'NoSuchSubscription' }) };
    if (!w.vapid.verified) return { status: 401, body: JSON.stringify({ reason: `VapidInvalid: ${w.vapid.why}` }) };
    if (w.error) return { status: 400, body: JSON.stringify({ reason: `DecryptionFailed: ${w.error}` }) };
    return null;
  }
  if (verdict && verdict.refused && name === 'huawei-push') {
    return { status: 401, body: JSON.stringify({ code: verdict.expired ? '80200005' : '80200001',
      msg: verdict.expired ? 'Jwt token expired' : 'Jwt authentication error', requestId: crypto.randomUUID() }) };
  }
  if (verdict && verdict.refused) return { status: 403, body: JSON.stringify({ reason: 'InvalidProviderToken' }) };
  if (isBroadcast(name) && !(verdict && verdict.jwt && verdict.jwt.verified)) {
    return { status: 403, body: JSON.stringify({ reason: 'MissingProviderToken' }) };
  }
  if (name === 'apns-broadcast' && jsonBody(entry) === undefined) return notJson.apns(entry);
  let parsed;
  if (notJson[name]) {
    parsed = jsonBody(entry);
    if (parsed === undefined) return notJson[name](entry);
  }
  if (isApns(name)) {
    let topic = headerOf(entry, 'apns-topic');
    if (name === 'apns-cert') {
      // A certificate covers its app's bundle ID (its UID) and the push types' topics under it; without
      // apns-topic, APNs takes the certificate's.
      const uid = entry.cert ? entry.cert.uid : '';
      if (topic === undefined) topic = uid;
      if (topic !== uid && !Object.values(pushTypeSuffix).some((x) => topic === uid + x)) {
        return { status: 400, body: JSON.stringify({ reason: 'TopicDisallowed' }) };
      }
    }
    const type = headerOf(entry, 'apns-push-type');
    if (type === undefined) return null;
    const suffix = pushTypeSuffix[type];
    topic = topic || '';
    if (suffix !== undefined && !(topic.endsWith(suffix) && topic.length > suffix.length)) {
      return { status: 400, body: JSON.stringify({ reason: 'InvalidPushType' }) };
    }
    if (type === 'background' && headerOf(entry, 'apns-priority') === '10') {
      return { status: 400, body: JSON.stringify({ reason: 'BadPriority' }) };
    }
  }
  if (name === 'huawei-push' && verdict) {
    const bad = huaweiV3BodyRefusal(entry, parsed);
    if (bad) return bad;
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

// Huawei's answer to a send of several tokens of which some are scripted to fail.
function huaweiTokensReply(entry, failTokens) {
  const parsed = jsonBody(entry) || {};
  const v3 = entry.path.startsWith('/v3/');
  const tokens = (v3 ? (parsed.target || {}).token : (parsed.message || {}).token) || [];
  const failed = tokens.filter((t) => failTokens.includes(t));
  const requestId = crypto.randomUUID();
  if (!failed.length) return { status: 200, body: JSON.stringify({ code: '80000000', msg: 'Success', requestId }) };
  const counts = { success: tokens.length - failed.length, failure: failed.length };
  const msg = v3 ? Object.assign({ illegalTokens: { tokenFormatError: failed } }, counts)
    : Object.assign(counts, { illegal_tokens: failed });
  const code = failed.length === tokens.length ? '80300007' : '80100000';
  return { status: 200, body: JSON.stringify({ code, msg: JSON.stringify(msg), requestId }) };
}

// FCM v1 keeps a quota per project in windows of its own clock, as the
// real one does per minute.
function overQuota(name, entry) {
  const q = state.config.fcmQuota;
  if (name !== 'fcm' || !q || !entry.path.startsWith('/v1/projects/')) return null;
  const project = entry.path.split('/')[3];
  if (q.project && q.project !== project) return null;
  const windowMs = Number(q.windowMs) || 100;
  const w = Math.floor(Date.now() / windowMs);
  const c = state.quota[project] || (state.quota[project] = { window: -1, used: 0, within: 0, limited: 0 });
  if (c.window !== w) { c.window = w; c.used = 0; }
  if (c.used < Number(q.perWindow)) { c.used++; c.within++; return null; }
  c.limited++;
  const r = { status: 429, body: JSON.stringify({ error: { code: 429,
    message: `Quota exceeded for quota metric 'Send requests' of service 'fcm.googleapis.com' for consumer 'project:${project}'.`,
    status: 'RESOURCE_EXHAUSTED',
    details: [{ '@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError', errorCode: 'QUOTA_EXCEEDED' }] } }) };
  if (q.retryAfter !== undefined && q.retryAfter !== null) r.headers = { 'retry-after': String(q.retryAfter) };
  return r;
}

function nextReply(name, n, verdict) {
  const svc = state.services[name];
  const entry = svc.requests[svc.requests.length - 1];
  const refused = refusal(name, entry, verdict);
  if (refused) return refused;
  const limited = overQuota(name, entry);
  if (limited) return limited;
  const r = svc.replies.length ? svc.replies.shift() : svc.def || defaults[name](n, entry);
  if (name === 'huawei-push' && Array.isArray(r.failTokens)) return huaweiTokensReply(entry, r.failTokens);
  return r;
}

function answer(name, req, res) {
  // Kept now: a stream that has ended no longer knows its session.
  const session = req.stream ? req.stream.session : null;
  if ((session || req.socket).dropNext) {
    // "closeOnNext": the connection ends as this request arrives, unanswered and unrecorded.
    if (session) session.destroy(); else req.socket.destroy();
    return;
  }
  // Team B's requests have their own records, scripts and counters.
  const verdict = name === 'apns' || isBroadcast(name) ? judgeApns(req, session)
    : name === 'huawei-push' && new URL(req.url, 'https://fake').pathname.startsWith('/v3/') ? judgeHuaweiV3(req)
      : null;
  if (verdict && verdict.team === 'B' && name === 'apns') name = 'apns-b';
  const busy = state.services[name];
  busy.active = (busy.active || 0) + 1;
  busy.maxActive = Math.max(busy.maxActive || 0, busy.active);
  res.on('close', () => { busy.active--; });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const n = record(name, req, Buffer.concat(chunks), verdict);
    const r = nextReply(name, n, verdict);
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
const apnsServers = [];
// h1: 'h2', 'both' or 'h1'; clientCa: a CA file whose client certificates
// alone complete the handshake.
function listen(name, certName, h1, clientCa) {
  return new Promise((resolve) => {
    // APNs speaks only HTTP/2; FCM, Google's and Huawei's endpoints HTTP/2
    // or HTTP/1.1, as the real ones do; Umeng HTTP/1.x only, as libcurl's
    // HTTP/1.0 requests offer an ALPN that an h2 server would refuse.
    const opts = { key: read(`${certName}.key`), cert: read(`${certName}.pem`) };
    if (h1 === 'h1') opts.ALPNProtocols = ['http/1.1', 'http/1.0'];
    if (h1 === 'both') opts.allowHTTP1 = true;
    if (clientCa) Object.assign(opts, { ca: read(clientCa), requestCert: true, rejectUnauthorized: true });
    const srv = h1 === 'h1' ? https.createServer(opts) : http2.createSecureServer(opts);
    if (isApns(name)) apnsServers.push(srv);
    srv.on('secureConnection', () => { state.services[name].connections++; });
    srv.on('request', (req, res) => answer(name, req, res));
    srv.on('sessionError', () => {});
    srv.on('clientError', (e, socket) => socket.destroy());
    srv.on('tlsClientError', () => { state.services[name].refused++; });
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
      for (const h2 of apnsServers) {
        h2.updateSettings({ maxConcurrentStreams: Number(body.apnsMaxConcurrentStreams) || 4294967295 });
      }
    }
    if (url.pathname === '/reset') { reset(); return reply({ ok: true }); }
    if (url.pathname === '/subscription') {
      const service = url.searchParams.get('service') || 'webpush';
      if (!isWebPush(service)) return reply({ error: 'not a push service' }, 404);
      return reply(newSubscription(service));
    }
    if (url.pathname === '/quota') {
      return reply(Object.fromEntries(Object.entries(state.quota).map(([p, c]) => [p, { within: c.within,
        limited: c.limited }])));
    }
    if (url.pathname === '/config') { Object.assign(state.config, body); return reply({ ok: true }); }
    if (!svc) return reply({ error: 'unknown service' }, 404);
    if (url.pathname === '/script') {
      svc.replies = body.replies || [];
      svc.def = body.default || null;
      return reply({ ok: true });
    }
    if (url.pathname === '/concurrency') return reply({ max: svc.maxActive || 0 });
    if (url.pathname === '/connections') return reply({ connections: svc.connections, refused: svc.refused });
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
  ports['apns-b'] = ports.apns;
  ports['apns-cert'] = await listen('apns-cert', 'server', 'h2', 'client-ca.pem');
  ports['apns-channels'] = await listen('apns-channels', 'server', 'h2');
  ports['apns-broadcast'] = await listen('apns-broadcast', 'server', 'h2');
  for (const n of ['fcm', 'google-oauth', 'huawei-oauth', 'huawei-push']) ports[n] = await listen(n, 'server', 'both');
  ports.umeng = await listen('umeng', 'server', 'h1');
  ports['bad-ca'] = await listen('bad-ca', 'other-server', 'h1');
  ports['bad-host'] = await listen('bad-host', 'wrong-host', 'h1');
  pushPorts.webpush = ports.webpush = await listen('webpush', 'server', 'both');
  pushPorts['webpush-h1'] = ports['webpush-h1'] = await listen('webpush-h1', 'server', 'h1');
  const ctl = http.createServer(control);
  ctl.listen(0, '127.0.0.1', () => {
    const at = (f) => path.join(dir, f);
    const client = (name, uid) => ({ uid, cert: at(`${name}.pem`), key: at(`${name}.key`) });
    process.stdout.write(JSON.stringify({ control: ctl.address().port, services: ports,
      ca: at('ca.pem'), otherCa: at('other-ca.pem'), clientCa: at('client-ca.pem'), dir,
      webpushSubscription: newSubscription('webpush'),
      keys: { apns: at('apns-key.p8'), apnsPublic: at('apns-key.pub'),
        rsa: at('rsa-key.pem'), rsaPublic: at('rsa-key.pub'),
        huaweiServiceAccount: at('huawei-service-account.json') },
      teams: Object.fromEntries(Object.entries(teams).map(([k, t]) => [k, { team: t.team, kid: t.kid,
        key: at(`${t.file}.p8`) }])),
      clientCerts: {
        good: Object.assign(client('client-cert', clientUids.good),
          { p12: at('client-cert.p12'), p12PasswordFile: at('client-cert.p12.password') }),
        untrusted: client('untrusted-client-cert', clientUids.untrusted) } }) + '\n');
  });
})();

process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);
process.stdin.resume();
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (maxSeconds > 0) setTimeout(shutdown, maxSeconds * 1000).unref();  // 0: no limit

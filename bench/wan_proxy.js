#!/usr/bin/env node
// A TCP relay on 127.0.0.1 that delays every chunk by DELAY_MS/2 in each
// direction, so that each exchange costs DELAY_MS of round trip, as over a
// real network. TLS and HTTP/2 pass through untouched.
//   node wan_proxy.js LISTEN_PORT TARGET_PORT DELAY_MS
'use strict';
const net = require('net');
const [listenPort, targetPort, delayMs] = process.argv.slice(2).map(Number);
const half = delayMs / 2;
function delayed(from, to) {
  from.on('data', (chunk) => setTimeout(() => { if (!to.destroyed) to.write(chunk); }, half));
  from.on('end', () => setTimeout(() => to.end(), half));
  from.on('error', () => to.destroy());
}
net.createServer((client) => {
  const server = net.connect(targetPort, '127.0.0.1');
  client.setNoDelay(true);
  server.setNoDelay(true);
  delayed(client, server);
  delayed(server, client);
// A deep accept queue: a burst of new connections (Umeng takes one per
// message) must not be dropped and retried a second later.
}).listen(listenPort, '127.0.0.1', 4096, () => process.stdout.write('ready\n'));
process.stdin.on('end', () => process.exit(0)).resume();

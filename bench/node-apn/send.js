// The peer: @parse/node-apn sending N notifications to an APNs endpoint.
//   node send.js HOST PORT CA_FILE KEY_FILE COUNT
'use strict';
const apn = require('@parse/node-apn');
const fs = require('fs');
const [host, port, caFile, keyFile, countText] = process.argv.slice(2);
const count = Number(countText);
const provider = new apn.Provider({
  token: { key: fs.readFileSync(keyFile), keyId: 'KEYID12345', teamId: 'TEAM123456' },
  address: host, port: Number(port), ca: fs.readFileSync(caFile), production: true,
});
(async () => {
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const batch = 1000;
  let ok = 0;
  for (let i = 0; i < count; i += batch) {
    const sends = [];
    for (let j = i; j < Math.min(count, i + batch); j++) {
      const note = new apn.Notification({ alert: { body: 'hello' }, topic: 'com.example.app', sound: 'default' });
      sends.push(provider.send(note, 'a1b2c3d4e5f60718'));
    }
    for (const r of await Promise.all(sends)) ok += r.sent.length;
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  console.log(JSON.stringify({ sent: count, delivered: ok, messages_per_second: count / seconds,
    cpu_ms_per_message: (cpu.user + cpu.system) / 1000 / count, peak_rss_kb: process.resourceUsage().maxRSS }));
  provider.shutdown();
})();

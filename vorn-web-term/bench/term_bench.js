// Terminal throughput and memory of vorn-web-term beside shellinabox, both
// on loopback over TLS. Run by scripts/bench-web-term.sh, which starts the
// two servers. Prints figures; not a test.
'use strict';
const https = require('node:https');
const fs = require('node:fs');
const WebSocket = require('ws');

const [vornPort, vornPid, sibPort, sibPids, megabytes] = process.argv.slice(2);
const TOTAL = Number(megabytes) * 1024 * 1024;
const agent = new https.Agent({ rejectUnauthorized: false, keepAlive: true, maxSockets: 256 });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rssKb(pids) {
  let sum = 0;
  for (const pid of String(pids).split(',')) {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    sum += Number(m[1]);
  }
  return sum;
}

// --- vorn-web-term: the admin socket for a token, one socket per terminal.
function wsOpen(path) {
  return new WebSocket(`wss://127.0.0.1:${vornPort}${path}`, { rejectUnauthorized: false });
}
async function vornToken() {
  return new Promise((resolve) => {
    const ws = wsOpen('/admin?token=null&open');
    ws.on('message', (d) => { const m = d.toString(); if (m[0] === 'j') resolve(m.slice(1)); });
    ws.on('error', () => {});
  });
}
async function vornThroughput(token) {
  const start = process.hrtime.bigint();
  let bytes = 0;
  await new Promise((resolve) => {
    const ws = wsOpen(`/wsterm/0?token=${token}`);
    ws.on('message', (d) => { if (d[0] === 0x64) bytes += d.length - 1; });
    ws.on('close', resolve);
  });
  return { bytes, secs: Number(process.hrtime.bigint() - start) / 1e9 };
}
async function vornPerTerminal(token, n) {
  const before = rssKb(vornPid);
  const sockets = await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const ws = wsOpen(`/wsterm/1?token=${token}`);
    ws.on('message', (d) => { if (d[0] === 0x63) resolve(ws); });
  })));
  await sleep(500);
  const after = rssKb(vornPid);
  sockets.forEach((ws) => ws.close());
  await sleep(500);
  return (after - before) / n;
}
async function vornFlood(token, secs) {
  const before = rssKb(vornPid);
  let peak = before;
  const ws = wsOpen(`/wsterm/2?token=${token}`);
  await new Promise((resolve) => ws.once('message', resolve));
  ws._socket.pause();  // a reader that takes nothing more
  for (let i = 0; i < secs; i++) { await sleep(1000); peak = Math.max(peak, rssKb(vornPid)); }
  ws.terminate();
  return { before, peak };
}

// --- shellinabox: its HTTP polling protocol (create, then poll until 400).
function post(path, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: sibPort, path, method: 'POST', agent,
      headers: { 'content-type': 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(body) } },
    (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
async function sibCreate(path) {
  const r = await post(path, 'width=80&height=24&rooturl=https://127.0.0.1/');
  return JSON.parse(r.body);
}
async function sibThroughput() {
  const start = process.hrtime.bigint();
  const first = await sibCreate('/flood');
  let bytes = Buffer.byteLength(first.data);
  for (;;) {
    const r = await post('/flood', `session=${first.session}&width=80&height=24`);
    if (r.status !== 200) break;
    bytes += Buffer.byteLength(JSON.parse(r.body).data);
  }
  return { bytes, secs: Number(process.hrtime.bigint() - start) / 1e9 };
}
async function sibPerTerminal(n) {
  const before = rssKb(sibPids);
  await Promise.all(Array.from({ length: n }, () => sibCreate('/cat')));
  await sleep(500);
  return (rssKb(sibPids) - before) / n;
}
async function sibFlood(secs) {
  const before = rssKb(sibPids);
  let peak = before;
  await sibCreate('/yes');  // and never poll again
  for (let i = 0; i < secs; i++) { await sleep(1000); peak = Math.max(peak, rssKb(sibPids)); }
  return { before, peak };
}

(async () => {
  const mb = (b) => (b / 1048576).toFixed(1);
  const token = await vornToken();
  const line = (name, t) => console.log(`  ${name.padEnd(14)} ${mb(t.bytes)} MB of terminal output in ${t.secs.toFixed(2)} s: ${(t.bytes / 1048576 / t.secs).toFixed(1)} MB/s`);
  console.log(`Output throughput (program writes ${megabytes} MB):`);
  line('vorn-web-term', await vornThroughput(token));
  line('shellinabox', await sibThroughput());
  const n = 50;
  console.log(`Server memory per open terminal (${n} terminals running cat):`);
  console.log(`  vorn-web-term  ${(await vornPerTerminal(token, n)).toFixed(0)} kB`);
  console.log(`  shellinabox    ${(await sibPerTerminal(n)).toFixed(0)} kB`);
  console.log('Server memory while one terminal floods a reader that takes nothing (10 s):');
  const v = await vornFlood(token, 10);
  console.log(`  vorn-web-term  ${v.before} kB before, ${v.peak} kB peak`);
  const s = await sibFlood(10);
  console.log(`  shellinabox    ${s.before} kB before, ${s.peak} kB peak`);
  process.exit(0);
})();

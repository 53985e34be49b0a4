// Terminal output rate, server CPU and memory of vorn-web-term beside wetty
// and shellinabox, all over TLS on loopback. Run by
// scripts/bench-web-term.sh, which starts the servers and passes their
// ports and process ids as JSON. Prints figures; not a test.
//
// Loads: "line" is one long line of x (the terminal adds nothing), "yes"
// is yes(1) (short lines; the terminal adds a carriage return to each).
// Bytes are counted as the program wrote them (carriage returns left out;
// neither load writes one) in MB of 10^6 bytes, from the first output byte
// to the last. The servers take turns in every round, in a rotated order.
// Typing: while a program writes one byte at a time, keys are sent one by
// one, 10-30 ms apart, and the time until the terminal's echo of each
// arrives is taken.
'use strict';
const https = require('node:https');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const WebSocket = require('ws');
const { io } = require('socket.io-client');

const cfg = JSON.parse(process.argv[2]);
const ROUNDS = cfg.rounds;
const LOADS = cfg.loads;  // { line: bytes, yes: bytes }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e9;
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString());

// --- process trees: every descendant of a server, less the session programs.
function children() {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  return kids;
}
function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
}
// The server's own processes: the roots and their descendants, leaving out
// the programs run in the terminals (and everything they start).
const PROGRAMS = new Set(['sh', 'bash', 'cat', 'yes', 'head', 'tr', 'env', 'sleep']);
function serverTree(roots) {
  const kids = children();
  const out = [];
  const walk = (p) => {
    if (PROGRAMS.has(comm(p))) return;
    out.push(p);
    for (const k of kids.get(p) || []) walk(k);
  };
  roots.forEach(walk);
  return out;
}
function cpuSecs(pids) {
  let ticks = 0;
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);  // utime, stime
    } catch { /* gone */ }
  }
  return ticks / CLK_TCK;
}
function memoryKb(pids) {
  let pss = 0, rss = 0;
  for (const p of pids) {
    try {
      const s = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      pss += Number(s.match(/^Pss:\s+(\d+)/m)[1]);
      rss += Number(s.match(/^Rss:\s+(\d+)/m)[1]);
    } catch { /* gone */ }
  }
  return { pss, rss, count: pids.length };
}

// Counts output as the program wrote it and keeps the clock.
class Meter {
  constructor(total) { this.total = total; this.bytes = 0; this.first = 0; this.last = 0; }
  add(text) {
    let n = Buffer.byteLength(text);
    for (let i = text.indexOf('\r'); i >= 0; i = text.indexOf('\r', i + 1)) n--;
    if (n <= 0) return;
    const t = now();
    if (!this.first) this.first = t;
    this.last = t;
    this.bytes += n;
  }
  get done() { return this.bytes >= this.total; }
}

// --- vorn-web-term: the admin socket gives a token; one socket per terminal.
function vornServer(name, port, pid) {
  const wsOpen = (path) => new WebSocket(`wss://127.0.0.1:${port}${path}`, { rejectUnauthorized: false });
  const term = cfg.vornTerminals;
  return {
    name,
    async init() {
      this.token = await new Promise((resolve) => {
        const ws = wsOpen('/admin?token=null&open');
        ws.on('message', (d) => { const m = d.toString(); if (m[0] === 'j') { resolve(m.slice(1)); ws.close(); } });
        ws.on('error', () => {});
      });
    },
    roots: () => [pid],
    run(load, meter) {
      return new Promise((resolve) => {
        const ws = wsOpen(`/wsterm/${term[load]}?token=${this.token}`);
        ws.on('message', (d) => { if (d[0] === 0x64) meter.add(d.toString('utf8', 1)); });
        ws.on('close', resolve);
        ws.on('error', resolve);
      });
    },
    async openIdle(n) {
      return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
        const ws = wsOpen(`/wsterm/${term.idle}?token=${this.token}`);
        ws.on('message', (d) => { if (d[0] === 0x63) resolve(() => ws.close()); });
      })));
    },
    // Echo times in ms of `keys` keys typed while the program writes.
    async typing(keys) {
      const ws = wsOpen(`/wsterm/${term.bytes}?token=${this.token}`);
      const ms = () => Number(process.hrtime.bigint()) / 1e6;
      let want = null, sent = 0, took = null;
      ws.on('message', (d) => { if (want && d.includes(want)) { took = ms() - sent; want = null; } });
      await new Promise((resolve) => ws.once('message', resolve));
      await sleep(300);  // the writer is under way
      const times = [];
      for (let i = 0; i < keys; i++) {
        // Letters: the program writes only dots.
        want = String.fromCharCode(97 + (i % 26));
        took = null;
        sent = ms();
        ws.send(`d${want}`);
        while (took === null && ms() - sent < 2000) await sleep(1);
        times.push(took === null ? 2000 : took);
        await sleep(10 + Math.random() * 20);
      }
      ws.terminate();
      return times;
    },
    async openStalled() {
      const ws = wsOpen(`/wsterm/${term.flood}?token=${this.token}`);
      await new Promise((resolve) => ws.once('message', resolve));
      ws._socket.pause();  // a reader that takes nothing more
      return () => ws.terminate();
    },
  };
}

// --- wetty: socket.io; one server per program (it runs one command).
function wettyOpen(port, onData) {
  const sock = io(`https://127.0.0.1:${port}`, {
    path: '/socket.io', transports: ['websocket'], rejectUnauthorized: false, reconnection: false,
    forceNew: true,
  });
  let unacked = 0;
  sock.on('data', (d) => {
    onData(d);
    // The page acknowledges what it has drawn; wetty pauses past 2 MB.
    unacked += d.length;
    if (unacked >= 262144) { sock.emit('commit', unacked); unacked = 0; }
  });
  return sock;
}
const wetty = {
  name: 'wetty',
  async init() {},
  roots: (load) => [cfg.wetty[load].pid],
  run(load, meter) {
    return new Promise((resolve) => {
      const sock = wettyOpen(cfg.wetty[load].port, (d) => meter.add(d));
      sock.on('logout', () => { sock.close(); resolve(); });
      sock.on('disconnect', resolve);
      sock.on('connect_error', resolve);
    });
  },
  async openIdle(n) {
    return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
      const sock = wettyOpen(cfg.wetty.idle.port, () => {});
      sock.on('login', () => resolve(() => sock.close()));
    })));
  },
  async openStalled() {
    const sock = wettyOpen(cfg.wetty.flood.port, () => {});
    await new Promise((resolve) => sock.once('data', resolve));
    sock.io.engine.transport.ws._socket.pause();
    return () => sock.close();
  },
};

// --- shellinabox: its HTTP polling protocol (create, then poll until 400).
const sibAgent = new https.Agent({ rejectUnauthorized: false, keepAlive: true, maxSockets: 256 });
function post(path, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: cfg.sib.port, path, method: 'POST', agent: sibAgent,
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
const sib = {
  name: 'shellinabox',
  async init() {},
  roots: () => cfg.sib.pids,
  async run(load, meter) {
    const first = await sibCreate(`/${load}`);
    meter.add(first.data);
    for (;;) {
      const r = await post(`/${load}`, `session=${first.session}&width=80&height=24`);
      if (r.status !== 200) break;
      meter.add(JSON.parse(r.body).data);
    }
  },
  async openIdle(n) {
    const made = await Promise.all(Array.from({ length: n }, () => sibCreate('/idle')));
    // A session that is not polled is dropped after a while; it is gone
    // when the server is stopped.
    return made.map(() => () => {});
  },
  async openStalled() {
    await sibCreate('/flood');  // and never poll again
    return () => {};
  },
};

// --- the ceiling: the same program read straight from a pseudo-terminal.
const bare = {
  name: 'pty reader',
  async init() {},
  roots: () => [],
  run(load, meter) {
    const out = execFileSync('/usr/bin/python3', [cfg.ptyReader, cfg.programs[load]]).toString().trim().split(' ');
    meter.bytes = Number(out[0]); meter.first = 1; meter.last = 1 + Number(out[1]);
  },
};

const SERVERS = [vornServer('vorn-web-term', cfg.vorn.port, cfg.vorn.pid), wetty, sib, bare];
// An older build in the same run, to compare before and after a change.
if (cfg.baseline) SERVERS.splice(1, 0, vornServer('vorn (before)', cfg.baseline.port, cfg.baseline.pid));

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  const median = s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  return { median, min: s[0], max: s[s.length - 1] };
}
const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');

(async () => {
  for (const s of SERVERS) await s.init();
  const results = {};  // load -> server -> { rates, cpu }
  for (const load of Object.keys(LOADS)) {
    results[load] = {};
    for (const s of SERVERS) results[load][s.name] = { rates: [], cpu: [], short: 0 };
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const load of Object.keys(LOADS)) {
      const order = SERVERS.map((_, i) => SERVERS[(i + round) % SERVERS.length]);
      for (const s of order) {
        const meter = new Meter(LOADS[load]);
        const tree = serverTree(s.roots(load));
        const cpu0 = cpuSecs(tree);
        await s.run(load, meter);
        const cpu = cpuSecs(tree) - cpu0;
        const r = results[load][s.name];
        if (!meter.done) r.short++;
        const secs = meter.last - meter.first;
        r.rates.push(meter.bytes / 1e6 / secs);
        if (tree.length) r.cpu.push((cpu * 1000) / (meter.bytes / 1e6));
        await sleep(200);
      }
    }
  }

  const pad = (t, n) => String(t).padEnd(n);
  console.log(`Terminal output, ${ROUNDS} rounds, servers taking turns (MB = 10^6 bytes as the program wrote them)`);
  console.log(`${pad('load', 22)}${pad('server', 15)}${pad('MB/s median', 13)}${pad('min-max', 13)}${pad('server CPU ms/MB', 18)}`);
  for (const load of Object.keys(LOADS)) {
    const label = load === 'line' ? `one line, ${LOADS[load] / 1e6} MB` : `yes, ${LOADS[load] / 1e6} MB`;
    for (const s of SERVERS) {
      const r = results[load][s.name];
      const rate = stats(r.rates);
      const cpu = r.cpu.length ? stats(r.cpu) : null;
      const note = r.short ? `  (${r.short} runs short of the total)` : '';
      console.log(`${pad(label, 22)}${pad(s.name, 15)}${pad(fmt(rate.median), 13)}` +
        `${pad(`${fmt(rate.min)}-${fmt(rate.max)}`, 13)}${pad(cpu ? fmt(cpu.median, 0) : '-', 18)}${note}`);
    }
  }

  const n = cfg.idleTerminals;
  console.log(`Memory per open terminal (${n} terminals running cat; whole server process tree, programs left out)`);
  console.log(`${pad('server', 15)}${pad('PSS kB', 10)}${pad('RSS kB', 10)}processes before/after`);
  for (const s of SERVERS.filter((x) => x.openIdle)) {
    await sleep(500);
    const before = memoryKb(serverTree(s.roots('idle')));
    const closers = await s.openIdle(n);
    await sleep(1000);
    const after = memoryKb(serverTree(s.roots('idle')));
    console.log(`${pad(s.name, 15)}${pad(fmt((after.pss - before.pss) / n, 0), 10)}` +
      `${pad(fmt((after.rss - before.rss) / n, 0), 10)}${before.count}/${after.count}`);
    closers.forEach((c) => c());
  }

  const typists = SERVERS.filter((x) => x.typing);
  const echoes = new Map(typists.map((s) => [s.name, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const s of typists.map((_, i) => typists[(i + round) % typists.length])) {
      echoes.get(s.name).push(...await s.typing(cfg.keys));
      await sleep(200);
    }
  }
  const pct = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
  console.log(`Echo of typed keys while the program writes one byte at a time (${cfg.keys} keys a round, 10-30 ms apart)`);
  console.log(`${pad('server', 15)}${pad('p50 ms', 10)}${pad('p90 ms', 10)}${pad('p99 ms', 10)}max ms`);
  for (const [name, xs] of echoes)
    console.log(`${pad(name, 15)}${pad(fmt(pct(xs, 0.5)), 10)}${pad(fmt(pct(xs, 0.9)), 10)}${pad(fmt(pct(xs, 0.99)), 10)}${fmt(Math.max(...xs))}`);

  const secs = cfg.floodSecs;
  console.log(`Server memory while one terminal floods a reader that takes nothing (${secs} s; PSS, whole tree)`);
  for (const s of SERVERS.filter((x) => x.openStalled)) {
    await sleep(500);
    const before = memoryKb(serverTree(s.roots('flood'))).pss;
    let peak = before;
    const close = await s.openStalled();
    for (let i = 0; i < secs; i++) { await sleep(1000); peak = Math.max(peak, memoryKb(serverTree(s.roots('flood'))).pss); }
    close();
    console.log(`  ${pad(s.name, 15)}${before} kB before, ${peak} kB peak`);
  }
  process.exit(0);
})();

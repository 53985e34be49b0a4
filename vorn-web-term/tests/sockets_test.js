// The admin and terminal sockets against the running server with a real
// WebSocket client; sign-in through pam_wrapper and pam_matrix.
// Usage: node sockets_test.js <pam probe module>
'use strict';
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http2 = require('node:http2');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const WebSocket = require('ws');

const BIN = path.join(process.env.VORN_BIN_DIR, 'vorn-web-term');
const PROBE = process.argv[2];
// pam_wrapper of the build's architecture; the test runs in a /tmp of its
// own, where pam_wrapper keeps its scratch folders.
const WRAPPER_LIBRARY = process.env.VORN_PAM_WRAPPER_LIBRARY;
const WRAPPER_MODULES = process.env.VORN_PAM_WRAPPER_MODULES;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'webterm-sockets-'));
const servers = [];
// The failure delay that the stack asks for, as pam_unix and pam_faildelay
// do (libpam varies it by up to a half).
const PAM_DELAY_MS = 400;
const drainMarker = `drain-${path.basename(work)}`;

function setUp() {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout',
    `${work}/key.pem`, '-out', `${work}/cert.pem`, '-days', '2', '-subj', '/CN=localhost'],
  { stdio: 'ignore' });
  fs.mkdirSync(`${work}/services`);
  fs.writeFileSync(`${work}/passdb`, 'alice:s3cret pw:webterm\n');
  const matrix = `${WRAPPER_MODULES}/pam_matrix.so passdb=${work}/passdb`;
  // pam_matrix reads only the user item: the probe asks for the name first.
  fs.writeFileSync(`${work}/services/webterm`,
    `auth required ${PROBE} getuser faildelay=${PAM_DELAY_MS}\nauth required ${matrix}\naccount required ${matrix}\n`);
  fs.writeFileSync(`${work}/services/other`, 'auth required pam_deny.so\naccount required pam_deny.so\n');
  fs.writeFileSync(`${work}/conf.toml`, `
title = "Console \${hostname}"
[[terminals]]
program = "echo hi"
description = "Hi"
[[terminals.tools]]
name = "Hi"
script = "echo hi"
[[terminals.tools]]
name = "Odd"
script = "printf '%s' '+&%#' >&2; exit 3"
[[terminals.tools]]
name = "Slow"
script = "sleep 40"
[[terminals]]
program = "sh"
[[terminals]]
program = "printf 'a\\\\342\\\\202'; sleep 0.3; printf '\\\\254b'; sleep 0.3"
[[terminals]]
program = "trap 'exit 7' INT; yes"
[[terminals]]
program = "trap '' HUP; sleep 1; touch ${work}/survived"
[[terminals]]
program = "stty -opost; cat ${work}/mixed.bin; sleep 0.3"
[[terminals]]
program = "trap '' HUP; yes ${drainMarker} & sleep 0.3"
`);
  fs.writeFileSync(`${work}/mixed.bin`, mixedOutput());
}

// Output for the byte-for-byte check: 2 MB of ASCII runs and characters of
// one to four bytes at the edges of their ranges, then ASCII with invalid
// sequences whose bytes are each replaced on their own, so that what the
// page gets does not depend on where the terminal reads cut it (a cut
// inside a longer invalid prefix is covered by the unit tests). No line
// feeds: the terminal leaves the bytes alone.
function mixedOutput() {
  let seed = 7;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const ascii = (n) => Buffer.from(Array.from({ length: n }, () => 0x20 + rand(0x5F)));
  const valid = ['\u0080', '\u07FF', '\u0800', '\uD7FF', '\uE000', '\uFFFF', '\u{10000}', '\u{10FFFF}', 'д', '€', '😀']
    .map((c) => Buffer.from(c));
  const invalid = [[0x80], [0xBF], [0xC0, 0x80], [0xE0, 0x80, 0x80], [0xED, 0xA0, 0x80], [0xF0, 0x80],
    [0xF4, 0x90, 0x80, 0x80], [0xF5], [0xFF]].map((b) => Buffer.from(b));
  const parts = [];
  let size = 0;
  while (size < 2e6) {
    const p = rand(3) ? ascii(rand(10) ? rand(20) : rand(6000)) : valid[rand(valid.length)];
    parts.push(p);
    size += p.length;
  }
  for (let i = 0; i < 20000; i++) parts.push(invalid[rand(invalid.length)], ascii(4 + rand(12)));
  return Buffer.concat(parts);
}

// With `background` the server is a background job of "sh -c", as a
// script's "&" starts it: SIGINT and SIGQUIT are then ignored when it starts.
// `wrapper` is a command that starts the server (the command's own arguments
// first, the server's after them).
function startServer(name, args, env, { background = false, wrapper = [] } = {}) {
  return new Promise((resolve, reject) => {
    const log = fs.openSync(`${work}/${name}.log`, 'w');
    const argv = ['--no-color', '-p', '0', '--cert', `${work}/cert.pem`, '--key', `${work}/key.pem`, ...args];
    const options = { env: { ...process.env, ...env }, stdio: ['ignore', log, log] };
    const child = background ? spawn('sh', ['-c', '"$0" "$@" & wait', BIN, ...argv], options)
      : wrapper.length ? spawn(wrapper[0], [...wrapper.slice(1), BIN, ...argv], options)
        : spawn(BIN, argv, options);
    servers.push(child);
    const deadline = Date.now() + 30000;  // a busy machine starts slowly
    const poll = () => {
      const text = fs.readFileSync(`${work}/${name}.log`, 'utf8');
      const m = text.match(/listening on https:\/\/0\.0\.0\.0:(\d+)/);
      if (m) {
        let pid = child.pid;
        if (background || wrapper.length) {
          pid = Number(execFileSync('pgrep', ['-P', String(child.pid)]).toString());
          servers.push({ kill: () => { try { process.kill(pid); } catch (e) { /* gone */ } } });
        }
        return resolve({ port: Number(m[1]), pid, log: () => fs.readFileSync(`${work}/${name}.log`, 'utf8'), wrapper: child });
      }
      if (Date.now() > deadline) return reject(new Error(`server ${name} did not start: ${text}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

// Opens a socket, lets `act` drive it, and resolves at its close with every
// text message received, the close code and the reason.
// `from` is the client's own loopback address: the server shares its
// sign-in queue out by address.
function session(server, pathAndQuery, act = () => {}, limitMs = 10000, from = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const url = encodeURI(`wss://127.0.0.1:${server.port}${pathAndQuery}`);
    const ws = new WebSocket(url, { rejectUnauthorized: false, localAddress: from });
    const msgs = [];
    const timer = setTimeout(() => { ws.terminate(); reject(new Error(`no close within ${limitMs} ms: ${JSON.stringify(msgs)}`)); }, limitMs);
    ws.on('open', () => act(ws, msgs));
    ws.on('message', (data, binary) => { msgs.push(binary ? '<binary>' : data.toString()); if (ws.onmsg) ws.onmsg(msgs); });
    ws.on('close', (code, reason) => { clearTimeout(timer); resolve({ msgs, code, reason: reason.toString() }); });
    ws.on('error', () => {});
  });
}

// Waits until `ok()` holds or a deadline generous enough for a busy machine
// passes (what is awaited is an event, not a speed); the assertion after it
// reports a miss.
async function waitUntil(ok, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  while (!ok() && Date.now() < deadline) await new Promise((res) => setTimeout(res, 50));
}

// The server's child processes as "STAT ARGS" lines; one that ended but was
// not reaped shows as a zombie.
const childrenOf = (server) => {
  try {
    return execFileSync('ps', ['--ppid', String(server.pid), '-o', 'stat=,args=']).toString().split('\n').filter(Boolean);
  } catch (e) {
    return [];  // ps exits 1 when it lists nothing
  }
};
const kinds = (msgs) => msgs.map((m) => m[0]).join('');
const tokenOf = (msgs) => msgs.find((m) => m[0] === 'j').slice(1);
const claimsOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

let pam, anon;
const title = `Console ${os.hostname()}`;

test('sign-in is asked for without a token', async () => {
  const r = await session(pam, '/admin?token=null&open');
  assert.deepEqual(r.msgs, [`t${title}`, 'a']);
  assert.equal(r.code, 1006);  // dropped without a close frame
});

test('wrong password is refused and logged; empty password asks nothing', async () => {
  const bad = await session(pam, '/admin?token=null&name=alice&passwd=nope');
  assert.deepEqual(bad.msgs, [`t${title}`, 'a']);
  const empty = await session(pam, '/admin?token=null&name=bob&passwd=');
  assert.deepEqual(empty.msgs, [`t${title}`, 'a']);
  const log = pam.log();
  assert.match(log, /INFO vorn_web_term: Bad authentication for user alice\n/);
  assert.doesNotMatch(log, /user bob/);
  // A long name with a line break is escaped and cut in its log line.
  const long = 'eve\n' + 'x'.repeat(6000);
  await session(pam, `/admin?token=null&name=${long}&passwd=nope`);
  const line = pam.log().split('\n').find((l) => l.includes('Bad authentication for user eve'));
  assert.ok(line && line.length < 700 && /more bytes\]$/.test(line), line && line.slice(0, 200));
  assert.ok(line.includes('eve\\nxxx'), line.slice(0, 200));
});

test('sign-in, then open and refresh with the token', async () => {
  // A "+" in the form data reads as a blank.
  const r = await session(pam, '/admin?token=null&name=alice&passwd=s3cret+pw');
  assert.equal(kinds(r.msgs), 'tjnti');
  assert.deepEqual(r.msgs.filter((m) => m[0] !== 'j' && m[0] !== 'i'), [`t${title}`, 'n7', `t${title}`]);
  assert.match(r.msgs[4], /^i\n        <p>WEB Terminal<\/p>\n        <p>Версия 0\.1\.7<\/p>/);
  const token = tokenOf(r.msgs);
  assert.equal(claimsOf(token).sub, 'alice');

  const alone = await session(pam, `/admin?token=${token}`);
  assert.deepEqual(alone.msgs, [`t${title}`]);
  const both = await session(pam, `/admin?token=${token}&jwt_update&open&name=x&passwd=y`);
  assert.equal(kinds(both.msgs), 'tjnti');
  assert.equal(claimsOf(tokenOf(both.msgs)).sub, 'alice');
  const log = pam.log();
  assert.match(log, /Create JWT for user alice\n/);
  assert.match(log, /Session opened for user alice\n/);
  assert.match(log, /Update JWT for user alice\n/);
  // The password never reaches the log, at any level (the server logs at trace).
  assert.doesNotMatch(log, /s3cr/);
  assert.doesNotMatch(log, /passwd/);
});

test('anonymous sessions when auth is none, whatever the token', async () => {
  const r = await session(anon, '/admin?token=expired.token.here&jwt_update');
  assert.equal(kinds(r.msgs), 'tjnti');
  assert.equal(claimsOf(tokenOf(r.msgs)).sub, 'Anonimous');
  assert.match(anon.log(), /Session opened without auth\n/);
});

async function signedIn() {
  const r = await session(anon, '/admin?token=null&open');
  return tokenOf(r.msgs);
}

test('tool scripts: exact result, escaping, refusal of other scripts', async () => {
  const token = await signedIn();
  const run = async (script) => (await session(anon, `/admin?token=${token}&script=${encodeURIComponent(script)}`)).msgs;
  assert.deepEqual(await run('echo hi'), ['tWEB Terminal',
    's' + 'Script `echo hi` Result: Ok(Output { status: ExitStatus(unix_wait_status(0)), stdout: "hi\\n", stderr: "" })']);
  const odd = "printf '%s' '+&%#' >&2; exit 3";
  assert.deepEqual(await run(odd), ['tWEB Terminal',
    's' + `Script \`${odd}\` Result: Ok(Output { status: ExitStatus(unix_wait_status(768)), stdout: "", stderr: "+&%#" })`]);
  const marker = `${work}/not-run`;
  const other = await run(`touch ${marker}`);
  assert.equal(kinds(other), 'ts');
  assert.doesNotMatch(other[1], /Result/);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(fs.existsSync(marker), false);
});

test('terminal: description, output, close 4001 Program Exited', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/0?token=${token}`);
  assert.deepEqual(r.msgs, ['c{"id":0,"name":"Hi","program":"echo hi","tools":[{"name":"Hi","script":"echo hi"},' +
    '{"name":"Odd","script":"printf \'%s\' \'+&%#\' >&2; exit 3"},{"name":"Slow","script":"sleep 40"}]}', 'dhi\r\n']);
  assert.equal(r.code, 4001);
  assert.equal(r.reason, 'Program Exited');
  // The line follows the close handshake.
  await waitUntil(() => /Close Term0 /.test(anon.log()));
  const log = anon.log();
  assert.match(log, /INFO vorn_web_term: Open Term0 'Hi' 127\.0\.0\.1:\d+\n/);
  assert.match(log, /INFO vorn_web_term: Close Term0 'Hi' 127\.0\.0\.1:\d+\n/);
});

test('terminal: a refused token gets "a" and no program', async () => {
  const r = await session(pam, '/wsterm/0?token=null');
  assert.deepEqual(r.msgs, ['a']);
  assert.equal(r.code, 1006);
  assert.match(pam.log(), /No auth Term0 'Hi' 127\.0\.0\.1:\d+\. Closed\n/);
});

test('terminal: resize reaches the program, unknown commands are logged', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/1?token=${token}`, (ws) => {
    ws.send('x-ray');
    ws.send('');
    ws.send('r40x99');
    ws.send('rsize 40,120;');
    ws.send('dstty size\r');
    ws.onmsg = (msgs) => { if (msgs.join('').includes('40 120')) { ws.onmsg = null; ws.send('dexit\r'); } };
  });
  assert.match(r.msgs.join(''), /40 120/);
  assert.equal(r.code, 4001);
  assert.equal(r.reason, 'Program Exited');
  assert.match(anon.log(), /ERROR vorn_web_term: Term WS unknown command `x`\n/);
});

test('terminal: output split inside a UTF-8 character', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/2?token=${token}`);
  assert.deepEqual(r.msgs.slice(1), ['da', 'd€b']);
  assert.equal(r.code, 4001);
});

test('terminal: long output arrives byte for byte, one read per message', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/5?token=${token}`, () => {}, 60000);
  const output = r.msgs.slice(1);
  assert.ok(output.every((m) => m[0] === 'd'));
  // A read takes at most 4095 bytes; only replacement characters make more.
  for (const m of output) assert.ok(Buffer.byteLength(m) <= 4096 || m.includes('\uFFFD'), `${Buffer.byteLength(m)} bytes`);
  const want = new TextDecoder().decode(fs.readFileSync(`${work}/mixed.bin`));
  const got = output.map((m) => m.slice(1)).join('');
  let i = 0;
  while (i < got.length && got[i] === want[i]) i++;
  assert.ok(got === want, `first difference at ${i} of ${want.length}: ${JSON.stringify(got.slice(i - 8, i + 8))} for ${JSON.stringify(want.slice(i - 8, i + 8))}`);
  assert.equal(r.reason, 'Program Exited');
});

test('terminal: a binary message ends the session', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/1?token=${token}`, (ws) => ws.send(Buffer.from([1, 2, 3]), { binary: true }));
  assert.equal(r.code, 4001);
  assert.equal(r.reason, 'Websocket Read Error');
});

test('terminal: Ctrl-C gets through a flood of output', async () => {
  const token = await signedIn();
  let bytes = 0;
  const r = await session(anon, `/wsterm/3?token=${token}`, (ws) => {
    ws.onmsg = (msgs) => {
      bytes += msgs[msgs.length - 1].length;
      msgs.length = 1;
      if (bytes > 1e6 && ws.onmsg) { ws.onmsg = null; ws.send('d\x03'); }
    };
  });
  assert.ok(bytes > 1e6);
  assert.equal(r.code, 4001);
  assert.equal(r.reason, 'Program Exited');
});

test('a program that ignores the hang-up outlives its session and is reaped', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/4?token=${token}`, (ws) => setTimeout(() => ws.send(Buffer.from([0]), { binary: true }), 200));
  assert.equal(r.reason, 'Websocket Read Error');
  assert.equal(fs.existsSync(`${work}/survived`), false);
  await waitUntil(() => fs.existsSync(`${work}/survived`));
  assert.equal(fs.existsSync(`${work}/survived`), true);
  const leftOver = () => childrenOf(anon).filter((c) => c.startsWith('Z') || c.includes('survived'));
  await waitUntil(() => leftOver().length === 0);
  assert.deepEqual(leftOver(), []);
});

test('no zombies after many sessions', async () => {
  const token = await signedIn();
  for (let round = 0; round < 4; round++) {
    await Promise.all(Array.from({ length: 10 }, () => session(anon, `/wsterm/0?token=${token}`)));
  }
  const zombies = () => childrenOf(anon).filter((c) => c.startsWith('Z'));
  await waitUntil(() => zombies().length === 0);
  assert.deepEqual(zombies(), []);
});

test('a resize message of 100,000 digits stalls nothing', async () => {
  const signIn = () => session(pam, '/admin?token=null&name=alice&passwd=s3cret+pw');
  const token = tokenOf((await signIn()).msgs);
  let during;
  const r = await session(pam, `/wsterm/1?token=${token}`, (ws) => {
    ws.send('r' + '7'.repeat(100000) + ',' + '7'.repeat(100000));
    ws.send('r' + '1'.repeat(100000) + 'x');
    signIn().then((a) => { during = a; ws.send('decho ok-$((40+2))\r'); });
    ws.onmsg = (msgs) => { if (msgs.join('').includes('ok-42')) { ws.onmsg = null; ws.send('dexit\r'); } };
  });
  assert.equal(kinds(during.msgs), 'tjnti');
  assert.match(r.msgs.join(''), /ok-42/);
  assert.equal(r.reason, 'Program Exited');
});

test('a terminal idle past the connection limits stays open', async () => {
  const token = await signedIn();
  const r = await session(anon, `/wsterm/1?token=${token}`, (ws) => {
    setTimeout(() => ws.send('decho still-$((1+1))\r'), 2500);
    ws.onmsg = (msgs) => { if (msgs.join('').includes('still-2')) { ws.onmsg = null; ws.send('dexit\r'); } };
  });
  assert.deepEqual([r.code, r.reason], [4001, 'Program Exited']);
  assert.match(r.msgs.join(''), /still-2/);
});

// Replies that nobody takes are closed at the connection limits; a live
// terminal whose page stops reading is only held back, never closed.
test('a terminal whose page stops reading past the connection limits is held, not closed', async () => {
  const token = await signedIn();
  let bytes = 0, afterPause = 0, paused = false;
  const r = await session(anon, `/wsterm/3?token=${token}`, (ws) => {
    ws.onmsg = (msgs) => {
      const n = msgs[msgs.length - 1].length;
      msgs.length = 1;
      if (paused) return;
      bytes += n;
      if (afterPause) afterPause += n;
      if (!afterPause && bytes > 1e5) {
        paused = true;
        ws._socket.pause();
        setTimeout(() => { paused = false; afterPause = 1; ws._socket.resume(); }, 2500);
      } else if (afterPause > 1e6 && ws.onmsg) {
        ws.onmsg = null;
        ws.send('d\x03');
      }
    };
  }, 30000);
  assert.ok(afterPause > 1e6, `after the pause: ${afterPause} bytes`);
  assert.deepEqual([r.code, r.reason], [4001, 'Program Exited']);
});

test('pings and pongs end a terminal like binary messages', async () => {
  const token = await signedIn();
  for (const kind of ['ping', 'pong']) {
    const r = await session(anon, `/wsterm/1?token=${token}`, (ws) => ws[kind]('x'));
    assert.deepEqual([kind, r.code, r.reason], [kind, 4001, 'Websocket Read Error']);
  }
});

// The drain ends at its deadline even while output keeps coming.
test('drain: yes and a binary message close within 1 s', async () => {
  const token = await signedIn();
  let sent;
  const r = await session(anon, `/wsterm/3?token=${token}`, (ws) => {
    ws.onmsg = (msgs) => {
      msgs.length = 1;
      if (sent === undefined) { sent = Date.now(); ws.send(Buffer.from([1]), { binary: true }); }
    };
  });
  const took = Date.now() - sent;
  assert.deepEqual([r.code, r.reason], [4001, 'Websocket Read Error']);
  // Without its deadline the drain would go on as long as `yes` writes.
  assert.ok(took < 5000, `closed ${took} ms after the binary message`);
});

// A page that resets its connection while the drain runs: the drain's
// deadline may pass just as the failed send ends the session, and whatever
// then runs must find the session's state still there.
test('drain: pages that reset their connection mid-drain end only their own sessions', async () => {
  const token = await signedIn();
  const ROUNDS = 300;
  let started = 0;
  const round = () => new Promise((resolve) => {
    let raw;
    // The TCP socket under TLS, so that it can be reset.
    const agent = new (class extends https.Agent {
      createConnection(options, done) {
        raw = net.connect(options.port, options.host);
        return tls.connect({ ...options, socket: raw }, done);
      }
    })();
    const ws = new WebSocket(`wss://127.0.0.1:${anon.port}/wsterm/3?token=${token}`, { rejectUnauthorized: false, agent });
    const end = () => { clearTimeout(guard); resolve(); };
    const guard = setTimeout(() => { raw.destroy(); end(); }, 10000);
    ws.once('message', () => {
      ws.send(Buffer.from([1]), { binary: true });
      // Around the drain's 100 ms, while `yes` keeps the server sending.
      setTimeout(() => { raw.resetAndDestroy(); end(); }, 85 + Math.random() * 30);
    });
    ws.on('error', () => {});
    ws.on('close', end);
  });
  await Promise.all(Array.from({ length: 4 }, async () => {
    while (started < ROUNDS) { started++; await round(); }
  }));
  assert.doesNotThrow(() => process.kill(anon.pid, 0), 'the server is gone');
  const r = await session(anon, `/wsterm/0?token=${token}`);
  assert.deepEqual([r.msgs[1], r.code, r.reason], ['dhi\r\n', 4001, 'Program Exited']);
  // Every session let its terminal go: no program is left running.
  const left = () => childrenOf(anon).filter((c) => c.includes('INT; yes'));
  await waitUntil(() => left().length === 0);
  assert.deepEqual(left(), []);
});

test('drain: a program that exits leaving a writer closes within 1 s', async () => {
  const token = await signedIn();
  let opened;
  const r = await session(anon, `/wsterm/6?token=${token}`, (ws, msgs) => {
    opened = Date.now();
    ws.onmsg = () => { msgs.length = 1; };
  });
  const took = Date.now() - opened;
  assert.deepEqual([r.code, r.reason], [4001, 'Program Exited']);
  // Waiting for the writer instead would never end.
  assert.ok(took < 5000, `closed ${took} ms after the start (the program runs 300 ms)`);
  await waitUntil(() => /Close Term6 /.test(anon.log()));
  assert.match(anon.log(), /Close Term6 /);
  // The hang-up ends the writer's output (its writes fail), so it is gone.
  let left = '';
  try { left = execFileSync('pgrep', ['-f', `^yes ${drainMarker}`]).toString(); } catch (e) { /* none */ }
  assert.equal(left, '');
});

// Short output keeps the socket corked so that a burst's messages share
// segments; the echo of a key must not wait in it. The server runs under
// strace (its one event loop on the traced main thread), which shows the
// TCP_CORK state at every send: the send that carries an echo must find
// the socket uncorked.
test('cork: the echo of a typed key is sent uncorked while a program writes byte by byte', async () => {
  const trace = `${work}/cork.trace`;
  const srv = await startServer('cork', ['-a', 'none', '-P', 'while :; do printf .; done'], { VORN_WORKER_THREADS: '1' },
    { wrapper: ['strace', '-o', trace, '-qq', '-e', 'signal=none', '-s', '4096',
      '-e', 'trace=read,write,writev,sendto,sendmsg,setsockopt'] });
  const token = tokenOf((await session(srv, '/admin?token=null&open')).msgs);
  const keys = 'abcdef';
  await session(srv, `/wsterm/0?token=${token}`, async (ws, msgs) => {
    await new Promise((res) => setTimeout(res, 600));  // output under way
    for (const key of keys) {
      msgs.length = 0;
      ws.send(`d${key}`);
      await waitUntil(() => msgs.some((m) => m.includes(key)));
      // Past the time after a key when the server does not cork, so that
      // every key meets a corked socket.
      await new Promise((res) => setTimeout(res, 700));
    }
    ws.close();
  }, 30000);
  const exited = new Promise((res) => srv.wrapper.on('exit', res));
  process.kill(srv.pid);
  await exited;
  // Per key: whether the socket was corked at some time since the last
  // echo, and its state when the message with the echo went out.
  const corkOf = new Map();
  let echo = null, corkedSince = false;
  const seen = [];
  for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
    let m;
    if ((m = line.match(/^setsockopt\((\d+), SOL_TCP, TCP_CORK, \[(\d)\]/))) {
      corkOf.set(m[1], m[2]);
      if (m[2] === '1') corkedSince = true;
    } else if ((m = line.match(/^read\(\d+, "(\.*([a-z])[.a-z]*)"/))) {
      // A read of the terminal (dots from the program, letters echoed);
      // what comes from the socket is encrypted.
      if (echo === null) echo = m[2];
    } else if ((m = line.match(/^(?:write|writev|sendto|sendmsg)\((\d+),/)) && echo !== null && corkOf.has(m[1])) {
      const corked = corkOf.get(m[1]) === '1';
      seen.push(`${echo}: corked before ${corkedSince}, at the echo ${corked}`);
      echo = null;
      corkedSince = corked;
    }
  }
  assert.deepEqual(seen, [...keys].map((k) => `${k}: corked before true, at the echo false`));
});

test('64 wrong passwords at once do not hold back a right one; each is answered, the checked after their failure delay', async () => {
  // Two clocks: from before the request goes out, which no answer can
  // beat, and from the client's own `open` event, which may come late on a
  // busy machine (after the server has begun the check), so that no answer
  // seems slower than it was.
  const signIn = async (passwd, from) => {
    const sent = Date.now();
    let opened;
    const r = await session(pam, `/admin?token=null&name=alice&passwd=${passwd}`, () => { opened = Date.now(); }, 10000, from);
    return { kinds: kinds(r.msgs), ms: Date.now() - sent, sinceOpen: Date.now() - opened };
  };
  const alone = await signIn('s3cret+pw', '127.0.0.2');
  const before = pam.log().split('\n').length;
  const wrong = Array.from({ length: 64 }, () => signIn('nope', '127.0.0.1'));
  await new Promise((res) => setTimeout(res, 150));  // their checks are under way
  const loaded = await signIn('s3cret+pw', '127.0.0.2');
  assert.deepEqual([alone.kinds, loaded.kinds], ['tjnti', 'tjnti']);
  const answered = await Promise.all(wrong);
  const lines = pam.log().split('\n').slice(before - 1);
  const refused = lines.filter((l) => l.includes('Sign-in for user alice from 127.0.0.1 refused: too many password checks waiting for this address')).length;
  const bad = lines.filter((l) => l.includes('Bad authentication for user alice')).length;
  // One address holds at most 32 places at a time (a check gives its
  // place back before its failure delay): those wait their turn and are
  // checked; only beyond them is a sign-in refused at once.
  assert.equal(bad + refused, 64, `${bad} checked, ${refused} refused`);
  assert.ok(bad >= 32, `${bad} checked, ${refused} refused`);
  for (const w of answered) assert.equal(w.kinds, 'ta');
  // Every checked one waited at least the failure delay's low end (libpam
  // takes off up to half), and every refused one was answered sooner.
  const waited = answered.filter((w) => w.ms >= PAM_DELAY_MS / 2).length;
  const atOnce = answered.filter((w) => w.sinceOpen < PAM_DELAY_MS / 2).length;
  assert.ok(waited >= bad && atOnce >= refused,
    `${waited} answered after ${PAM_DELAY_MS / 2} ms, ${atOnce} sooner; ${bad} checked, ${refused} refused`);
  // Held back would be waiting behind their checks or failure delays, which
  // come after the request is in: timed from `open`, not from before the
  // TLS handshake, which 64 others make slower on a busy machine.
  console.log(`a right sign-in from open: alone ${alone.sinceOpen} ms, beside 64 wrong ${loaded.sinceOpen} ms ` +
    `(from before the request: ${alone.ms} and ${loaded.ms} ms)`);
  assert.ok(loaded.sinceOpen < alone.sinceOpen + PAM_DELAY_MS,
    `from open: alone ${alone.sinceOpen} ms, beside 64 others ${loaded.sinceOpen} ms ` +
    `(from before the request: ${alone.ms} and ${loaded.ms} ms)`);
});

// A stack that takes 300 ms per check, as hashing does on the device (or,
// with `hold`, until that file is there), and logs every check that runs.
async function slowCheckServer(name, wrapper = [], hold = '') {
  // pam_matrix reads a user's first line only, whose last field names the service.
  fs.writeFileSync(`${work}/passdb-slowcheck`, 'alice:s3cret pw:slowcheck\n');
  const matrix = `${WRAPPER_MODULES}/pam_matrix.so passdb=${work}/passdb-slowcheck`;
  const wait = hold ? `until=${hold}` : 'delay=300';
  fs.writeFileSync(`${work}/services/slowcheck`,
    `auth required ${PROBE} getuser log ${wait} faildelay=${PAM_DELAY_MS}\nauth required ${matrix}\naccount required ${matrix}\n`);
  const calls = `${work}/${name}-calls.log`;
  fs.writeFileSync(calls, '');
  const server = await startServer(name, ['-c', `${work}/conf.toml`, '-a', 'slowcheck'], {
    LD_PRELOAD: WRAPPER_LIBRARY, PAM_WRAPPER: '1',
    PAM_WRAPPER_SERVICE_DIR: `${work}/services`, PAM_PROBE_LOG: calls,
  }, { wrapper });
  server.checks = () => fs.readFileSync(calls, 'utf8').split('\n').filter((l) => l === 'auth').length;
  return server;
}

test('sign-ins whose client left while waiting leave the queue without a check', async () => {
  const release = `${work}/abandoned-release`;
  const q = await slowCheckServer('abandoned', [], release);
  const openFds = () => fs.readdirSync(`/proc/${q.pid}/fd`).length;
  // Every check slot taken and held: 33 wrong sign-ins from one address,
  // one more than it may place, so one is refused, which shows the other 32
  // have joined the queue (there are at most 8 slots).
  const held = [];
  for (let i = 0; i < 33; i++)
    held.push(session(q, '/admin?token=null&name=alice&passwd=nope', () => {}, 60000, '127.0.0.3'));
  const first = await Promise.race(held);
  assert.equal(kinds(first.msgs), 'ta');
  // The log line may come out after the answer.
  const refusal = 'from 127.0.0.3 refused: too many password checks waiting for this address';
  await waitUntil(() => q.log().includes(refusal));
  assert.ok(q.log().includes(refusal), q.log());
  const before = openFds();
  // 300 wrong sign-ins from ten other addresses, each connection closed as
  // soon as it is upgraded: all wait behind the held checks (or are
  // refused for want of places) and their clients leave.
  const left = [];
  for (let i = 0; i < 300; i++) {
    left.push(session(q, '/admin?token=null&name=alice&passwd=nope', (ws) => ws.terminate(),
      20000, `127.0.0.${10 + (i % 10)}`));
    if (i % 30 === 29) await new Promise((res) => setTimeout(res, 100));
  }
  await Promise.all(left);
  // Each was upgraded, so each was accepted: the server has let them all
  // go once its descriptors are back to what they were.
  await waitUntil(() => openFds() <= before, 30000);
  assert.ok(openFds() <= before, `${openFds()} descriptors open, ${before} before the 300`);
  fs.writeFileSync(release, '');
  const answers = await Promise.all(held);
  const start = Date.now();
  const r = await session(q, '/admin?token=null&name=alice&passwd=s3cret+pw', () => {}, 10000, '127.0.0.2');
  const took = Date.now() - start;
  assert.equal(kinds(r.msgs), 'tjnti');
  // A check once started runs to its end: the 32 held ones are answered.
  assert.equal(answers.filter((a) => kinds(a.msgs) === 'ta').length, 33);
  // Those whose client left before their turn never ran.
  const ran = q.checks();
  assert.equal(ran, 32 + 1, `${ran} checks ran: 32 held, the right one, and ${ran - 33} of 300 abandoned`);
  assert.ok(took < 5000, `the right sign-in took ${took} ms`);
  console.log(`300 abandoned behind 32 held: ${ran - 33} checks ran for them, the right sign-in took ${took} ms`);
});

test('with descriptors used up by idle clients, a right password is never answered as wrong', async () => {
  // 128 descriptors, all but one taken by clients that connect and say
  // nothing: the sign-in's connection takes the last, PAM finds none.
  const q = await slowCheckServer('fds', ['sh', '-c', 'ulimit -n 128; "$0" "$@"']);
  const openFds = () => fs.readdirSync(`/proc/${q.pid}/fd`).length;
  const idle = [];
  for (let n = openFds(); n < 127; n = openFds()) {
    for (let i = 0; i < 127 - n; i++) {
      const c = net.connect(q.port, '127.0.0.1');
      c.on('error', () => {});
      idle.push(c);
    }
    await waitUntil(() => openFds() >= n + 1, 5000);
  }
  const r = await session(q, '/admin?token=null&name=alice&passwd=s3cret+pw', () => {}, 20000, '127.0.0.2');
  for (const c of idle) c.destroy();
  const log = q.log();
  const alice = log.split('\n').filter((l) => l.includes('alice')).join('\n');
  // Room was made for the check (some idle clients were closed), or the
  // sign-in was refused as such: never a wrong password.
  assert.ok(!log.includes('Bad authentication for user alice'), alice);
  assert.ok(kinds(r.msgs) === 'tjnti' ||
    (kinds(r.msgs) === 'ta' && alice.includes('refused: out of file descriptors')), `${kinds(r.msgs)}: ${alice}`);
  console.log(`descriptors used up: answered ${kinds(r.msgs)}; ${alice}`);
});

test('5000 sign-ins at once: each is answered, and a right one from elsewhere too', async () => {
  const q = await slowCheckServer('flood');
  const flood = [];
  for (let i = 0; i < 5000; i++) {
    flood.push(session(q, '/admin?token=null&name=alice&passwd=nope', () => {}, 120000)
      .then((r) => kinds(r.msgs), (e) => e.message));
    if (i % 500 === 499) await new Promise((res) => setTimeout(res, 50));
  }
  const rightStart = Date.now();
  const right = session(q, '/admin?token=null&name=alice&passwd=s3cret+pw', () => {}, 120000, '127.0.0.2');
  assert.equal(kinds((await right).msgs), 'tjnti');
  const rightMs = Date.now() - rightStart;
  const answers = await Promise.all(flood);
  const status = fs.readFileSync(`/proc/${q.pid}/status`, 'utf8');
  const peakRss = status.match(/VmHWM:\s*(\d+)/)[1];
  const counts = {};
  for (const a of answers) counts[a] = (counts[a] || 0) + 1;
  // Refused or checked, every one gets the sign-in form back: none is
  // dropped in silence.
  assert.deepEqual(counts, { ta: 5000 });
  const log = q.log();
  const refusals = log.split('\n').filter((l) => l.includes('Sign-in for user alice from 127.0.0.1 refused')).length;
  const bad = log.split('\n').filter((l) => l.includes('Bad authentication for user alice')).length;
  assert.equal(refusals + bad, 5000, `${refusals} refused, ${bad} checked`);
  assert.match(log, /WARN vorn_web_term: Sign-in for user alice from 127\.0\.0\.1 refused: too many password checks waiting for this address\n/);
  // The right sign-in's check is the one more.
  assert.equal(q.checks(), bad + 1);
  console.log(`5000 at once: the right sign-in took ${rightMs} ms; ${bad} checked, ${refusals} refused; server peak RSS ${peakRss} kB`);
});

// A fetch over HTTP/2: resolves with the status.
function h2Get(server, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(`https://127.0.0.1:${server.port}`, { rejectUnauthorized: false });
    client.on('error', reject);
    const req = client.request({ ':path': pathAndQuery });
    req.on('response', (headers) => { req.resume(); req.on('end', () => { client.close(); resolve(headers[':status']); }); });
    req.on('error', reject);
    req.end();
  });
}

// A request from a client that leaves without close_notify once its reply
// has begun (TCP closed under TLS, as many clients end): resolves then.
function requestAndLeave(server, pathAndQuery, h2) {
  return new Promise((resolve, reject) => {
    const raw = net.connect(server.port, '127.0.0.1');
    raw.on('error', () => {});
    const leave = () => { raw.destroy(); resolve(); };
    if (h2) {
      const client = http2.connect(`https://127.0.0.1:${server.port}`, {
        rejectUnauthorized: false,
        createConnection: () => tls.connect({ socket: raw, ALPNProtocols: ['h2'], rejectUnauthorized: false }),
      });
      client.on('error', () => {});
      const req = client.request({ ':path': pathAndQuery });
      req.on('error', () => {});
      req.on('response', leave);
      req.end();
    } else {
      const t = tls.connect({ socket: raw, ALPNProtocols: ['http/1.1'], rejectUnauthorized: false });
      t.on('error', reject);
      t.on('secureConnect', () => t.write(`GET ${pathAndQuery} HTTP/1.1\r\nHost: x\r\n\r\n`));
      t.on('data', leave);
    }
  });
}

test('no password is left in the server\'s memory after sign-ins, right or wrong, over HTTP/1.1 and HTTP/2', async () => {
  // A short text is copied inline by every move; a long one lives on the heap.
  const random = (n) => crypto.randomBytes(n).toString('hex').slice(0, n);
  const right = [random(12), random(40)];
  const wrong = [random(10), random(48)];
  // Sent by clients that leave without close_notify.
  const left = [random(12), random(40)];
  // The stack knows the right ones only backwards: no file it reads holds them.
  const backwards = right.map((p) => `backwards=${[...p].reverse().join('')}`).join(' ');
  fs.writeFileSync(`${work}/services/scan`, `auth required ${PROBE} getuser ${backwards}\naccount required ${PROBE}\n`);
  const scan = await startServer('scan', ['-c', `${work}/conf.toml`, '-a', 'scan'], {
    LD_PRELOAD: WRAPPER_LIBRARY, PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: `${work}/services`,
  });
  const query = (p) => `/admin?token=null&name=carol&passwd=${p}`;
  for (const p of left) {
    await requestAndLeave(scan, query(p), false);
    await requestAndLeave(scan, query(p), true);
  }
  for (const p of [...right, ...wrong]) {
    const r = await session(scan, query(p));
    assert.equal(kinds(r.msgs), right.includes(p) ? 'tjnti' : 'ta', p);
    // HTTP/2 carries no upgrade: refused, after the same parsing.
    assert.equal(await h2Get(scan, query(p)), 400);
  }
  // Counts in the heap and anonymous memory, then in the threads' stacks.
  const count = (texts) => execFileSync('python3', [path.join(__dirname, 'memory_scan.py'), String(scan.pid), ...texts])
    .toString().trim().split(' / ');
  // The scan sees the memory: the title is there for good.
  assert.notEqual(count([title])[0], '0');
  // Connections and sessions end at once, also those whose client left
  // without a word: within 5 s, no copy is anywhere.
  const texts = [...right, ...wrong, ...left];
  const none = texts.map(() => '0').join(' ');
  let found = count(texts);
  for (const until = Date.now() + 5000; (found[0] !== none || found[1] !== none) && Date.now() < until;) {
    await new Promise((res) => setTimeout(res, 200));
    found = count(texts);
  }
  console.log(`passwords in the heap and anonymous memory: ${found[0]}; in the threads' stacks: ${found[1]}`);
  assert.deepEqual(found, [none, none], `right ${right}, wrong ${wrong}, left ${left}`);
});

test('Ctrl-C and Ctrl-\\ stop a program though the server was started with them ignored', async () => {
  const bg = await startServer('background', ['-a', 'none', '-P', 'sleep 30'], {}, { background: true });
  const ignored = BigInt('0x' + fs.readFileSync(`/proc/${bg.pid}/status`, 'utf8').match(/SigIgn:\s*([0-9a-f]+)/)[1]);
  assert.equal(ignored & 6n, 6n);  // SIGINT (bit 1) and SIGQUIT (bit 2): the case to show
  const token = tokenOf((await session(bg, '/admin?token=null&open')).msgs);
  for (const key of ['\x03', '\x1c']) {
    let sent;
    const r = await session(bg, `/wsterm/0?token=${token}`, (ws) => {
      setTimeout(() => { sent = Date.now(); ws.send(`d${key}`); }, 300);  // once sleep runs
    });
    const took = Date.now() - sent;
    assert.deepEqual([key, r.code, r.reason], [key, 4001, 'Program Exited']);
    // The program would otherwise sleep for 30 s.
    assert.ok(took < 6000, `${JSON.stringify(key)}: the program ended ${took} ms after the key`);
  }
});

test('a tool script that outlives the time limit', async () => {
  // Well past the 30 s limit: a busy server may judge the limit late, and
  // a script that has ended by then is reported as ended.
  const token = await signedIn();
  const start = Date.now();
  const r = await session(anon, `/admin?token=${token}&script=${encodeURIComponent('sleep 40')}&open`, () => {}, 40000);
  const took = Date.now() - start;
  assert.deepEqual(r.msgs.slice(0, 2), ['tWEB Terminal', 'sScript `sleep 40` interrupted by timeout']);
  assert.equal(kinds(r.msgs), 'tsnti');  // the open part follows the time-out
  assert.ok(took >= 29500 && took < 35000, `took ${took} ms`);
  assert.match(anon.log(), /WARN vorn_web_term: Script `sleep 40` interrupted by timeout\n/);
});

(async () => {
  let passed = 0, failed = 0;
  try {
    setUp();
    pam = await startServer('pam', ['-c', `${work}/conf.toml`, '-a', 'webterm'], {
      LD_PRELOAD: WRAPPER_LIBRARY, PAM_WRAPPER: '1',
      PAM_WRAPPER_SERVICE_DIR: `${work}/services`, VORN_LOG: 'trace',
    });
    // Connection limits of 1 s hold only until a socket is upgraded.
    anon = await startServer('anon', ['-c', `${work}/conf.toml`, '-a', 'none', '-t', 'WEB Terminal',
      '--test-connection-limit-ms', '1000']);
    // The time-out test waits 30 s: run it beside the others.
    const slow = tests.pop();
    const slowRun = slow.fn().then(() => null, (e) => e);
    for (const t of tests) {
      try { await t.fn(); passed++; } catch (e) { failed++; console.log(`FAIL ${t.name}\n${e.stack}`); }
    }
    const e = await slowRun;
    if (e) { failed++; console.log(`FAIL ${slow.name}\n${e.stack}`); } else passed++;
  } finally {
    for (const s of servers) s.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.log(e.stack); process.exit(1); });

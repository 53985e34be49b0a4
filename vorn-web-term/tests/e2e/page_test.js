// The web page in a real browser against the real server: headless Chromium
// driven by playwright-core, PAM through pam_wrapper + pam_matrix.
'use strict';

const { chromium } = require('playwright-core');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const BIN = process.env.VORN_BIN_DIR;
const BUILD = process.env.VORN_BUILD_DIR;
if (!BIN || !BUILD) {
  console.error('VORN_BIN_DIR and VORN_BUILD_DIR must be set');
  process.exit(2);
}
// pam_wrapper of the build's architecture; the test runs in a /tmp of its
// own, where pam_wrapper keeps its scratch folders.
const PAM_WRAPPER = process.env.VORN_PAM_WRAPPER_LIBRARY;
const PAM_MODULES = process.env.VORN_PAM_WRAPPER_MODULES;
const PROBE = path.join(BUILD, 'vorn-web-term', 'pam_webterm_probe.so');
const SCREENSHOT = path.join(BUILD, 'vorn-web-term', 'e2e-signed-in.png');

const SERVICE = 'webterm-e2e';
// "&", "+", "#" and "%" must reach PAM unchanged.
const USER = 'carol';
const PASSWORD = 'a&b+c#d%25e';
const TOOL_SCRIPT = "echo 'a+b & c%20#d'";

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'webterm-e2e-'));
let server = null;
let context = null;
let serverLog = '';

function fail(message) {
  throw new Error(message);
}

async function waitFor(what, check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function setUp() {
  const services = path.join(tmp, 'services');
  fs.mkdirSync(services);
  const passdb = path.join(tmp, 'passdb');
  fs.writeFileSync(passdb, `${USER}:${PASSWORD}:${SERVICE}\nalice:secret:${SERVICE}\n`);
  // pam_matrix reads the user item only: the probe asks for the name first.
  fs.writeFileSync(path.join(services, SERVICE),
    `auth required ${PROBE} getuser\n` +
    `auth required ${PAM_MODULES}/pam_matrix.so passdb=${passdb}\n` +
    `account required ${PAM_MODULES}/pam_matrix.so passdb=${passdb}\n`);
  fs.writeFileSync(path.join(services, 'other'), 'auth required pam_deny.so\naccount required pam_deny.so\n');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-keyout', path.join(tmp, 'key.pem'), '-out', path.join(tmp, 'cert.pem')], { stdio: 'ignore' });
  const shell = "PS1='$ ' sh";
  fs.writeFileSync(path.join(tmp, 'conf.toml'),
    `title = "Console \${url}"\n` +
    `[[terminals]]\nprogram = ${JSON.stringify(shell)}\ndescription = "First shell"\n` +
    `[[terminals.tools]]\nname = "Echo"\nscript = ${JSON.stringify(TOOL_SCRIPT)}\n` +
    `[[terminals]]\nprogram = ${JSON.stringify(shell)}\ndescription = "Second shell"\n` +
    `[[terminals]]\nprogram = ${JSON.stringify(shell)}\n`);
}

// Starts the server on a random high port, retrying when it is taken.
async function startServer() {
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    serverLog = '';
    // Only the server preloads pam_wrapper (not node, not the browser).
    const child = spawn(path.join(BIN, 'vorn-web-term'),
      ['-c', path.join(tmp, 'conf.toml'), '-p', String(port), '-a', SERVICE,
        '--cert', path.join(tmp, 'cert.pem'), '--key', path.join(tmp, 'key.pem'), '--no-color',
        '--debug-level', 'debug'],
      {
        env: {
          ...process.env, LD_PRELOAD: PAM_WRAPPER, PAM_WRAPPER: '1',
          PAM_WRAPPER_SERVICE_DIR: path.join(tmp, 'services'),
        },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    child.stdout.on('data', (d) => { serverLog += d; });
    child.stderr.on('data', (d) => { serverLog += d; });
    const exited = new Promise((r) => child.on('exit', () => r(true)));
    const result = await Promise.race([
      exited.then(() => 'exited'),
      waitFor('the server to listen', () => serverLog.includes('listening on'), 15000).then(() => 'up'),
    ]);
    server = child;
    server.exited = exited;
    if (result === 'up' && !/PWRAP_ERROR.*pwrap_init/.test(serverLog)) return port;
    await stopServer();
    if (!serverLog.includes('error binding') && !serverLog.includes('PWRAP_ERROR')) {
      fail('server did not start:\n' + serverLog);
    }
  }
  fail('no free port found');
}

// Text of a pane's terminal widget, line by line.
function paneText(page, id) {
  return page.evaluate((i) => {
    const b = terminals[i].term.buffer.active;
    const lines = [];
    for (let n = 0; n < b.length; n++) lines.push(b.getLine(n).translateToString(true));
    return lines.join('\n');
  }, id);
}

// The line of a pane that holds the cursor (an erased character leaves a
// blank).
function cursorLine(page, id) {
  return page.evaluate((i) => {
    const b = terminals[i].term.buffer.active;
    return b.getLine(b.baseY + b.cursorY).translateToString(true);
  }, id);
}

// Whether a process runs whose command line is `args`, among the server's
// descendants (a pane's program and what its shell started).
function serverRuns(args) {
  const pids = [server.pid];
  for (let i = 0; i < pids.length; i++) {
    let children = '';
    try {
      children = execFileSync('ps', ['--ppid', String(pids[i]), '-o', 'pid=,args=']).toString();
    } catch (e) {
      continue;  // ps exits 1 when it lists nothing
    }
    for (const line of children.split('\n').filter(Boolean)) {
      const [pid, ...rest] = line.trim().split(/\s+/);
      if (rest.join(' ') === args) return true;
      pids.push(Number(pid));
    }
  }
  return false;
}

// A pane's terminal has taken the size of its box (the box's observer
// fits it a moment after a change).
const fitted = (page, id) => page.evaluate((i) => {
  const t = terminals[i];
  const d = t.fit.proposeDimensions();
  return d !== undefined && d.rows === t.term.rows && d.cols === t.term.cols;
}, id);

const isHidden = (page, id) => page.evaluate((i) => {
  const e = document.getElementById(i);
  return e !== null && e.classList.contains('hidden');
}, id);

async function main() {
  setUp();
  const port = await startServer();
  const url = `https://127.0.0.1:${port}/`;

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--ignore-certificate-errors'],
  });
  const page = context.pages()[0] || await context.newPage();

  // Every socket frame the page receives, by address.
  const frames = [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => frames.push({ url: ws.url(), data: String(f.payload) }));
  });
  const dialogs = [];
  const allDialogs = [];
  let answer = true;
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    allDialogs.push(d.message());
    if (d.type() === 'confirm') await (answer ? d.accept() : d.dismiss());
    else await d.accept();
  });
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));

  const step = async (name, body) => {
    await body();
    console.log('ok - ' + name);
  };

  await step('the sign-in form appears without a stored token', async () => {
    await page.goto(url);
    await waitFor('the sign-in view', async () => !(await isHidden(page, 'sign-in-container')));
    if (!(await isHidden(page, 'main-container'))) fail('main view still shown');
    const title = await page.textContent('#main-title');
    if (title !== 'Console 127.0.0.1') fail('title: ' + JSON.stringify(title));
  });

  await step('a wrong password keeps the sign-in form', async () => {
    await page.fill('#sign-in-name', USER);
    await page.fill('#sign-in-passwd', 'wrong');
    await page.click('#sign-in-button');
    await waitFor('the refusal', () => frames.some((f) => f.url.includes('name=') && f.data === 'a'));
    if (await page.inputValue('#sign-in-name') !== '') fail('name field not emptied');
    if (await isHidden(page, 'sign-in-container')) fail('sign-in view hidden after a refusal');
    if (await page.$('#terminal-0')) fail('panes created without a session');
  });

  await step('a password with "&", "+", "#" and "%" signs in', async () => {
    await page.fill('#sign-in-name', USER);
    await page.fill('#sign-in-passwd', PASSWORD);
    await page.press('#sign-in-passwd', 'Enter');
    await waitFor('the main view', async () => await isHidden(page, 'sign-in-container'));
    await waitFor('three panes', async () => (await page.$$('#term-container > div')).length === 3);
    const token = await page.evaluate(() => localStorage.getItem('token'));
    if (!token || token.split('.').length !== 3) fail('no token stored: ' + token);
    await waitFor('the description of pane 1',
      async () => (await page.textContent('#term-title-1')) === 'Second shell');
    // Each pane's title comes from its own socket.
    await waitFor('pane 2 named by its program',
      async () => (await page.textContent('#term-title-2')) === "PS1='$ ' sh");
  });

  await step('a pane shows the output of a typed command', async () => {
    await page.click('#terminal-0');
    await page.keyboard.type('echo $((6*7))x\r');
    await waitFor('the output', async () => (await paneText(page, 0)).includes('42x'));
    await page.screenshot({ path: SCREENSHOT });
  });

  await step('input after 15 minutes asks for a new token, once answered no more', async () => {
    const opened = [];
    const watch = (ws) => opened.push(ws.url());
    page.on('websocket', watch);
    await page.keyboard.type('x');
    await page.evaluate(() => { jwt_update_tm = Date.now() - 15 * 60 * 1000; });
    await page.keyboard.type('y');
    await waitFor('the refresh answer', () => frames.some((f) => f.url.includes('jwt_update') && f.data.startsWith('j')));
    const refreshes = () => opened.filter((u) => u.includes('/admin') && u.endsWith('&jwt_update')).length;
    if (refreshes() !== 1) fail('refresh requests: ' + JSON.stringify(opened));
    await page.keyboard.type('z');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    // The shell's echo of the last key: every key was handled by then.
    await waitFor('the keys echoed', async () => (await cursorLine(page, 0)).trimEnd() === '$');
    if (refreshes() !== 1) fail('refreshed again after a new token: ' + JSON.stringify(opened));
    page.off('websocket', watch);
  });

  await step('with control-character emulation "^C" stops a running sleep', async () => {
    await page.click('#ctrl-emul-0');
    await page.click('#terminal-0');
    await page.keyboard.type('sleep 60\r');
    await waitFor('sleep to run', () => serverRuns('sleep 60'));
    await page.keyboard.type('^C');
    if (await page.textContent('#ctrl-emul-0') !== '^C') fail('label: ' + await page.textContent('#ctrl-emul-0'));
    await page.keyboard.type('echo stop$((2+3))\r');
    await waitFor('the shell after the interrupt', async () => (await paneText(page, 0)).includes('stop5'), 15000);
    await page.click('#ctrl-emul-0');
  });

  await step('control-character emulation maps caret pairs', async () => {
    const cases = [
      { input: '^C', sent: '\x03', label: '^C' },
      { input: '^c', sent: 'c', label: 'CC' },
      { input: '^6', sent: '^', label: 'CC' },
      { input: '^^', sent: '\x1e', label: '^^' },
      { input: '^[', sent: '\x1b', label: '^[' },
      { input: 'a^[b', sent: 'a\x1bb', label: 'CC' },
      { input: '^', sent: '', label: '^' },
      // The pending caret lasts to the next keystroke.
      { input: '@', sent: '\x00', label: '^@' },
    ];
    for (const c of cases) {
      const got = await page.evaluate((input) => {
        const t = terminals[2];
        return { sent: t.emulate(input), label: document.getElementById('ctrl-emul-2').textContent };
      }, c.input);
      if (got.sent !== c.sent || got.label !== c.label) {
        fail(`emulation of ${JSON.stringify(c.input)}: ${JSON.stringify(got)}`);
      }
    }
  });

  await step('the layout button cycles the columns', async () => {
    const layoutButton = page.locator('#theme').locator('xpath=..');
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await layoutButton.click();
      seen.push(await page.evaluate(() => {
        const pane = document.getElementById('terminal-0').parentElement;
        const basis = [...pane.classList].find((c) => c.startsWith('basis-1/'));
        const container = document.getElementById('term-container').className;
        return (basis || 'none') + (container.includes('flex-col') ? ' col' : ' row');
      }));
    }
    const expected = ['basis-1/3 row', 'none col', 'basis-1/2 row'];
    if (JSON.stringify(seen) !== JSON.stringify(expected)) fail('layouts: ' + JSON.stringify(seen));
  });

  await step('each layout keeps the size made by hand; default sizes ask first', async () => {
    const layoutButton = page.locator('#theme').locator('xpath=..');
    // A resize by hand, as the pane's resize grip would do it (in a row the
    // flex basis decides the width; the height is what sticks).
    await page.evaluate(() => {
      const pane = document.getElementById('terminal-0').parentElement;
      pane.style.width = '520px';
      pane.style.height = '420px';
    });
    await waitFor('the terminal fitted to its box', () => fitted(page, 0));
    const made = await page.evaluate(() => ({
      width: document.getElementById('terminal-0').parentElement.getBoundingClientRect().width,
      rows: terminals[0].term.rows,
    }));
    for (let i = 0; i < 3; i++) await layoutButton.click();
    // The terminal takes its size a moment after the layout.
    let back;
    const restored = await waitFor('the size made by hand', async () => {
      back = await page.evaluate(() => ({
        width: document.getElementById('terminal-0').parentElement.getBoundingClientRect().width,
        rows: terminals[0].term.rows,
      }));
      return Math.abs(back.width - made.width) <= 1 && back.rows === made.rows;
    }).catch(() => false);
    if (!restored) fail(`size after a round of layouts: ${JSON.stringify(back)}, made ${JSON.stringify(made)}`);
    const width = () => page.evaluate(() => document.getElementById('terminal-0').parentElement.style.width);
    answer = false;
    await page.click('#default-size');
    if (await width() !== made.width + 'px') fail('default sizes without consent: ' + await width());
    answer = true;
    await page.click('#default-size');
    if (await width() !== '') fail('default sizes kept the width: ' + await width());
    if (!dialogs.some((d) => d.message === 'Вернуться к умолчательным размерам терминалов?')) fail('no confirm');
    dialogs.length = 0;
  });

  await step('full mode shows one pane and the list switches panes', async () => {
    await page.click('#term-full-0');
    const visible = () => page.evaluate(() => [...document.querySelectorAll('#term-container > div')]
      .map((d) => !d.classList.contains('hidden')));
    if (JSON.stringify(await visible()) !== '[true,false,false]') fail('full mode: ' + JSON.stringify(await visible()));
    if (!(await isHidden(page, 'menu-bar')) || !(await isHidden(page, 'main-title'))) fail('menu or title shown');
    if (await isHidden(page, 'term-list')) fail('terminal list hidden');
    await page.click('#term-list > button');
    await page.click('#term-list-1');
    if (JSON.stringify(await visible()) !== '[false,true,false]') fail('after the list: ' + JSON.stringify(await visible()));
    await page.click('#term-full-1');
    if (JSON.stringify(await visible()) !== '[true,true,true]') fail('after leaving: ' + JSON.stringify(await visible()));
    if (!(await isHidden(page, 'term-list'))) fail('terminal list still shown');
  });

  await step('a tool asks for confirmation and shows its result', async () => {
    await page.click('#term-tools-0 button');
    await page.click('#tools-list-0 button');
    await waitFor('the result', () => dialogs.some((d) => d.type === 'alert'), 15000);
    const confirmText = dialogs.find((d) => d.type === 'confirm');
    if (!confirmText || confirmText.message !== `Script '${TOOL_SCRIPT}' will be exec on server.\nAre you sure?`) {
      fail('confirm: ' + JSON.stringify(confirmText));
    }
    const result = dialogs.find((d) => d.type === 'alert').message;
    const expected = 'Script `' + TOOL_SCRIPT + '` Result: Ok(Output { status: ExitStatus(unix_wait_status(0)), ' +
      'stdout: "a+b & c%20#d\\n", stderr: "" })';
    if (result !== expected) fail('result: ' + result);
    dialogs.length = 0;
    const runs = [];
    const watch = (ws) => { if (ws.url().includes('script=')) runs.push(ws.url()); };
    page.on('websocket', watch);
    answer = false;
    await page.click('#term-tools-0 button');
    await page.click('#tools-list-0 button');
    await waitFor('the confirm refused', () => dialogs.some((d) => d.type === 'confirm'));
    // A run confirmed after it: its result shows that a socket of the
    // refused one would have been opened by then.
    answer = true;
    await page.click('#term-tools-0 button');
    await page.click('#tools-list-0 button');
    await waitFor('the result of the run after it', () => dialogs.some((d) => d.type === 'alert'), 15000);
    page.off('websocket', watch);
    if (runs.length !== 1 || dialogs.filter((d) => d.type === 'alert').length !== 1) {
      fail('a refused confirm still ran the script: ' + JSON.stringify(runs));
    }
  });

  await step('the about view shows the server\'s text', async () => {
    await page.locator('#menu-bar > div').nth(3).locator('button').click();
    await waitFor('the about box', () => page.isVisible('#about-text'));
    const text = await page.textContent('#about-text');
    if (!text.includes('WEB Terminal') || !text.includes('Версия')) fail('about: ' + text);
    await page.mouse.click(5, 890);
    await waitFor('the about box to close', async () => !(await page.isVisible('#about-text')));
  });

  await step('a reload with the stored token opens the panes without signing in', async () => {
    frames.length = 0;
    await page.reload();
    await waitFor('three panes', async () => (await page.$$('#term-container > div')).length === 3);
    await waitFor('a description', () => frames.some((f) => f.url.includes('/wsterm/0') && f.data.startsWith('c')));
    if (!(await isHidden(page, 'sign-in-container'))) fail('sign-in view shown');
    if (frames.some((f) => f.data === 'a')) fail('a socket asked for a sign-in');
  });

  await step('a program that exits shows the server\'s reason', async () => {
    await page.click('#terminal-1');
    await page.keyboard.type('exit\r');
    await waitFor('the close line', async () => (await paneText(page, 1)).includes('=== SERVER: Program Exited ==='));
    await page.click('#term-toggle-1');
    await waitFor('the new session', async () => (await paneText(page, 1)).includes('=== SESSION OPENED ==='));
  });

  await step('exit returns to the sign-in', async () => {
    // The page reloads: its load event, not the one it had already.
    await Promise.all([page.waitForEvent('load'), page.click('#exit-app')]);
    await waitFor('the sign-in view', async () => !(await isHidden(page, 'sign-in-container')));
    const token = await page.evaluate(() => localStorage.getItem('token'));
    if (token !== '') fail('token kept: ' + token);
    if (!dialogs.some((d) => d.message === 'Все сессии будут закрыты. Вы действительно хотите завершить работу?')) {
      fail('no exit confirm');
    }
  });

  if (consoleErrors.length) fail('page errors: ' + consoleErrors.join('\n'));
  // Admin sockets end without a close frame; that is no failure.
  if (allDialogs.includes('Connection to server failed')) fail('an admin request was reported as failed');
}

main().then(
  () => cleanUp(0),
  (e) => {
    console.error('FAIL: ' + e.message);
    console.error('--- server log ---\n' + serverLog.split('\n').slice(-40).join('\n'));
    cleanUp(1);
  });

async function stopServer() {
  if (!server) return;
  server.kill('SIGTERM');
  await server.exited;
  server = null;
}

async function cleanUp(code) {
  if (context) await context.close().catch(() => {});
  await stopServer();
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(code);
}

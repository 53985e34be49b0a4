'use strict';

// Page state.
const terminals = [];
let theme = 2;
let max_theme = 4;
let full_mode = false;
let full_mode_id = 0;

// Session state shared with the server's sockets.
let terms_init = false;
const token = localStorage.getItem('token');
let jwt_update_tm = Date.now();
const JWT_UPDATE_TIME = 15 * 60 * 1000;

const term_container_class = 'grow flex flex-wrap ml-4 mr-8 mb-16 mt-2';
const term_div_class_name = 'flex flex-col resize bg-white border rounded pb-7';
const control_char_emulation_text = 'CC';
const DEFAULT_COLS = 80;
const DEFAULT_ROWS = 24;

const el = (id) => document.getElementById(id);

// ---------------------------------------------------------------- icons

const SVG_OPEN = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" class="w-6 h-6">';

// Columns of a layout: rows of boxes, the top row as wide as the layout.
function theme_icon(n) {
  if (n === 1) {
    return SVG_OPEN + '<rect x="3" y="4" width="18" height="6" rx="1"/><rect x="3" y="14" width="18" height="6" rx="1"/></svg>';
  }
  const rows = [n, n - 1];
  let shapes = '';
  rows.forEach((count, r) => {
    const w = 18 / count;
    for (let i = 0; i < count; i++) {
      shapes += `<rect x="${3 + i * w + 0.5}" y="${4 + r * 10}" width="${w - 1}" height="6" rx="1"/>`;
    }
  });
  return SVG_OPEN + shapes + '</svg>';
}

const ICON_RESTORE = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" class="w-4 h-4"><path stroke-linecap="round" stroke-linejoin="round" d="M4 4v6h6M5.5 15a7 7 0 1 0 1-7.5L4 10"/></svg>';
const ICON_FULL_OUT = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" class="w-4 h-4"><path stroke-linecap="round" stroke-linejoin="round" d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/></svg>';
const ICON_FULL_IN = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" class="w-4 h-4"><path stroke-linecap="round" stroke-linejoin="round" d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5"/></svg>';
const ICON_CHEVRON = '<svg viewBox="0 0 20 20" fill="currentColor" class="w-4 h-4"><path fill-rule="evenodd" d="M5.3 7.3a1 1 0 0 1 1.4 0L10 10.6l3.3-3.3a1 1 0 1 1 1.4 1.4l-4 4a1 1 0 0 1-1.4 0l-4-4a1 1 0 0 1 0-1.4z" clip-rule="evenodd"/></svg>';

const TOOLTIP_CLASS = 'absolute top-full left-1/2 -translate-x-1/2 mt-1 z-20 whitespace-nowrap bg-blue-600 text-white text-xs rounded px-2 py-1';

// A pane header button with a tooltip below it; the tooltip hides when a
// mouse button is pressed on it unless `keep_on_press`.
function with_tooltip(inner, tip, keep_on_press) {
  const press = keep_on_press ? '' : ' @mousedown="tip = false"';
  return `<div class="relative" x-data="{ tip: false }" @mouseenter="tip = true" @mouseleave="tip = false"${press}>` +
    inner + `<div x-show="tip" x-cloak class="${TOOLTIP_CLASS}">${tip}</div></div>`;
}

// ---------------------------------------------------------------- sockets

function socket_address(path, tok, query) {
  return encodeURI('wss://' + location.hostname + ':' + location.port + path + '?token=' + tok + query);
}

// One admin request; the server answers and drops the socket. `escaped` is
// appended after the address escaping: values already escaped as URI
// components must not be escaped a second time.
function AdminWS(tok, query, escaped = '') {
  const ws = new WebSocket(socket_address('/admin', tok, query) + escaped);
  ws.onmessage = (event) => admin_message(event.data);
  ws.onerror = () => alert('Connection to server failed');
}

function show_sign_in() {
  el('sign-in-container').classList.remove('hidden');
  el('main-container').classList.add('hidden');
}

function show_main() {
  el('main-container').classList.remove('hidden');
  el('sign-in-container').classList.add('hidden');
}

function admin_message(msg) {
  const kind = msg.charAt(0);
  const payload = msg.substring(1);
  switch (kind) {
    case 'a':
      show_sign_in();
      break;
    case 'j':
      localStorage.setItem('token', payload);
      jwt_update_tm = Date.now();
      show_main();
      break;
    case 'n':
      if (!terms_init) create_terminals(parseInt(payload, 10));
      break;
    case 't':
      el('main-title').textContent = payload.replace('${url}', location.hostname);
      break;
    case 's':
      alert(payload);
      break;
    case 'i':
      el('about-text').innerHTML = payload;
      break;
    default:
      console.log('Bad wsadmin command ' + msg);
  }
}

function create_terminals(n) {
  for (let i = 0; i < n; i++) {
    terms_init = true;
    terminals.push(new VORNTerm(i));
  }
  fill_term_list();
  if (n >= 1 && n <= 3) max_theme = n;
  if (n === 1) {
    theme = 1;
    el('theme').innerHTML = theme_icon(1);
    set_theme(1);
    terminals[0].full_mode_click();
  }
}

function auth_request() {
  const name = el('sign-in-name');
  const passwd = el('sign-in-passwd');
  AdminWS(token, '', '&name=' + encodeURIComponent(name.value) + '&passwd=' + encodeURIComponent(passwd.value));
  name.value = '';
  passwd.value = '';
}

function maybe_update_jwt() {
  if (Date.now() - jwt_update_tm >= JWT_UPDATE_TIME) {
    AdminWS(localStorage.getItem('token'), '&jwt_update');
  }
}

// ---------------------------------------------------------------- panes

class VORNTerm {
  constructor(id) {
    this.id = id;
    this.ws = null;
    this.switch_on = false;
    this.size = null;
    this.sizes = [null, null, null, null, null];
    this.emulation = false;
    this.caret = false;
    this.full = false;

    const div = document.createElement('div');
    div.className = term_div_class_name + ' basis-1/2';
    div.style.cssText = 'min-width: 400px; min-height: 300px;';
    div.setAttribute('x-data', '{ tools: false, active: false }');
    div.setAttribute(':class', "{ 'overflow-hidden': !tools, 'opacity-75': !active }");
    div.setAttribute('@mousedown', 'active = true');
    div.setAttribute('@click', 'active = true');
    div.setAttribute('@mousedown.outside', 'active = false');
    div.innerHTML =
      '<div class="flex flex-row items-center gap-1 px-2 py-1 border-b bg-gray-50">' +
        `<div id="term-full-toggle-${id}" class="hidden w-6 shrink-0"></div>` +
        `<div id="term-title-${id}" class="grow truncate font-semibold">Term ${id}</div>` +
        with_tooltip(`<button id="ctrl-emul-${id}" type="button" class="px-1 text-sm text-gray-400">${control_char_emulation_text}</button>`,
          'Вкл/выкл режим эмуляции управляющих символов', false) +
        `<div id="term-tools-${id}" class="relative"></div>` +
        with_tooltip(`<button id="term-full-restore-${id}" type="button" class="hidden p-1 rounded hover:bg-gray-200">${ICON_RESTORE}</button>`,
          'Восстановить умолчательный размер терминала', false) +
        with_tooltip(`<button id="term-full-${id}" type="button" class="p-1 rounded hover:bg-gray-200">${ICON_FULL_OUT}</button>`,
          'Переключить полноэкранный режим', false) +
        with_tooltip(`<button id="term-toggle-${id}" type="button" class="flex justify-start items-center w-9 h-5 p-0.5 rounded-full bg-gray-300">` +
            `<span class="block w-4 h-4 rounded-full bg-red-500"></span></button>`,
          'Вкл/выкл терминальную сессию', true) +
        `<div id="term-size-${id}" class="text-xs text-gray-500 whitespace-nowrap">${DEFAULT_COLS} X ${DEFAULT_ROWS}</div>` +
      '</div>' +
      `<div id="terminal-${id}" class="grow min-h-0"></div>`;
    el('term-container').appendChild(div);
    this.div = div;
    this.term_el = el(`terminal-${id}`);
    this.title_el = el(`term-title-${id}`);
    this.emul_el = el(`ctrl-emul-${id}`);
    this.tools_el = el(`term-tools-${id}`);
    this.restore_el = el(`term-full-restore-${id}`);
    this.full_el = el(`term-full-${id}`);
    this.spacer_el = el(`term-full-toggle-${id}`);
    this.toggle_el = el(`term-toggle-${id}`);
    this.size_el = el(`term-size-${id}`);

    this.term = new Terminal({ cursorStyle: 'bar' });
    this.fit = new FitAddon.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.term_el);
    this.term.resize(DEFAULT_COLS, DEFAULT_ROWS);
    this.fix_height();

    this.create_ws();

    this.term.onData((data) => this.on_input(data));
    this.term.onResize(({ cols, rows }) => this.on_resize(rows, cols));
    new ResizeObserver(() => {
      try {
        this.fit.fit();
      } catch (e) {
        // The terminal keeps its previous size.
      }
    }).observe(this.term_el);
    this.toggle_el.addEventListener('click', () => this.toggle_session());
    this.full_el.addEventListener('click', () => (this.full ? leave_full_mode(this) : enter_full_mode(this)));
    this.restore_el.addEventListener('click', () => this.restore());
    this.emul_el.addEventListener('click', () => this.toggle_emulation());
    div.addEventListener('mousedown', () => this.focus());
    div.addEventListener('click', () => this.focus());
  }

  fix_height() {
    this.div.style.height = this.div.getBoundingClientRect().height + 'px';
  }

  create_ws() {
    const ws = new WebSocket(socket_address('/wsterm/' + this.id, localStorage.getItem('token'), ''));
    ws.onopen = () => {
      this.ws = ws;
      this.show_switch(true);
      if (this.size) ws.send('r' + this.size.rows + ',' + this.size.cols);
    };
    ws.onmessage = (event) => this.on_message(event.data);
    ws.onerror = () => this.term.write('\r\n=== CONNECTION TO SERVER FAILED ===\r\n');
    ws.onclose = (event) => {
      // A socket replaced by the switch must not take its successor along.
      if (this.ws === ws || this.ws === null) {
        this.ws = null;
        this.show_switch(false);
      }
      if (event.code === 4001) {
        this.term.write('\r\n=== SERVER: ' + event.reason + ' ===\r\n');
      } else {
        this.term.write('\r\n=== SESSION CLOSED ===\r\n');
      }
    };
    return ws;
  }

  on_message(msg) {
    const kind = msg.charAt(0);
    const payload = msg.substring(1);
    switch (kind) {
      case 'a':
        show_sign_in();
        break;
      case 'd':
        this.term.write(payload);
        break;
      case 'c': {
        const desc = JSON.parse(payload);
        this.title_el.textContent = desc.name;
        const entry = el(`term-list-${this.id}`);
        if (entry) entry.textContent = desc.name;
        if (desc.tools && desc.tools.length > 0) this.build_tools(desc.tools);
        break;
      }
      default:
        console.log('Bad wsterm command ' + msg);
    }
  }

  socket_open() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  on_input(data) {
    const text = this.emulation ? this.emulate(data) : data;
    if (text.length === 0) return;
    if (this.socket_open()) this.ws.send('d' + text);
    maybe_update_jwt();
  }

  on_resize(rows, cols) {
    this.size = { rows, cols };
    if (this.socket_open()) this.ws.send('r' + rows + ',' + cols);
    this.size_el.textContent = cols + ' X ' + rows;
  }

  // "^" followed by a character from "@" to "_" stands for that control
  // character, for keyboards and browsers that swallow the real chord.
  emulate(data) {
    let out = '';
    for (const ch of data) {
      if (!this.caret) {
        if (ch === '^') {
          this.caret = true;
          this.emul_el.textContent = '^';
        } else {
          out += ch;
          this.emul_el.textContent = control_char_emulation_text;
        }
        continue;
      }
      this.caret = false;
      const code = ch.codePointAt(0);
      if (code >= 0x40 && code <= 0x5f) {
        out += String.fromCharCode(code - 64);
        this.emul_el.textContent = '^' + ch;
      } else if (ch === '6') {
        out += '^';
        this.emul_el.textContent = control_char_emulation_text;
      } else {
        out += ch;
        this.emul_el.textContent = control_char_emulation_text;
      }
    }
    return out;
  }

  toggle_emulation() {
    this.emulation = !this.emulation;
    if (this.emulation) {
      this.emul_el.classList.remove('text-gray-400');
      this.emul_el.classList.add('text-green-600', 'font-bold');
    } else {
      this.emul_el.classList.remove('text-green-600', 'font-bold');
      this.emul_el.classList.add('text-gray-400');
    }
  }

  show_switch(on) {
    this.switch_on = on;
    const knob = this.toggle_el.firstElementChild;
    if (on) {
      this.toggle_el.classList.replace('justify-start', 'justify-end');
      knob.classList.replace('bg-red-500', 'bg-green-500');
    } else {
      this.toggle_el.classList.replace('justify-end', 'justify-start');
      knob.classList.replace('bg-green-500', 'bg-red-500');
    }
  }

  toggle_session() {
    if (this.switch_on) {
      if (this.ws) this.ws.close();
      this.ws = null;
    } else {
      this.ws = this.create_ws();
      this.term.write('\r\n=== SESSION OPENED ===\r\n');
    }
  }

  exit() {
    if (this.ws) {
      this.ws.close();
      this.ws = null;
    }
  }

  focus() {
    this.term.focus();
  }

  focus_event() {
    this.div.click();
  }

  full_mode_click() {
    this.full_el.click();
  }

  save_size(slot) {
    const rect = this.div.getBoundingClientRect();
    this.sizes[slot] = { width: rect.width, height: rect.height, rows: this.term.rows };
  }

  set_size(slot) {
    const saved = this.sizes[slot];
    if (saved) {
      this.div.style.width = saved.width + 'px';
      this.div.style.height = '';
      this.term.resize(DEFAULT_COLS, saved.rows);
    } else {
      this.div.style.width = '';
      this.div.style.height = '';
      this.term.resize(DEFAULT_COLS, DEFAULT_ROWS);
    }
    this.fix_height();
  }

  default_size(slot) {
    this.sizes[slot] = null;
    this.set_size(slot);
    try {
      this.fit.fit();
    } catch (e) {
      // The terminal keeps its previous size.
    }
  }

  set_class_name(layout) {
    this.div.classList.remove('basis-1/2', 'basis-1/3', 'basis-1/4');
    if (layout > 1) this.div.classList.add('basis-1/' + layout);
  }

  set_full_mode() {
    this.full = true;
    this.div.style.width = '';
    this.div.style.height = '';
    this.div.classList.add('h-full', 'w-full');
    this.fix_height();
    this.full_el.innerHTML = ICON_FULL_IN;
    this.restore_el.classList.remove('hidden');
    this.spacer_el.classList.remove('hidden');
  }

  unset_full_mode() {
    this.full = false;
    this.div.classList.remove('h-full', 'w-full');
    this.full_el.innerHTML = ICON_FULL_OUT;
    this.restore_el.classList.add('hidden');
    this.spacer_el.classList.add('hidden');
  }

  restore() {
    this.div.style.width = '';
    this.div.style.height = '';
    this.div.classList.add('h-full', 'w-full');
  }

  term_full_toggle(next_id) {
    if (!(full_mode && full_mode_id === this.id)) return;
    this.full_mode_click();
    terminals[next_id].full_mode_click();
    terminals[next_id].focus_event();
  }

  tools_html(id) {
    return '<div @click.outside="tools = false">' +
      '<button type="button" class="flex items-center gap-1 px-2 text-sm rounded hover:bg-gray-200" ' +
      '@click="tools = !tools">Tools' + ICON_CHEVRON + '</button>' +
      `<div id="tools-list-${id}" x-show="tools" x-cloak ` +
      'class="absolute right-0 mt-1 z-20 w-48 bg-white border rounded shadow-lg py-1"></div></div>';
  }

  build_tools(tools) {
    this.tools_el.innerHTML = this.tools_html(this.id);
    const list = el(`tools-list-${this.id}`);
    for (const tool of tools) {
      const entry = document.createElement('button');
      entry.type = 'button';
      entry.className = 'block w-full text-left px-4 py-1 text-sm text-gray-700 hover:bg-gray-100';
      entry.setAttribute('@click', 'tools = false');
      entry.textContent = tool.name;
      entry.addEventListener('click', () => {
        if (confirm("Script '" + tool.script + "' will be exec on server.\nAre you sure?")) {
          AdminWS(localStorage.getItem('token'), '&script=' + encodeURIComponent(tool.script));
        }
      });
      list.appendChild(entry);
    }
  }
}

// ---------------------------------------------------------------- layout

function set_theme(layout) {
  el('term-container').className =
    term_container_class + (layout > 1 ? ' flex-row items-start' : ' flex-col');
  for (const t of terminals) t.set_class_name(layout);
}

function next_theme() {
  for (const t of terminals) t.save_size(theme);
  theme = theme % max_theme + 1;
  el('theme').innerHTML = theme_icon(theme);
  set_theme(theme);
  for (const t of terminals) t.set_size(theme);
}

function default_sizes() {
  if (!confirm('Вернуться к умолчательным размерам терминалов?')) return;
  for (const t of terminals) t.default_size(theme);
}

function enter_full_mode(pane) {
  for (const t of terminals) t.save_size(theme);
  full_mode = true;
  full_mode_id = pane.id;
  for (const t of terminals) {
    if (t !== pane) t.div.classList.add('hidden');
  }
  set_theme(1);
  el('main-title').classList.add('hidden');
  el('menu-bar').classList.add('hidden');
  el('term-list').classList.remove('hidden');
  el('main-container').classList.add('h-screen');
  el('term-container').classList.remove('mb-16');
  pane.set_full_mode();
}

function leave_full_mode(pane) {
  pane.unset_full_mode();
  for (const t of terminals) t.div.classList.remove('hidden');
  el('main-container').classList.remove('h-screen');
  el('term-container').classList.add('mb-16');
  el('main-title').classList.remove('hidden');
  el('menu-bar').classList.remove('hidden');
  el('term-list').classList.add('hidden');
  full_mode = false;
  set_theme(theme);
  for (const t of terminals) t.set_size(theme);
}

function fill_term_list() {
  const content = el('term-list-content');
  for (const t of terminals) {
    const entry = document.createElement('button');
    entry.type = 'button';
    entry.id = `term-list-${t.id}`;
    entry.className = 'block w-full text-left px-4 py-1 text-sm text-gray-700 hover:bg-gray-100';
    entry.textContent = 'Term ' + t.id;
    entry.addEventListener('click', () => {
      if (full_mode) {
        terminals[full_mode_id].term_full_toggle(t.id);
        t.focus();
      }
    });
    content.appendChild(entry);
  }
}

function exit_app() {
  if (!confirm('Все сессии будут закрыты. Вы действительно хотите завершить работу?')) return;
  localStorage.setItem('token', '');
  for (const t of terminals) t.exit();
  location.reload();
}

// ---------------------------------------------------------------- load

el('term-container').className = term_container_class + ' flex-row items-start';
AdminWS(token, '&open');
AdminWS(token, '&jwt_update');
theme = 2;
max_theme = 4;
el('theme').innerHTML = theme_icon(2);

el('sign-in-button').addEventListener('click', auth_request);
el('sign-in-passwd').addEventListener('keydown', (event) => {
  if (event.keyCode === 13) auth_request();
});
el('theme').parentElement.addEventListener('click', next_theme);
el('default-size').addEventListener('click', default_sizes);
el('exit-app').addEventListener('click', exit_app);

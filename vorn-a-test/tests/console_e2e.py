#!/usr/bin/env python3
"""The tester's console end to end, in tmux, over a socat pair of ports.

Stand-ins for ls, vornsh and fuser make discovery find the pair (aliased
P1 and P2), one unaliased terminal and one held by another process. The
runs check the table, keys, help popup, refresh rate, quitting, the bytes
an idle screen costs; SIGTERM, SIGHUP, SIGINT and SIGQUIT; a burst of
refresh keys on one CPU; a flood of pasted and typed input; terminal sizes
tmux cannot make (65535x65535, 0x0, on a pseudo-terminal of the test's
own); nohup; a crash when socat goes away mid-run; key sequences cut by
short pauses; a resize undone before the next draw; SIGTERM while nobody
reads the terminal; a stop and fg of the tester as a shell's job; and, with
the tester as the job of an interactive bash on a pseudo-terminal of the
test's own, a stop, SIGTERM, SIGINT or q while a draw is stuck on the
terminal, stops that come while the tester quits, and a key typed just
before a stop. Name runs on the
command line to do only those (for example "crash", to repeat it).
"""
import fcntl
import glob
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import ctypes
import ctypes.util

BIN = os.path.abspath(os.path.join(os.environ.get("VORN_BIN_DIR", "build/bin"), "vorn-a-test"))
TAG = f"vat{os.getpid()}"
WIDTH, HEIGHT = 160, 45
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


# AddressSanitizer's allocator keeps freed memory in quarantine, so the
# tester's resident memory says nothing there about what it holds.
SANITIZED = b"libasan" in subprocess.run(["ldd", BIN], capture_output=True).stdout


def check_memory(ok, what):
    """A bound on the tester's memory: checked, or under AddressSanitizer
    only shown."""
    if SANITIZED:
        print(f"not checked under AddressSanitizer: {what}", flush=True)
        return True
    return check(ok, what)


class Env:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorn-a-test-e2e-")
        self.sock = TAG
        self.a, self.b = f"/dev/tty{TAG}a", f"/dev/tty{TAG}b"
        self.free, self.busy = f"/dev/tty{TAG}c", f"/dev/tty{TAG}d"
        self.socat = None
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        self.write_tool(bindir, "ls", f"""#!/bin/sh
for t in {os.path.basename(self.a)} {os.path.basename(self.b)} {os.path.basename(self.free)} \\
         {os.path.basename(self.busy)}; do
  echo "lrwxrwxrwx 1 root root 0 Dec 17 04:00 /sys/class/tty/$t/device/driver -> ../../bus/usb-serial/drivers/pl2303"
done
echo "lrwxrwxrwx 1 root root 0 Dec 17 04:00 /sys/class/tty/ttyS0/device/driver -> ../../bus/platform/drivers/serial8250"
""")
        self.write_tool(bindir, "vornsh", f"""#!/bin/sh
echo "P1 {self.a}"
echo "P2 {self.b}"
""")
        # socat holds both ends, so the real fuser would call them busy.
        self.write_tool(bindir, "fuser", f"""#!/bin/sh
[ "$1" = "{self.busy}" ] && echo " 1"
exit 0
""")
        self.path = bindir + ":" + os.environ["PATH"]

    @staticmethod
    def write_tool(bindir, name, text):
        p = os.path.join(bindir, name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, 0o755)

    def start_socat(self):
        self.socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"])
        deadline = time.time() + 5
        while time.time() < deadline and not (os.path.exists(self.a) and os.path.exists(self.b)):
            time.sleep(0.05)

    def ensure_socat(self):
        if not self.socat or self.socat.poll() is not None:
            self.start_socat()

    def stop_socat(self):
        if self.socat and self.socat.poll() is None:
            self.socat.terminate()
            self.socat.wait(5)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], capture_output=True, text=True,
                              timeout=10).stdout

    def start_tester(self, session, args=""):
        script = (f"ulimit -c 0; cd {self.dir} && PATH={self.path} TMPDIR={self.dir} {BIN} {args}; echo EXIT=$?; "
                  "stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\?icanon'; sleep 600")
        self.tmux("new-session", "-d", "-s", session, "-x", str(WIDTH), "-y", str(HEIGHT),
                  "sh", "-c", script)
        raw = os.path.join(self.dir, f"{session}.raw")
        self.tmux("pipe-pane", "-o", "-t", session, f"cat >> {raw}")
        return raw

    def screen(self, session):
        return self.tmux("capture-pane", "-p", "-t", session)

    def wait_for(self, session, pattern, timeout=10.0, absent=False):
        deadline = time.time() + timeout
        text = ""
        while time.time() < deadline:
            text = self.screen(session)
            if bool(re.search(pattern, text, re.M)) != absent:
                return True
            time.sleep(0.1)
        print(text)
        return False

    def keys(self, session, *keys):
        self.tmux("send-keys", "-t", session, *keys)

    def pane(self, session, fmt):
        return self.tmux("display-message", "-p", "-t", session, fmt).strip()

    def tester_pid(self, session):
        """The tester: the child of the pane's shell."""
        shell = self.pane(session, "#{pane_pid}")
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None

    def cleanup(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)
        self.stop_socat()
        shutil.rmtree(self.dir, ignore_errors=True)


def row_of(text, start):
    for line in text.splitlines():
        if line.startswith("│" + start):
            return line
    return ""


def idle_writes(raw_path, seconds):
    """The cursor positions written to while nobody touches the keys."""
    start = os.path.getsize(raw_path)
    time.sleep(seconds)
    with open(raw_path, "rb") as f:
        f.seek(start)
        data = f.read()
    cells = []
    for m in re.finditer(rb"\x1b\[(\d+);(\d+)H((?:\x1b\[[0-9;]*m)*)([^\x1b]*)", data):
        row, col = int(m.group(1)), int(m.group(2))
        text = m.group(4).decode("utf-8", "replace")
        cells += [(row, col + i) for i in range(len(text))]
    return data, cells


def main_run(env):
    s = "main"
    env.ensure_socat()
    raw = env.start_tester(s)
    check(env.wait_for(s, r"Проверка асинхронных портов \(115200\)"), "table title")
    first_paint = os.path.getsize(raw)
    text = env.screen(s)
    header = "Port  | Peer |Signals FlowControl| Tx bytes| Rx bytes|Errors|Tx Bps|Rx Bps|Tx Buf|Rx Buf|state"
    check(text.count(header) == 2, "header line above and below the rows")
    check("h-помощь|q-выход|s,t,r,i-вкл/выкл порт,передачу,прием,индикацию" in text, "key hint")
    check(re.search(r" \d\d:\d\d:\d\d\s*$", text.splitlines()[9]) is not None, "clock in the corner")
    check(row_of(text, "P1 ").find("DOWN") > 0, "ports start stopped")
    free_name = env.free[len("/dev/tty"):]
    busy_name = env.busy[len("/dev/tty"):]
    check("Не используется" in row_of(text, free_name), "terminal without alias is not used")
    check("Порт занят другими процессами: " in row_of(text, busy_name), "held terminal is busy")
    check(text.splitlines()[8].startswith("Загрузка"), "CPU load line")

    # Idle: the screen is redrawn once a second, but only the clock (and
    # the CPU figures, which move by themselves) reach the terminal.
    time.sleep(1.5)
    data, cells = idle_writes(raw, 4.0)
    cpu_row, bottom_row = 9, 10  # rows counted from 1, as the cursor moves count
    others = [c for c in cells if not (c[0] == cpu_row or (c[0] == bottom_row and c[1] > WIDTH - 9))]
    clock = [c for c in cells if c[0] == bottom_row]
    print(f"idle screen: {len(data)} bytes in 4.0 s, {len(clock)} clock cells, "
          f"{len(cells) - len(clock)} CPU-line cells")
    check(len(clock) >= 3, "clock cells rewritten while idle")
    check(not others, f"no other cell rewritten while idle (got {others[:5]})")
    # Four redraws cost less than the first paint of the screen did.
    check(len(data) < first_paint, f"idle output below one full paint ({first_paint} bytes)")

    env.keys(s, "S")
    check(env.wait_for(s, r"^│P1\s+<-> P2\s.*UP", timeout=15), "P1 sees P2 after S")
    check(env.wait_for(s, r"^│P2\s+<-> P1\s.*UP", timeout=15), "P2 sees P1 after S")
    env.keys(s, "C-t")
    check(env.wait_for(s, r"^│P1 .*UP NO_TX") and env.wait_for(s, r"^│P2 .*UP NO_TX"),
          "CONTROL-t stops sending on every port")
    env.keys(s, "h")
    check(env.wait_for(s, r"┌Помощь─"), "h opens the help")
    check(env.wait_for(s, r"│s - старт/стоп порта;   S - старт всех портов;"), "help text")
    env.keys(s, "Escape")
    check(env.wait_for(s, r"Помощь", absent=True), "Esc closes the help")
    env.keys(s, "f")
    check(env.wait_for(s, r"1\.00Hz\s*$"), "f shows the refresh rate")
    env.keys(s, "q")
    check(env.wait_for(s, r"^EXIT=0$"), "q ends the tester with status 0")
    text = env.screen(s)
    check("Test stopped\nProcess may waiting for serial driver handler completion\n"
          "Press CTRL-C to abort" in text, "three closing lines")
    given_back(env, s)


def given_back(env, s):
    """The terminal is in normal mode again: normal screen, cursor, no raw
    mode (the shell's stty line after the exit status shows icanon)."""
    check(env.pane(s, "#{alternate_on}") == "0", "alternate screen left")
    check(env.pane(s, "#{cursor_flag}") == "1", "cursor visible")
    deadline = time.time() + 10
    text = ""
    while time.time() < deadline and not re.search(r"^-?icanon$", text, re.M):
        time.sleep(0.1)
        text = env.tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", s)
    check(re.search(r"^icanon$", text, re.M) is not None, "raw mode off")


def crash_run(env):
    s = "crash"
    env.ensure_socat()
    before = set(glob.glob(os.path.join(env.dir, "report-*.toml")))
    raw = env.start_tester(s)
    check(env.wait_for(s, r"Проверка асинхронных портов"), "second run starts")
    env.keys(s, "S")
    check(env.wait_for(s, r"^│P1\s+<-> P2", timeout=15), "traffic flows")
    check(env.pane(s, "#{alternate_on}") == "1", "full-screen mode while running")
    env.stop_socat()
    check(env.wait_for(s, r"EXIT=1$", timeout=15), "crash ends the tester with status 1")
    # Both port tasks may fail at once: two crash reports can interleave
    # and the first to finish ends the process.
    given_back(env, s)
    text = env.tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", s)
    # Nothing of the console may follow the restore: the report comes
    # right after it, and no cell is drawn over the operator's screen.
    with open(raw, "rb") as f:
        data = f.read()
    leave = b"\x1b[?1049l\x1b[?25h"
    after = data[data.rfind(leave) + len(leave):] if leave in data else b""
    check(after.startswith(b"Well, this is embarrassing"),
          f"crash report right after leaving the alternate screen: {after[:80]!r}")
    drawn = re.findall(rb"\x1b\[\d+;\d+H|\x1b\[[0-9;]*(?:4[0-9]|10[0-7])m", after)
    check(not drawn, f"no cursor move or background colour after the restore: {drawn[:5]}")
    reports = set(glob.glob(os.path.join(env.dir, "report-*.toml"))) - before
    check(reports and all(re.search(r"/report-[0-9a-f-]{36}\.toml$", r) for r in reports),
          "report file in the temporary directory")
    check(any(r in text for r in reports), "report file named on the terminal")
    check("The application panicked" in text or "This is a bug" in text, "error report on the terminal")


def signal_run(env):
    """SIGTERM, SIGHUP, SIGINT and SIGQUIT give the terminal back, then end
    the tester as they would without it."""
    for sig, status in [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130),
                        (signal.SIGQUIT, 131)]:
        s = f"sig{int(sig)}"
        env.ensure_socat()
        env.start_tester(s)
        check(env.wait_for(s, r"Проверка асинхронных портов"), f"{sig.name}: console shown")
        env.keys(s, "S")
        check(env.wait_for(s, r"^│P1\s+<-> P2", timeout=15), f"{sig.name}: traffic flows")
        pid = env.tester_pid(s)
        check(pid is not None, f"{sig.name}: tester found")
        if pid:
            os.kill(pid, sig)
        check(env.wait_for(s, rf"^EXIT={status}$"), f"{sig.name} ends the tester with {status}")
        given_back(env, s)
        env.tmux("kill-session", "-t", s)


def table_rows(text):
    """The Tx bytes and peer of each port row, by name."""
    lines = text.splitlines()
    header = next((l for l in lines if "| Tx bytes|" in l), "")
    tx_end = header.find("| Tx bytes|") + len("| Tx bytes")
    rows = {}
    for name in ("P1", "P2"):
        row = row_of(text, name + " ")
        peer = re.search(r"<-> (\S+)", row)
        try:
            tx = int(row[tx_end - 9:tx_end])
        except ValueError:
            tx = None
        rows[name] = (peer.group(1) if peer else None, tx)
    return rows


def burst_run(env):
    """On one CPU a burst of refresh keys must not end any port's test."""
    s = "burst"
    env.ensure_socat()
    env.start_tester(s, "-c 0")
    check(env.wait_for(s, r"Проверка асинхронных портов"), "one-CPU run starts")
    env.keys(s, "S")
    check(env.wait_for(s, r"^│P1\s+<-> P2", timeout=15) and env.wait_for(s, r"^│P2\s+<-> P1"),
          "peers shown before the burst")
    env.keys(s, *(["f", "F"] * 25))
    # A peer is shown for 7 s after its last frame and rows are redrawn at
    # the chosen rate (at least every 6 s): wait past both.
    time.sleep(8)
    env.keys(s, "Escape")
    first = table_rows(env.screen(s))
    time.sleep(2)
    env.keys(s, "Escape")
    second = table_rows(env.screen(s))
    print(f"after 50 keys: {first} then {second}")
    for name, peer in (("P1", "P2"), ("P2", "P1")):
        check(second[name][0] == peer, f"{name} still shows its peer {peer} after the burst")
        check(None not in (first[name][1], second[name][1]) and second[name][1] > first[name][1],
              f"{name} keeps counting after the burst")
    env.keys(s, "q")
    check(env.wait_for(s, r"^EXIT=0$"), "q still quits after the burst")
    env.tmux("kill-session", "-t", s)

def memory_kb(pid, field):
    """A figure of /proc/<pid>/status in kB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def bytes_read(pid):
    """What the process has read so far, from every descriptor."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def flood_run(env):
    """10 MB pasted at once, full of the console's keys, then 100 kB typed:
    memory stays low, the next key acts soon after, nothing pasted acts."""
    s = "flood"
    env.ensure_socat()
    env.start_tester(s)
    check(env.wait_for(s, r"Проверка асинхронных портов"), "flood: console shown")
    env.keys(s, "S")
    check(env.wait_for(s, r"^│P1\s+<-> P2\s.*UP") and env.wait_for(s, r"^│P2\s+<-> P1\s.*UP"),
          "flood: both ports run")
    pid = env.tester_pid(s)
    keys = "qstrc QSTRC " * (10_000_000 // 12)
    paste = os.path.join(env.dir, "paste")
    typed = os.path.join(env.dir, "typed")
    with open(paste, "wb") as f:
        f.write(b"\x1b[200~" + keys.encode() + b"\x1b[201~")
    with open(typed, "wb") as f:
        f.write(b"x" * 100_000)  # keys that mean nothing
    env.tmux("load-buffer", "-b", "paste", paste)
    env.tmux("load-buffer", "-b", "typed", typed)
    rss_before = memory_kb(pid, "VmRSS")
    read_before = bytes_read(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    start = time.time()
    env.tmux("paste-buffer", "-r", "-b", "paste", "-t", s)
    env.tmux("paste-buffer", "-r", "-b", "typed", "-t", s)
    sent = time.time()
    env.keys(s, "h")
    shown = env.wait_for(s, r"┌Помощь─", timeout=120)
    took = time.time() - sent
    check(shown, "flood: the key after the flood acts")
    peak = memory_kb(pid, "VmHWM")
    read = bytes_read(pid) - read_before
    check(read > 10_100_000, f"flood: all the input reached the tester ({read} bytes read)")
    print(f"flood: 10 MB paste and 100 kB typed; help shown {took:.2f} s after its key "
          f"({time.time() - start:.2f} s after the paste began); "
          f"memory {rss_before} kB before, peak {peak} kB (+{peak - rss_before} kB)")
    # Generous for a busy machine: the input alone is 10 MB through tmux.
    check(took < 10, f"flood: help shown within 10 s of its key (took {took:.2f} s)")
    check_memory(0 < peak < rss_before + 8 * 1024,
          f"flood: peak memory within 8 MB of the start (+{peak - rss_before} kB)")
    text = env.screen(s)
    check("EXIT=" not in text, "flood: no q in the paste quit the tester")
    for name in ("P1", "P2"):
        row = row_of(text, name + " ")
        check("UP " in row and "DOWN" not in row and "NO_TX" not in row and "NO_RX" not in row,
              f"flood: {name} still running, sending and receiving: {row!r}")
    env.keys(s, "Escape")
    env.keys(s, "q")
    check(env.wait_for(s, r"^EXIT=0$"), "flood: q quits afterwards")
    env.tmux("kill-session", "-t", s)


class Screen:
    """What a terminal shows, for the sequences the tester writes: cursor
    moves, colours, clearing, the alternate screen, UTF-8 text with one
    cell per character. A resize keeps what still fits."""

    def __init__(self, columns, rows):
        self.cells = []
        self.row = self.col = 0
        self.style = b""
        self.resize(columns, rows)

    def resize(self, columns, rows):
        old = self.cells
        self.cells = [[(old[r][c] if r < len(old) and c < len(old[r]) else None)
                       for c in range(columns)] for r in range(rows)]

    def clear(self):
        self.cells = [[None] * len(row) for row in self.cells]

    def feed(self, data):
        for m in re.finditer(rb"\x1b\[([0-9;?]*)([@-~])|\x1b.|([^\x1b]+)", data, re.S):
            if m.group(3) is not None:
                for ch in m.group(3).decode("utf-8", "replace"):
                    if self.row < len(self.cells) and self.col < len(self.cells[self.row]):
                        self.cells[self.row][self.col] = (self.style, ch)
                    self.col += 1
                continue
            params, final = m.group(1), m.group(2)
            if final == b"H":
                parts = (params.split(b";") + [b""])[:2]
                self.row, self.col = [(int(p) if p else 1) - 1 for p in parts]
            elif final == b"J" and params == b"2":
                self.clear()
            elif final == b"m":
                self.style = params
            elif final in (b"h", b"l") and params == b"?1049":
                self.clear()

    def text(self):
        return "\n".join("".join(c[1] if c else " " for c in row) for row in self.cells)


class OwnTerminal:
    """A program on a pseudo-terminal of the test's own, as the session
    leader whose controlling terminal it is; the test sets the size (also
    what tmux cannot make) and reads the output as it comes, unless it
    stops reading (a frozen client)."""

    def __init__(self, env, argv, columns, rows, **variables):
        self.master, self.slave = os.openpty()
        self.resize(columns, rows)
        self.out = bytearray()
        self.lock = threading.Lock()
        self.reading = threading.Event()  # cleared: nobody reads the terminal
        self.reading.set()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     cwd=env.dir, preexec_fn=own_terminal,
                                     env=dict(os.environ, PATH=env.path, TMPDIR=env.dir,
                                              **variables))
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def resize(self, columns, rows):
        # Sends SIGWINCH to the terminal's foreground process group.
        self.size = (columns, rows)
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def read(self):
        while True:
            self.reading.wait()
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.out += data

    def output(self):
        with self.lock:
            return bytes(self.out)

    def wait_output(self, pattern, after=0, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.output()[after:], re.S | re.M):
                return True
            time.sleep(0.01)
        return False

    def type(self, keys):
        os.write(self.master, keys)

    def raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def close(self):
        self.reading.set()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        os.close(self.slave)
        os.close(self.master)
        self.reader.join(5)


class PtyTester(OwnTerminal):
    """The tester itself on a pseudo-terminal of the test's own."""

    def __init__(self, env, columns, rows):
        super().__init__(env, [BIN], columns, rows)

    def type_paced(self, pieces, pause):
        """Pieces of input with a pause between them, as a slow line
        delivers them."""
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(pause)
            os.write(self.master, piece)

    def screen(self, upto=None):
        """What the terminal shows after the output so far."""
        model = Screen(*self.size)
        model.feed(self.output()[:upto])
        return model


def furthest_cell(data):
    """The lowest row and the rightmost column the cursor was moved to."""
    rows = [int(m.group(1)) for m in re.finditer(rb"\x1b\[(\d+);(\d+)H", data)]
    cols = [int(m.group(2)) for m in re.finditer(rb"\x1b\[(\d+);(\d+)H", data)]
    return (max(rows) if rows else 0, max(cols) if cols else 0)


TITLE = re.escape("Проверка асинхронных портов".encode())
REPAINT = re.escape(b"\x1b[2J") + rb".*" + TITLE  # the screen cleared and drawn anew


def size_run(env):
    """A terminal reporting 65535x65535, at the start and after a resize, is
    drawn within the bound; memory for it goes when it shrinks; a crash at
    that size leaves its report and a terminal in normal mode. A terminal
    reporting 0x0 is drawn as 80x24."""
    env.ensure_socat()
    t = PtyTester(env, 0, 0)
    try:
        check(t.wait_output(TITLE), "0x0: the console is drawn")
        rows, columns = furthest_cell(t.output())
        check(columns == 80 and rows <= 24, f"0x0: drawn as 80x24, up to {rows}x{columns}")
        t.type(b"q")
        check(t.proc.wait(10) == 0, "0x0: q quits")
    finally:
        t.close()

    before = set(glob.glob(os.path.join(env.dir, "report-*.toml")))
    t = PtyTester(env, 65535, 65535)
    try:
        check(t.wait_output(TITLE), "65535x65535 at the start: the console is drawn")
        time.sleep(1.5)
        rows, columns = furthest_cell(t.output())
        check(columns == 512 and rows <= 512, f"65535x65535: drawn within 512x512, up to {rows}x{columns}")
        huge = memory_kb(t.proc.pid, "VmRSS")
        mark = len(t.output())
        t.resize(80, 24)
        check(t.wait_output(REPAINT, after=mark), "80x24: redrawn after the resize")
        time.sleep(0.5)
        small = memory_kb(t.proc.pid, "VmRSS")
        print(f"memory: {huge} kB at 65535x65535, {small} kB after shrinking to 80x24")
        check_memory(huge - small > 10 * 1024, f"memory of the large grids given back ({huge} -> {small} kB)")
        mark = len(t.output())
        t.resize(65535, 65535)
        check(t.wait_output(REPAINT, after=mark), "65535x65535 mid-run: redrawn")
        time.sleep(1.2)
        check(t.proc.poll() is None, "65535x65535 mid-run: still running")
        t.type(b"S")
        # Only changed cells are sent: the arrows of a peer shown.
        check(t.wait_output(rb"<->", after=mark, timeout=15), "65535x65535: traffic flows")
        env.stop_socat()  # a port read fails: the crash hook runs at this size
        rc = t.proc.wait(15)
        check(rc == 1, f"crash at 65535x65535 ends with status 1, got {rc}")
        time.sleep(0.3)
        data = t.output()
        leave = b"\x1b[?1049l\x1b[?25h"
        after = data[data.rfind(leave) + len(leave):] if leave in data else b""
        check(after.startswith(b"Well, this is embarrassing"),
              f"crash report right after the restore: {after[:80]!r}")
        check(not t.raw(), "raw mode off after the crash")
        reports = set(glob.glob(os.path.join(env.dir, "report-*.toml"))) - before
        check(len(reports) >= 1 and any(os.path.basename(r).encode() in after for r in reports),
              f"report file written and named: {reports}")
    finally:
        t.close()


def nohup_run(env):
    """Under nohup standard error is no longer the terminal: the tester
    says that its console needs one, with status 1."""
    s = "nohup"
    script = (f"cd {env.dir} && rm -f nohup.out && PATH={env.path} TMPDIR={env.dir} nohup {BIN}; "
              "echo EXIT=$?; cat nohup.out; echo END; sleep 600")
    env.tmux("new-session", "-d", "-s", s, "-x", str(WIDTH), "-y", str(HEIGHT), "sh", "-c", script)
    check(env.wait_for(s, r"^EXIT=1$"), "nohup: status 1")
    # What the tester said comes after the status, from nohup.out.
    check(env.wait_for(s, r"^END$"), "nohup: its output shown")
    text = env.screen(s)
    check("Error: the console needs a terminal" in text, f"nohup: said plainly: {text[:400]!r}")
    check("panicked" not in text, "nohup: no crash report")
    env.tmux("kill-session", "-t", s)


def wait_screen(t, pattern, absent=False, timeout=5.0):
    """Waits until the tester's screen shows `pattern` (or no longer does)."""
    deadline = time.time() + timeout
    text = ""
    while time.time() < deadline:
        text = t.screen().text()
        if bool(re.search(pattern, text, re.M)) != absent:
            return True
        time.sleep(0.05)
    print(text)
    return False


def split_run(env):
    """Keys whose sequences come in pieces, as over a serial line or a
    laggy link, act as the key: the ESC at the end of a read waits for the
    rest. Alone, it is the Esc key after that short wait."""
    env.ensure_socat()
    t = PtyTester(env, WIDTH, HEIGHT)
    try:
        check(t.wait_output(TITLE), "split: the console is drawn")
        def states():
            time.sleep(0.5)  # carried out and drawn
            text = t.screen().text()
            return tuple("UP" if re.search(rf"^│{p} .*UP", text, re.M) else "DOWN"
                         for p in ("P1", "P2"))

        # Down cut after the ESC, 1 ms apart; s then starts the second port.
        t.type_paced([b"\x1b", b"[B"], 0.001)
        t.type(b"s")
        check(states() == ("DOWN", "UP"), "split: ESC, 1 ms, [B is Down")
        # Up as ESC O A, one byte per 1.04 ms (9600 baud); s starts the first.
        t.type_paced([b"\x1b", b"O", b"A"], 0.00104)
        t.type(b"s")
        check(states() == ("UP", "UP"), "split: ESC O A at 9600 baud is Up")
        # ALT and s means nothing, also cut after the ESC.
        t.type_paced([b"\x1b", b"s"], 0.001)
        check(states() == ("UP", "UP"), "split: ESC, 1 ms, s is ALT and s, which stops nothing")
        t.type(b"h")
        check(wait_screen(t, r"┌Помощь"), "split: h shows the help")
        t.type(b"\x1b")
        check(wait_screen(t, r"Помощь", absent=True), "split: a lone Esc closes the help")
        t.type(b"q")
        check(t.proc.wait(10) == 0, "split: q quits")
    finally:
        t.close()


def resize_back_run(env):
    """A resize undone before the next draw still repaints the whole
    screen: what the console shows then does not depend on what the
    terminal kept through the resize."""
    env.ensure_socat()
    t = PtyTester(env, 80, 24)
    try:
        check(t.wait_output(TITLE), "resize back: the console is drawn")
        t.type(b"h")
        check(wait_screen(t, r"┌Помощь"), "resize back: help shown")
        time.sleep(0.3)
        mark = len(t.output())
        t.resize(40, 10)
        t.resize(80, 24)
        time.sleep(0.1)
        t.type(b"\x1b[B")
        time.sleep(0.5)
        data = t.output()
        kept = Screen(80, 24)  # a terminal that keeps only what fitted in 40x10
        kept.feed(data[:mark])
        kept.resize(40, 10)
        kept.resize(80, 24)
        kept.feed(data[mark:])
        drawn = Screen(80, 24)  # what the console drew
        drawn.feed(data)
        same = kept.cells == drawn.cells
        check(same, "resize back: the screen equals the console's drawing after the next draw")
        if not same:
            print(kept.text())
        t.type(b"q")
        check(t.proc.wait(10) == 0, "resize back: q quits")
    finally:
        t.close()


def blocked_run(env):
    """A terminal that takes no output (a frozen ssh client) does not keep
    the tester alive: SIGTERM ends it within a few seconds with its
    status, and raw mode is left although the terminal took nothing."""
    env.ensure_socat()
    t = PtyTester(env, WIDTH, HEIGHT)
    try:
        check(t.wait_output(TITLE), "blocked: the console is drawn")
        t.reading.clear()
        time.sleep(0.2)
        # Full repaints (a resize, then a key that redraws) fill the
        # terminal's buffer: each is some tens of kB at this size.
        for i in range(10):
            t.resize(WIDTH - i % 2, HEIGHT)
            t.type(b"x")
            time.sleep(0.1)
        time.sleep(1)
        check(t.proc.poll() is None, "blocked: still running")
        start = time.time()
        t.proc.send_signal(signal.SIGTERM)
        try:
            rc = t.proc.wait(10)
        except subprocess.TimeoutExpired:
            rc = None
        took = time.time() - start
        print(f"blocked: SIGTERM took {took:.2f} s, status {rc}")
        check(rc == -signal.SIGTERM and took < 5,
              f"blocked: SIGTERM ends the tester (143) within 5 s: {rc} after {took:.2f} s")
        check(not t.raw(), "blocked: raw mode off")
    finally:
        t.reading.set()
        t.close()


def stop_run(env):
    """kill -TSTP to the tester running as a job of an interactive shell
    gives the terminal back to the shell: normal screen, cursor, cooked
    mode. After fg the console takes it again: a key acts at once and the
    whole screen is drawn anew, with nothing of the shell's left on it."""
    s = "stop"
    env.ensure_socat()
    env.tmux("new-session", "-d", "-s", s, "-x", str(WIDTH), "-y", str(HEIGHT),
             "env", "PS1=shell$ ", "bash", "--norc", "--noprofile", "--noediting", "-i")
    # Without line editing the shell reads its lines in cooked mode.
    env.keys(s, f"cd {env.dir} && export PATH={env.path} TMPDIR={env.dir}", "Enter")
    env.keys(s, BIN, "Enter")
    check(env.wait_for(s, r"Проверка асинхронных портов"), "stop: console shown")
    pid = env.tester_pid(s)
    check(pid is not None, "stop: tester found")
    if not pid:
        return
    os.kill(pid, signal.SIGTSTP)
    check(env.wait_for(s, r"Stopped"), "stop: the shell reports the job stopped")
    check(env.pane(s, "#{alternate_on}") == "0", "stop: normal screen")
    check(env.pane(s, "#{cursor_flag}") == "1", "stop: cursor visible")
    tty = os.open(env.pane(s, "#{pane_tty}"), os.O_RDWR | os.O_NOCTTY)
    try:
        check(termios.tcgetattr(tty)[3] & termios.ICANON != 0, "stop: cooked mode")
        env.keys(s, "fg", "Enter")
        check(env.wait_for(s, r"Проверка асинхронных портов"), "stop: console back after fg")
        check(env.pane(s, "#{alternate_on}") == "1", "stop: alternate screen again")
        check(termios.tcgetattr(tty)[3] & termios.ICANON == 0, "stop: raw mode again")
    finally:
        os.close(tty)
    env.keys(s, "h")
    check(env.wait_for(s, r"┌Помощь", timeout=2), "stop: a key acts at once after fg")
    after = env.screen(s)
    check("shell$" not in after and "Stopped" not in after,
          f"stop: nothing of the shell on the console's screen")
    # A fresh draw: a resize repaints all, then a key redraws.
    env.tmux("resize-window", "-t", s, "-x", str(WIDTH - 10))
    time.sleep(0.5)
    env.tmux("resize-window", "-t", s, "-x", str(WIDTH))
    time.sleep(0.5)
    env.keys(s, "x")
    time.sleep(0.5)
    fresh = env.screen(s)
    # The CPU line and the clock move by themselves.
    moving = (8, 9)
    a = [l for i, l in enumerate(after.splitlines()) if i not in moving]
    b = [l for i, l in enumerate(fresh.splitlines()) if i not in moving]
    check(a == b, "stop: the screen after fg equals a fresh draw")
    if a != b:
        print(after)
        print(fresh)
    env.keys(s, "q")
    check(env.wait_for(s, r"^Press CTRL-C to abort"), "stop: q quits")
    env.keys(s, "echo EXIT=$?", "Enter")
    check(env.wait_for(s, r"EXIT=0$"), "stop: status 0")
    env.tmux("kill-session", "-t", s)


def screen_modes(data):
    """(alternate screen on, cursor shown) after `data`: the last switch of
    each counts; a terminal starts on the normal screen with its cursor."""
    alt = re.findall(rb"\x1b\[\?1049([hl])", data)
    cursor = re.findall(rb"\x1b\[\?25([hl])", data)
    return (bool(alt) and alt[-1] == b"h", not cursor or cursor[-1] == b"h")


def process_state(pid):
    """The state letter of /proc/<pid>/stat, None once the process is gone
    (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None
    return None if state in ("Z", "X") else state


def wait_state(pid, wanted, timeout=10.0):
    """Waits until the process is in one of the `wanted` states (None:
    gone); returns the state seen last."""
    deadline = time.time() + timeout
    state = process_state(pid)
    while state not in wanted and time.time() < deadline:
        time.sleep(0.002)
        state = process_state(pid)
    return state


class ShellJobs(OwnTerminal):
    """An interactive bash with job control on a pseudo-terminal of the
    test's own, which starts the tester as its job, as an operator does."""

    def __init__(self, env, columns=WIDTH, rows=HEIGHT):
        self.testers = []  # every tester started, to end at the close
        # Without line editing the shell reads its lines in cooked mode.
        super().__init__(env, ["bash", "--norc", "--noprofile", "--noediting", "-i"], columns,
                         rows, PS1="shell$ ")
        self.shell = self.proc

    def modes(self):
        return screen_modes(self.output())

    def start_tester(self):
        """Starts the tester in the foreground; its pid once its console is
        drawn, else None."""
        mark = len(self.output())
        self.type(BIN.encode() + b"\n")
        if not self.wait_output(TITLE, after=mark):
            return None
        with open(f"/proc/{self.shell.pid}/task/{self.shell.pid}/children") as f:
            kids = f.read().split()
        if not kids:
            return None
        self.testers.append(int(kids[0]))
        return int(kids[0])

    def status(self):
        """The last job's exit status as the shell reports it."""
        mark = len(self.output())
        self.type(b"echo EXIT=$?\n")
        # The typed line is echoed as it is typed, the prompt may come
        # before the answer.
        if not self.wait_output(rb"EXIT=(\d+)", after=mark):
            return None
        return int(re.findall(rb"EXIT=(\d+)", self.output()[mark:])[0])

    def terminal_full(self):
        """The terminal takes no more output (the tester filled it): no
        room for a write, and nothing moving on to the reader's side,
        twice 50 ms apart. (A write in progress also shows no room for a
        moment.)"""
        def state():
            p = select.poll()
            p.register(self.slave, select.POLLOUT)
            waiting = fcntl.ioctl(self.master, termios.FIONREAD, b"\0\0\0\0")
            return (not p.poll(0), waiting)

        before = state()
        if not before[0]:
            return False
        time.sleep(0.05)
        return state() == before

    def fill_terminal(self, timeout=10.0):
        """Stops reading the terminal and has the tester repaint it all
        (a resize, then a key that redraws) until its output is stuck."""
        self.reading.clear()
        columns, rows = self.size
        deadline = time.time() + timeout
        i = 0
        while not self.terminal_full() and time.time() < deadline:
            i += 1
            fcntl.ioctl(self.master, termios.TIOCSWINSZ,
                        struct.pack("HHHH", rows, columns - i % 2, 0, 0))
            self.type(b"x")
            time.sleep(0.05)
        return self.terminal_full()

    def close(self):
        for pid in self.testers:
            if process_state(pid) is not None:
                os.kill(pid, signal.SIGKILL)
        super().close()


def stuck_run(env):
    """A stop, SIGTERM or SIGINT while a draw is stuck on a terminal that
    takes nothing (a frozen client): once the terminal is read again, the
    shell has the normal screen with the cursor shown. The unsent drawing
    is not worth waiting for."""
    env.ensure_socat()
    jobs = ShellJobs(env)
    try:
        for sig, status in ((signal.SIGTSTP, None), (signal.SIGTERM, 143), (signal.SIGINT, 130)):
            what = f"stuck {sig.name}"
            pid = jobs.start_tester()
            if not check(pid is not None, f"{what}: console shown"):
                return
            check(jobs.fill_terminal(), f"{what}: the drawing fills the terminal")
            start = time.time()
            os.kill(pid, sig)
            state = wait_state(pid, ("T", None) if status is None else (None,))
            took = time.time() - start
            print(f"{what}: {'stopped' if state == 'T' else 'ended' if state is None else state} "
                  f"after {took:.2f} s")
            mark = len(jobs.output())
            jobs.reading.set()
            if status is None:
                check(state == "T", f"{what}: the tester stops")
                check(jobs.wait_output(rb"Stopped", after=mark), f"{what}: the shell reports it")
                check(jobs.modes() == (False, True),
                      f"{what}: normal screen and cursor for the shell {jobs.modes()}")
                check(not jobs.raw(), f"{what}: cooked mode for the shell")
                mark = len(jobs.output())
                jobs.type(b"fg\n")
                check(jobs.wait_output(TITLE, after=mark), f"{what}: drawn again after fg")
                check(jobs.modes() == (True, False), f"{what}: full screen again after fg")
                jobs.type(b"q")
                check(wait_state(pid, (None,)) is None, f"{what}: q quits after fg")
                status = 0
            else:
                check(state is None, f"{what}: the tester ends")
            check(jobs.status() == status, f"{what}: status {status}")
            check(jobs.modes() == (False, True), f"{what}: normal screen and cursor at the end "
                                                 f"{jobs.modes()}")
            check(not jobs.raw(), f"{what}: cooked mode at the end")
    finally:
        jobs.close()


def quit_stop_run(env, rounds=3):
    """A stop that comes while the tester quits never hands the shell a
    terminal in raw mode or on the alternate screen: it waits for the quit
    to give the terminal back, or finds it given back already. Each pause
    between q and the stop, several times."""
    env.ensure_socat()
    jobs = ShellJobs(env)
    broken = []
    stopped = runs = 0
    try:
        for delay_ms in (0, 2, 5, 10, 20):
            for _ in range(rounds):
                what = f"stop {delay_ms} ms after q"
                pid = jobs.start_tester()
                if not check(pid is not None, f"{what}: console shown"):
                    return
                runs += 1
                mark = len(jobs.output())
                jobs.type(b"q")
                time.sleep(delay_ms / 1000)
                try:
                    os.kill(pid, signal.SIGTSTP)
                except ProcessLookupError:
                    pass  # already ended and reaped
                state = wait_state(pid, ("T", None))
                raw_at_stop = state == "T" and jobs.raw()
                if state == "T":
                    stopped += 1
                    jobs.wait_output(rb"Stopped", after=mark)
                    # The stop reached the shell: what it has now is what
                    # the operator sees while the tester is stopped.
                    alt, cursor = jobs.modes()
                    if alt or not cursor or raw_at_stop or jobs.raw():
                        broken.append(f"{delay_ms} ms: while stopped alternate={alt} "
                                      f"cursor={cursor} raw={raw_at_stop or jobs.raw()}")
                    jobs.type(b"fg\n")
                    state = wait_state(pid, (None,))
                if not check(state is None, f"{what}: the tester ends ({state})"):
                    print(f"{what}: the shell shows {jobs.output()[mark:][-400:]!r}")
                code = jobs.status()
                alt, cursor = jobs.modes()
                if code != 0 or alt or not cursor or jobs.raw():
                    broken.append(f"{delay_ms} ms: at the end status={code} alternate={alt} "
                                  f"cursor={cursor} raw={jobs.raw()}")
        print(f"quit and stop: {runs} runs, {stopped} stopped before the end, "
              f"{len(broken)} broken: {broken}")
        check(not broken, "quit and stop: the shell never gets raw mode or the alternate screen")
    finally:
        jobs.close()


PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
WALL = 0x40000000


class Frozen:
    """Every thread of a process but one held still (ptrace-stopped; the
    shell sees no stop of its job) until released."""

    def __init__(self, pid, keep):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                                     ctypes.c_void_p]
        self.tids = []
        for tid in (int(t) for t in os.listdir(f"/proc/{pid}/task")):
            if tid == keep:
                continue
            if self.libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
                self.release()
                raise OSError(ctypes.get_errno(), "ptrace")
            self.tids.append(tid)
            self.libc.ptrace(PTRACE_INTERRUPT, tid, None, None)
            os.waitpid(tid, WALL)

    def release(self):
        for tid in self.tids:
            self.libc.ptrace(PTRACE_DETACH, tid, None, None)
        self.tids = []


def thread_waiting(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/wchan") as f:
            return f.read()
    except OSError:
        return ""


def typed_stop_run(env, rounds=3):
    """A key typed before a stop, that the console has not read yet when
    the stop comes, stays the console's: after fg it acts (q quits), and
    the shell never reads it. The console's other threads are held still
    while the stop is taken, as a busy machine may hold them."""
    env.ensure_socat()
    jobs = ShellJobs(env)
    try:
        for n in range(rounds):
            what = f"typed stop {n}"
            pid = jobs.start_tester()
            if not check(pid is not None, f"{what}: console shown"):
                return
            tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
            signals = [t for t in tids if "sigtimedwait" in thread_waiting(pid, t)]
            if not check(len(signals) == 1, f"{what}: the thread that takes signals found"):
                return
            try:
                frozen = Frozen(pid, signals[0])
            except OSError as e:
                print(f"typed stop: not run, no ptrace here ({e})")
                os.kill(pid, signal.SIGKILL)
                return
            try:
                jobs.type(b"q")
                deadline = time.time() + 10
                while time.time() < deadline and not termios_waiting(jobs.slave):
                    time.sleep(0.002)
                mark = len(jobs.output())
                os.kill(pid, signal.SIGTSTP)
                # Stopped already, or waiting for the held threads to take
                # the key.
                deadline = time.time() + 10
                while (time.time() < deadline and process_state(pid) != "T"
                       and "futex" not in thread_waiting(pid, signals[0])):
                    time.sleep(0.002)
            finally:
                frozen.release()
            state = wait_state(pid, ("T", None))
            if state == "T":
                jobs.wait_output(rb"Stopped", after=mark)
                mark = len(jobs.output())
                jobs.type(b"fg\n")
                state = wait_state(pid, (None,))
            if not check(state is None, f"{what}: q quits after fg ({state})"):
                print(f"{what}: the shell shows {jobs.output()[mark:][-300:]!r}")
                os.kill(pid, signal.SIGKILL)
            check(b"qfg" not in jobs.output()[mark:], f"{what}: the shell never reads the q")
            check(jobs.status() == 0, f"{what}: status 0")
            check(jobs.modes() == (False, True) and not jobs.raw(),
                  f"{what}: normal screen, cursor, cooked mode at the end")
    finally:
        jobs.close()


def termios_waiting(fd):
    """Bytes typed on the terminal that nobody has read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def quit_blocked_run(env):
    """q while a draw is stuck on a terminal that takes nothing ends the
    tester within a few seconds (a second for the draw in progress, one for
    the redraw after q, one for the restore); once the terminal is read
    again the shell has the normal screen, the cursor and the closing
    lines."""
    env.ensure_socat()
    jobs = ShellJobs(env)
    try:
        pid = jobs.start_tester()
        if not check(pid is not None, "blocked q: console shown"):
            return
        check(jobs.fill_terminal(), "blocked q: the drawing fills the terminal")
        start = time.time()
        jobs.type(b"q")
        state = wait_state(pid, (None,), timeout=15)
        took = time.time() - start
        print(f"blocked q: {'ended' if state is None else 'alive'} after {took:.2f} s")
        check(state is None and took < 8, f"blocked q: the tester ends within 8 s ({took:.2f} s)")
        if state is not None:
            os.kill(pid, signal.SIGKILL)
        jobs.reading.set()
        check(jobs.wait_output(rb"Press CTRL-C to abort"), "blocked q: closing lines shown")
        check(state is None and jobs.status() == 0, "blocked q: status 0")
        check(jobs.modes() == (False, True), f"blocked q: normal screen and cursor {jobs.modes()}")
        check(not jobs.raw(), "blocked q: cooked mode")
    finally:
        jobs.close()


RUNS = {"main": main_run, "signal": signal_run, "burst": burst_run, "flood": flood_run,
        "size": size_run, "nohup": nohup_run, "crash": crash_run, "split": split_run,
        "resize_back": resize_back_run, "blocked": blocked_run, "stop": stop_run,
        "stuck": stuck_run, "quit_stop": quit_stop_run, "typed_stop": typed_stop_run,
        "quit_blocked": quit_blocked_run}


def main():
    if not shutil.which("tmux") or not shutil.which("socat") or os.geteuid() != 0:
        print("needs tmux, socat and root (ports are linked under /dev)")
        return 77
    names = sys.argv[1:] or list(RUNS)
    env = Env()
    try:
        # The server ends with its last session, and a session started while
        # it ends is lost: one session stays for the whole run.
        env.tmux("new-session", "-d", "-s", "keep", "sleep", "3600")
        for name in names:
            RUNS[name](env)
            env.tmux("kill-session", "-t", name)
    finally:
        env.cleanup()
    print("failures:", failures if failures else "none")
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("timed out"))
    signal.alarm(420)
    sys.exit(main())

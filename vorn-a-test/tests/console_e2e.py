#!/usr/bin/env python3
"""The tester's console end to end, in tmux, over a socat pair of ports.

Stand-ins for ls, vornsh and fuser make discovery find the pair (aliased
P1 and P2), one unaliased terminal and one held by another process. The
run checks the table, keys, help popup, refresh rate, quitting, the bytes
an idle screen costs, and a crash when socat goes away mid-run.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("VORN_BIN_DIR", "build/bin"), "vorn-a-test")
TAG = f"vat{os.getpid()}"
WIDTH, HEIGHT = 160, 45
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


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

    def stop_socat(self):
        if self.socat and self.socat.poll() is None:
            self.socat.terminate()
            self.socat.wait(5)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], capture_output=True, text=True,
                              timeout=10).stdout

    def start_tester(self, session):
        script = (f"cd {self.dir} && PATH={self.path} TMPDIR={self.dir} {BIN}; echo EXIT=$?; "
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
    check(env.pane(s, "#{alternate_on}") == "0", "alternate screen left")
    check(env.pane(s, "#{cursor_flag}") == "1", "cursor visible")
    check(re.search(r"^icanon$", text, re.M) is not None, "raw mode off")


def crash_run(env):
    s = "crash"
    before = set(glob.glob(os.path.join(env.dir, "report-*.toml")))
    env.start_tester(s)
    check(env.wait_for(s, r"Проверка асинхронных портов"), "second run starts")
    env.keys(s, "S")
    check(env.wait_for(s, r"^│P1\s+<-> P2", timeout=15), "traffic flows")
    check(env.pane(s, "#{alternate_on}") == "1", "full-screen mode while running")
    env.stop_socat()
    check(env.wait_for(s, r"EXIT=1$", timeout=15), "crash ends the tester with status 1")
    # Both port tasks may fail at once: two crash reports can interleave
    # and the first to finish ends the process.
    text = env.tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", s)
    check(env.pane(s, "#{alternate_on}") == "0", "crash leaves the alternate screen")
    check(env.pane(s, "#{cursor_flag}") == "1", "crash shows the cursor")
    check(re.search(r"^icanon$", text, re.M) is not None, "crash turns raw mode off")
    reports = set(glob.glob(os.path.join(env.dir, "report-*.toml"))) - before
    check(reports and all(re.search(r"/report-[0-9a-f-]{36}\.toml$", r) for r in reports),
          "report file in the temporary directory")
    check(any(r in text for r in reports), "report file named on the terminal")
    check("The application panicked" in text or "This is a bug" in text, "error report on the terminal")


def main():
    if not shutil.which("tmux") or not shutil.which("socat") or os.geteuid() != 0:
        print("needs tmux, socat and root (ports are linked under /dev)")
        return 77
    env = Env()
    try:
        env.start_socat()
        main_run(env)
        env.tmux("kill-session", "-t", "main")
        crash_run(env)
    finally:
        env.cleanup()
    print("failures:", failures if failures else "none")
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("timed out"))
    signal.alarm(240)
    sys.exit(main())

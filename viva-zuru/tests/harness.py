"""Runs viva-zuru (its test build) on a loopback port with a PAM stack of
pam_wrapper + pam_matrix, a system-log socket and stand-in device programs
of the test's own, and drives it with the real OpenSSH tools."""
import glob
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get("VORN_BIN_DIR", "build/bin"))
BUILD = os.path.abspath(os.environ.get("VORN_BUILD_DIR", "build"))
HERE = os.path.dirname(os.path.abspath(__file__))
STAND_INS = os.path.join(HERE, "stand-ins")
# pam_wrapper of the build's architecture (the build finds it). Each test
# runs in a /tmp of its own, where pam_wrapper keeps its scratch folders.
PAM_WRAPPER = os.environ["VORN_PAM_WRAPPER_LIBRARY"]
PAM_DIR = os.environ["VORN_PAM_WRAPPER_MODULES"]
TEST_MODULE = os.path.join(BUILD, "lib", "pam_vorn_test.so")

def clear_stale_pam_folders():
    """pam_wrapper gives every process that loads it a folder /tmp/pam.X (62
    names) and leaves it behind when the process is killed or execs; a
    process that finds every name taken only clears the stale ones for the
    next. Session programs inherit the wrapper, so a test that ends many
    sessions runs out. The test's /tmp is its own: before another start,
    clear the folders whose process is gone, waiting a little (ended
    sessions' programs are still being hung up) while few names are free."""
    deadline = time.time() + 10
    while True:
        folders = glob.glob("/tmp/pam.?")
        for folder in list(folders):
            try:
                with open(os.path.join(folder, "pid")) as f:
                    pid = int(f.read())
                os.kill(pid, 0)
            except ProcessLookupError:
                shutil.rmtree(folder, ignore_errors=True)
                folders.remove(folder)
            except (OSError, ValueError):
                pass  # still being made, or not ours to judge
        if len(folders) <= 50 or time.time() > deadline:
            return
        time.sleep(0.1)


SSH_OPTS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PubkeyAuthentication=no", "-o", "GSSAPIAuthentication=no",
            "-o", "ConnectTimeout=10", "-F", "/dev/null"]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# AddressSanitizer's allocator keeps freed memory in quarantine, so the
# server's resident memory says nothing there about what it holds.
SANITIZED = b"libasan" in subprocess.run(["ldd", os.path.join(BIN, "viva-zuru-test-build")],
                                         capture_output=True).stdout


def check_memory(cond, what):
    """A bound on the server's memory: checked, or under AddressSanitizer
    only shown."""
    if SANITIZED:
        print(f"not checked under AddressSanitizer: {what}")
        return
    check(cond, what)


RUNNING = []
SYSLOG = []
SYSLOG_LOCK = threading.Lock()


def drain(sock):
    while True:
        data = sock.recv(8192)
        with SYSLOG_LOCK:
            SYSLOG.append(data.decode(errors="replace"))


def wait_for_file(path, limit=10):
    """True once `path` is there (a sign a test module or client gives),
    False when `limit` seconds pass first."""
    deadline = time.time() + limit
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.02)
    return os.path.exists(path)


def unused_port():
    """A port no socket holds now, as the kernel picks it: a random pick
    can land on a port that another test's server or a client connection
    holds, and the retry then starts over with state the first try left."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Server:
    """One viva-zuru process; `log()` is its standard error so far."""

    def __init__(self, tmp, args=(), env=None, pam_auth="", pam_account="",
                 passdb="admin:secret:kavu-like-sshd\nadmin:secret:remote-access\n",
                 program=None, port=None):
        self.tmp = tmp
        self.pam = os.path.join(tmp, "pam")
        os.makedirs(self.pam, exist_ok=True)
        # pam_matrix reads the first line of a user only: one file per
        # service, so that a user may hold both.
        for service in ("kavu-like-sshd", "remote-access", "other"):
            lines = [l for l in passdb.splitlines() if l.endswith(":" + service)]
            with open(os.path.join(tmp, f"passdb-{service}"), "w") as f:
                f.write("".join(l + "\n" for l in lines))
            matrix = f"{PAM_DIR}/pam_matrix.so passdb={tmp}/passdb-{service}"
            with open(os.path.join(self.pam, service), "w") as f:
                f.write(f"auth required {TEST_MODULE} {pam_auth}\n"
                        f"auth required {matrix}\n"
                        f"account required {matrix}\n"
                        f"account required {TEST_MODULE} {pam_account}\n")
        self.syslog_path = os.path.join(tmp, "syslog.sock")
        if not os.path.exists(self.syslog_path):
            SYSLOG.clear()
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(self.syslog_path)
            # Drained all the time, as a daemon would: a full socket blocks
            # the sender.
            threading.Thread(target=drain, args=(sock,), daemon=True).start()
        self.pids_file = os.path.join(tmp, "stand-in-pids")
        e = dict(os.environ)
        e.update({
            "HOME": os.path.join(tmp, "home"),
            "LD_PRELOAD": PAM_WRAPPER, "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": self.pam,
            "VIVA_ZURU_TEST_SYSLOG": self.syslog_path,
            "VIVA_ZURU_TEST_VORNCU": os.path.join(STAND_INS, "vorncu"),
            "VIVA_ZURU_TEST_VORNSH": os.path.join(STAND_INS, "vornsh"),
            "PATH": STAND_INS + ":" + os.environ.get("PATH", ""),
            "STAND_IN_PIDS": self.pids_file,
            "VORN_LOG_STYLE": "never",
        })
        e.pop("VORN_LOG", None)
        e.pop("CLICOLOR_FORCE", None)
        e.update(env or {})
        self.env = e
        self.program = program or os.path.join(BIN, "viva-zuru-test-build")
        self.args = list(args)
        self.errfile = os.path.join(tmp, f"stderr-{random.randrange(1 << 30)}")
        RUNNING.append(self)
        for attempt in range(20):
            self.port = port or unused_port()
            if self._start():
                return
            if port:
                break
        raise Failure("server did not start: " + self.log())

    def _start(self):
        clear_stale_pam_folders()
        self.err = open(self.errfile, "w")
        self.proc = subprocess.Popen([self.program, "-p", str(self.port)] + self.args,
                                     env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + 10
        probes_logged = self._probe_syslog_lines()
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                # That probe was a connection of its own: wait for its lines,
                # the system-log one too, which follows the standard-error
                # one and may lag behind it on a busy machine.
                if "listening on" in self.log():
                    self.wait_log("Disconnected from 127.0.0.1")
                    while (self._probe_syslog_lines() <= probes_logged
                           and time.time() < deadline):
                        time.sleep(0.02)
                else:
                    time.sleep(0.3)
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def log(self):
        with open(self.errfile, errors="replace") as f:
            return f.read()

    def notable_log(self):
        """The log without the lines of connections that only came and went."""
        return "".join(line for line in self.log().splitlines(keepends=True)
                       if not re.search(r"\] (Connected|Disconnected) from [\d.]+:\d+$", line))

    def wait_log(self, pattern, timeout=10, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(re.findall(pattern, self.log())) >= count:
                return
            time.sleep(0.05)
        raise Failure(f"no log line matching {pattern!r}:\n{self.log()}")

    @staticmethod
    def _probe_syslog_lines():
        with SYSLOG_LOCK:
            return sum("Disconnected from 127.0.0.1:" in line for line in SYSLOG)

    def syslog_lines(self):
        """The system-log lines received since the last call."""
        with SYSLOG_LOCK:
            out = list(SYSLOG)
            SYSLOG.clear()
        return out

    def syslog_until(self, last, count=1, timeout=20):
        """The system-log lines received since the last call, up to the
        `count`th holding `last` and a little longer, for any line that
        should not be there: a system-log line follows its standard-error
        one and may lag behind it on a busy machine."""
        lines = []
        deadline = time.time() + timeout
        while time.time() < deadline and sum(last in line for line in lines) < count:
            time.sleep(0.05)
            lines += self.syslog_lines()
        time.sleep(0.2)
        return lines + self.syslog_lines()

    def stop(self):
        if getattr(self, "proc", None) is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.err.close()

    def ssh(self, user, password="secret", args=(), input=None, method="password", timeout=20,
            command=()):
        cmd = ["sshpass", "-p", password, "ssh"] + SSH_OPTS + [
            "-o", f"PreferredAuthentications={method}",
            "-o", "NumberOfPasswordPrompts=1", "-p", str(self.port)] + list(args) + [
            "-l", user, "127.0.0.1"] + list(command)
        return subprocess.run(cmd, input=input, capture_output=True, timeout=timeout)

    def session(self, user, password="secret", args=(), method="password"):
        """An interactive session: returns the ssh process with pipes."""
        clear_stale_pam_folders()
        cmd = ["sshpass", "-p", password, "ssh", "-tt"] + SSH_OPTS + [
            "-o", f"PreferredAuthentications={method}", "-o", "LogLevel=error",
            "-p", str(self.port)] + list(args) + ["-l", user, "127.0.0.1"]
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)


def read_until(proc, pattern, timeout=10):
    """Reads the session's output until `pattern` (bytes regex) shows."""
    os.set_blocking(proc.stdout.fileno(), False)
    data = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            chunk = proc.stdout.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            data += chunk
            if re.search(pattern, data):
                return data
        elif chunk == b"" and proc.poll() is not None:
            break
        time.sleep(0.02)
    raise Failure(f"no {pattern!r} in session output: {data!r}")


def run_tests(tests, argv):
    """Runs the named test (or all) in a temporary directory each."""
    names = argv[1:] or list(tests)
    for name in names:
        tmp = tempfile.mkdtemp(prefix="vz-test-")
        try:
            tests[name](tmp)
            print(f"ok {name}")
        finally:
            for server in RUNNING:
                server.stop()
            RUNNING.clear()
            shutil.rmtree(tmp, ignore_errors=True)


def main(tests):
    try:
        run_tests(tests, sys.argv)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)

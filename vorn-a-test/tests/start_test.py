#!/usr/bin/env python3
"""Start-up of the tester as a whole program: log file and filter, command
line checks, CPU checks through the crash path, and worker pinning seen in
/proc. Runs the tester with a headless console and stand-ins for vornsh,
ls and fuser first on PATH."""
import fcntl
import glob
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ["VORN_BIN_DIR"], "vorn-a-test-probe")
PROGRAM = os.path.join(os.environ["VORN_BIN_DIR"], "vorn-a-test")
HERE = os.path.dirname(os.path.abspath(__file__))
LOG = "/tmp/vorn-a-test.log"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def env_for(tmp, **extra):
    env = dict(os.environ)
    env.pop("VORN_LOG", None)
    env.pop("VORN_A_TEST_LOGLEVEL", None)
    env["PATH"] = os.path.join(HERE, "standins") + ":" + env["PATH"]
    env["STANDIN_DIR"] = tmp
    env["TMPDIR"] = tmp
    env.update(extra)
    return env


def log_text():
    with open(LOG, encoding="utf-8", errors="replace") as f:
        return f.read()


def allowed(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return ""


def cpu_table():
    return sorted(os.sched_getaffinity(0))


def run_until_ready(args, env, probe):
    """Starts the tester, waits until discovery is done, calls probe(pid),
    then ends it by closing its standard input."""
    p = subprocess.Popen([BIN] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    deadline = time.time() + 10
    seen = None
    while time.time() < deadline and seen is None:
        seen = probe(p.pid)
        time.sleep(0.05)
    out, err = p.communicate(b"", timeout=10)
    return p.returncode, out.decode(), err.decode(), seen


def pinned_threads(pid):
    """CPU lists of the threads pinned to one CPU, once the workers exist."""
    lists = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            lists[int(task)] = allowed(pid, task)
        except OSError:
            pass
    single = sorted(v for t, v in lists.items() if v.isdigit())
    return lists, single


def main():
    lock = open("/tmp/vorn-a-test.test-lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    table = cpu_table()
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "terminals"), "w").close()
        env = env_for(tmp)

        # No options: default record in the first line, no pinning.
        rc, out, err, _ = run_until_ready([], env, lambda pid: True)
        check(rc == 0, f"plain run exits 0, got {rc}: {err}")
        lines = log_text().splitlines()
        check(lines and lines[0].endswith(
            "Start Opt { no_vorn: false, baud_rate: 115200, cpu_list: [] }"),
            f"first log line: {lines[:1]}")
        check(not any("Start CPU" in l for l in lines), "no pin line without a CPU list")
        check(lines and lines[-1].endswith("Stop"), f"last line Stop: {lines[-1:]}")
        check(out == "Get port info from vornsh...\nCheck ports availability...\nTest started\n",
              f"standard output: {out!r}")

        # A used port gets its own task; one that cannot be opened is logged.
        # A terminal name with a terminal's title sequence in it reaches the
        # log file escaped.
        hostile = "ttyVAT\x1b]0;owned\x07odd"
        with open(os.path.join(tmp, "terminals"), "w") as f:
            f.write(f"ttyVATgone x/drivers/y\nttyVATfree x/drivers/y\n{hostile} x/drivers/y\n")
        with open(os.path.join(tmp, "aliases"), "w") as f:
            f.write(f"gone /dev/ttyVATgone\nodd /dev/{hostile}\n")
        rc, out, err, _ = run_until_ready([], env, lambda pid: True)
        check(rc == 0, f"run with ports exits 0: {err}")
        check("port gone /dev/ttyVATgone used=1 busy=- peer=- errors=0 tx=0 rx=0 baud=0 done=1" in out,
              f"used port ran its task: {out!r}")
        check("port VATfree /dev/ttyVATfree used=0" in out, f"unaliased port unused: {out!r}")
        check("Port not tested: open /dev/ttyVATgone: No such file or directory (os error 2)"
              in log_text(), "open failure logged with path and error")
        check("Port not tested: open /dev/ttyVAT\\u{1b}]0;owned\\u{7}odd: No such file" in log_text(),
              f"control characters of a path escaped in the log: {log_text()[-300:]!r}")
        check("\x1b" not in log_text() and "\x07" not in log_text(), "no raw control character logged")
        open(os.path.join(tmp, "terminals"), "w").close()

        # Two listed CPUs: two workers, each pinned to the CPU its position
        # selects; the main thread stays unpinned.
        if len(table) >= 2:
            last = len(table) - 1
            want = sorted([str(table[0]), str(table[last])])

            def two_workers(pid):
                lists, single = pinned_threads(pid)
                return (lists, single, pid) if len(single) >= 2 else None

            rc, out, err, seen = run_until_ready(["-c", str(last), "0"], env, two_workers)
            check(rc == 0, f"-c run exits 0, got {rc}: {err}")
            check(seen is not None and seen[1] == want, f"pinned workers {seen and seen[1]} != {want}")
            if seen:
                check(not seen[0][seen[2]].isdigit(),
                      f"main thread unpinned: {seen[0]}")
            text = log_text()
            check(f"cpu_list: [{last}, 0]" in text, "list logged in command-line order")
            for cpu in {table[0], table[last]}:
                check(f"Start CPU{cpu} true" in text, f"pin line for CPU{cpu}")
            check(text.count("Start CPU") == 2, "one pin line per worker")

            # The filter from VORN_A_TEST_LOGLEVEL: pinning goes on, no info lines.
            rc, _, _, seen = run_until_ready(["-c", "0", "1"], env_for(tmp, VORN_A_TEST_LOGLEVEL="warn"),
                                             two_workers)
            check(rc == 0 and seen is not None and len(seen[1]) == 2, "pinned with warn filter")
            check(log_text() == "", f"warn filter writes no info line: {log_text()[:200]!r}")
            # VORN_LOG wins over VORN_A_TEST_LOGLEVEL.
            run_until_ready([], env_for(tmp, VORN_LOG="info", VORN_A_TEST_LOGLEVEL="off"),
                            lambda pid: True)
            check("Start Opt" in log_text(), "VORN_LOG overrides the program variable")

        # One listed CPU: everything on the main thread, pinned to it.
        def main_pinned(pid):
            v = allowed(pid, pid)
            return v if v.isdigit() else None
        rc, _, err, seen = run_until_ready(["-c", "0"], env, main_pinned)
        check(rc == 0 and seen == str(table[0]), f"main thread pinned to {table[0]}: {seen} {err}")
        check(log_text().count("Start CPU") == 1, "one pin line for the main thread")

        # Without a list, one worker per CPU the process may run on: the
        # affinity mask counts, not the CPUs online. Other threads are
        # the same in every run, so the differences count the workers.
        def threads_with_cpus(cpus):
            p = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env,
                                 preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            for line in p.stdout:
                if b"Test started" in line:
                    break
            count = len(os.listdir(f"/proc/{p.pid}/task"))
            p.communicate(b"", timeout=10)
            return count

        one = threads_with_cpus(table[:1])
        if len(table) >= 2:
            check(threads_with_cpus(table[:2]) - one == 1, "two allowed CPUs: two workers")
        check(threads_with_cpus(table) - one == len(table) - 1,
              f"{len(table)} allowed CPUs: {len(table)} workers")

        # SIGTERM, SIGHUP, SIGINT and SIGQUIT end the tester by the signal
        # (after the terminal is given back); one ignored from the start
        # (nohup, a background job) stays ignored.
        for sig, ignored, want in [(signal.SIGTERM, False, -signal.SIGTERM),
                                   (signal.SIGHUP, False, -signal.SIGHUP),
                                   (signal.SIGINT, False, -signal.SIGINT),
                                   (signal.SIGQUIT, False, -signal.SIGQUIT),
                                   (signal.SIGHUP, True, None),
                                   (signal.SIGINT, True, None)]:
            def pre(sig=sig, ignored=ignored):
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps core
                if ignored:
                    signal.signal(sig, signal.SIG_IGN)
            p = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env, preexec_fn=pre)
            for line in p.stdout:
                if b"Test started" in line:
                    break
            p.send_signal(sig)
            try:
                rc = p.wait(5)
            except subprocess.TimeoutExpired:
                rc = None
            check(rc == want, f"{sig.name} (ignored: {ignored}) gives {want}, got {rc}")
            if rc is None:
                p.communicate(b"", timeout=10)

        # The console needs a terminal on standard error; without one (nohup,
        # a redirection) it says so, before any port is looked for, and
        # ends with status 1, without a crash report.
        for f in glob.glob(os.path.join(tmp, "report-*.toml")):
            os.remove(f)
        p = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                           timeout=20)
        err = p.stderr.decode()
        check(p.returncode == 1, f"no terminal: status 1, got {p.returncode}")
        check(err.startswith("Error: the console needs a terminal"), f"no terminal: {err[:300]!r}")
        check("panicked" not in err and not glob.glob(os.path.join(tmp, "report-*.toml")),
              "no terminal: no crash report")
        check(p.stdout == b"", f"no terminal: no port looked for: {p.stdout[:200]!r}")
        check("the console needs a terminal" in log_text(), "no terminal: logged")

        # A position past the table ends through the crash path.
        bad = len(table)
        for f in glob.glob(os.path.join(tmp, "report-*.toml")):
            os.remove(f)
        p = subprocess.run([BIN, "-c", "0", str(bad), str(bad + 1)], capture_output=True,
                           env=env_for(tmp, VORN_LOG_STYLE="always"), timeout=20)
        err = p.stderr.decode()
        check(p.returncode == 1, f"Bad CPU Id exits 1, got {p.returncode}")
        check(f"Bad CPU Id {bad}\x1b" in err or f"Bad CPU Id {bad}\n" in err,
              f"first offending value reported: {err[-400:]!r}")
        check(f"Bad CPU Id {bad + 1}" not in err, "only the first value")
        reports = glob.glob(os.path.join(tmp, "report-*.toml"))
        check(len(reports) == 1, f"one report file: {reports}")
        check(reports and os.path.basename(reports[0]) in err, "message names the report file")
        if reports:
            body = open(reports[0]).read()
            check(f'cause = "Bad CPU Id {bad}"' in body and 'name = "vorn-a-test"' in body,
                  f"report content: {body[:300]!r}")
        check("This is a bug. Consider reporting it at " in err, "error report section")
        text = log_text()
        err_at = text.rfind(" ERROR ")
        check(err_at >= 0 and f"Error: The application panicked" in text[err_at:],
              "error line in the log")
        check("\x1b" not in text, "no escape sequences in the log")
        check(p.stdout == b"", "nothing on standard output")

        # Command-line values: accepted and refused forms.
        rc, _, err, _ = run_until_ready(["-b", "+9600"], env, lambda pid: True)
        check(rc == 0 and "baud_rate: 9600," in log_text(), f"+9600 accepted: {err}")
        statuses = set()
        for args, reason in [(["--baud-rate", "1e5"], "invalid digit found in string"),
                             (["--baud-rate", "-1"], "invalid digit found in string"),
                             (["--baud-rate", ""], "cannot parse integer from empty string"),
                             (["-b", ""], "cannot parse integer from empty string"),
                             (["--baud-rate="], "cannot parse integer from empty string"),
                             (["--cpu-list="], "cannot parse integer from empty string"),
                             (["--baud-rate", "4294967296"],
                              "number too large to fit in target type")]:
            p = subprocess.run([BIN] + args, capture_output=True, env=env, timeout=20)
            check(p.returncode != 0, f"{args!r} refused")
            statuses.add(p.returncode)
            check(reason in p.stderr.decode(), f"{args!r}: {p.stderr.decode()!r}")
            check(log_text() == "", f"{args!r}: log file emptied and left empty")
        check(len(statuses) == 1, f"one status for every refused value: {statuses}")
        p = subprocess.run([BIN, "-c", "x"], capture_output=True, env=env, timeout=20)
        check(p.returncode != 0 and "invalid digit found in string" in p.stderr.decode(),
              "-c checks each value")

    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("start-up checks passed")


main()

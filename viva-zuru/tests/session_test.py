#!/usr/bin/python3
"""Session channels of viva-zuru: serial console and shell on a pty, with
stand-ins for vorncu, vornsh and su that show their arguments, terminal
size and input bytes."""
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import (BIN, SSH_OPTS, STAND_INS, Failure, Server, check, check_memory, main,
                     read_until, wait_for_file)
import raw_client

CONFIG = """return { port = {
  a3 = { baudrate = 115200, encapsulation = "kavu-like-reverse-ssh",
         ["escape-char"] = "~", ["flow-control"] = "none",
         ["kavu-like-reverse-ssh"] = { ["escape-break"] = "~b", ["escape-terminate"] = "~." } },
  a4 = { encapsulation = "other" },
  a5 = { ["adm-state"] = "down", encapsulation = "kavu-like-reverse-ssh" },
  a6 = { ["adm-state"] = "down", encapsulation = "other" },
} }
"""
PASSDB = "admin:secret:kavu-like-sshd\nadmin:secret:remote-access\n"
SIZE = rb"size 24 80\r\n"
# A device shell that never reads its input.
DEAF = "stty raw -echo\nprintf 'deaf\\n'\nexec sleep 60\n"


def start(tmp, *args):
    config = os.path.join(tmp, "vornconfig")
    with open(config, "w") as f:
        f.write(CONFIG)
    return Server(tmp, ["-s", "/nonexistent", "-c", config, "--debug-level", "debug"] + list(args),
                  passdb=PASSDB)


def shell_server(tmp, name, body, program=None):
    """A server in device mode whose device shell is the script `body`."""
    script = os.path.join(tmp, name)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o755)
    return Server(tmp, ["-s", "/nonexistent", "--vorn"], env={"VIVA_ZURU_TEST_VORNSH": script},
                  passdb=PASSDB, program=program)


def hexes(data):
    return re.findall(rb"^ ([0-9a-f]{2})\s*$", data, re.M)


def stand_in_pids(server):
    try:
        with open(server.pids_file) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the name, or None once the
    process is gone: it can go between the open and the read."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def gone(pid, timeout=5):
    """True once the process has ended and been reaped (no zombie left)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if stat_fields(pid) is None:
            return True
        time.sleep(0.05)
    return False


def console_session(tmp):
    server = start(tmp, "--vorn")
    ssh = server.session("admin:3")
    out = read_until(ssh, SIZE)
    check(re.search(rb"User admin try connect to serial port\.a3 from 127\.0\.0\.1:\d+\r\n\n", out),
          out)
    check(b"vorncu [port.a3] [-s115200] [-t8N1] [--nohwfc] [-E] [~] [--break] [~b] [--exit] [~.]\r\n"
          in out, out)
    # Bytes arrive as sent: an 8-bit byte alone, and a UTF-8 character
    # split over two writes.
    sent = [b"\xe9", b"A\xc3", b"\xa9\x01"]
    for chunk in sent:
        ssh.stdin.write(chunk)
        ssh.stdin.flush()
        time.sleep(0.2)
    out = read_until(ssh, rb"01\s*$")
    check(hexes(out) == [b"e9", b"41", b"c3", b"a9", b"01"], out)
    ssh.kill()
    log = server.log()
    check(re.search(r"INFO  viva-zuru\] User admin try connect to serial port\.a3 from "
                    r"127\.0\.0\.1:\d+\n    \n    \n", log), log)
    check("DEBUG viva-zuru] " + os.path.join(STAND_INS, "vorncu") +
          " port.a3 -s115200 -t8N1 --nohwfc -E ~ --break ~b --exit ~.\n" in log, log)
    # Terminal output is traced only at trace level.
    check("FROM PTY" not in log, log)


def deep_configuration_script(tmp):
    # A configuration script that nests Lua's C calls as deep as Lua lets
    # it (string.gsub keeps a buffer of 8 kB on the stack for each), and a
    # pattern as deep as the script may use: far more stack than a
    # connection's thread has. The console session still starts,
    # and the server lives on.
    config = os.path.join(tmp, "vornconfig")
    with open(config, "w") as f:
        f.write("""
local function nest(n)
  if n == 0 then return "" end
  return (string.gsub("a", "a", function() return nest(n - 1) end))
end
nest(98)
string.find(string.rep("a", 990), string.rep("a?", 990))
""" + CONFIG)
    server = Server(tmp, ["-s", "/nonexistent", "-c", config, "--debug-level", "debug", "--vorn"],
                    passdb=PASSDB)
    ssh = server.session("admin:3")
    out = read_until(ssh, SIZE)
    check(b"vorncu [port.a3]" in out, out)
    ssh.kill()
    check(server.proc.poll() is None, "server ended: " + server.log()[-3000:])
    # It did go that deep: far more than the 256 kB of a connection's thread.
    used = re.search(r"The configuration script used (\d+) kB of its \d+ kB stack", server.log())
    check(used and int(used[1]) >= 512, server.log())
    print(f"the script used {used[1]} kB of stack")


def refusals(tmp):
    server = start(tmp, "--vorn")
    config = os.path.join(tmp, "vornconfig")
    cases = [
        ("admin:4", b"Port a4 encapsulation is not 'kavu-like-reverse-ssh'\r\n"),
        ("admin:5", b"Port a5 adm state is DOWN\r\n"),
        ("admin:6", b"Port a6 encapsulation is not 'kavu-like-reverse-ssh'\r\n"),
        ("admin:9", f"Error reading config for port a9 from {config}:\r\n".encode()),
    ]
    for user, text in cases:
        ssh = server.session(user)
        out = read_until(ssh, re.escape(text))
        ssh.wait(10)  # the channel closes after the text
        check(b"vorncu" not in out, out)
        server.wait_log(re.escape("WARN  viva-zuru] User admin. " + text.decode().split("\r")[0]))
    # Without --vorn the encapsulation is not looked at.
    plain = start(tmp)
    ssh = plain.session("admin:4")
    read_until(ssh, SIZE)
    ssh.kill()


def data_for_a_refused_channel_is_dropped(tmp):
    # A slow configuration file keeps the channel open long enough for the
    # client to send a few hundred data messages before the refusal: they
    # are dropped, and the connection ends normally once the client goes.
    config = os.path.join(tmp, "slow")
    with open(config, "w") as f:
        f.write("local t = os.clock() while os.clock() - t < 1 do end\n"
                "return { port = { a5 = { ['adm-state'] = 'down' } } }\n")
    server = Server(tmp, ["-s", "/nonexistent", "-c", config], passdb=PASSDB)
    ssh = server.session("admin:5")
    deadline = time.time() + 3
    try:
        while time.time() < deadline and ssh.poll() is None:
            ssh.stdin.write(b"x")
            ssh.stdin.flush()
            time.sleep(0.003)
    except BrokenPipeError:
        pass
    read_until(ssh, rb"Port a5 adm state is DOWN\r\n")
    ssh.wait(10)
    server.wait_log(r"Disconnected from user admin:5 127\.0\.0\.1")


def shells(tmp):
    vorn = start(tmp, "--vorn")
    ssh = vorn.session("admin")
    out = read_until(ssh, SIZE)
    check(b"vornsh [--tac_user=admin]\r\n" in out, out)
    ssh.kill()
    plain = start(tmp)
    ssh = plain.session("admin")
    out = read_until(ssh, SIZE)
    check(b"su [-] [admin]\r\n" in out, out)
    ssh.kill()


def second_channel_ends_first(tmp):
    server = start(tmp)
    control = os.path.join(tmp, "control")
    first = server.session("admin:3", args=["-o", "ControlMaster=yes", "-o", f"ControlPath={control}"])
    read_until(first, SIZE)
    pids = stand_in_pids(server)
    check(len(pids) == 1, pids)
    second = server.session("admin:3", args=["-o", "ControlMaster=no", "-o", f"ControlPath={control}"])
    read_until(second, SIZE)
    # The first session's child gets the hang-up and is reaped.
    check(gone(pids[0]), f"first child {pids[0]} still there")
    second.stdin.write(b"z")
    second.stdin.flush()
    read_until(second, rb"7a\s*$")
    second.kill()
    first.kill()


def data_before_a_second_channel_reaches_the_first(tmp):
    # The first program does not read at first, so the queue fills and the
    # rest of what the window accepted waits in the server. A second
    # session channel then ends the first session, but only after all of
    # that data has been written to it, as the first program starts
    # reading once the second has started.
    size = 1200000  # inside the channel window
    go, got, first = (os.path.join(tmp, n) for n in ("go", "got", "first"))
    server = shell_server(tmp, "slow-reader",
                          f"stty raw -echo\nif ! mkdir {first} 2>/dev/null; then\n"
                          f"  : > {go}; printf 'second\\n'; exec sleep 60\nfi\nprintf 'ready\\n'\n"
                          f"while [ ! -e {go} ]; do sleep 0.05; done\n"
                          f"exec head -c {size} > {got}\n")
    control = os.path.join(tmp, "control")
    mux = ["-e", "none", "-o", f"ControlPath={control}"]
    one = server.session("admin", args=mux + ["-o", "ControlMaster=yes"])
    read_until(one, rb"ready")
    data = pattern(0, size)
    # Small writes, each its own data message: the queue's 100 blocks hold
    # a fraction of it.
    for at in range(0, size, 2000):
        one.stdin.write(data[at:at + 2000])
        one.stdin.flush()
        time.sleep(0.002)
    time.sleep(1.5)  # the client sends it all: it fits the window
    two = server.session("admin", args=mux + ["-o", "ControlMaster=no"])
    read_until(two, rb"second")
    deadline = time.time() + 20
    while time.time() < deadline and (not os.path.exists(got) or os.path.getsize(got) < size):
        time.sleep(0.1)
    with open(got, "rb") as f:
        received = f.read()
    two.kill()
    one.kill()
    check(len(received) == size, f"{len(received)} of {size} bytes reached the first program")
    check(hashlib.sha256(received).digest() == hashlib.sha256(data).digest(), "data differs")


def running(pid):
    """Whether the process is there and not a zombie."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def programs_running_after(server, settle):
    """How many stand-in programs still run once `settle` s have passed or
    at most two are left: a program sent the hang-up takes a moment to go
    on a busy machine."""
    deadline = time.time() + settle
    while True:
        count = sum(running(p) for p in stand_in_pids(server))
        if count <= 2 or time.time() >= deadline:
            return count
        time.sleep(0.02)


def type_ahead(chan, limit, timeout=1):
    """Sends up to `limit` bytes, until the server holds the client back
    (no room in the window for `timeout` s); returns the count sent."""
    chan.settimeout(timeout)
    sent = 0
    try:
        while sent < limit:
            sent += chan.send(b"t" * 32768)
    except socket.timeout:
        pass
    return sent


def replaced_session_ends_whatever_its_program_does(tmp):
    # A program in raw mode that never reads, with megabytes typed ahead:
    # a second session channel ends its session within a short grace (then
    # the hang-up), what it never read is dropped and the server's memory
    # goes back. A client that opens channel after channel, typing ahead
    # into each, keeps at most one replaced session besides the newest.
    server = shell_server(tmp, "deaf", 'echo $$ >> "$STAND_IN_PIDS"\n' + DEAF)
    t = raw_client.connect(server)
    try:
        check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in")
        chan = raw_client.shell(t)
        raw_client.read_until(chan, b"deaf")
        start = rss_kb(server.proc.pid)
        sent = type_ahead(chan, 5 << 20)
        check(sent >= 3 << 20, f"only {sent} bytes typed ahead")
        full = rss_kb(server.proc.pid)
        first = stand_in_pids(server)[0]
        began = time.time()
        second = raw_client.shell(t)
        # "Within 1 s" with room for a busy machine: the grace is 0.5 s.
        check(gone(first, 5), f"first program {first} still there")
        took = time.time() - began
        check(took < 1.5, f"first program ended after {took:.2f} s")
        raw_client.read_until(second, b"deaf")
        time.sleep(0.2)
        after = rss_kb(server.proc.pid)
        check_memory(after - start < (full - start) // 2,
                     f"server memory {start} kB, {full} kB typed ahead, {after} kB after the end")

        # Channel after channel, each with data its program never takes:
        # all but the newest two are gone at once. (paramiko closes a
        # channel that is dropped: they are kept.)
        most = 0
        channels = []
        for _ in range(10):
            channels.append(raw_client.shell(t))
            raw_client.read_until(channels[-1], b"deaf")
            channels[-1].sendall(b"t" * (1 << 20))
            most = max(most, programs_running_after(server, 0.2))
        check(most <= 2, f"{most} programs ran at once")
        deadline = time.time() + 5
        while sum(running(p) for p in stand_in_pids(server)) > 1 and time.time() < deadline:
            time.sleep(0.05)
        check(sum(running(p) for p in stand_in_pids(server)) == 1, "replaced programs left")
    finally:
        t.close()


def control_master(server, tmp, session):
    """An OpenSSH connection master signed in as admin, with a session of
    its own ("-tt", output discarded) or none ("-N"), and the command line
    of a client that shares its connection; returns both once it listens."""
    control = os.path.join(tmp, "control")
    master = subprocess.Popen(
        ["sshpass", "-p", "secret", "ssh", session] + SSH_OPTS +
        ["-o", "LogLevel=error", "-o", "ControlMaster=yes", "-o", f"ControlPath={control}",
         "-p", str(server.port), "-l", "admin", "127.0.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_file(control)
    return master, ["ssh", "-tt", "-F", "/dev/null", "-o", "LogLevel=error",
                    "-o", "ControlMaster=no", "-o", f"ControlPath={control}",
                    "-l", "admin", "127.0.0.1"]


def channels_opened_while_output_flows(tmp):
    # A session that writes without pause, and a multiplexing client that
    # opens one session channel after another on the same connection: the
    # opens arrive while output is being sent, and the server stays up.
    server = shell_server(tmp, "loud", "exec yes 0123456789012345678901234567890123456789\n")
    # The master reads its output into /dev/null, as fast as it comes.
    master, mux = control_master(server, tmp, "-tt")
    clients = []
    try:
        for _ in range(100):
            clients.append(subprocess.Popen(mux, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
            time.sleep(0.005)
        time.sleep(1)
        check(server.proc.poll() is None, f"server ended ({server.proc.returncode})")
    finally:
        for c in clients:
            c.kill()
            c.wait()
        master.kill()
    ssh = server.session("admin")
    read_until(ssh, rb"0123456789\r\n")
    ssh.kill()


def closed_channel_ends_its_session(tmp):
    # One client of a shared (ControlMaster) connection is killed while
    # its shell runs `sleep`: the master closes that channel once it next
    # hears from the server (the silent shell gives it nothing to hear),
    # and the session ends as a dropped connection would end it, its
    # terminal's processes gone at once. A console session on another
    # connection and the shared connection itself go on.
    config = os.path.join(tmp, "vornconfig")
    with open(config, "w") as f:
        f.write(CONFIG)
    script = os.path.join(tmp, "sleeper")
    with open(script, "w") as f:
        f.write('#!/bin/sh\necho $$ >> "$STAND_IN_PIDS"\nprintf \'ready\\n\'\nsleep 60\n')
    os.chmod(script, 0o755)
    server = Server(tmp, ["-s", "/nonexistent", "-c", config, "--vorn"],
                    env={"VIVA_ZURU_TEST_VORNSH": script}, passdb=PASSDB)
    other = server.session("admin:3")
    read_until(other, SIZE)
    master, mux = control_master(server, tmp, "-N")
    try:
        client = subprocess.Popen(mux, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        read_until(client, rb"ready")
        shell = stand_in_pids(server)[-1]
        sid = session_of(shell)
        deadline = time.time() + 10
        while len(in_session(sid)) < 2 and time.time() < deadline:
            time.sleep(0.02)  # the shell and its sleep
        check(len(in_session(sid)) == 2, f"session {sid}: {in_session(sid)}")
        began = time.time()
        client.kill()
        client.wait()
        deadline = began + 5
        # Orphans that have ended wait for this machine's init to reap them.
        while any(running(p) for p in in_session(sid)) and time.time() < deadline:
            time.sleep(0.02)
        took = time.time() - began
        left = [p for p in in_session(sid) if running(p)]
        # "Within 1 s" with room for a busy machine.
        check(not left and took < 1.5,
              f"shell session still there {took:.2f} s after its client went: {left}")
        other.stdin.write(b"z")
        other.stdin.flush()
        read_until(other, rb"7a\s*$")
        again = subprocess.Popen(mux, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        read_until(again, rb"ready")
        again.kill()
        check(master.poll() is None, "the shared connection ended")
    finally:
        master.kill()
        other.kill()


def dropped_connection_hangs_up(tmp):
    server = start(tmp)
    ssh = server.session("admin")
    read_until(ssh, SIZE)
    pid = stand_in_pids(server)[0]
    os.kill(ssh.pid, signal.SIGKILL)  # sshpass
    subprocess.run(["pkill", "-KILL", "-P", str(ssh.pid)])
    ssh.wait()
    check(gone(pid, 10), f"child {pid} still there after the connection dropped")
    server.wait_log(r"Disconnected from user admin 127\.0\.0\.1")


def programs_start_with_default_signals(tmp):
    # Started under nohup or as a script's background job, the server has
    # SIGHUP, SIGINT and SIGQUIT ignored: its session programs must not.
    program = os.path.join(tmp, "ignoring")
    with open(program, "w") as f:
        f.write("#!/bin/sh\ntrap '' HUP INT QUIT\n"
                f"exec {os.path.join(BIN, 'viva-zuru-test-build')} \"$@\"\n")
    os.chmod(program, 0o755)
    # Read with the shell's builtins: dash blocks every signal around a
    # fork, so a child such as grep could see that passing mask instead.
    server = shell_server(tmp, "show",
                          "while read -r k v; do case $k in SigIgn:) i=$v;; SigBlk:) b=$v;; esac\n"
                          "done < /proc/$$/status\n"
                          "printf 'SigIgn:\\t%s\\nSigBlk:\\t%s\\n' \"$i\" \"$b\"\nexec sleep 60\n",
                          program=program)
    with open(f"/proc/{server.proc.pid}/status") as f:
        ignored = int(re.search(r"SigIgn:\s+(\w+)", f.read()).group(1), 16)
    check(ignored & 0b111 == 0b111, f"the server does not ignore them: {ignored:x}")
    ssh = server.session("admin")
    out = read_until(ssh, rb"SigBlk:\s+\w+")
    ssh.kill()
    masks = {k: int(v, 16) for k, v in re.findall(rb"(Sig\w+):\s+(\w+)", out)}
    check(masks[b"SigIgn"] & 0b111 == 0 and masks[b"SigBlk"] == 0, out)


def idle_session_ends_its_connection(tmp):
    # A signed-in session that goes quiet reaches the inactivity limit
    # (shortened by the test build): its connection ends with the
    # disconnect line and the server goes on serving.
    config = os.path.join(tmp, "vornconfig")
    with open(config, "w") as f:
        f.write(CONFIG)
    server = Server(tmp, ["-s", "/nonexistent", "-c", config],
                    env={"VIVA_ZURU_TEST_IDLE_TIMEOUT_MS": "1500"}, passdb=PASSDB)
    idle = server.session("admin:3")
    read_until(idle, SIZE)
    pid = stand_in_pids(server)[0]
    started = time.time()
    server.wait_log(r"Disconnected from user admin:3 127\.0\.0\.1:\d+\n")
    check(time.time() - started < 5, "the limit took too long")
    idle.wait(5)
    check(gone(pid), f"child {pid} still there")
    check(server.proc.poll() is None, f"server ended ({server.proc.returncode}): {server.log()}")
    ssh = server.session("admin")
    read_until(ssh, SIZE)
    ssh.stdin.write(b"z")
    ssh.stdin.flush()
    read_until(ssh, rb"7a\s*$")
    ssh.kill()


def program_missing(tmp):
    server = start(tmp)
    server.env["VIVA_ZURU_TEST_VORNCU"] = "/nonexistent/vorncu"
    server.stop()
    server = Server(tmp, server.args, env={"VIVA_ZURU_TEST_VORNCU": "/nonexistent/vorncu"},
                    passdb=PASSDB)
    ssh = server.session("admin:3")
    out = read_until(ssh, rb"port\.a3 from [0-9.:]+\r\n\n")
    ssh.wait(10)
    server.wait_log(r"INFO  viva-zuru::pty\] exec /nonexistent/vorncu: No such file or directory \(os error 2\)\n")


def output_of_an_ended_program(tmp):
    # What a program writes just before it ends still reaches the client,
    # and the channel closes after it.
    script = os.path.join(tmp, "quick")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'last words\\n'\n")
    os.chmod(script, 0o755)
    config = os.path.join(tmp, "vornconfig")
    with open(config, "w") as f:
        f.write(CONFIG)
    server = Server(tmp, ["-s", "/nonexistent", "-c", config, "--vorn", "--debug-level", "trace"],
                    env={"VIVA_ZURU_TEST_VORNSH": script}, passdb=PASSDB)
    for _ in range(5):
        ssh = server.session("admin")
        out = read_until(ssh, rb"last words\r\n")
        ssh.wait(10)
    sent = bytes(range(1, 32))
    ssh = server.session("admin:3")
    read_until(ssh, SIZE)
    ssh.stdin.write(sent)
    ssh.stdin.flush()
    read_until(ssh, rb"1f\s*$")
    # A long block is cut in its trace lines, with a mark.
    ssh.stdin.write(b"x" * 2000)
    ssh.stdin.flush()
    server.wait_log(r"TRACE viva-zuru\] FROM SSH: x{512}\.\.\.\[\d+ more bytes\]\n")
    server.wait_log(r"TRACE viva-zuru::pty\] TO PTY: x{512}\.\.\.\[\d+ more bytes\]\n")
    ssh.kill()
    # Trace lines show client data and terminal output with control
    # characters escaped, one line per terminal read (the line end may
    # come in a read of its own, a pam_wrapper warning before the words).
    log = server.log()
    check("FROM SSH: \\u{1}\\u{2}" in log, log[-2000:])
    check(len(re.findall(r"TRACE viva-zuru::pty\] FROM PTY: .*last words(\\r\\n)?\n", log)) == 5,
          log[-4000:])


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def full_queue_stalls_the_client(tmp):
    # A program that never reads: the server holds a bounded amount of the
    # client's data and the client is held back, not buffered without end.
    # Raw mode: a canonical terminal would drop what does not fit.
    server = shell_server(tmp, "deaf", DEAF)
    ssh = server.session("admin")
    read_until(ssh, rb"deaf")
    before = rss_kb(server.proc.pid)
    os.set_blocking(ssh.stdin.fileno(), False)
    block = b"y" * 65536
    sent = 0
    deadline = time.time() + 5
    while time.time() < deadline and sent < 200 * 1024 * 1024:
        try:
            sent += ssh.stdin.write(block) or 0
        except (BlockingIOError, BrokenPipeError):
            time.sleep(0.01)
    grown = rss_kb(server.proc.pid) - before
    ssh.kill()
    check(sent < 16 * 1024 * 1024, f"client was never held back ({sent} bytes taken)")
    check_memory(grown < 8 * 1024, f"server grew by {grown} kB for {sent} bytes")


def window_overrun_closes_the_connection(tmp):
    # A program that never reads. A polite client fills the window and is
    # held back, still connected; a client that ignores the window and the
    # message size and sends 64 MiB more is disconnected with a log line,
    # and the server does not keep what it sent.
    server = shell_server(tmp, "deaf", DEAF)

    polite = raw_client.connect(server)
    check(raw_client.sign_in(polite, "password", "admin", "secret"), "polite: no sign-in")
    chan = raw_client.shell(polite)
    raw_client.read_until(chan, b"deaf")
    chan.settimeout(2)
    sent = 0
    try:
        while sent < 64 << 20:
            sent += chan.send(b"p" * 32768)
    except socket.timeout:
        pass
    time.sleep(1)
    check(sent < 8 << 20, f"polite client never held back ({sent} bytes)")
    check(polite.is_active() and not chan.closed, "polite client disconnected")

    rude = raw_client.connect(server)
    check(raw_client.sign_in(rude, "password", "admin", "secret"), "rude: no sign-in")
    chan = raw_client.shell(rude)
    raw_client.read_until(chan, b"deaf")
    before = rss_kb(server.proc.pid)
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(server.proc.pid) - before)
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    # Messages six times the largest one allowed (libssh takes them).
    sent = 0
    try:
        while sent < 64 << 20 and rude.is_active():
            raw_client.send_ignoring_window(rude, chan, b"r" * 196608)
            sent += 196608
    except (EOFError, OSError):
        pass
    deadline = time.time() + 10
    while rude.is_active() and time.time() < deadline:
        time.sleep(0.05)
    done.set()
    watcher.join()
    check(not rude.is_active(), f"still connected after {sent} bytes past the window")
    check_memory(peak[0] < 16 * 1024, f"server grew by {peak[0]} kB")
    server.wait_log(r"WARN  viva-zuru\] Client 127\.0\.0\.1:\d+ overran the channel window")
    server.wait_log(r"Disconnected from user admin 127\.0\.0\.1")
    check(polite.is_active(), "the polite client went with it")
    polite.close()


def pattern(start, n):
    """Bytes [start, start + n) of numbered 10-byte lines: a lost, doubled or
    moved piece shows in the comparison."""
    first = start // 10
    count = (start + n + 9) // 10 - first
    text = b"".join(b"%09d\n" % i for i in range(first, first + count))
    return text[start - first * 10:start - first * 10 + n]


def input_held_back_while_output_flows(tmp):
    # A program that writes without pause and does not read its input, and
    # a client that pushes data all the while: sending output must not let
    # the client's data pile up in the server, and the output goes on. The
    # second program then reads: the data arrives whole and in order.
    go = os.path.join(tmp, "go")
    got = os.path.join(tmp, "got")
    cases = [
        ("yes on a canonical terminal", "exec yes\n", False),
        # Raw mode: a canonical terminal would drop what does not fit.
        ("raw terminal, reading later",
         "stty raw -echo\nyes 0123456789012345678901234567890123456789 & loud=$!\n"
         f"while [ ! -e {go} ]; do sleep 0.05; done\n"
         f"kill $loud; wait $loud; exec cat > {got}\n", True),
    ]
    for name, body, reads in cases:
        script = os.path.join(tmp, "loud")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(script, 0o755)
        server = Server(tmp, ["-s", "/nonexistent", "--vorn"],
                        env={"VIVA_ZURU_TEST_VORNSH": script}, passdb=PASSDB)
        ssh = subprocess.Popen(
            ["sshpass", "-p", "secret", "ssh", "-tt", "-e", "none"] + SSH_OPTS +
            ["-o", "LogLevel=error", "-p", str(server.port), "-l", "admin", "127.0.0.1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            push_while_output_flows(server, ssh, name, go if reads else None, got)
        finally:
            ssh.kill()
            ssh.wait()
            server.stop()


def push_while_output_flows(server, ssh, name, go, got):
    received = [0]

    def discard():
        while True:
            chunk = ssh.stdout.read1(1 << 16)
            if not chunk:
                return
            received[0] += len(chunk)

    threading.Thread(target=discard, daemon=True).start()
    # Deadlines here are generous and end at the awaited event: a busy
    # machine is slow, not wrong.
    deadline = time.time() + 60
    while received[0] < 1 << 20 and time.time() < deadline:
        time.sleep(0.05)
    check(received[0] >= 1 << 20, f"{name}: no output flowing ({received[0]} bytes)")
    before = rss_kb(server.proc.pid)
    fd = ssh.stdin.fileno()
    os.set_blocking(fd, False)
    sent = peak = 0
    chunk = b""

    def push():
        nonlocal sent, chunk
        if not chunk:
            chunk = pattern(sent, 65536)
        try:
            n = os.write(fd, chunk)
            sent += n
            chunk = chunk[n:]
            return True
        except BlockingIOError:
            time.sleep(0.005)
            return False

    # Push until the client is held back: no byte taken for a second.
    start = last_taken = time.time()
    while sent < 32 * 1024 * 1024 and time.time() - last_taken < 1 and time.time() < start + 60:
        if push():
            last_taken = time.time()
        peak = max(peak, rss_kb(server.proc.pid) - before)
    check(sent < 32 * 1024 * 1024, f"{name}: client was never held back ({sent} bytes taken)")
    # Still pushing, output must go on: more than the buffers on the way
    # could hold, however long a busy machine takes to carry it.
    out_before = received[0]
    began = time.time()
    deadline = began + 60
    while received[0] - out_before <= 4 * 1024 * 1024 and time.time() < deadline:
        push()
        peak = max(peak, rss_kb(server.proc.pid) - before)
    flowed = received[0] - out_before
    check_memory(peak < 20 * 1024, f"{name}: server grew by {peak} kB while taking {sent} bytes")
    check(sent < 32 * 1024 * 1024, f"{name}: client was never held back ({sent} bytes taken)")
    check(flowed > 4 * 1024 * 1024,
          f"{name}: output stalled while input was held ({flowed} bytes in "
          f"{time.time() - began:.0f} s)")
    if not go:
        return
    open(go, "w").close()
    deadline = time.time() + 60
    while chunk and time.time() < deadline:
        push()
    check(not chunk, f"{name}: client still held back once the program reads ({sent} bytes)")
    while time.time() < deadline and (not os.path.exists(got) or os.path.getsize(got) < sent):
        time.sleep(0.1)
    with open(got, "rb") as f:
        data = f.read()
    check(len(data) == sent, f"{name}: {len(data)} of {sent} bytes arrived")
    expected = pattern(0, sent)
    if data != expected:
        at = next(i for i in range(sent) if data[i] != expected[i])
        raise Failure(f"{name}: data differs at byte {at}: {data[at:at + 40]!r}")

def window_change_is_answered_not_applied(tmp):
    # A real terminal client (ssh in tmux) resized to 120x40: the server
    # logs the change and the session's terminal stays 24x80.
    server = start(tmp)
    sock = os.path.join(tmp, "tmux")
    cmd = (f"sshpass -p secret ssh -tt -F /dev/null -o StrictHostKeyChecking=no "
           f"-o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=error "
           f"-p {server.port} -l admin 127.0.0.1")
    tmux = ["tmux", "-S", sock]
    subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "30", cmd], check=True)
    try:
        deadline = time.time() + 10
        screen = ""
        while time.time() < deadline and "size 24 80" not in screen:
            time.sleep(0.1)
            screen = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                    text=True).stdout
        check("size 24 80" in screen, screen)
        subprocess.run(tmux + ["resize-window", "-x", "120", "-y", "40"], check=True)
        server.wait_log(r"DEBUG viva-zuru\] window change: col = 120\. row = 40\n")
        pid = stand_in_pids(server)[0]
        size = subprocess.run(["stty", "size", "-F", os.readlink(f"/proc/{pid}/fd/0")],
                              capture_output=True, text=True).stdout.strip()
        check(size == "24 80", f"terminal is {size}")
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def with_real_user(tmp, body):
    """Runs body(server, user, password) against the real su for a user
    made for the test (root only; otherwise the case is skipped)."""
    if os.geteuid() != 0:
        print("skipped: needs root to create a user")
        sys.exit(77)
    user = f"vz{os.getpid() % 100000}"
    subprocess.run(["useradd", "-m", "-s", "/bin/sh", user], check=True)
    try:
        # su runs under pam_wrapper too: give it services of its own.
        config = os.path.join(tmp, "vornconfig")
        with open(config, "w") as f:
            f.write(CONFIG)
        server = Server(tmp, ["-s", "/nonexistent", "-c", config],
                        passdb=f"{user}:pw:kavu-like-sshd\n",
                        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        for service in ("su", "su-l"):
            with open(os.path.join(server.pam, service), "w") as f:
                f.write("auth sufficient pam_rootok.so\naccount required pam_permit.so\n"
                        "session required pam_permit.so\n")
        body(server, user, "pw")
    finally:
        subprocess.run(["pkill", "-KILL", "-u", user], capture_output=True)
        subprocess.run(["userdel", "-r", user], capture_output=True)


def type_in_shell(server, user, password, line, until):
    """A session whose shell is given `line`; returns it and its output."""
    ssh = server.session(user, password)
    time.sleep(1)
    ssh.stdin.write(line)
    ssh.stdin.flush()
    return ssh, read_until(ssh, until)


def real_su(tmp):
    def body(server, user, password):
        ssh, out = type_in_shell(server, user, password, b"id -un; stty size\n", rb"24 80")
        check(re.search(rb"^" + user.encode() + rb"\r?$", out, re.M), out)
        ssh.kill()
    with_real_user(tmp, body)


def session_of(pid):
    """The session id of the process, or None once it is gone."""
    fields = stat_fields(pid)
    return int(fields[3]) if fields else None


def in_session(sid):
    """Pids of the processes in session `sid`."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            if session_of(name) == sid:
                pids.append(int(name))
    return pids


def real_su_session_ends_with_its_connection(tmp):
    # su keeps SIGHUP blocked, so closing the terminal alone never reaches
    # the shell's foreground job: the client drops while `sleep` runs, and
    # no process of that terminal's session may stay.
    def body(server, user, password):
        ssh, _ = type_in_shell(server, user, password, b"echo started; sleep 1111\n", rb"started")
        deadline = time.time() + 10
        sleeper = []
        while not sleeper and time.time() < deadline:
            sleeper = [int(p) for p in subprocess.run(["pgrep", "-u", user, "-x", "sleep"],
                                                        capture_output=True, text=True).stdout.split()]
            time.sleep(0.05)
        check(sleeper, "sleep never started")
        sid = session_of(sleeper[0])
        os.kill(ssh.pid, signal.SIGKILL)  # sshpass
        subprocess.run(["pkill", "-KILL", "-P", str(ssh.pid)])
        ssh.wait()
        server.wait_log(f"Disconnected from user {user} 127\\.0\\.0\\.1")
        deadline = time.time() + 5
        while in_session(sid) and time.time() < deadline:
            time.sleep(0.1)
        left = in_session(sid)
        check(not left, "still running 5 s after the client dropped: " + ", ".join(
            open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in left))
    with_real_user(tmp, body)


def real_su_replaced_session_ends(tmp):
    # A real su shell in raw mode running `sleep`, never reading, with data
    # typed ahead: a second session channel ends every process of the
    # first session's terminal within the grace, though su keeps SIGHUP
    # blocked.
    def body(server, user, password):
        t = raw_client.connect(server)
        try:
            check(raw_client.sign_in(t, "password", user, password), "no sign-in")
            chan = raw_client.shell(t)
            chan.send(b"stty raw -echo; echo started; sleep 1111\n")
            raw_client.read_until(chan, b"started")
            deadline = time.time() + 10
            sleeper = []
            while not sleeper and time.time() < deadline:
                sleeper = [int(p) for p in subprocess.run(
                    ["pgrep", "-u", user, "-x", "sleep"], capture_output=True,
                    text=True).stdout.split()]
                time.sleep(0.05)
            check(sleeper, "sleep never started")
            sid = session_of(sleeper[0])
            check(type_ahead(chan, 5 << 20) >= 3 << 20, "nothing typed ahead")
            began = time.time()
            second = raw_client.shell(t)  # kept: paramiko closes a dropped channel
            while any(running(p) for p in in_session(sid)) and time.time() < began + 5:
                time.sleep(0.02)
            took = time.time() - began
            left = [p for p in in_session(sid) if running(p)]
            check(not left and took < 1.5, f"{took:.2f} s after the second channel: " + ", ".join(
                open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in left))
            check(not second.closed, "the second session ended too")
        finally:
            t.close()
    with_real_user(tmp, body)


TESTS = {
    "console_session": console_session,
    "deep_configuration_script": deep_configuration_script,
    "refusals": refusals,
    "data_for_a_refused_channel_is_dropped": data_for_a_refused_channel_is_dropped,
    "shells": shells,
    "second_channel_ends_first": second_channel_ends_first,
    "data_before_a_second_channel_reaches_the_first":
        data_before_a_second_channel_reaches_the_first,
    "replaced_session_ends_whatever_its_program_does":
        replaced_session_ends_whatever_its_program_does,
    "channels_opened_while_output_flows": channels_opened_while_output_flows,
    "closed_channel_ends_its_session": closed_channel_ends_its_session,
    "dropped_connection_hangs_up": dropped_connection_hangs_up,
    "programs_start_with_default_signals": programs_start_with_default_signals,
    "idle_session_ends_its_connection": idle_session_ends_its_connection,
    "program_missing": program_missing,
    "output_of_an_ended_program": output_of_an_ended_program,
    "full_queue_stalls_the_client": full_queue_stalls_the_client,
    "input_held_back_while_output_flows": input_held_back_while_output_flows,
    "window_overrun_closes_the_connection": window_overrun_closes_the_connection,
    "window_change_is_answered_not_applied": window_change_is_answered_not_applied,
    "real_su": real_su,
    "real_su_session_ends_with_its_connection": real_su_session_ends_with_its_connection,
    "real_su_replaced_session_ends": real_su_replaced_session_ends,
}

if __name__ == "__main__":
    main(TESTS)

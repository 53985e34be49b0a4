#!/usr/bin/python3
"""Terminal output on its way to the client: nothing lost while keys are
exchanged anew, and a client that stops reading holds neither the
connection's thread nor more than a bounded part of the server's memory."""
import logging
import os
import re
import socket
import subprocess
import threading
import time

import paramiko
from paramiko.common import cMSG_GLOBAL_REQUEST
from paramiko.message import Message

from harness import SSH_OPTS, Failure, Server, check, check_memory, main
import raw_client

PASSDB = "admin:secret:kavu-like-sshd\n"


def device_shell(tmp, body, env=None):
    """A server in device mode whose device shell is the script `body`."""
    script = os.path.join(tmp, "shell")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o755)
    return Server(tmp, ["-s", "/nonexistent", "--vorn"],
                  env=dict(env or {}, VIVA_ZURU_TEST_VORNSH=script), passdb=PASSDB)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def numbers_in_order(out, count):
    """Checks that `out` holds the lines 1 to `count` of seq, each once and
    in order, and says where they are not."""
    lines = out.split(b"\r\n")
    numbers = [int(l) for l in lines if l.isdigit()]
    if numbers == list(range(1, count + 1)):
        return
    gaps = []
    expected = 1
    for n in numbers:
        if n != expected:
            gaps.append((expected, n))
        expected = n + 1
    raise Failure(f"{len(numbers)} of {count} lines, {len(set(numbers))} different; "
                  f"first breaks (expected, got): {gaps[:5]}")


def through_paramiko(server, count, renegotiations):
    t = raw_client.connect(server)
    check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in")
    chan = raw_client.shell(t)
    chan.settimeout(30)
    out = bytearray()
    step = count * 7 // (renegotiations + 1)
    done = 0
    while not out.endswith(b"done\r\n"):
        try:
            chunk = chan.recv(65536)
        except socket.timeout:
            # What arrived shows what was lost.
            break
        check(chunk, f"channel closed after {len(out)} bytes")
        out += chunk
        # Keys are exchanged anew from the client's side, with output on
        # its way, at steps through the output.
        if done < renegotiations and len(out) > step * (done + 1):
            t.renegotiate_keys()
            done += 1
    t.close()
    check(done == renegotiations, f"only {done} key exchanges")
    return bytes(out)


def through_openssh(server, count, _):
    path = os.path.join(server.tmp, "out")
    debug = os.path.join(server.tmp, "debug")
    with open(path, "wb") as f, open(debug, "wb") as d:
        ssh = subprocess.Popen(
            ["sshpass", "-p", "secret", "ssh", "-v", "-tt", "-o", "RekeyLimit=1M"] + SSH_OPTS +
            ["-p", str(server.port), "-l", "admin", "127.0.0.1"],
            stdin=subprocess.PIPE, stdout=f, stderr=d)
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(path, "rb") as f:
                out = f.read()
            if out.endswith(b"done\r\n"):
                break
            time.sleep(0.1)
        else:
            raise Failure(f"no end of output after {len(out)} bytes")
    finally:
        ssh.kill()
        ssh.wait()
    with open(debug, "rb") as f:
        exchanges = f.read().count(b"SSH2_MSG_NEWKEYS received")
    check(exchanges > 4, f"only {exchanges} key exchanges")
    return out


def output_survives_key_reexchange(tmp):
    # seq through a terminal while the client has the keys exchanged anew
    # several times: every line arrives, once and in order.
    cases = [
        ("paramiko, 6 forced key exchanges", through_paramiko, 600000, 6),
        # 1M of traffic per key: about 8 exchanges after the first.
        ("OpenSSH with RekeyLimit=1M", through_openssh, 1000000, None),
    ]
    for name, client, count, renegotiations in cases:
        server = device_shell(tmp, f"seq 1 {count}\nprintf 'done\\n'\nexec sleep 60\n")
        try:
            numbers_in_order(client(server, count, renegotiations), count)
        except Failure as e:
            raise Failure(f"{name}: {e}")
        finally:
            server.stop()


def watch_memory(pid):
    """Starts sampling the RSS of `pid`; call the result to stop and get
    the growth in kB over the first sample."""
    base = rss_kb(pid)
    peak = [0]
    stop = threading.Event()

    def run():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], rss_kb(pid) - base)
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.02)

    thread = threading.Thread(target=run)
    thread.start()

    def finish():
        stop.set()
        thread.join()
        return peak[0]
    return finish


def stalled_reader_reaches_idle_limit(tmp):
    # A client that granted a 4 GiB window stops reading while `yes` writes
    # without pause: the server keeps only a bounded part of that output,
    # its connection's loop goes on, so the inactivity limit ends the
    # connection, and the server serves others all the while.
    server = device_shell(tmp, "exec yes\n", env={"VIVA_ZURU_TEST_IDLE_TIMEOUT_MS": "3000"})
    memory = watch_memory(server.proc.pid)
    stalled = raw_client.stalled_reader(server)
    try:
        started = time.time()
        # Another client is served meanwhile.
        other = raw_client.connect(server)
        check(raw_client.sign_in(other, "password", "admin", "secret"), "other: no sign-in")
        raw_client.read_until(raw_client.shell(other), b"y\r\n")
        other.close()
        try:
            server.wait_log(r"Disconnected from user admin 127\.0\.0\.1:\d+\n", timeout=30,
                            count=2)
        except Failure:
            raise Failure(f"the stalled client is still connected after "
                          f"{time.time() - started:.0f} s")
        grown = memory()
    finally:
        stalled.kill()
        stalled.wait()
    check_memory(grown < 16 * 1024, f"server grew by {grown} kB")
    check(server.proc.poll() is None, f"server ended: {server.log()}")


def stalled_reader_is_not_read_either(tmp):
    # A client that stops reading while output waits for it and sends
    # requests that want a reply, each answered into what already waits:
    # the server stops reading it until it reads again, so what waits
    # stays bounded instead of growing with what the client sends.
    server = device_shell(tmp, "exec yes\n")
    gate = threading.Event()

    class Gated:
        """The client's socket; once the gate closes, nothing is received."""

        def __init__(self, sock):
            self.sock = sock

        def recv(self, n):
            if gate.is_set():
                time.sleep(0.1)
                raise socket.timeout()
            return self.sock.recv(n)

        def __getattr__(self, name):
            return getattr(self.sock, name)

    t = paramiko.Transport(Gated(socket.create_connection(("127.0.0.1", server.port),
                                                          timeout=10)))
    t.start_client(timeout=10)
    t.auth_password("admin", "secret")
    chan = t.open_session(window_size=raw_client.HUGE_WINDOW, timeout=10)
    chan.get_pty()
    chan.invoke_shell()
    chan.settimeout(10)
    chan.recv(1)
    gate.set()
    time.sleep(1)  # the buffers on the way fill with output
    memory = watch_memory(server.proc.pid)
    sent = [0]
    request = Message()
    request.add_byte(cMSG_GLOBAL_REQUEST)
    request.add_string("flood@vorn.test")
    request.add_boolean(True)
    request.add_string("r" * 1000)

    def flood():
        try:
            while sent[0] < 64 << 20:
                t._send_user_message(request)
                sent[0] += 1024
        except (EOFError, OSError):
            pass

    threading.Thread(target=flood, daemon=True).start()
    # Until the client is held back: nothing taken for two seconds.
    last, last_change, deadline = -1, time.time(), time.time() + 60
    while time.time() - last_change < 2 and time.time() < deadline and sent[0] < 64 << 20:
        if sent[0] != last:
            last, last_change = sent[0], time.time()
        time.sleep(0.1)
    grown = memory()
    t.close()
    check(sent[0] < 32 << 20, f"client never held back: {sent[0]} bytes of requests taken")
    check_memory(grown < 16 * 1024, f"server grew by {grown} kB")


def send_queues(port):
    """What the server's TCP sockets on `port` hold for their clients
    (/proc/net/tcp's tx_queue; closed sockets the kernel still keeps too)."""
    held = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                held += int(fields[4].split(":")[0], 16)
    return held


STALLED_CLIENTS = 4


def closed_connections_leave_nothing_in_the_kernel(tmp):
    # Clients that stopped reading with megabytes of output in the
    # server's sockets are disconnected by the inactivity limit: within the
    # close grace (5 s) the server's sockets hold nothing, where a plain
    # close left the kernel to keep it for minutes. A client that reads
    # still sees the connection end cleanly.
    quiet = os.path.join(tmp, "quiet")
    server = device_shell(tmp, f"[ -e {quiet} ] && exec sleep 60\nexec yes\n",
                          env={"VIVA_ZURU_TEST_IDLE_TIMEOUT_MS": "3000"})
    stalled = []
    try:
        # All at once, so that they stall and are disconnected together.
        starts = [threading.Thread(target=lambda: stalled.append(raw_client.stalled_reader(server)))
                  for _ in range(STALLED_CLIENTS)]
        for thread in starts:
            thread.start()
        at_close, deadline = 0, time.time() + 60
        while time.time() < deadline:
            at_close = max(at_close, send_queues(server.port))
            if server.log().count("Disconnected from user admin") >= STALLED_CLIENTS:
                break
            time.sleep(0.05)
        for thread in starts:
            thread.join()
        check(server.log().count("Disconnected from user admin") >= STALLED_CLIENTS,
              f"the stalled clients are still connected: {server.log()}")
        closed = time.time()
        held = send_queues(server.port)
        while held and time.time() - closed < 5 + 5:
            time.sleep(0.1)
            held = send_queues(server.port)
        print(f"{STALLED_CLIENTS} stalled clients disconnected: their server sockets held "
              f"{at_close} bytes at most before the close, {held} bytes "
              f"{time.time() - closed:.1f} s later", flush=True)
        check(held == 0, f"{held} bytes still held {time.time() - closed:.0f} s after the close")
    finally:
        for proc in stalled:
            proc.kill()
            proc.wait()
    open(quiet, "w").close()
    t = raw_client.connect(server)
    heard = []
    handler = logging.Handler()
    handler.emit = lambda record: heard.append(record.getMessage())
    logging.getLogger(t.get_log_channel()).addHandler(handler)
    logging.getLogger(t.get_log_channel()).setLevel(logging.DEBUG)
    check(raw_client.sign_in(t, "password", "admin", "secret"), "quiet client: no sign-in")
    raw_client.shell(t)
    deadline = time.time() + 30
    while t.is_active() and time.time() < deadline:
        time.sleep(0.05)
    t.close()
    # libssh's own disconnect message does not get out here (nor did it
    # before); what the client must see is the end of its channel and then
    # of the connection, not a reset.
    check(any("EOF received" in m for m in heard), f"the quiet client's channel: {heard}")
    check(any("EOF in transport" in m for m in heard) and
          not any("reset" in m for m in heard), f"the quiet client's end: {heard}")
    check(server.proc.poll() is None, f"server ended: {server.log()}")


SEQ_COUNT = 200000
# seq's output through the terminal, line ends made \r\n.
SEQ_BYTES = sum(len(str(i)) + 2 for i in range(1, SEQ_COUNT + 1))


def short_window_reader(server, left, pause):
    """A client with a 16 KiB window that stops reading for `pause` seconds
    (None: for good) once `left` bytes of seq's output are still to come,
    the program ending meanwhile. Returns what arrived and how long after
    the pause began the server closed the channel."""
    t = raw_client.connect(server)
    check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in")
    chan = t.open_session(window_size=16384, timeout=10)
    chan.get_pty()
    chan.invoke_shell()
    chan.settimeout(30)
    out = bytearray()
    paused = None
    try:
        while True:
            if paused is None and len(out) >= SEQ_BYTES - left:
                paused = time.time()
                if pause is None:
                    # The channel's window stays shut from now on.
                    while not chan.closed and time.time() - paused < 60:
                        time.sleep(0.05)
                    return bytes(out), time.time() - paused
                time.sleep(pause)
            try:
                chunk = chan.recv(4096)
            except socket.timeout:
                raise Failure(f"the channel is still open after {len(out)} bytes")
            if not chunk:
                return bytes(out), time.time() - paused
            out += chunk
    finally:
        t.close()


def ended_program_output_reaches_a_slow_client(tmp):
    # The program ends while the client's window is shut: the terminal
    # was not read meanwhile, so its last output is still in it, and goes
    # out once the client takes output again, down to the last line. (With
    # tens of kB still to come, the rest fits the window and the terminal,
    # so seq ends during the pause.)
    server = device_shell(tmp, f"seq 1 {SEQ_COUNT}\nprintf 'logout\\n'\n")
    for left, pause in ((40000, 3), (50000, 1), (40000, 0.2)):
        case = f"a pause of {pause} s with {left} bytes to come"
        out, _ = short_window_reader(server, left, pause)
        try:
            numbers_in_order(out.split(b"logout")[0], SEQ_COUNT)
        except Failure as e:
            raise Failure(f"{case}: {e}")
        check(out.endswith(b"\r\nlogout\r\n"), f"{case}: ends {out[-40:]!r}")
    # A client that takes nothing more still has its channel closed,
    # within the time a client may take nothing, and the server goes on.
    _, took = short_window_reader(server, 40000, None)
    check(took < 5 + 5, f"the channel was closed {took:.1f} s after the client stopped")
    check(server.proc.poll() is None, f"server ended: {server.log()}")



def ended_program_leaving_a_writer(tmp):
    # A descendant that keeps writing after the program's end does not hold
    # the session while a quick client takes everything: the drain ends
    # after a bounded amount, and the hang-up then ends the writer too.
    # (The writer ignores the hang-up its session leader's end sends it.)
    server = device_shell(tmp, "trap '' HUP\nyes 'still writing' &\nsleep 0.3\n")
    t = raw_client.connect(server)
    check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in")
    chan = raw_client.shell(t)
    chan.settimeout(30)
    start = time.time()
    got = 0
    try:
        while True:
            try:
                chunk = chan.recv(65536)
            except socket.timeout:
                raise Failure(f"the channel is still open after {got} bytes")
            if not chunk:
                break
            got += len(chunk)
    finally:
        t.close()
    took = time.time() - start
    # Without the bound in bytes the drain lasted its whole time limit (60 s).
    check(took < 20, f"the channel closed {took:.1f} s after the start, {got} bytes")
    check(got > 0, "no output")
    check(server.proc.poll() is None, f"server ended: {server.log()}")


TESTS = {
    "closed_connections_leave_nothing_in_the_kernel":
        closed_connections_leave_nothing_in_the_kernel,
    "ended_program_output_reaches_a_slow_client": ended_program_output_reaches_a_slow_client,
    "ended_program_leaving_a_writer": ended_program_leaving_a_writer,
    "output_survives_key_reexchange": output_survives_key_reexchange,
    "stalled_reader_reaches_idle_limit": stalled_reader_reaches_idle_limit,
    "stalled_reader_is_not_read_either": stalled_reader_is_not_read_either,
}

if __name__ == "__main__":
    main(TESTS)

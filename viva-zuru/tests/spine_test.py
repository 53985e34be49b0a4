#!/usr/bin/python3
"""Start-up, host key, banner, connection lines and the accept loop of
viva-zuru, against the real OpenSSH tools."""
import base64
import ctypes
import fcntl
import os
import re
import resource
import socket
import stat
import subprocess
import sys
import threading
import time

import paramiko

from harness import main, BIN, Failure, Server, check, run_tests
import raw_client


def keyscan(server, types="ed25519"):
    out = subprocess.run(["ssh-keyscan", "-t", types, "-p", str(server.port), "127.0.0.1"],
                         capture_output=True, text=True, timeout=20).stdout
    keys = sorted(" ".join(line.split()[1:3]) for line in out.splitlines()
                  if line and not line.startswith("#"))
    check(keys, "ssh-keyscan saw no key: " + server.log())
    return keys


def saved_key_is_reused(tmp):
    first = Server(tmp, ["-s", os.path.join(tmp, "missing")])
    key1 = keyscan(first)
    first.stop()
    log1 = first.log()
    check("Can not load secret key " in log1, log1)
    check(f"Can not load saved key from {tmp}/home/.viva-zuru/ed25519_key\n"
          "    No such file or directory (os error 2)\n    Generate own ed25519 key" in log1, log1)
    path = os.path.join(tmp, "home", ".viva-zuru", "ed25519_key")
    check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "saved key mode")
    pub = subprocess.run(["ssh-keygen", "-y", "-f", path], capture_output=True, text=True)
    check(pub.returncode == 0, pub.stderr)
    check(key1 == [" ".join(pub.stdout.split()[:2])], f"{key1} vs {pub.stdout}")
    with open(path) as f:
        lines = f.read().splitlines()
    check(all(len(line) == 70 for line in lines[1:-2]), "70-column lines")

    second = Server(tmp, ["-s", os.path.join(tmp, "missing")])
    check(keyscan(second) == key1, "second start presents another key")
    check(f"Load saved key from {path}" in second.log(), second.log())


def ed25519_public(path):
    """ssh-keygen cannot read PKCS#8 Ed25519: build the public line from
    the last 32 bytes of the DER public key."""
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    def string(b):
        return len(b).to_bytes(4, "big") + b
    blob = string(b"ssh-ed25519") + string(der[-32:])
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


def key_files_of_every_format(tmp):
    def run(*cmd):
        subprocess.run(cmd, check=True, capture_output=True, timeout=60)

    k = lambda name: os.path.join(tmp, name)
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k("openssh"))
    run("ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", k("pkcs1"))
    run("ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", k("sec1"))
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", k("pkcs8"))
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-out", k("pkcs8-ec"))
    run("puttygen", "--new-passphrase", "/dev/null", "-t", "ed25519", "-o", k("ppk3"))
    run("puttygen", "--new-passphrase", "/dev/null", "-t", "rsa", "-b", "2048",
        "--ppk-param", "version=2", "-o", k("ppk2"))
    run("puttygen", "--new-passphrase", "/dev/null", "-t", "ecdsa", "-o", k("ppk-ecdsa"))
    for name in os.listdir(tmp):
        os.chmod(k(name), 0o600)
    checks = {"pkcs8": ed25519_public(k("pkcs8"))}
    for name in ("openssh", "pkcs1", "sec1", "pkcs8-ec"):
        out = subprocess.run(["ssh-keygen", "-y", "-f", k(name)], capture_output=True, text=True)
        checks[name] = " ".join(out.stdout.split()[:2])
    for name in ("ppk3", "ppk2", "ppk-ecdsa"):
        run("puttygen", k(name), "-O", "public-openssh", "-o", k(name + ".pub"))
        with open(k(name + ".pub")) as f:
            checks[name] = " ".join(f.read().split()[:2])
    for name, public in checks.items():
        check(public, f"no public key for {name}")
        server = Server(tmp, ["-s", k(name)])
        try:
            kind = {"ssh-ed25519": "ed25519", "ssh-rsa": "rsa"}.get(public.split()[0], "ecdsa")
            got = keyscan(server, kind)
            check(public in got, f"{name}: served {got}, file holds {public}")
            check("Can not load" not in server.log(), server.log())
        finally:
            server.stop()

    # An encrypted key is never used and never prompts.
    run("ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "pass phrase",
        "-f", k("encrypted"))
    server = Server(tmp, ["-s", k("encrypted")], env={"HOME": os.path.join(tmp, "h2")})
    check(checks["pkcs1"] not in keyscan(server, "rsa,ed25519"), "encrypted key served")
    check(f"Can not load secret key {k('encrypted')}:" in server.log(), server.log())


def banner_and_connection_lines(tmp):
    server = Server(tmp, ["-s", "/nonexistent"])
    server.syslog_lines()  # the start-up probe's
    # A bare TCP connection: two log lines, one system-log line.
    sock = socket.create_connection(("127.0.0.1", server.port))
    local = "127.0.0.1:%d" % sock.getsockname()[1]
    sock.close()
    server.wait_log(f"INFO  viva-zuru\\] Disconnected from {local}\n")
    check(f"INFO  viva-zuru] Connected from {local}\n" in server.log(), server.log())
    lines = server.syslog_until(f"Disconnected from {local}")
    check(len(lines) == 1 and lines[0].startswith("<38>")
          and lines[0].endswith(f"viva-zuru[{server.proc.pid}]: Disconnected from {local}"),
          f"system log: {lines}")

    # The real client shows the banner exactly, before the password.
    result = server.ssh("admin", "wrong", args=["-o", "LogLevel=info"], input=b"", timeout=60)
    banner = b"\n--- SSH server with Kavu Reverse SSH console access implementation v0.1.6 ---\r\n\n"
    check(banner in result.stderr, f"banner: {result.stderr!r}")


def exit_statuses(tmp):
    program = os.path.join(BIN, "viva-zuru")
    def run(*args):
        return subprocess.run([program] + list(args), capture_output=True, text=True,
                              timeout=20, env=dict(os.environ, HOME=tmp))
    for flag in ("-V", "--version"):
        r = run(flag)
        check(r.returncode == 0 and r.stdout == "viva-zuru 0.1.6\n", f"{flag}: {r}")
    r = run("-h")
    check(r.returncode == 0 and "Listen port" in r.stdout, f"-h: {r}")
    r = run("-p", "65536")
    check(r.returncode == 1 and "--port <PORT>" in r.stderr
          and "number too large to fit in target type" in r.stderr, f"-p 65536: {r}")
    r = run("-x")
    check(r.returncode == 1 and "'-x'" in r.stderr, f"-x: {r}")

    first = Server(tmp, ["-s", "/nonexistent"])
    second = subprocess.run([program, "-p", str(first.port), "-s", "/nonexistent",
                             "--no-color"], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, HOME=tmp, VORN_LOG_STYLE="always"))
    check(second.returncode == 101, f"second instance: {second.returncode}")
    check(f"INFO  viva-zuru] viva-zuru-0.1.6 listening on  0.0.0.0:{first.port}\n"
          in second.stderr, second.stderr)
    check(f"Error: bind 0.0.0.0:{first.port}: Address already in use" in second.stderr,
          second.stderr)
    check("\x1b[" not in second.stderr, "--no-color still coloured")


def descriptor_limit(tmp):
    # Few descriptors: more connections than that must not end the service.
    server = Server(tmp, ["-s", "/nonexistent"])
    subprocess.run(["prlimit", f"--pid={server.proc.pid}", "--nofile=40:40"], check=True)
    socks = []
    for _ in range(80):
        try:
            socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=2))
        except OSError:
            break
    time.sleep(1)
    check(server.proc.poll() is None, "server ended: " + server.log())
    for s in socks:
        s.close()
    server.wait_log("Disconnected from", count=len(socks) + 1)
    check(server.proc.poll() is None, "server ended: " + server.log())
    keyscan(server)
    check("accept: Too many open files" in server.log(), server.log())


def wrapper(tmp, name, line):
    """A script that execs the test build its own way (same pid)."""
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(f"#!/bin/bash\n{line}\n")
    os.chmod(path, 0o755)
    return path


def stderr_reader_gone(tmp):
    # The reader of standard error takes three lines and goes away (as
    # `viva-zuru 2>&1 | head` does): the server keeps serving and keeps
    # writing the system log.
    program = os.path.join(BIN, "viva-zuru-test-build")
    server = Server(tmp, ["-s", "/nonexistent"], program=wrapper(
        tmp, "head3", f'exec {program} "$@" 2> >(head -n 3 >&2)'))
    server.syslog_lines()
    for _ in range(2):
        result = server.ssh("admin", args=["-o", "LogLevel=error"], command=["true"])
    lines = server.syslog_until("Disconnected from user admin ", count=2)
    check(server.proc.poll() is None, f"server ended ({server.proc.returncode})")
    check(sum("Accepted password/pam for user admin " in l for l in lines) == 2, f"{lines}")
    keyscan(server)


def stalled_stderr_reader(tmp):
    # Standard error is a pipe whose reader is alive but reads nothing (a
    # stuck log shipper). 1000 failed sign-ins make far more log lines than
    # the pipe holds; they and a right sign-in after them go through at
    # once. When the reader comes back, a line counts what was dropped and
    # the lines after it follow.
    fifo = os.path.join(tmp, "stderr.fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)  # the smallest pipe
    program = os.path.join(BIN, "viva-zuru-test-build")
    server = Server(tmp, ["-s", "/nonexistent"], program=wrapper(
        tmp, "stalled", f'exec {program} "$@" 2> {fifo}'))
    server.syslog_lines()

    # Failures over a few connections at once, many per connection.
    stalls = []
    def answer(title, text, prompts):
        return ["wrong"] * len(prompts)
    def fail(count):
        t = raw_client.connect(server)
        t.auth_timeout = 20
        try:
            for _ in range(count):
                try:
                    t.auth_interactive("admin", answer)
                    stalls.append("wrong password accepted")
                except paramiko.AuthenticationException as e:
                    if "timeout" in str(e).lower():
                        stalls.append(str(e))
                        return
        finally:
            t.close()
    started = time.time()
    workers = [threading.Thread(target=fail, args=(125,)) for _ in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    check(not any(w.is_alive() for w in workers) and not stalls,
          f"failed sign-ins stalled after {time.time() - started:.1f} s: {stalls}")

    text = b""
    def read_until(pattern):
        nonlocal text
        deadline = time.time() + 10
        while not re.search(pattern, text) and time.time() < deadline:
            try:
                text += os.read(reader, 65536)
            except BlockingIOError:
                time.sleep(0.05)
        check(re.search(pattern, text), f"no {pattern!r} in {text[-2000:]!r}")

    started = time.time()
    t = raw_client.connect(server)
    try:
        check(raw_client.sign_in(t, "keyboard-interactive", "admin", "secret"), "no sign-in")
        took = time.time() - started
        check(took < 10, f"the right sign-in took {took:.1f} s")
        local = "127.0.0.1:%d" % t.sock.getsockname()[1]
        # The reader comes back: what was queued arrives, then the count;
        # the session's end comes after that.
        read_until(rb"WARN  viva-zuru\] \d+ log lines dropped\n")
    finally:
        t.close()
    read_until(f"Disconnected from user admin {local}\n".encode())
    lines = text.decode().splitlines()
    notices = [i for i, l in enumerate(lines) if l.endswith(" log lines dropped")]
    dropped = sum(int(lines[i].split("] ")[1].split()[0]) for i in notices)
    # From one address, some attempts find its share of the check queue
    # taken: refused, with a line of their own.
    failures = sum("ERROR viva-zuru] PAM error Authentication failure for user admin" in l or
                   "ERROR viva-zuru] Password check refused for user admin" in l
                   for l in lines)
    check(failures + dropped >= 1000, f"{failures} failures shown, {dropped} dropped")
    check(lines[-1].endswith(f"Disconnected from user admin {local}")
          and notices[-1] < len(lines) - 1, f"{lines[-5:]}")
    check(server.proc.poll() is None, "server ended")
    accepted = [l for l in server.syslog_until("Accepted keyboard-interactive/pam for user admin")
                if "Accepted keyboard-interactive/pam for user admin" in l]
    check(len(accepted) == 1, f"system log: {accepted}")


def pidfd_getfd(pid, fd):
    pidfd = os.pidfd_open(pid)
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        got = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        if got < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return got
    finally:
        os.close(pidfd)


def shut_down_listener(pid):
    """Shuts the server's listening socket down from outside, so that its
    accept fails for good; returns the time it did."""
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            sock = socket.socket(fileno=pidfd_getfd(pid, int(name)))
        except OSError:
            continue
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
            started = time.time()
            sock.shutdown(socket.SHUT_RD)
            sock.close()
            return started
        sock.detach()
        os.close(sock.fileno()) if sock.fileno() >= 0 else None
    raise Failure("no listening socket found")


def bare_connection(server):
    """A TCP connection that waits in key exchange."""
    bare = socket.create_connection(("127.0.0.1", server.port))
    local = "127.0.0.1:%d" % bare.getsockname()[1]
    server.wait_log(f"Connected from {local}\n")
    return bare.close, re.escape(f"Disconnected from {local}\n")


def stalled_reader(server):
    """A signed-in client with a 4 GiB window that stopped reading while
    its shell writes without pause."""
    client = raw_client.stalled_reader(server)
    # Stopped for a while, as a client that went away without a word:
    # every send to it waits for room that never comes.
    time.sleep(3)

    def end():
        client.kill()
        client.wait()
    return end, r"Disconnected from user admin 127\.0\.0\.1:\d+\n"


def fatal_accept_error_ends_at_once(tmp):
    # Accept fails for good while a client holds a connection: the program
    # ends with status 0 at once, whatever that client does, and the
    # connection writes its lines.
    script = os.path.join(tmp, "loud")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec yes\n")
    os.chmod(script, 0o755)
    cases = [
        ("a bare connection in key exchange", bare_connection, 1),
        # Its thread must not wait for the client to read: a few seconds.
        ("a client that stopped reading", stalled_reader, 3),
    ]
    for name, client, limit in cases:
        server = Server(tmp, ["-s", "/nonexistent", "--vorn"],
                        env={"VIVA_ZURU_TEST_VORNSH": script})
        end, line = client(server)
        try:
            started = shut_down_listener(server.proc.pid)
            try:
                status = server.proc.wait(10)
            except subprocess.TimeoutExpired:
                raise Failure(f"{name}: still running 10 s after the accept error")
            took = time.time() - started
            check(status == 0 and took < limit, f"{name}: status {status} after {took:.1f} s")
            check(re.search(line, server.log()), f"{name}: {server.log()}")
        finally:
            end()
            server.stop()


def sign_in_time_limit(tmp):
    # With the sign-in limit shortened: a connection that says nothing and
    # one that finishes key exchange but never signs in are closed at the
    # limit; a signed-in session is not.
    server = Server(tmp, ["-s", "/nonexistent"], env={"VIVA_ZURU_TEST_SIGN_IN_LIMIT_MS": "1500"})
    session = server.session("admin")
    bare = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    started = time.time()
    greeting = b""
    while chunk := bare.recv(100):
        greeting += chunk
    took = time.time() - started
    check(greeting.startswith(b"SSH-2.0-"), f"greeting {greeting!r}")
    check(1.3 < took < 4, f"closed after {took:.1f} s")
    local = "127.0.0.1:%d" % bare.getsockname()[1]
    server.wait_log(f"INFO  viva-zuru\\] No sign-in within the time limit from {local}\n")
    server.wait_log(f"Disconnected from {local}\n")
    t = raw_client.connect(server)
    deadline = time.time() + 5
    while t.is_active() and time.time() < deadline:
        time.sleep(0.1)
    check(not t.is_active(), "connection past key exchange not closed")
    check(session.poll() is None, "the signed-in session was closed")
    session.kill()

    # Many connections that never sign in use up the descriptors: accept
    # errors are logged, and a new client signs in, the oldest of them
    # closed to make room for it and its password check. The limit is
    # longer here, so that they pile up.
    server.stop()
    server = Server(tmp, ["-s", "/nonexistent"], env={"VIVA_ZURU_TEST_SIGN_IN_LIMIT_MS": "5000"})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    subprocess.run(["prlimit", f"--pid={server.proc.pid}", "--nofile=1024:1024"], check=True)
    socks = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(1100)]
    server.wait_log("accept: Too many open files")
    result = server.ssh("admin", args=["-o", "LogLevel=error"], command=["true"], timeout=30)
    log = server.notable_log()
    for s in socks:
        s.close()
    check("Accepted password/pam for user admin " in log, f"no sign-in: {result.stderr!r}\n{log}")
    check(server.proc.poll() is None, "server ended")


def flood_of_silent_connections(tmp):
    # Connections that connect and say nothing, more than the server has
    # threads or descriptors for (here: a bound on connections under a 3 GiB
    # address space, as a 32-bit device has; and 256 descriptors): the
    # oldest of them make room, a right sign-in still gets in, and the
    # log says so at a bounded rate.
    program = os.path.join(BIN, "viva-zuru-test-build")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    # A 64-bit C library reserves 64 MiB of address space for each of its
    # allocation arenas, a 32-bit one 1 MiB: a few arenas, as on the device.
    # AddressSanitizer reserves terabytes for itself: no limit there.
    asan = b"libasan" in subprocess.run(["ldd", program], capture_output=True).stdout
    cases = [
        ("threads", "" if asan else "prlimit --as=3221225472",
         {"VIVA_ZURU_TEST_MAX_CONNECTIONS": "300", "MALLOC_ARENA_MAX": "4"}, 500,
         "Out of threads: closed "),
        ("descriptors", "prlimit --nofile=256:256", {}, 400, "Out of descriptors: closed "),
    ]
    for name, limit, env, flood, closing in cases:
        server = Server(os.path.join(tmp, name), ["-s", "/nonexistent"], env=env, program=wrapper(
            tmp, f"{name}-limited", f'exec {limit} {program} "$@"'))
        started = time.time()
        connected = server.log().count("Connected from")
        socks = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
                 for _ in range(flood)]
        # Every one is taken from the listening socket (the oldest closed
        # meanwhile), or the server is stuck short of descriptors.
        deadline = time.time() + 60
        while server.log().count("Connected from") < connected + flood and time.time() < deadline:
            time.sleep(0.05)
        taken = server.log().count("Connected from") - connected
        check(taken == flood, f"{name}: {taken} of {flood} connections taken\n{server.notable_log()}")
        result = server.ssh("admin", args=["-o", "LogLevel=error"], command=["true"], timeout=40)
        took = time.time() - started
        log = server.notable_log()
        for s in socks:
            s.close()
        check("Accepted password/pam for user admin " in log,
              f"{name}: no sign-in: {result.stderr!r}\n{log}")
        # Logged, but not for every connection closed.
        closings = log.count(closing)
        check(1 <= closings <= took + 2, f"{name}: {closings} closing lines in {took:.1f} s\n{log}")
        print(f"{name}: {flood} silent connections, a right sign-in {took:.1f} s after the first; "
              f"{closings} lines about closing")
        check(server.proc.poll() is None, f"{name}: server ended")
        server.stop()


def descriptor_limit_is_raised(tmp):
    program = os.path.join(BIN, "viva-zuru-test-build")
    server = Server(tmp, ["-s", "/nonexistent"], program=wrapper(
        tmp, "limited", f'exec prlimit --nofile=256:4096 {program} "$@"'))
    with open(f"/proc/{server.proc.pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    check(line.split()[3:5] == ["4096", "4096"], line)


TESTS = {
    "saved_key_is_reused": saved_key_is_reused,
    "key_files_of_every_format": key_files_of_every_format,
    "banner_and_connection_lines": banner_and_connection_lines,
    "exit_statuses": exit_statuses,
    "descriptor_limit": descriptor_limit,
    "stderr_reader_gone": stderr_reader_gone,
    "stalled_stderr_reader": stalled_stderr_reader,
    "fatal_accept_error_ends_at_once": fatal_accept_error_ends_at_once,
    "sign_in_time_limit": sign_in_time_limit,
    "descriptor_limit_is_raised": descriptor_limit_is_raised,
    "flood_of_silent_connections": flood_of_silent_connections,
}

if __name__ == "__main__":
    main(TESTS)

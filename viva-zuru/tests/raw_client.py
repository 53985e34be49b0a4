"""A raw SSH client (paramiko) for the protocol corners the OpenSSH client
never reaches: names and answers holding NUL bytes, methods left after a
failure, data sent past the channel window, a client that stops reading."""
import os
import signal
import socket
import subprocess
import sys
import time

import paramiko
from paramiko.common import cMSG_CHANNEL_DATA
from paramiko.message import Message


def connect(server):
    """A transport past key exchange, not signed in."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    return t


def methods_left(t, user):
    """The methods the server lists after a "none" request."""
    try:
        t.auth_none(user)
    except paramiko.BadAuthenticationType as e:
        return e.allowed_types
    return ["none accepted"]


def sign_in(t, method, user, password):
    """True when the server accepts; `password` may hold any character."""
    try:
        if method == "password":
            t.auth_password(user, password)
        else:
            t.auth_interactive(user, lambda title, text, prompts: [password] * len(prompts))
    except paramiko.AuthenticationException:
        return False
    return t.is_authenticated()


def shell(t):
    chan = t.open_session(timeout=10)
    chan.get_pty()
    chan.invoke_shell()
    return chan


def read_until(chan, text, timeout=10):
    chan.settimeout(timeout)
    data = b""
    while text not in data:
        data += chan.recv(4096)
    return data


def send_ignoring_window(t, chan, data):
    """One channel data message, whatever window the server granted."""
    m = Message()
    m.add_byte(cMSG_CHANNEL_DATA)
    m.add_int(chan.remote_chanid)
    m.add_string(data)
    t._send_user_message(m)


# The largest window SSH can grant: 4 GiB less one byte.
HUGE_WINDOW = (1 << 32) - 1


def stalled_reader(server, user="admin", password="secret"):
    """A client that grants a 4 GiB window to a shell and then stops reading
    once output flows: a process of its own, stopped with SIGSTOP, so that
    nothing reads its socket any more. Returns once the buffers on the way
    are full (its receive queue no longer grows); the caller kills it."""
    proc = subprocess.Popen([sys.executable, __file__, "stalled", str(server.port), user, password],
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline().split()
    if line[:1] != [b"reading"]:
        proc.kill()
        raise RuntimeError(f"stalled reader did not start: {line!r}")
    os.kill(proc.pid, signal.SIGSTOP)
    port = int(line[1])
    last, since, deadline = -1, time.time(), time.time() + 60
    while time.time() < deadline and time.time() - since < 1:
        queued = receive_queue(port)
        if queued != last:
            last, since = queued, time.time()
        time.sleep(0.05)
    return proc


def receive_queue(port):
    """Bytes waiting in the receive queue of the local TCP socket on `port`."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return -1


def _stalled(port, user, password):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    t.auth_password(user, password)
    chan = t.open_session(window_size=HUGE_WINDOW, timeout=10)
    chan.get_pty()
    chan.invoke_shell()
    chan.settimeout(10)
    chan.recv(1)
    print("reading", sock.getsockname()[1], flush=True)
    time.sleep(3600)


if __name__ == "__main__" and sys.argv[1] == "stalled":
    _stalled(int(sys.argv[2]), sys.argv[3], sys.argv[4])

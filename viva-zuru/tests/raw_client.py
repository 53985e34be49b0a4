"""A raw SSH client (paramiko) for the protocol corners the OpenSSH client
never reaches: names and answers holding NUL bytes, transport messages
between sign-in packets, methods left after a failure, data sent past the
channel window, a client that stops reading."""
import os
import signal
import socket
import subprocess
import sys
import time

import paramiko
from paramiko.common import (MSG_SERVICE_REQUEST, MSG_USERAUTH_INFO_RESPONSE, MSG_USERAUTH_REQUEST,
                             cMSG_CHANNEL_DATA, cMSG_DEBUG, cMSG_GLOBAL_REQUEST, cMSG_IGNORE,
                             cMSG_UNIMPLEMENTED)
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


# Transport messages a client may send at any time, as PuTTY pads every
# packet that carries a password with an ignored one.
BETWEEN = ("nothing", "ignore", "debug", "unimplemented")
# Messages that libssh takes only once the user is signed in.
AFTER_SIGN_IN = ("keep-alive", "re-key")


def message_of(kind):
    """One transport message of `kind` (from BETWEEN or "keep-alive")."""
    m = Message()
    if kind == "ignore":
        m.add_byte(cMSG_IGNORE)
        m.add_string(b"\0" * 17)
    elif kind == "debug":
        m.add_byte(cMSG_DEBUG)
        m.add_boolean(False)
        m.add_string("padding")
        m.add_string("")
    elif kind == "unimplemented":
        m.add_byte(cMSG_UNIMPLEMENTED)
        m.add_int(3)
    elif kind == "keep-alive":
        m.add_byte(cMSG_GLOBAL_REQUEST)
        m.add_string("keepalive@openssh.com")
        m.add_boolean(True)
    return m


def with_fields(m, language, submethods):
    """A keyboard-interactive request `m` with the language tag and the
    submethods given instead of paramiko's (bytes or text each)."""
    r = Message(m.asbytes())
    r.get_byte()
    user, service, method = r.get_string(), r.get_string(), r.get_string()
    if method != b"keyboard-interactive":
        return m
    out = Message()
    out.add_byte(bytes([MSG_USERAUTH_REQUEST]))
    for field in (user, service, method, language, submethods):
        out.add_string(field)
    return out


def sign_in(t, method, user, password, before_request="nothing", before_answer="nothing",
            fields=None, service_request=True):
    """True when the server accepts; `password` may hold any character. The
    transport message `before_request` goes right before the packet that
    carries the name (and the password), `before_answer` right before the
    one that carries the keyboard-interactive answer; "re-key" starts a key
    exchange before the sign-in starts. `fields`: the language tag and the
    submethods of a keyboard-interactive request (paramiko sends both
    empty). Without `service_request` the client goes on as if the server
    had accepted its request for the sign-in service, which it never
    sends; method "none" sends only a request of that method."""
    send = t._send_message
    padding = {MSG_USERAUTH_REQUEST: before_request, MSG_USERAUTH_INFO_RESPONSE: before_answer}

    def padded(m):
        if not service_request and m.asbytes()[0] == MSG_SERVICE_REQUEST:
            accept = Message()
            accept.add_string("ssh-userauth")
            accept.rewind()
            t.auth_handler._parse_service_accept(accept)
            return
        kind = padding.get(m.asbytes()[0], "nothing")
        if kind != "nothing":
            send(message_of(kind))
        if fields and m.asbytes()[0] == MSG_USERAUTH_REQUEST:
            m = with_fields(m, *fields)
        send(m)

    try:
        if before_request == "re-key":
            methods_left(t, user)
            t.renegotiate_keys()
            padding[MSG_USERAUTH_REQUEST] = "nothing"
        t._send_message = padded
        if method == "password":
            t.auth_password(user, password)
        elif method == "none":
            t.auth_none(user)
        else:
            t.auth_interactive(user, lambda title, text, prompts: [password] * len(prompts))
    except paramiko.AuthenticationException:
        return False
    finally:
        t._send_message = send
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

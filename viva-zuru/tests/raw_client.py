"""A raw SSH client (paramiko) for the protocol corners the OpenSSH client
never reaches: names and answers holding NUL bytes, methods left after a
failure, data sent past the channel window."""
import socket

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

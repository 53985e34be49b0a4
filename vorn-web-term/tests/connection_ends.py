#!/usr/bin/env python3
"""How the server ends connections, each way it can: prints one line per
case, its name, what the client saw before the end, and how the TLS
connection ended ("close_notify", "eof without close_notify", "reset", or
"open" when it did not end within 10 s).
Usage: connection_ends.py PORT (a server with -a none and a terminal whose
program exits at once)."""
import sys

from wire import (END_STREAM, GOAWAY, HEADERS, PREFACE, Frames, connect, frame, read_to_end,
                  request_block, settings, ws_read, ws_send, ws_upgrade)

port = int(sys.argv[1])


def h2_frames_to_end(s):
    """The kinds of frame seen (HEADERS, GOAWAY), and how it ended."""
    frames, seen = Frames(s), []
    while (f := frames.next()) is not None:
        name = {HEADERS: "headers", GOAWAY: "goaway"}.get(f[0])
        if name and name not in seen:
            seen.append(name)
    return "+".join(seen) or "-", frames.closed


def h2_finished():
    """The client says GOAWAY after its request: the server ends too."""
    s = connect(port)
    s.sendall(PREFACE + settings() + frame(HEADERS, END_STREAM | 0x4, 1, request_block("/")) +
              frame(GOAWAY, 0, 0, bytes(8)))  # no stream of ours, no error
    return h2_frames_to_end(s)


def h2_idle():
    s = connect(port)
    s.sendall(PREFACE + settings())
    return h2_frames_to_end(s)


def websocket(path, answer_close=False):
    """The opcodes the server sent, and how the connection ended."""
    s = connect(port, alpn="http/1.1")
    if ws_upgrade(s, path) != 101:
        return "refused", ""
    ops = []
    while True:
        try:
            op, payload = ws_read(s)
        except (EOFError, OSError):
            break
        ops.append({1: "text", 8: "close"}.get(op, str(op)))
        if op == 8:
            if answer_close:
                ws_send(s, 8, payload[:2])
            break
    return "+".join(ops), read_to_end(s)[1]


def anonymous_token():
    s = connect(port, alpn="http/1.1")
    ws_upgrade(s, "/admin?open")
    while True:
        op, payload = ws_read(s)
        if payload.startswith(b"j"):
            return payload[1:].decode()


cases = [
    ("h2-finished", h2_finished),
    ("h2-idle", h2_idle),
    ("ws-no-token", lambda: websocket("/wsterm/0")),
    ("ws-admin", lambda: websocket("/admin?open")),
    ("ws-terminal", lambda: websocket("/wsterm/0?token=" + anonymous_token(), answer_close=True)),
]
for name, case in cases:
    seen, how = case()
    print(name, seen, how)

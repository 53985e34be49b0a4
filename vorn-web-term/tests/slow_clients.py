#!/usr/bin/env python3
"""Clients that take their replies slowly or not at all, for the limits
test. Usage: slow_clients.py PORT MODE [ARGS]; each mode prints one line.

  stall h1|h2 WAIT_S   asks for 10 copies of the 1 MB source map (HTTP/1.1
                       pipelined, or HTTP/2 with all the credit it could
                       want), reads nothing for WAIT_S, then reads to the
                       end: "whole" or "cut", and how the connection ended
  no-credit WAIT_S     HTTP/2: asks for xterm.js, reads everything but gives
                       no flow-control credit, PINGs twice a second: the
                       seconds until the server closed (or "open" after
                       WAIT_S), "goaway" if it said so, and how it closed
  slow h1|h2 SECONDS   takes six copies of xterm.js.map (HTTP/1.1) or
                       xterm.js (HTTP/2, credit given piece by piece) over
                       about SECONDS: the body bytes received, then "end"
                       if the connection ended cleanly (HTTP/2: after a
                       line "receiving" once the first piece came)
  steady h1|h2 PATH RATE [WINDOW]
                       asks once for PATH over a link of RATE bytes a
                       second, so that the server's socket holds the rest;
                       HTTP/2 gives WINDOW bytes of credit (default: all
                       it could want) and gives it back once all of it has
                       crossed: a line "receiving" once the reply has
                       begun, then the body bytes received and "end" if
                       the whole reply came (else how the server ended)
  hold N WAIT_S URL    N stalled connections (half HTTP/1.1, half HTTP/2),
                       then after WAIT_S curl fetches URL: its status and
                       the seconds it took
"""
import subprocess
import sys
import time

from wire import (DATA, END_STREAM, GOAWAY, HEADERS, PING, PREFACE, ACK, Frames, SlowLink, connect,
                  frame, read_to_end, request_block, settings, window_update)

MAP, JS = "/dist/xterm.js.map", "/dist/xterm.js"
MAP_SIZE, JS_SIZE = 1093821, 282870
port, mode = int(sys.argv[1]), sys.argv[2]


def stalled(version, timeout=10):
    """A connection whose ten large replies are never read."""
    if version == "h1":
        s = connect(port, timeout, alpn="http/1.1", rcvbuf=65536)
        s.sendall(f"GET {MAP} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * 10)
    else:
        s = connect(port, timeout, rcvbuf=65536)
        big = 2**31 - 1
        s.sendall(PREFACE + settings(initial_window_size=big) + window_update(0, big - 65535) +
                  b"".join(frame(HEADERS, END_STREAM | 0x4, 1 + 2 * i, request_block(MAP))
                           for i in range(10)))
    return s


if mode == "stall":
    version, wait = sys.argv[3], float(sys.argv[4])
    s = stalled(version)
    time.sleep(wait)
    s.settimeout(10)
    got, how = read_to_end(s)
    # Heads and frame headers come on top of the bodies.
    print("whole" if got >= 10 * MAP_SIZE else "cut", how)

elif mode == "no-credit":
    wait = float(sys.argv[3])
    s = connect(port)
    s.sendall(PREFACE + settings() + frame(HEADERS, END_STREAM | 0x4, 1, request_block(JS)))
    s.settimeout(0.5)
    frames, start, goaway = Frames(s), time.monotonic(), False
    while time.monotonic() - start < wait:
        try:
            f = frames.next()
        except TimeoutError:
            s.sendall(frame(PING, 0, 0, b"keepopen"))
            continue
        if f is None:
            break
        goaway |= f[0] == GOAWAY
    took = time.monotonic() - start
    print(f"{took:.1f}" if frames.closed else "open", "goaway" if goaway else "-",
          frames.closed or "")

elif mode == "slow":
    version, seconds = sys.argv[3], float(sys.argv[4])
    got = 0
    if version == "h1":
        # Six copies, more than the kernel's buffers hold, so the server
        # waits for the reader.
        s = connect(port, alpn="http/1.1", rcvbuf=131072)
        s.sendall(f"GET {MAP} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * 5 +
                  f"GET {MAP} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        step, replies = int(6 * MAP_SIZE / seconds / 10), b""
        s.settimeout(30)
        # The longest time without data, the end's wait included: a machine
        # too busy to carry the data on time shows here.
        last, pause = time.monotonic(), 0.0
        try:
            while True:  # `step` bytes every tenth of a second
                taken = len(replies)
                while len(replies) - taken < step and (data := s.recv(step)):
                    replies += data
                    pause, last = max(pause, time.monotonic() - last), time.monotonic()
                if len(replies) - taken < step:
                    break
                time.sleep(0.1)
            how = "end"
        except OSError as e:
            how = type(e).__name__
        pause = max(pause, time.monotonic() - last)
        print(f"slow h1: at most {pause:.2f} s without data", file=sys.stderr)
        while replies:
            head, _, replies = replies.partition(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
            got += len(replies[:length])
            replies = replies[length:]
        print(got, how)
    else:
        s = connect(port)
        # The first 16 KiB of credit comes with the request, the rest in
        # steps: the reply waits for each.
        s.sendall(PREFACE + settings(initial_window_size=16384) +
                  frame(HEADERS, END_STREAM | 0x4, 1, request_block(JS)))
        step = int(JS_SIZE / seconds / 10)
        frames, ended = Frames(s), False
        while not ended and (f := frames.next()) is not None:
            if f[0] == DATA and f[2] == 1:
                if not got:
                    print("receiving", flush=True)
                got += len(f[3])
                ended = bool(f[1] & END_STREAM)
                # The stream's last frame needs no credit back; the idle
                # connection may be closed by now to make room.
                if f[3] and not ended:
                    time.sleep(0.1 * len(f[3]) / step)
                    s.sendall(window_update(0, len(f[3])) + window_update(1, len(f[3])))
        print(got, "end" if ended else frames.closed or "-")

elif mode == "steady":
    version, path, rate = sys.argv[3], sys.argv[4], float(sys.argv[5])
    window = int(sys.argv[6]) if len(sys.argv) > 6 else 2**31 - 1
    s = SlowLink(port, rate, alpn="http/1.1" if version == "h1" else "h2")
    if version == "h1":
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    else:
        more = window_update(0, window - 65535) if window > 65535 else b""
        s.sendall(PREFACE + settings(initial_window_size=window) + more +
                  frame(HEADERS, END_STREAM | 0x4, 1, request_block(path)))
    buf, got, length, credit, ended = b"", 0, None, 0, False
    while not ended and not s.closed:
        buf += s.recv()
        if version == "h1":
            if length is None and b"\r\n\r\n" in buf:
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                print("receiving", flush=True)
            if length is not None:
                got, buf = got + len(buf), b""
                ended = got >= length
        while version == "h2" and len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            kind, flags, sid, payload = buf[3], buf[4], int.from_bytes(buf[5:9], "big"), buf[9:9 + n]
            buf = buf[9 + n:]
            if kind == HEADERS and sid == 1:
                print("receiving", flush=True)
            if kind == DATA and sid == 1:
                got, credit = got + len(payload), credit + len(payload)
                ended = bool(flags & END_STREAM)
                if credit >= window and not ended:
                    s.sendall(window_update(0, credit) + window_update(1, credit))
                    credit = 0
    print(got, "end" if ended else s.closed)

elif mode == "hold":
    count, wait, url = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    held = []
    for i in range(count):
        try:
            held.append(stalled("h1" if i % 2 else "h2", timeout=3))
        except OSError:
            pass  # a server that is locked out shows below
    time.sleep(wait)
    start = time.monotonic()
    code = subprocess.run(["curl", "-sk", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", url],
                          capture_output=True, text=True).stdout
    print(code, f"{time.monotonic() - start:.1f}")

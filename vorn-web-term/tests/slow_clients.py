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
  hold N WAIT_S URL    N stalled connections (half HTTP/1.1, half HTTP/2),
                       then after WAIT_S curl fetches URL: its status and
                       the seconds it took
"""
import subprocess
import sys
import time

from wire import (DATA, END_STREAM, GOAWAY, HEADERS, PING, PREFACE, ACK, Frames, connect,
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
        s.settimeout(10)
        try:
            while True:  # `step` bytes every tenth of a second
                taken = len(replies)
                while len(replies) - taken < step and (data := s.recv(step)):
                    replies += data
                if len(replies) - taken < step:
                    break
                time.sleep(0.1)
            how = "end"
        except OSError as e:
            how = type(e).__name__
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
                if f[3]:
                    time.sleep(0.1 * len(f[3]) / step)
                    s.sendall(window_update(0, len(f[3])) + window_update(1, len(f[3])))
        print(got, "end" if ended else frames.closed or "-")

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

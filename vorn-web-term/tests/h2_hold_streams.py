#!/usr/bin/env python3
"""A client that tries to hold the server's memory over HTTP/2: CONNECTIONS
connections each start 128 requests and never finish them (no END_STREAM),
each request's header list inflated through HPACK back-references to just
under the 16 KiB that the server allows a request ("big": a 4000-byte field
referred to again and again; "small": a two-byte field), and every
connection sends a PING every PING_S seconds to look alive.

Prints four figures: the server's resident memory (KiB) before, once it has
taken every frame (it answered a PING sent after them), and SETTLE_S seconds
after it closed the last connection; then the longest time (s) a connection
stayed open after its first request (or "open" when one outlived WAIT_S).
Usage: h2_hold_streams.py PORT SERVER_PID CONNECTIONS big|small PING_S WAIT_S SETTLE_S"""
import selectors
import ssl
import sys
import time

from wire import (END_HEADERS, LAST_ADDED, PING, PREFACE, ACK, Frames, connect, frame,
                    new_field, request_block)

port, pid, count, shape = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
ping_s, wait_s, settle_s = float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])


def rss():
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


# HPACK counts a field as name + value + 32 bytes; stay under 16 KiB.
if shape == "big":
    added, refs = new_field("x", "a" * 4000), 4
else:
    added, refs = new_field("x", "y"), 470


def requests():
    out = []
    for i in range(128):
        block = request_block() + (added if i == 0 else b"") + LAST_ADDED * refs
        out.append(frame(1, END_HEADERS, 1 + 2 * i, block))
    return b"".join(out)


before = rss()
conns = []
for _ in range(count):
    c = connect(port)
    c.sendall(PREFACE + frame(4, 0, 0) + requests())
    conns.append((c, time.monotonic()))
# The server has read everything once it answers a PING sent after it.
for c, _ in conns:
    c.sendall(frame(PING, 0, 0, b"12345678"))
    frames = Frames(c)
    while (f := frames.next()) is not None and not (f[0] == PING and f[1] & ACK):
        pass
during = rss()

sel = selectors.DefaultSelector()
for c, started in conns:
    c.setblocking(False)
    sel.register(c, selectors.EVENT_READ, started)
longest, end, next_ping = 0.0, time.monotonic() + wait_s, time.monotonic() + ping_s


def closed(c, started):
    global longest
    longest = max(longest, time.monotonic() - started)
    sel.unregister(c)
    c.close()


while sel.get_map() and time.monotonic() < end:
    for key, _ in sel.select(timeout=0.2):
        c = key.fileobj
        try:
            while c.recv(65536):
                if not c.pending():
                    break
            else:
                closed(c, key.data)
        except ssl.SSLWantReadError:
            pass
        except OSError:
            closed(c, key.data)
    if time.monotonic() >= next_ping:
        next_ping += ping_s
        for key in list(sel.get_map().values()):
            try:
                key.fileobj.sendall(frame(PING, 0, 0, b"87654321"))
            except OSError:  # a full buffer, or closed: seen by the reads
                pass
still_open = bool(sel.get_map())
time.sleep(settle_s)
print(before, during, rss(), "open" if still_open else f"{longest:.1f}")

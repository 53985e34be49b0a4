#!/usr/bin/env python3
"""Clients that each ask once for a large reply and never read it, while
they keep their connection open. Usage:

  unread_replies.py PORT COUNT h1|h2 WAIT_S

Waits until the server has ended every connection and its sockets hold
nothing more, or WAIT_S after the requests went out. Prints one line: the
kernel's TCP memory (/proc/net/sockstat, all sockets of the machine, in
KiB) before, at its peak and at the end of the wait; then what the sockets
of PORT still held to send then (KiB, from ss: the connections and those
closed but not yet gone); then how many of the COUNT connections the
server had ended by then."""
import socket
import subprocess
import sys
import time

from wire import END_HEADERS, END_STREAM, HEADERS, PREFACE, connect, frame, request_block, settings

MAP = "/dist/xterm.js.map"
port, count, version, wait = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
PAGE_KIB = 4


def tcp_memory():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * PAGE_KIB
    return 0


def queued_kib():
    """Send queues of the server's sockets, open or orphaned."""
    out = subprocess.run(["ss", "-tnHO", "state", "all", f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    total = 0
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].isdigit():
            total += int(fields[2])
    return total // 1024


def ended(sock):
    """The server has ended the connection: FIN or reset seen (the state is
    the first byte of TCP_INFO; 1 is established)."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != 1
    except OSError:
        return True


before = tcp_memory()
held = []
for _ in range(count):
    s = connect(port, alpn="http/1.1" if version == "h1" else "h2", rcvbuf=4096)
    if version == "h1":
        s.sendall(f"GET {MAP} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    else:
        s.sendall(PREFACE + settings(initial_window_size=2**31 - 1) +
                  frame(8, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big")) +
                  frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(MAP)))
    held.append(s)
start = time.monotonic()
peak = before
while time.monotonic() - start < wait:
    peak = max(peak, tcp_memory())
    if sum(ended(s) for s in held) == count and queued_kib() == 0:
        break
    time.sleep(0.2)
print(before, peak, tcp_memory(), queued_kib(), sum(ended(s) for s in held))

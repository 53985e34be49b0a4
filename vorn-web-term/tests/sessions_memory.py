#!/usr/bin/env python3
"""Server memory around a burst of terminal sessions that each make it hold
a large message, for the limits test. Usage:

  sessions_memory.py PORT PID COUNT [BACK_KIB]

Signs in anonymously (the server runs with `-a none`), opens COUNT sessions
of terminal 0 that each send one 1 MB input message, closes them all and
waits, without any other connection, until the server's resident size is
within BACK_KIB of what it was before (10 s at most; without BACK_KIB not
at all). Prints that size in KiB before, with the sessions open and
after."""
import sys
import time

from wire import connect, ws_read, ws_send, ws_upgrade

port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
back = int(sys.argv[4]) if len(sys.argv) > 4 else None


def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


admin = connect(port, alpn="http/1.1")
assert ws_upgrade(admin, "/admin") == 101
token = ""
while not token:
    _, message = ws_read(admin)
    if message[:1] == b"j":
        token = message[1:].decode()
admin.close()
before = rss()
sessions = []
for _ in range(count):
    s = connect(port, alpn="http/1.1")
    assert ws_upgrade(s, f"/wsterm/0?token={token}") == 101
    ws_send(s, 1, b"d" + b"1" * 1000000)
    sessions.append(s)
time.sleep(2)
during = rss()
for s in sessions:
    s.close()
closed = time.monotonic()
while back is not None and rss() - before >= back and time.monotonic() - closed < 10:
    time.sleep(0.1)
print(before, during, rss())

"""A terminal page on a small TCP window that takes output slowly, so that
the server's buffers stay full and the program waits on a full terminal,
and then stops reading as the program ends.

Usage: slow_page.py PORT COUNT SERVER_PID PAUSES
The program is `seq 1 COUNT; echo done`. Near the end the page reads
slowly, looking every 10 ms whether the program's process has ended; once
it has, the page pauses:
PAUSES is a "+"-separated list of seconds (a pause after the first comes
once 8 kB more have been read), or "never": it stops reading for good.

Prints one line. After pauses that end: "whole" when every number and
"done" arrived, else where the output broke off, then the close frame's
code and reason ("code 4001 Program Exited", or "dropped" without one).
After "never": the seconds from the pause until the server closed its side
of the connection."""
import os
import socket
import ssl
import sys
import time

from wire import connect, ws_read, ws_upgrade

port, count, server = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
pauses = None if sys.argv[4] == "never" else [float(p) for p in sys.argv[4].split("+")]
# seq's output through the terminal, line ends made \r\n, then "done".
# From this many bytes before the end the page reads slowly, so that the
# program waits on a full terminal while the server's send buffer is full.
TRICKLE_FROM = 256 * 1024
# The first pause comes once this much more has been read after the
# program's end: the send pending then goes, and the server is draining
# the terminal when the page stops.
AFTER_END = 8000
# Slowly: this many bytes every 10 ms at most.
TRICKLE_STEP = 16 * 1024
expected = b"".join(b"%d\r\n" % i for i in range(1, count + 1)) + b"done\r\n"


def token():
    s = connect(port, alpn="http/1.1")
    assert ws_upgrade(s, "/admin?token=null&open") == 101
    while True:
        _, payload = ws_read(s)
        if payload.startswith(b"j"):
            s.close()
            return payload[1:].decode()


def program_runs():
    """Whether the server has a child process that has not ended."""
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError, ValueError):
            continue
        if int(fields[1]) == server and fields[0] != "Z":
            return True
    return False


def server_side_open(client):
    """Whether the server still holds its end of this connection open: its
    socket is established (a closed one is in FIN-WAIT, its FIN stuck
    behind the data that the window does not let through)."""
    local = client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            here, there, state = line.split()[1:4]
            if (int(here.split(":")[1], 16) == port and int(there.split(":")[1], 16) == local
                    and state == "01"):
                return True
    return False


def small_window():
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    return context.wrap_socket(raw, suppress_ragged_eofs=False)


s = small_window()
assert ws_upgrade(s, f"/wsterm/0?token={token()}") == 101
out, closing, ended, next_pause, checked = bytearray(), "dropped", False, 0, 0
try:
    while True:
        if not ended and len(out) >= max(len(expected) - TRICKLE_FROM, checked + TRICKLE_STEP):
            time.sleep(0.01)
            ended, checked = not program_runs(), len(out)
            if ended:
                next_pause = len(out) + AFTER_END
        if ended and pauses is None:
            start = time.monotonic()
            while server_side_open(s) and time.monotonic() - start < 120:
                time.sleep(0.05)
            print(f"{time.monotonic() - start:.1f}")
            sys.exit(0)
        if ended and pauses and len(out) >= next_pause:
            time.sleep(pauses.pop(0))
            next_pause = len(out) + 8000
        opcode, payload = ws_read(s)
        if opcode == 8:
            code = int.from_bytes(payload[:2], "big")
            closing = f"code {code} {payload[2:].decode()}"
            break
        if payload.startswith(b"d"):
            out += payload[1:]
except (EOFError, ConnectionError, ssl.SSLError, socket.timeout):
    pass
if out == expected:
    print("whole", closing)
else:
    i = next((i for i, (a, b) in enumerate(zip(out, expected)) if a != b), min(len(out), len(expected)))
    print(f"broke off at byte {i} of {len(expected)} (got {len(out)}): "
          f"{bytes(out[max(0, i - 12):i + 12])!r}", closing)

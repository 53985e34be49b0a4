#!/usr/bin/python3
"""Benchmark helper (not a test): N connections to the SSH server on PORT
that connect and say nothing, held open, then one right sign-in for USER.
Prints the server's threads, address space (MB) and resident memory (MB)
once the flood stopped growing them, the seconds the right sign-in took and
whether it got in ("ok", or what the client saw). The address space is
VmSize, or for a 32-bit program under qemu what the guest has mapped of its
4 GiB (qemu reserves all of it at start; the gaps left are large mappings
without access).
Usage: bench_silent_flood.py PORT PID USER PASSWORD N"""
import os
import resource
import socket
import sys
import time

import paramiko


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def address_space_mb(pid):
    if "qemu" not in os.readlink(f"/proc/{pid}/exe"):
        return int(status(pid)["VmSize"]) // 1024
    mapped = 0
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end > 1 << 32 or (fields[1] == "---p" and end - start > 1 << 20):
                continue
            mapped += end - start
    return mapped >> 20


def main():
    port, pid, user, password, n = sys.argv[1:6]
    port, pid, n = int(port), int(pid), int(n)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1024), hard))
    socks = []
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        except OSError:
            break
    # The server takes them in its own time: wait until its threads stop
    # changing for two seconds.
    last, since = None, time.monotonic()
    while time.monotonic() - since < 2:
        now = status(pid)["Threads"]
        if now != last:
            last, since = now, time.monotonic()
        time.sleep(0.1)
    st = status(pid)
    space = address_space_mb(pid)
    started = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        t = paramiko.Transport(sock)
        t.start_client(timeout=60)
        t.auth_password(user, password)
        answer = "ok"
        t.close()
    except Exception as e:  # what the client saw is the figure
        answer = type(e).__name__
    took = time.monotonic() - started
    for s in socks:
        s.close()
    print(f"{len(socks)} {st['Threads']} {space} {int(st['VmRSS']) // 1024} {took:.2f} {answer}")


if __name__ == "__main__":
    main()

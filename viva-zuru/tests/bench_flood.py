#!/usr/bin/python3
"""Benchmark helper (not a test): N wrong passwords for USER sent at once to
the SSH server on PORT (from 127.0.0.1, or with "spread" each from an
address of its own in 127.0.1.0/24 and up), then one right sign-in from
127.0.0.2, another client. Prints the server's peak resident memory (MB,
sampled every 10 ms from /proc/PID/status) from the first wrong password to
the last answer, and the seconds the right sign-in took (from its
connection to its answer).
Usage: bench_flood.py PORT PID USER PASSWORD N [spread]"""
import socket
import sys
import threading
import time

import paramiko


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def attempt(port, user, password, source, ready=None, go=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=300, source_address=(source, 0))
    t = paramiko.Transport(sock)
    try:
        t.start_client(timeout=300)
        if ready:
            ready.release()
            go.wait()
        started = time.monotonic()
        try:
            t.auth_password(user, password)
            ok = True
        except paramiko.AuthenticationException:
            ok = False
        return ok, time.monotonic() - started
    finally:
        t.close()


def main():
    port, pid, user, password, n = sys.argv[1:6]
    port, pid, n = int(port), int(pid), int(n)
    spread = sys.argv[6:] == ["spread"]
    ready = threading.Semaphore(0)
    go = threading.Event()
    errors = []

    def wrong(i):
        source = f"127.0.{1 + i // 250}.{1 + i % 250}" if spread else "127.0.0.1"
        try:
            attempt(port, user, "wrong-" + password, source, ready, go)
        except Exception as e:  # a refused or dropped connection still counts as sent
            errors.append(repr(e))

    threads = [threading.Thread(target=wrong, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    # Every wrong client is past its key exchange: the passwords go at once.
    for _ in range(n):
        ready.acquire()
    peak = rss_kb(pid)
    sampling = True

    def sample():
        nonlocal peak
        while sampling:
            peak = max(peak, rss_kb(pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    go.set()
    time.sleep(0.05)
    ok, took = attempt(port, user, password, "127.0.0.2")
    for t in threads:
        t.join(600)
    sampling = False
    sampler.join()
    print(f"{peak / 1024:.0f} {took:.2f} {'ok' if ok else 'refused'} {len(errors)}")


if __name__ == "__main__":
    main()

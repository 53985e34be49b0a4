#!/usr/bin/python3
"""Terminal output on its way to the client: nothing lost while keys are
exchanged anew."""
import os
import socket
import subprocess
import time

from harness import SSH_OPTS, Failure, Server, check, main
import raw_client

PASSDB = "admin:secret:kavu-like-sshd\n"


def device_shell(tmp, body, env=None):
    """A server in device mode whose device shell is the script `body`."""
    script = os.path.join(tmp, "shell")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o755)
    return Server(tmp, ["-s", "/nonexistent", "--vorn"],
                  env=dict(env or {}, VIVA_ZURU_TEST_VORNSH=script), passdb=PASSDB)


def numbers_in_order(out, count):
    """Checks that `out` holds the lines 1 to `count` of seq, each once and
    in order, and says where they are not."""
    lines = out.split(b"\r\n")
    numbers = [int(l) for l in lines if l.isdigit()]
    if numbers == list(range(1, count + 1)):
        return
    gaps = []
    expected = 1
    for n in numbers:
        if n != expected:
            gaps.append((expected, n))
        expected = n + 1
    raise Failure(f"{len(numbers)} of {count} lines, {len(set(numbers))} different; "
                  f"first breaks (expected, got): {gaps[:5]}")


def through_paramiko(server, count, renegotiations):
    t = raw_client.connect(server)
    check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in")
    chan = raw_client.shell(t)
    chan.settimeout(30)
    out = bytearray()
    step = count * 7 // (renegotiations + 1)
    done = 0
    while not out.endswith(b"done\r\n"):
        try:
            chunk = chan.recv(65536)
        except socket.timeout:
            # What arrived shows what was lost.
            break
        check(chunk, f"channel closed after {len(out)} bytes")
        out += chunk
        # Keys are exchanged anew from the client's side, with output on
        # its way, at steps through the output.
        if done < renegotiations and len(out) > step * (done + 1):
            t.renegotiate_keys()
            done += 1
    t.close()
    check(done == renegotiations, f"only {done} key exchanges")
    return bytes(out)


def through_openssh(server, count, _):
    path = os.path.join(server.tmp, "out")
    debug = os.path.join(server.tmp, "debug")
    with open(path, "wb") as f, open(debug, "wb") as d:
        ssh = subprocess.Popen(
            ["sshpass", "-p", "secret", "ssh", "-v", "-tt", "-o", "RekeyLimit=1M"] + SSH_OPTS +
            ["-p", str(server.port), "-l", "admin", "127.0.0.1"],
            stdin=subprocess.PIPE, stdout=f, stderr=d)
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(path, "rb") as f:
                out = f.read()
            if out.endswith(b"done\r\n"):
                break
            time.sleep(0.1)
        else:
            raise Failure(f"no end of output after {len(out)} bytes")
    finally:
        ssh.kill()
        ssh.wait()
    with open(debug, "rb") as f:
        exchanges = f.read().count(b"SSH2_MSG_NEWKEYS received")
    check(exchanges > 4, f"only {exchanges} key exchanges")
    return out


def output_survives_key_reexchange(tmp):
    # seq through a terminal while the client has the keys exchanged anew
    # several times: every line arrives, once and in order.
    cases = [
        ("paramiko, 6 forced key exchanges", through_paramiko, 600000, 6),
        # 1M of traffic per key: about 8 exchanges after the first.
        ("OpenSSH with RekeyLimit=1M", through_openssh, 1000000, None),
    ]
    for name, client, count, renegotiations in cases:
        server = device_shell(tmp, f"seq 1 {count}\nprintf 'done\\n'\nexec sleep 60\n")
        try:
            numbers_in_order(client(server, count, renegotiations), count)
        except Failure as e:
            raise Failure(f"{name}: {e}")
        finally:
            server.stop()


TESTS = {
    "output_survives_key_reexchange": output_survives_key_reexchange,
}

if __name__ == "__main__":
    main(TESTS)

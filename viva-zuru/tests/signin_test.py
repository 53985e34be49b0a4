#!/usr/bin/python3
"""Sign-in of viva-zuru through PAM (pam_wrapper + pam_matrix and a test
module), by password and keyboard-interactive, with the real ssh client."""
import os
import re
import socket
import subprocess
import sys
import threading
import time

import paramiko

from harness import (BIN, SSH_OPTS, main, Failure, Server, check, read_until, run_tests,
                     wait_for_file)
import raw_client

PASSDB = ("admin:secret:kavu-like-sshd\nadmin:secret:remote-access\n"
          "shellonly:pw:kavu-like-sshd\nportonly:pw:remote-access\n"
          "old:pw:kavu-like-sshd\n")
PEER = r"127\.0\.0\.1:\d+"


def attempt(server, user, password, method):
    # "true" asks for exec, which the server refuses: the client ends soon
    # after the sign-in either way.
    return server.ssh(user, password, args=["-o", "LogLevel=error"], method=method,
                      command=["true"])


def sign_in_lines(tmp):
    server = Server(tmp, ["-s", "/nonexistent", "-c", tmp + "/none.lua"], passdb=PASSDB)
    cases = [
        # user, password, method, accepted, PAM text when refused
        ("admin", "secret", "password", True, None),
        ("admin:3", "secret", "keyboard-interactive", True, None),
        ("admin:", "secret", "password", True, None),
        ("admin", "wrong", "password", False, "Authentication failure"),
        ("admin:3", "wrong", "keyboard-interactive", False, "Authentication failure"),
        # pam_matrix's service column: one service per user.
        ("shellonly", "pw", "password", True, None),
        ("shellonly:3", "pw", "password", False, None),
        ("portonly:3", "pw", "keyboard-interactive", True, None),
        ("portonly", "pw", "password", False, None),
        # Not the syntax: PAM is asked about nobody.
        ("admin:3x", "secret", "password", False, None),
    ]
    for user, password, method, accepted, text in cases:
        server.syslog_lines()
        before = server.log()
        attempt(server, user, password, method)
        end = "Disconnected from user" if accepted else "Disconnected from invalid user"
        server.wait_log(f"{end} {re.escape(user)} {PEER}\n", count=before.count(f"{end} {user} ") + 1)
        new = server.log()[len(before):]
        syslog = server.syslog_until(f"{end} {user} ")
        if accepted:
            check(re.search(f"INFO  viva-zuru\\] Accepted {method}/pam for user {re.escape(user)} {PEER}\n", new),
                  f"{user}: {new}")
            want = [("<38>", f"Accepted {method}/pam for user {user} "),
                    ("<38>", f"Disconnected from user {user} ")]
        else:
            m = re.search(f"ERROR viva-zuru\\] PAM error (.*) for user {re.escape(user)} {PEER}\n", new)
            check(m, f"{user}: {new}")
            if text:
                check(m.group(1) == text, f"{user}: PAM text {m.group(1)!r}")
            check("Accepted" not in new, new)
            want = [("<35>", f"PAM error {m.group(1)} for user {user} "),
                    ("<38>", f"Disconnected from invalid user {user} ")]
        got = [line for line in syslog if "Connected" not in line]
        check(len(got) == len(want), f"{user}: system log {got}")
        for line, (prio, part) in zip(got, want):
            check(line.startswith(prio) and part in line, f"{user}: {line!r} lacks {prio} {part}")


def pam_conversation(tmp):
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB,
                    pam_auth="info=psst radio env=FIRST=1 env=SECOND=two",
                    pam_account="expired=old")
    # The radio question must get "no", or the module refuses.
    result = attempt(server, "admin", "secret", "password")
    server.wait_log(f"Disconnected from user admin {PEER}\n")
    log = server.log()
    first = log.index("admin AV: FIRST=1")
    check(first < log.index("admin AV: SECOND=two") < log.index("Accepted password/pam"), log)
    check("INFO  viva-zuru::auth] admin AV: FIRST=1\n" in log, log)
    # The info text is shown and logged nowhere.
    check("psst" not in log and b"psst" not in result.stderr + result.stdout, "info text leaked")

    attempt(server, "old", "pw", "keyboard-interactive")
    server.wait_log(f"Disconnected from invalid user old {PEER}\n")
    check(re.search(f"PAM error User account has expired for user old {PEER}", server.log()),
          server.log())


def warn_level_still_writes_system_log(tmp):
    server = Server(tmp, ["-s", "/nonexistent", "--debug-level", "warn"], passdb=PASSDB)
    server.syslog_lines()
    attempt(server, "admin", "secret", "password")
    lines = server.syslog_until("Disconnected from user admin")
    check(any(l.startswith("<38>") and "Accepted password/pam for user admin " in l for l in lines),
          f"system log: {lines}")
    check("Accepted" not in server.log() and "INFO" not in server.log(), server.log())


def slow_pam_holds_only_its_connection(tmp):
    # The user "slow"'s check holds until the test lets it end: another
    # connection signs in meanwhile.
    started_file, release_file = os.path.join(tmp, "check-started"), os.path.join(tmp, "release")
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB + "slow:pw:kavu-like-sshd\n",
                    pam_auth=f"slow=slow until={release_file} started={started_file}")
    slow = subprocess.Popen(["sshpass", "-p", "pw", "ssh"] + SSH_OPTS + [
        "-o", "PreferredAuthentications=password", "-o", "LogLevel=error",
        "-p", str(server.port), "-l", "slow", "127.0.0.1", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(wait_for_file(started_file, 20), "the slow check never started")
        attempt(server, "admin", "secret", "password")
        server.wait_log("Accepted password/pam for user admin ")
        check(slow.poll() is None and "for user slow" not in server.log(),
              f"the slow sign-in ended first: {server.log()}")
    finally:
        with open(release_file, "w"):
            pass
    slow.wait(20)
    server.wait_log("Accepted password/pam for user slow ")


def lines_of_sign_in(server, case, accepted, sign_in, user="admin"):
    """Runs `sign_in` on a new connection of `user`, checks that it is
    `accepted` or not, and returns the log lines of that connection, up to
    its disconnect line."""
    before = server.log()
    t = raw_client.connect(server)
    try:
        check(sign_in(t) == accepted, case)
    finally:
        t.close()
    end = "Disconnected from user" if accepted else "Disconnected from invalid user"
    server.wait_log(f"{end} {user} {PEER}\n", count=before.count(f"{end} {user} ") + 1)
    return server.log()[len(before):]


def sign_in_packet_shapes(tmp):
    # Clients may put transport messages between the packets of a sign-in
    # (PuTTY pads every password with an ignored message): they must not
    # spoil it. libssh hands names and answers over as C strings: a NUL
    # must not cut "secret\0junk" down to the right password, nor
    # "admin\0junk:3" down to a plain login, padded or not.
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB)
    kbd = "keyboard-interactive"
    cases = []  # method, before the request, before the answer, user, password, accepted
    for kind in raw_client.BETWEEN:
        cases.append(("password", kind, "nothing", "admin", "secret", True))
        cases.append((kbd, kind, "nothing", "admin", "secret", True))
        cases.append((kbd, "nothing", kind, "admin", "secret", True))
        cases.append((kbd, kind, kind, "admin", "secret", True))
    for before in ("nothing", "ignore", "debug"):
        cases += [
            ("password", before, "nothing", "admin", "secret\0junk", False),
            ("password", before, "nothing", "admin\0junk:3", "secret", False),
            (kbd, "nothing", before, "admin", "secret\0junk", False),
            (kbd, before, before, "admin\0junk:3", "secret", False),
        ]
    for method, before_request, before_answer, user, password, accepted in cases:
        case = f"{method} {user!r} {password!r}, {before_request} / {before_answer} before"
        new = lines_of_sign_in(server, case, accepted, lambda t: raw_client.sign_in(
            t, method, user, password, before_request, before_answer))
        if accepted:
            check(f"Accepted {method}/pam for user admin " in new, f"{case}: {new}")
        else:
            # PAM was not asked, and no line says it was.
            check("Accepted" not in new and "PAM" not in new and
                  re.search(f"WARN  viva-zuru\\] Refused {method} for user admin {PEER}: "
                            f"a NUL byte in the name or answer\n", new),
                  f"{case}: {new}")

    # A global request or a key re-exchange before the sign-in is over
    # breaks libssh's protocol rules: the connection ends at once, without
    # a PAM check; it must not wait for the client or the sign-in limit.
    cases = [("password", kind, "nothing") for kind in raw_client.AFTER_SIGN_IN]
    cases.append((kbd, "nothing", "keep-alive"))
    for method, before_request, before_answer in cases:
        before = server.log()
        t = raw_client.connect(server)
        started = time.time()
        try:
            got = raw_client.sign_in(t, method, "admin", "secret", before_request, before_answer)
        except (paramiko.SSHException, EOFError, ConnectionResetError):
            # Closed with the client's next packet unread: a reset.
            got = False
        server.wait_log(f"Disconnected from {PEER}\n", count=before.count("Disconnected from 127") + 1)
        took = time.time() - started
        t.close()
        new = server.log()[len(before):]
        case = f"{method}, {before_request} / {before_answer} before"
        check(not got and "PAM" not in new and "Accepted" not in new, f"{case}: {new}")
        check(took < 10, f"{case}: the connection lasted {took:.1f} s")


def keyboard_interactive_with_submethods(tmp):
    # A keyboard-interactive request may name submethods (OpenSSH's
    # KbdInteractiveDevices) and a language tag, which the server ignores:
    # they must not pass for the rest of a name cut at a NUL.
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB)
    for devices in ("pam", "bsdauth,pam", "bsdauth"):
        before = server.log()
        result = server.ssh("admin", args=["-o", "LogLevel=error", "-o",
                                           f"KbdInteractiveDevices={devices}"],
                            method="keyboard-interactive", command=["true"])
        server.wait_log(f"Disconnected from user admin {PEER}\n",
                        count=before.count("Disconnected from user admin ") + 1)
        new = server.log()[len(before):]
        check("Accepted keyboard-interactive/pam for user admin " in new and "PAM" not in
              new.replace("/pam ", ""), f"OpenSSH, devices {devices}: {new} {result.stderr}")
    cases = [  # user, language tag, submethods, accepted
        ("admin", "", "pam", True),
        ("admin", "", "bsdauth,pam", True),
        ("admin", "en-US", "", True),
        ("admin", "en-US", "pam", True),
        # As long as "\0junk:3" below: only the bytes tell them apart.
        ("admin", "", "bsdauth", True),
        # The ignored fields may hold anything.
        ("admin", "de\0x", b"pam\0\xff", True),
        ("admin\0junk:3", "", "", False),
        ("admin\0junk:3", "en-US", "pam", False),
        ("admin\0", "", "pam", False),
    ]
    for user, language, submethods, accepted in cases:
        case = f"{user!r}, language {language!r}, submethods {submethods!r}"
        new = lines_of_sign_in(server, case, accepted, lambda t: raw_client.sign_in(
            t, "keyboard-interactive", user, "secret", fields=(language, submethods)))
        if accepted:
            check("Accepted keyboard-interactive/pam for user admin " in new, f"{case}: {new}")
        else:
            check("Accepted" not in new and "PAM" not in new and
                  "Refused keyboard-interactive for user admin " in new, f"{case}: {new}")


def plink_signs_in(tmp):
    # The real PuTTY client, which pads every packet that carries a
    # password, by either method, in batch mode, sending keep-alives every
    # second through a session that lasts a few of them.
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB)
    key = os.path.join(tmp, "home", ".viva-zuru", "ed25519_key")
    fingerprint = subprocess.run(["ssh-keygen", "-lf", key], capture_output=True,
                                 text=True).stdout.split()[1]
    home = os.path.join(tmp, "putty")
    os.makedirs(os.path.join(home, ".putty", "sessions"))
    password_file = os.path.join(tmp, "password")
    with open(password_file, "w") as f:
        f.write("secret\n")
    for method, keyboard_interactive in (("password", 0), ("keyboard-interactive", 1)):
        # Saved settings are the only way to choose the method.
        with open(os.path.join(home, ".putty", "sessions", method), "w") as f:
            f.write(f"AuthKI={keyboard_interactive}\nPingIntervalSecs=1\n")
        before = server.log()
        plink = subprocess.Popen(
            ["plink", "-load", method, "-batch", "-ssh", "-t", "-P", str(server.port),
             "-l", "admin", "-pwfile", password_file, "-hostkey", fingerprint, "127.0.0.1"],
            env=dict(os.environ, HOME=home), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            read_until(plink, rb"size 24 80\r\n")
            time.sleep(2.5)  # a few keep-alives
            plink.stdin.write(b"z")
            plink.stdin.flush()
            read_until(plink, rb"7a\s*$")
        except Failure as e:
            plink.kill()
            raise Failure(f"{method}: {e}\n{plink.stderr.read().decode(errors='replace')}")
        plink.kill()
        plink.wait()
        server.wait_log(f"Disconnected from user admin {PEER}\n",
                        count=before.count("Disconnected from user admin ") + 1)
        check(re.search(f"Accepted {method}/pam for user admin {PEER}\n", server.log()[len(before):]),
              f"{method}: {server.log()[len(before):]}")


def rejected_password_is_not_offered_again(tmp):
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB)
    t = raw_client.connect(server)
    try:
        check("password" in raw_client.methods_left(t, "admin"), "password never offered")
        check(not raw_client.sign_in(t, "password", "admin", "wrong"), "wrong password accepted")
        left = raw_client.methods_left(t, "admin")
        check("password" not in left and "keyboard-interactive" in left, f"offered: {left}")
        # keyboard-interactive stays, and still signs in.
        check(raw_client.sign_in(t, "keyboard-interactive", "admin", "secret"), "no sign-in")
    finally:
        t.close()


def past_key_exchange(server, source="127.0.0.1"):
    """A paramiko transport from `source`, past key exchange."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=20,
                                    source_address=(source, 0))
    t = paramiko.Transport(sock)
    t.start_client(timeout=20)
    return t


def password_attempt(server, user, password, source="127.0.0.1", abandon_after=None,
                     transport=None):
    """One password attempt with paramiko from `source` (or on `transport`):
    "accepted", "rejected" or "closed", and the seconds it took. With
    `abandon_after` the client hangs up that long after sending the
    password."""
    t = transport or past_key_exchange(server, source)
    if abandon_after is not None:
        def hang_up():
            time.sleep(abandon_after)
            t.sock.shutdown(socket.SHUT_RDWR)
            t.sock.close()
        threading.Thread(target=hang_up, daemon=True).start()
    started = time.time()
    try:
        t.auth_password(user, password)
        outcome = "accepted"
    except paramiko.AuthenticationException:
        outcome = "rejected"
    except (paramiko.SSHException, OSError, EOFError):
        outcome = "closed"
    finally:
        t.close()
    return outcome, time.time() - started


def password_checks_take_turns(tmp):
    # One check at a time; the user "slow" takes until the test lets it
    # end; one address holds at most four places here. Every client is
    # past its key exchange first, so that its password goes out at once
    # when asked; the server says at debug level when a check waits.
    started_file, release_file = os.path.join(tmp, "check-started"), os.path.join(tmp, "release")
    server = Server(tmp, ["-s", "/nonexistent", "--debug-level", "debug"],
                    env={"VIVA_ZURU_TEST_PAM_CHECKS": "1", "VIVA_ZURU_TEST_CHECKS_PER_ADDRESS": "4"},
                    passdb=PASSDB + "slow:pw:kavu-like-sshd\n",
                    pam_auth=f"slow=slow until={release_file} started={started_file}")
    clients = {name: past_key_exchange(server) for name in
               ["slow", "gone0", "gone1", "nobody0", "nobody1", "nobody2", "nobody3"]}
    clients["right"] = past_key_exchange(server, "127.0.0.2")
    results = {}

    def run(name, *args, **kwargs):
        def go():
            results[name] = password_attempt(server, *args, transport=clients[name], **kwargs)
        thread = threading.Thread(target=go)
        thread.start()
        return thread

    threads = [run("slow", "slow", "pw")]
    wait_for_file(started_file)
    # Waiting behind it, then gone: their checks must never run, and their
    # places are free once their connections have ended.
    gone = ["127.0.0.1:%d" % clients[f"gone{i}"].sock.getsockname()[1] for i in range(2)]
    threads += [run(f"gone{i}", "slow", "wrong", abandon_after=0.3) for i in range(2)]
    for peer in gone:
        server.wait_log(f"Disconnected from {re.escape(peer)}\n")
    # With three of these the address holds its four places; the fourth
    # (whichever comes last) is refused at once.
    threads += [run(f"nobody{i}", "nobody", "wrong") for i in range(4)]
    server.wait_log("too many password checks waiting for this address")
    server.wait_log(r"A password check from 127\.0\.0\.1 waits", count=2 + 3)
    # Another address, though it came after them, gets the next turn: the
    # address with checks waiting has had its turn.
    threads += [run("right", "admin", "secret")]
    server.wait_log(r"A password check from 127\.0\.0\.2 waits")
    with open(release_file, "w"):
        pass
    for thread in threads:
        thread.join(30)
    log = server.log()
    check(results["slow"][0] == "accepted", f"{results}")
    nobody = sorted(results[f"nobody{i}"] for i in range(4))
    check([r[0] for r in nobody] == ["rejected"] * 4 and nobody[0][1] < 1.5, f"{results}")
    # (paramiko tries keyboard-interactive after a rejected password: one
    # connection, more lines.)
    check(len(set(re.findall(r"ERROR +viva-zuru\] Password check refused for user nobody "
                             r"127\.0\.0\.1:(\d+): too many password checks waiting for this "
                             r"address\n", log))) == 1, log)
    check(results["right"][0] == "accepted", f"{results}")
    # The abandoned checks did not run.
    check("PAM error Authentication failure for user slow" not in log, log)
    # The order of the checks: each right one's environment lines are
    # written while it holds the one place, and a wrong one's line only
    # after its own check, which could not start before. ("Accepted" comes
    # after the place is freed: on a busy machine the next check may end
    # first.)
    check(log.index("slow AV: ") < log.index("admin AV: ") <
          log.index("PAM error Authentication failure for user nobody "), log)

    # The sign-in limit still counts while a check waits.
    held_file, let_go = os.path.join(tmp, "limited-check-started"), os.path.join(tmp, "limited-release")
    limited = Server(os.path.join(tmp, "limited"), ["-s", "/nonexistent"],
                     env={"VIVA_ZURU_TEST_PAM_CHECKS": "1", "VIVA_ZURU_TEST_SIGN_IN_LIMIT_MS": "1500"},
                     passdb=PASSDB + "slow:pw:kavu-like-sshd\n",
                     pam_auth=f"slow=slow until={let_go} started={held_file}")
    holder = threading.Thread(target=password_attempt, args=(limited, "slow", "pw"))
    holder.start()
    wait_for_file(held_file)
    outcome, waited = password_attempt(limited, "admin", "secret")
    with open(let_go, "w"):
        pass
    holder.join(30)
    check(outcome != "accepted" and waited < 2.5, f"{outcome} after {waited:.1f} s")
    limited.wait_log(r"No sign-in within the time limit from 127\.0\.0\.1:\d+\n")
    check("for user admin" not in limited.log(), limited.log())


def short_of_descriptors_is_no_wrong_password(tmp):
    # 64 descriptors, all but one taken by clients that connect and say
    # nothing: the sign-in's connection takes the last, and PAM would find
    # none. The oldest of the silent ones are closed to make room (for the
    # connection or its check), and the check runs: never a wrong
    # password, nor a refusal.
    wrapper = os.path.join(tmp, "limited-server")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nulimit -n 64\nexec "{BIN}/viva-zuru-test-build" "$@"\n')
    os.chmod(wrapper, 0o755)
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB, program=wrapper)
    fds = lambda: len(os.listdir(f"/proc/{server.proc.pid}/fd"))
    # Those still waiting to be taken are not missing: more are opened only
    # once the server has taken all before (and, short of a descriptor for
    # a moment, may have closed some to make room).
    idle = []
    deadline = time.time() + 20
    while fds() < 63 and time.time() < deadline:
        taken = server.log().count("Connected from")
        more = 63 - fds()
        idle += [socket.create_connection(("127.0.0.1", server.port)) for _ in range(more)]
        server.wait_log("Connected from", count=taken + more)
    check(fds() >= 63, f"{fds()} descriptors open")
    outcome, _ = password_attempt(server, "admin", "secret")
    for sock in idle:
        sock.close()
    log = server.log()
    check(outcome == "accepted" and "PAM error" not in log and "refused" not in log, f"{outcome}: {log}")
    check(re.search(r"WARN  viva-zuru\] Out of descriptors( for a password check)?: closed 16 "
                    r"connections that had not signed in\n", log), log)


def parallel_sign_ins_from_one_address(tmp):
    # Ten OpenSSH clients started at once from one address with the right
    # password (a script opening several consoles), each check taking as
    # long as hashing does on the device: they take their turns, and every
    # one signs in.
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB, pam_auth="hash=300")
    clients = [subprocess.Popen(
        ["sshpass", "-p", "secret", "ssh"] + SSH_OPTS + [
            "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
            "-o", "LogLevel=error", "-p", str(server.port), "-l", "admin", "127.0.0.1", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(10)]
    errors = [c.communicate(timeout=60)[1] for c in clients]
    server.wait_log(f"Disconnected from (invalid )?user admin {PEER}\n", count=10, timeout=30)
    log = server.log()
    accepted = len(re.findall(f"Accepted password/pam for user admin {PEER}\n", log))
    check(accepted == 10 and "refused" not in log and "PAM error" not in log,
          f"{accepted} of 10 signed in: {errors}\n{log}")


def sign_in_needs_the_service_request(tmp):
    # Sign-in requests belong after the client's request for the sign-in
    # service, whose answer carries the banner, and only from there on are
    # names and answers seen whole: a client that skips it gets no answer,
    # whatever it sends, and its connection ends at once.
    server = Server(tmp, ["-s", "/nonexistent"], passdb=PASSDB)
    kbd = "keyboard-interactive"
    cases = [("password", "admin", "secret"), (kbd, "admin", "secret"),
             ("password", "admin\0junk", "secret"), (kbd, "admin\0junk", "secret"),
             (kbd, "admin", "secret\0junk"), ("none", "admin", "")]
    for method, user, password in cases:
        case = f"{method} {user!r} {password!r}"
        before = server.log()
        t = raw_client.connect(server)
        local = "127.0.0.1:%d" % t.sock.getsockname()[1]
        try:
            got = raw_client.sign_in(t, method, user, password, service_request=False)
        except (paramiko.SSHException, EOFError, OSError):
            got = False
        # Not closed by the client: the server ends it.
        server.wait_log(f"Disconnected from {re.escape(local)}\n")
        t.close()
        new = server.log()[len(before):]
        check(not got and "Accepted" not in new and "PAM" not in new, f"{case}: {new}")
        check(f"WARN  viva-zuru] Sign-in request before the service request from {local}; "
              "disconnecting\n" in new, f"{case}: {new}")
    # With the service request first, the same client signs in.
    t = raw_client.connect(server)
    try:
        check(raw_client.sign_in(t, "password", "admin", "secret"), "no sign-in after all")
    finally:
        t.close()


MEMORY_SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                           "vorn-web-term", "tests", "memory_scan.py")


def no_secret_outlives_its_connection(tmp):
    # 20 sign-ins, each with a secret of its own: right and wrong passwords
    # and keyboard-interactive answers, and passwords and answers holding a
    # NUL (whose part past the NUL no C string covers). Once their
    # connections have ended, no part of any secret is left in the server's
    # writable memory: freed memory and the stacks of ended threads
    # included.
    token = lambda: "s" + os.urandom(10).hex()
    kbd = "keyboard-interactive"
    passdb, attempts = PASSDB, []  # (kind, method, user, password, accepted)
    for i in range(4):
        right = token()
        passdb += f"user{i}:{right}:kavu-like-sshd\n"
        method = "password" if i % 2 == 0 else kbd
        attempts.append(("right " + method, method, f"user{i}", right, True))
    for i in range(8):
        method = "password" if i % 2 == 0 else kbd
        attempts.append(("wrong " + method, method, "admin", token(), False))
    for i in range(8):
        method = "password" if i % 2 == 0 else kbd
        attempts.append(("NUL " + method, method, "admin", token() + "\0" + token(), False))
    marker = token()
    server = Server(tmp, ["-s", "/nonexistent", "-c", os.path.join(tmp, marker)], passdb=passdb)
    threads = lambda: int(re.search(r"Threads:\s+(\d+)", open(f"/proc/{server.proc.pid}/status").read())[1])
    idle_threads = threads()
    for kind, method, user, password, accepted in attempts:
        new = lines_of_sign_in(server, kind, accepted, lambda t: raw_client.sign_in(
            t, method, user, password), user=user)
        check(("Accepted" in new) == accepted, f"{kind}: {new}")
    # Each connection's thread ends after its line: the scan waits for them.
    deadline = time.time() + 20
    while threads() > idle_threads and time.time() < deadline:
        time.sleep(0.05)
    secrets = {}
    for kind, _, _, password, _ in attempts:
        secrets.setdefault(kind, []).extend(password.split("\0"))
    needles = [marker] + [part for parts in secrets.values() for part in parts]
    out = subprocess.run([sys.executable, MEMORY_SCAN, str(server.proc.pid)] + needles,
                         capture_output=True, text=True, check=True).stdout.split()
    heap, stacks = [int(n) for n in out[:len(needles)]], [int(n) for n in out[len(needles) + 1:]]
    check(heap[0] >= 1, f"the scan does not see the server's memory: {out}")
    found, at = {}, 1
    for kind, parts in secrets.items():
        found[kind] = (sum(heap[at:at + len(parts)]), sum(stacks[at:at + len(parts)]))
        at += len(parts)
    print("copies left (freed memory and anonymous mappings / live stacks): " +
          ", ".join(f"{kind} {h}/{s}" for kind, (h, s) in found.items()))
    check(all(h == 0 and s == 0 for h, s in found.values()), f"secrets left: {found}")


TESTS = {
    "sign_in_lines": sign_in_lines,
    "pam_conversation": pam_conversation,
    "warn_level_still_writes_system_log": warn_level_still_writes_system_log,
    "slow_pam_holds_only_its_connection": slow_pam_holds_only_its_connection,
    "sign_in_packet_shapes": sign_in_packet_shapes,
    "keyboard_interactive_with_submethods": keyboard_interactive_with_submethods,
    "plink_signs_in": plink_signs_in,
    "rejected_password_is_not_offered_again": rejected_password_is_not_offered_again,
    "password_checks_take_turns": password_checks_take_turns,
    "short_of_descriptors_is_no_wrong_password": short_of_descriptors_is_no_wrong_password,
    "parallel_sign_ins_from_one_address": parallel_sign_ins_from_one_address,
    "sign_in_needs_the_service_request": sign_in_needs_the_service_request,
    "no_secret_outlives_its_connection": no_secret_outlives_its_connection,
}

if __name__ == "__main__":
    main(TESTS)

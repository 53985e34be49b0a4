#!/usr/bin/env bash
# Connections that do not become a request are closed at the time limits
# (shortened here through the hidden test option), so idle connections can
# neither pile up nor keep a real client out when descriptors run short.
source "$(dirname "$0")/lib.sh"
make_certs
LIMIT_MS=1500
start_server limits --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none -P sh \
  --test-connection-limit-ms "$LIMIT_MS"

# Seconds from the connect and from the end of STAGE until the server closes
# a connection that got as far as STAGE: tcp (nothing sent), tls (handshake
# done, no request), head (half a request head) or kept (one request answered
# on a kept-alive connection). The server's clock starts between the two.
closed_after() {
  python3 - "$PORT" "$1" <<'PY'
import socket, ssl, sys, time
port, stage = int(sys.argv[1]), sys.argv[2]
connect = time.monotonic()
s = socket.create_connection(("127.0.0.1", port))
if stage != "tcp":
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(s)
if stage == "head":
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
if stage == "kept":
    s.sendall(b"GET /dist/xterm.css HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 5383:
        got += s.recv(65536)
start = time.monotonic()
s.settimeout(20)
try:
    while s.recv(4096):
        pass
except (ConnectionError, ssl.SSLError):
    pass
end = time.monotonic()
print(f"{end - connect:.2f} {end - start:.2f}")
PY
}
# "yes" when the close came no sooner than the limit allows, and well before
# the 20 s a connection left open would take (slack for a busy machine).
within_limit() {  # within_limit "SINCE-CONNECT SINCE-STAGE"
  awk -v t="$1" -v l="$LIMIT_MS" 'BEGIN { split(t, s, " ")
    print (s[1] >= l / 1000 - 0.05 && s[2] <= l / 1000 + 6) ? "yes" : "no: " t " s" }'
}
for stage in tcp tls head kept; do
  check "a connection stopped at '$stage' is closed at the limit" "yes" "$(within_limit "$(closed_after "$stage")")"
done

# Descriptors run short: 64 in all, and 150 connections that never speak.
# Their limit is long, so a client that had to wait for them to expire would
# stand out clearly from a busy machine's slowness.
FLOOD_LIMIT_MS=10000
SERVER_PREFIX=(prlimit --nofile=64:64)
start_server flood --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none --test-connection-limit-ms "$FLOOD_LIMIT_MS"
SERVER_PREFIX=()
result=$(python3 - "$PORT" <<'PY'
import socket, subprocess, sys, time
port = int(sys.argv[1])
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(150)]
time.sleep(0.3)
start = time.monotonic()
code = subprocess.run(["curl", "-sk", "--http1.1", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}",
                       f"https://127.0.0.1:{port}/dist/xterm.css"], capture_output=True, text=True).stdout
print(code, f"{time.monotonic() - start:.1f}")
PY
)
read -r code took <<<"$result"
echo "a client behind 150 idle connections was answered in $took s"
check "a client among idle connections is answered" "200" "$code"
# Waiting connections make room as soon as accepting fails.
check "well before the idle connections' limit" "yes" \
  "$(awk -v t="$took" -v l="$FLOOD_LIMIT_MS" 'BEGIN { print (t <= l / 2000) ? "yes" : "no: " t " s" }')"
check_contains "running out of descriptors is logged by default" \
  "ERROR vorn_server: accept error: Too many open files (os error 24)" "$(cat "$WORK/flood.log")"
finish

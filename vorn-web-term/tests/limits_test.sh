#!/usr/bin/env bash
# Connections that do not become a request, or do not take their replies,
# are closed at the time limits (shortened here through the hidden test
# option), so idle and stalled connections can neither pile up nor keep a
# real client out when descriptors run short; a reply that is still being
# taken is left alone. What unfinished HTTP/2 requests hold is bounded.
source "$(dirname "$0")/lib.sh"
make_certs
HERE=$(dirname "$0")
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
# The stages at once: each connection has its own clock.
stages=(tcp tls head kept)
jobs=()
for stage in "${stages[@]}"; do
  closed_after "$stage" >"$WORK/stage-$stage" &
  jobs+=($!)
done
wait "${jobs[@]}"
for stage in "${stages[@]}"; do
  check "a connection stopped at '$stage' is closed at the limit" "yes" "$(within_limit "$(cat "$WORK/stage-$stage")")"
done

# Replies that the client does not take: ten 1 MB replies asked for and
# never read are cut once they stop moving (the kernel's buffers hold a few
# MB); an HTTP/2 reply without flow-control credit ends with GOAWAY at the
# limit, however often the client PINGs.
jobs=()
for version in h1 h2; do
  python3 "$HERE/slow_clients.py" "$PORT" stall "$version" $((LIMIT_MS / 1000 + 3)) >"$WORK/stall-$version" &
  jobs+=($!)
done
wait "${jobs[@]}"
for version in h1 h2; do
  result=$(cat "$WORK/stall-$version")
  check "$version: replies never read are cut" "cut" "${result%% *}"
done
# Nor does the kernel keep such replies: 100 clients each ask once for the
# 1 MB source map and never read, their connections left open. What the
# socket still holds counts as a reply in progress, and is reset once it
# stops moving, after the writes as well as after the close.
for version in h1 h2; do
  read -r before peak after queued ended \
    < <(python3 "$HERE/unread_replies.py" "$PORT" 100 "$version" 20)
  echo "$version: kernel TCP memory $before KiB before 100 unread replies, $peak KiB at the peak," \
    "$after KiB after; the server's sockets hold $queued KiB"
  # The machine's figure counts other programs' sockets as well: shown, and
  # the server's own sockets are checked.
  check "$version: unread replies are reset and leave the kernel" "0 KiB, 100 ended" "$queued KiB, $ended ended"
done
read -r took goaway how < <(python3 "$HERE/slow_clients.py" "$PORT" no-credit 20)
check "h2: a reply without credit is closed at the limit" "yes" "$(within_limit "$took $took")"
check "h2: ... with GOAWAY and close_notify" "goaway close_notify" "$goaway $how"

# Memory that ended sessions freed goes back to the system without waiting
# for another connection to end. AddressSanitizer's allocator keeps freed
# memory: there the figures are only shown.
asan=$(ldd "$BIN" | grep -c libasan || true)
back=$((32 * 1024))
[[ $asan -gt 0 ]] && back=""
read -r before during after < <(python3 "$HERE/sessions_memory.py" "$PORT" "${SERVERS[0]}" 100 $back)
echo "100 sessions holding 1 MB each: $before KiB before, $during KiB open, $after KiB after"
if [[ $asan -eq 0 ]]; then
  check "memory of ended sessions given back" "yes" \
    "$( (( after - before < 32 * 1024 )) && echo yes || echo "no: $before $during $after KiB")"
fi

# Clients that take their reply slowly, for longer than the limit, get it
# whole (HTTP/2 gives credit piece by piece). On loopback a busy machine can
# hold a connection's data back for seconds (spurious retransmission
# timeouts, backed off), which a reply's limit cannot tell from a client
# that stopped: these run against a server with a 10 s limit, and take
# 20 s, beside the checks that follow.
SLOW_LIMIT_MS=10000
SERVER_PREFIX=(env VORN_LOG=vorn_log=info,vorn_server=info,vorn_web_term=info,vorn_http=debug)
start_server slow --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none \
  --test-connection-limit-ms "$SLOW_LIMIT_MS"
SERVER_PREFIX=()
python3 "$HERE/slow_clients.py" "$PORT" slow h1 20 >"$WORK/slow-h1.out" 2>&1 &
slow_h1=$!
python3 "$HERE/slow_clients.py" "$PORT" slow h2 20 >"$WORK/slow-h2.out" 2>&1 &
slow_h2=$!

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

# Stalled replies are waiting too: 60 of them (more than the descriptors
# allow) keep nobody out once they have stalled a moment.
read -r code took < <(python3 "$HERE/slow_clients.py" "$PORT" hold 60 3 "https://127.0.0.1:$PORT/dist/xterm.css")
echo "a client behind 60 stalled replies was answered in $took s"
check "a client among stalled replies is answered" "200" "$code"
check "well before the stalled replies' limit" "yes" \
  "$(awk -v t="$took" -v l="$FLOOD_LIMIT_MS" 'BEGIN { print (t <= l / 2000) ? "yes" : "no: " t " s" }')"

# Downloads that keep moving are not cut while new connections keep coming
# and the oldest waiting ones make room: one whose socket holds the rest
# of its reply after the writes (HTTP/1.1, and HTTP/2 with all the credit
# it wants), one that waits for each piece of credit, and one whose credit
# comes back only once a window's worth has crossed a slow link (no write
# waits meanwhile, 3 s for the first 32 KiB).
downloads=("slow h2 4" "steady h1 /dist/xterm.js.map 250000" "steady h2 /dist/xterm.js.map 250000"
           "steady h2 /dist/cdn.min.js 10000 32768")
mapfile -t results < <(python3 - "$PORT" "$HERE" "${downloads[@]}" <<'PY'
import os, socket, subprocess, sys, time
port, here, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
downloads = [subprocess.Popen([sys.executable, os.path.join(here, "slow_clients.py"), str(port), *r.split()],
                              stdout=subprocess.PIPE, text=True) for r in runs]
for d in downloads:
    d.stdout.readline()  # its reply has begun
held = []
while any(d.poll() is None for d in downloads):
    for _ in range(20):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            pass
    while len(held) > 300:
        held.pop(0).close()
    time.sleep(0.05)
for d in downloads:
    print(d.stdout.read().strip())
PY
)
sizes=(282870 1093821 1093821 42811)
for i in "${!downloads[@]}"; do
  check "a moving download is not evicted (${downloads[$i]})" "${sizes[$i]} end" "${results[$i]:-}"
done

# Unfinished HTTP/2 requests: 200 connections of 128 requests each, their
# header lists inflated through HPACK, PINGing to look alive. The fields
# held per connection are bounded (64 KiB, plus the connection's own TLS
# and HTTP/2 state); the connections are closed at the request limit from
# their first request; their memory goes back to the system afterwards.
# AddressSanitizer's allocator keeps freed memory: figures only shown there.
# Each shape on a server of its own, at the same time.
MEMORY_LIMIT_MS=10000
jobs=()
for shape in big small; do
  start_server "memory-$shape" --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none \
    --test-connection-limit-ms "$MEMORY_LIMIT_MS"
  python3 "$HERE/h2_hold_streams.py" "$PORT" "${SERVERS[-1]}" 200 "$shape" 2 60 2 >"$WORK/hold-$shape" &
  jobs+=($!)
done
wait "${jobs[@]}"
for shape in big small; do
  read -r before during after held <"$WORK/hold-$shape"
  echo "$shape fields: $before KiB before, $during KiB with 200 connections, $after KiB after; held $held s"
  check "$shape fields: connections closed at the request limit" "yes" \
    "$(awk -v t="$held" -v l="$MEMORY_LIMIT_MS" 'BEGIN { print (t != "open" && t <= l / 1000 + 6) ? "yes" : "no: " t }')"
  [[ $asan -gt 0 ]] && continue
  check "$shape fields: growth under 256 KiB per connection" "yes" \
    "$( (( during - before < 200 * 256 )) && echo yes || echo "no: $((during - before)) KiB")"
  check "$shape fields: memory given back after the close" "yes" \
    "$( (( after - before < 16 * 1024 )) && echo yes || echo "no: $((after - before)) KiB")"
done
wait "$slow_h1" "$slow_h2" || true
check "h1: a slow reader gets the whole reply" "6562926 end" "$(grep -v '^slow' "$WORK/slow-h1.out")"
check "h2: a slow reader gets the whole reply" "receiving|282870 end" "$(paste -sd '|' "$WORK/slow-h2.out")"
# Why and when the server ended a slow client's connection, and how long
# the client went without data.
if [[ "$(grep -v '^slow' "$WORK/slow-h1.out")" != "6562926 end" ]] || ! grep -q '282870 end' "$WORK/slow-h2.out"; then
  grep '^slow' "$WORK/slow-h1.out" || true
  grep 'DEBUG vorn_http' "$WORK/slow.log" || true
fi
finish

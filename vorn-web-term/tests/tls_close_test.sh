#!/usr/bin/env bash
# Every way the server ends a connection sends TLS close_notify first, so
# that a client can tell a whole reply from a cut one (OpenSSL 3 clients
# report "unexpected eof while reading" otherwise): a reply with
# Connection: close, a refused request, a connection idle at its limit, a
# finished HTTP/2 connection and the end of each kind of WebSocket.
source "$(dirname "$0")/lib.sh"
make_certs
LIMIT_MS=1500
start_server main --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none -P 'true' \
  --test-connection-limit-ms "$LIMIT_MS"
URL="https://127.0.0.1:$PORT"

# A line, then the end of input: the server refuses the line and closes.
# Dropping TCP made this fail about one time in five.
fails=0
for _ in $(seq 20); do
  echo | openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 >"$WORK/s_client.out" 2>&1 || fails=$((fails + 1))
done
check "s_client after one line, 20 times: how many failed" "0" "$fails"

# Idle until the limit, over both protocols.
for alpn in http/1.1 h2; do
  out=$(sleep $((LIMIT_MS / 1000 + 2)) | openssl s_client -connect "127.0.0.1:$PORT" -alpn "$alpn" 2>&1; echo "status $?")
  check "s_client idle ($alpn): no unexpected end" "" "$(grep -i 'unexpected eof' <<<"$out" || true)"
  check "s_client idle ($alpn): status" "status 0" "$(tail -1 <<<"$out")"
done

# curl reads to the close (it would stop at the reply's length otherwise,
# before close_notify comes); it ignores a missing close_notify in its exit
# status, but shows one that arrives.
out=$(curl -sk -v --http1.1 --ignore-content-length -H "Connection: close" -o /dev/null "$URL/dist/xterm.css" 2>&1 || true)
check_contains "curl, Connection: close: close_notify received" "(IN), TLS alert, close notify" "$out"
out=$(curl -sk -v --http1.1 --ignore-content-length -X "GE T" -o /dev/null "$URL/" 2>&1 || true)
check_contains "curl, refused request: 400" "HTTP/1.1 400 Bad Request" "$out"
check_contains "curl, refused request: close_notify received" "(IN), TLS alert, close notify" "$out"

# HTTP/2 and the WebSockets, seen from a client of raw frames.
while read -r name seen how; do
  case $name in
    h2-finished) want="headers close_notify" ;;   # the client said GOAWAY
    h2-idle) want="goaway close_notify" ;;        # at the limit, after a GOAWAY
    ws-no-token) want="text close_notify" ;;      # "a", then dropped
    ws-admin) want="text+text+text+text+text close_notify" ;;
    ws-terminal) want="text+close close_notify" ;;  # the program ended: close 4001
    *) want="?" ;;
  esac
  check "$name" "$want" "$seen $how"
done < <(python3 "$(dirname "$0")/connection_ends.py" "$PORT")
check "every end seen" "5" "$(python3 "$(dirname "$0")/connection_ends.py" "$PORT" | wc -l)"

# Clients that leave without close_notify (TCP closed after their reply):
# the server's own close_notify then meets a reset, after which the kernel
# may go on counting those bytes as held. The connections let go at once,
# not at the reply limit (30 s by default, as here).
start_server long --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none
took=$(python3 - "$PORT" "${SERVERS[-1]}" "$(dirname "$0")" <<'PY'
import os, socket, sys, time
sys.path.insert(0, sys.argv[3])
from wire import DATA, END_STREAM, HEADERS, PREFACE, Frames, connect, frame, request_block, settings
port, pid = int(sys.argv[1]), sys.argv[2]


def sockets():
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


before = sockets()
for version in ("h1", "h2") * 50:
    s = connect(port, alpn="http/1.1" if version == "h1" else "h2")
    if version == "h1":
        s.sendall(b"GET /dist/xterm.css HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 5383:
            got += s.recv(65536)
    else:
        s.sendall(PREFACE + settings() + frame(HEADERS, END_STREAM | 0x4, 1, request_block("/dist/xterm.css")))
        frames = Frames(s)
        while (f := frames.next()) and not (f[0] == DATA and f[1] & END_STREAM):
            pass
    socket.socket(fileno=s.detach()).close()
left = time.monotonic()
while sockets() > before and time.monotonic() - left < 10:
    time.sleep(0.05)
print(f"{time.monotonic() - left:.1f}" if sockets() <= before else "held")
PY
)
echo "100 clients gone without close_notify: the server let go of them after $took s (held: not within 10 s)"
check "clients gone without close_notify are let go at once" "yes" \
  "$(awk -v t="$took" 'BEGIN { print (t != "held" && t <= 5) ? "yes" : "no: " t }')"
finish

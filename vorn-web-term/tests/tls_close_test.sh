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
finish

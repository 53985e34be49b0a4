#!/usr/bin/env bash
# The HTTPS server from outside: TLS versions and ALPN, both HTTP versions,
# the embedded files, the handshake refusals and the start-up failures.
source "$(dirname "$0")/lib.sh"
make_certs
NPM_XTERM="${VORN_BUILD_DIR:?}/vorn-web-term/npm/node_modules/xterm/lib/xterm.js"

start_server main --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none -P 'echo hi'
URL="https://127.0.0.1:$PORT"
check_contains "cert file line" "INFO vorn_web_term::conf: Use cert file \`$WORK/cert.pem\`" "$(cat "$WORK/main.log")"

# Both HTTP versions serve the npm package's file unchanged.
want_sha=$(sha256sum <"$NPM_XTERM" | cut -d' ' -f1)
for v in 2 1.1; do
  meta=$(curl -sk --http$v -o "$WORK/got.js" -w '%{http_version} %{http_code} %{content_type}' "$URL/dist/xterm.js")
  check "xterm.js over HTTP/$v" "$v 200 application/javascript" "$meta"
  check "xterm.js digest over HTTP/$v" "$want_sha" "$(sha256sum <"$WORK/got.js" | cut -d' ' -f1)"
done
for path in /dist/XTERM.JS /dist/xterm%2Ejs /dist/ /dist /index.html /nothing; do
  check "404 for $path" "404" "$(curl -sk --http2 -o /dev/null -w '%{http_code}' "$URL$path")"
done
check "page over HTTP/2" "200 text/html" "$(curl -sk --http2 -o /dev/null -w '%{http_code} %{content_type}' "$URL/?x=1")"
check "map type" "text/plain" "$(curl -sk --http1.1 -o /dev/null -w '%{content_type}' "$URL/dist/xterm.js.map")"
check "conditional request still 200" "200 282870" \
  "$(curl -sk --http2 -H 'If-None-Match: *' -H 'If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT' -o /dev/null -w '%{http_code} %{size_download}' "$URL/dist/xterm.js")"
head_reply=$(curl -sk --http1.1 -I "$URL/dist/xterm.css" | tr -d '\r')
check_contains "HEAD gives the length" "content-length: 5383" "${head_reply,,}"
check "keep-alive serves two requests on one connection" "200200" \
  "$(curl -sk --http1.1 -o /dev/null -o /dev/null -w '%{http_code}' "$URL/dist/xterm.css" "$URL/dist/xterm.css")"
# One HTTP/2 connection serves request after request: what each request's
# fields held while it came in is given back when it is answered.
urls=()
for _ in $(seq 100); do urls+=("$URL/dist/xterm.css" -o /dev/null); done
out=$(curl -sk --http2 -H "x-filler: $(head -c 3000 /dev/zero | tr '\0' f)" -w '%{http_code} %{num_connects}\n' "${urls[@]}" || true)
check "one HTTP/2 connection answers 100 requests" "100 200 and 1 connect" \
  "$(grep -c '^200 ' <<<"$out") 200 and $(awk '{ n += $2 } END { print n }' <<<"$out") connect"

# TLS: ALPN prefers h2, offers http/1.1; 1.2 and 1.3 only.
alpn=$(openssl s_client -connect "127.0.0.1:$PORT" -alpn h2,http/1.1 </dev/null 2>/dev/null)
check_contains "ALPN h2" "ALPN protocol: h2" "$alpn"
alpn=$(openssl s_client -connect "127.0.0.1:$PORT" -alpn http/1.1 </dev/null 2>/dev/null)
check_contains "ALPN http/1.1" "ALPN protocol: http/1.1" "$alpn"
for v in tls1_2 tls1_3; do
  out=$(openssl s_client -connect "127.0.0.1:$PORT" -$v </dev/null 2>&1 || true)
  check_contains "$v accepted" "Verify return code" "$out"
done
# TLS 1.2 offers only ECDHE key exchange with AEAD ciphers.
for suite in AES128-SHA AES256-GCM-SHA384 ECDHE-RSA-AES128-SHA DHE-RSA-AES128-GCM-SHA256; do
  out=$(openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher "$suite" </dev/null 2>&1 || true)
  check_contains "TLS 1.2 $suite refused" "handshake failure" "$out"
done
out=$(openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 </dev/null 2>&1 || true)
check_contains "TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256 accepted" "Cipher is ECDHE-RSA-AES128-GCM-SHA256" "$out"
scan=$(sslscan --no-colour --no-heartbleed --no-renegotiation --no-compression --no-fallback \
  --no-check-certificate --no-groups "127.0.0.1:$PORT" 2>&1 | sed -n 's/^\(Preferred\|Accepted\) *\(TLSv1\.[0-9]\) *[0-9]* bits *\([^ ]*\).*/\2 \3/p')
check_contains "sslscan lists TLS 1.2 suites" "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384" "$scan"
check_contains "sslscan lists TLS 1.3 suites" "TLSv1.3 TLS_AES_256_GCM_SHA384" "$scan"
check "sslscan: every TLS 1.2 suite has ECDHE and AEAD" "" \
  "$(grep '^TLSv1.2' <<<"$scan" | grep -Ev '^TLSv1\.2 ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$' || true)"
check "sslscan: no TLS below 1.2" "" "$(grep -E '^TLSv1\.[01] ' <<<"$scan" || true)"

# The client is allowed TLS 1.1 (security level 0) so that the refusal is the server's.
out=$(openssl s_client -connect "127.0.0.1:$PORT" -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null 2>&1 || true)
check_contains "TLS 1.1 refused by the server" "alert protocol version" "$out"

# HTTP/2 settings never offer the extended CONNECT protocol.
settings=$(nghttp -nv "$URL/" 2>&1 | sed -n '/recv SETTINGS/,/recv/p')
check_contains "server settings seen" "recv SETTINGS frame" "$settings"
if [[ "$settings" == *"ENABLE_CONNECT_PROTOCOL"* || "$settings" == *"0x08"* ]]; then
  check "no extended CONNECT" "absent" "present"
fi

# A header list that HPACK inflates from a few bytes to megabytes resets its
# stream instead of filling memory; the connection's other work goes on.
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/${SERVERS[0]}/status"; }
rss_before=$(rss)
check "inflated header lists reset" "reset reset reset reset reset reset reset reset" \
  "$(python3 "$(dirname "$0")/h2_header_flood.py" "$PORT" 8)"
rss_grown=$(( $(rss) - rss_before ))
check "memory after inflated header lists (KiB grown, under 65536)" "yes" "$([[ $rss_grown -lt 65536 ]] && echo yes || echo "no: $rss_grown")"
check "served after inflated header lists" "200" "$(curl -sk --http2 -o /dev/null -w '%{http_code}' "$URL/")"

# Handshake checks, in order, with their bodies.
ws=(-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==')
reply() { curl -sk --http1.1 -o - -w ' %{http_code}' "$@"; }
check "POST /admin" 'HTTP method not allowed 405' "$(reply -X POST "$URL/admin")"
check "no connection" 'Missing request header "connection" 400' "$(reply "$URL/admin")"
check "connection without upgrade" "Connection header did not include 'upgrade' 400" "$(reply -H 'Connection: keep-alive' "$URL/admin")"
check "no upgrade" 'Missing request header "upgrade" 400' "$(reply -H 'Connection: upgrade' "$URL/admin")"
check "bad upgrade" 'Invalid request header "upgrade" 400' "$(reply -H 'Connection: upgrade' -H 'Upgrade: h2c' "$URL/admin")"
check "no version" 'Missing request header "sec-websocket-version" 400' "$(reply -H 'Connection: upgrade' -H 'Upgrade: WebSocket' "$URL/admin")"
check "version 8" 'Invalid request header "sec-websocket-version" 400' "$(reply -H 'Connection: upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 8' "$URL/admin")"
check "no key" 'Missing request header "sec-websocket-key" 400' "$(reply -H 'Connection: upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "$URL/admin")"
check "cross-origin upgrade" 'Cross-origin request refused 403' "$(reply "${ws[@]}" -H 'Origin: https://evil.example' "$URL/admin")"
check "same-origin upgrade" "101" "$(curl -sk --http1.1 -m 2 -o /dev/null -w '%{http_code}' "${ws[@]}" -H "Origin: https://127.0.0.1:$PORT" "$URL/admin" || true)"
check "terminal position past the list" " 404" "$(reply "${ws[@]}" "$URL/wsterm/1")"
check "terminal position not a number" " 404" "$(reply "${ws[@]}" "$URL/wsterm/x")"
check "upgrade over HTTP/2 refused" 'Missing request header "connection" 400' "$(curl -sk --http2 -o - -w ' %{http_code}' "$URL/admin")"
check "no log line shows a request target" "" "$(grep -F 'passwd' "$WORK/main.log" || true)"

# A request the parser refuses is answered 400 before the close, the
# shapes that could smuggle a request past a proxy included; none reaches a
# route. The requests are written raw: clients would not send them.
while IFS='|' read -r label request; do
  out=$(printf "$request" | openssl s_client -quiet -nocommands -connect "127.0.0.1:$PORT" 2>/dev/null; echo "status $?")
  check "malformed request, $label: 400 and a clean close" "HTTP/1.1 400 Bad Request|status 0" \
    "$(head -1 <<<"$out" | tr -d '\r')|$(tail -1 <<<"$out")"
done <<'REQUESTS'
no request line|HELLO\r\n\r\n
field without a colon|GET / HTTP/1.1\r\nHost x\r\n\r\n
unknown version|GET / HTTP/9.1\r\nHost: x\r\n\r\n
Content-Length and Transfer-Encoding|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n
two Content-Lengths|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab
Transfer-Encoding without chunked|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /dist/xterm.css HTTP/1.1\r\nHost: x\r\n\r\n
bare line feeds|GET / HTTP/1.1\nHost: x\n\n
a bare line feed in the fields|GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n
NUL in a field|GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n
NUL in the target|GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n
REQUESTS
# No route takes a body. A small one is read and dropped and the connection
# goes on; a head that announces more, or a chunked body, is answered 413
# at once and none of the body is read, here sent in pieces, each its own
# TLS record (a last chunk split so stopped the parser of Boost 1.81 on an
# assertion). Over HTTP/2 a request is answered at its first DATA frame,
# and the stream reset (NO_ERROR) when the client is still sending.
bodies=$(python3 - "$PORT" "$(dirname "$0")" <<'PY'
import re, sys, time
sys.path.insert(0, sys.argv[2])
from wire import DATA, END_HEADERS, END_STREAM, HEADERS, PREFACE, RST_STREAM, Frames, connect, frame, \
    read_to_end, request_block, settings
port = int(sys.argv[1])

def http1(*pieces):
    s = connect(port, timeout=10, alpn="http/1.1")
    start = time.monotonic()
    for piece in pieces:
        s.sendall(piece)
        time.sleep(0.1)
    got = b""
    try:
        while data := s.recv(65536):
            got += data
    except OSError as e:
        got += f" [{type(e).__name__}]".encode()
    statuses = [m.decode() for m in re.findall(rb"HTTP/1\.1 (\d\d\d) ", got)]
    took = time.monotonic() - start
    return "+".join(statuses) + (" at once" if took < 5 else f" after {took:.0f} s")

print("small body:", http1(b"POST /dist/xterm.css HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                           b"GET /dist/xterm.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
print("1 MB announced, none sent:", http1(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"))
print("chunked in three records:", http1(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
                                         b"\r", b"\n"))

def asks_first(head, body):
    """A head with Expect: 100-continue: the statuses answered before its
    body went out (the client waits up to 3 s), then after it."""
    s = connect(port, timeout=3, alpn="http/1.1")
    s.sendall(head)
    before = after = b""
    try:
        before = s.recv(65536)
        s.sendall(body)
        while data := s.recv(65536):
            after += data
    except OSError:
        pass
    found = lambda got: "+".join(m.decode() for m in re.findall(rb"HTTP/1\.[01] (\d\d\d) ", got)) or "none"
    return f"{found(before)}, then {found(after)}"

print("expect, 2 KiB:", asks_first(b"POST /dist/xterm.css HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                   b"Content-Length: 2048\r\nConnection: close\r\n\r\n", b"x" * 2048))
print("expect, 1 MB:", asks_first(b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                  b"Content-Length: 1048576\r\n\r\n", b"x" * 2048))
# An HTTP/1.0 client does not wait, and gets no interim answer.
print("expect, HTTP/1.0:", asks_first(b"POST /dist/xterm.css HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\n"
                                      b"Content-Length: 5\r\n\r\nhello", b""))
s = connect(port, timeout=10)
s.sendall(PREFACE + settings() + frame(HEADERS, END_HEADERS, 1, request_block("/dist/xterm.css", "POST")) +
          frame(DATA, 0, 1, b"x" * 1000))
frames, seen = Frames(s), []
def next_frame():
    try:
        return frames.next()
    except OSError as e:
        seen.append(type(e).__name__)
while len(seen) < 3 and (f := next_frame()) is not None:
    if f[2] != 1:
        continue
    if f[0] == HEADERS:
        seen.append("headers")
    elif f[0] == DATA and f[1] & END_STREAM:
        seen.append("end")
    elif f[0] == RST_STREAM:
        seen.append(f"reset {int.from_bytes(f[3], 'big')}")
print("h2 DATA left open:", " ".join(seen))
PY
)
check "bodies: a small body is dropped, the connection goes on" "small body: 200+200 at once" "$(grep '^small' <<<"$bodies")"
check "bodies: a large announced body is refused at once" "1 MB announced, none sent: 413 at once" "$(grep '^1 MB' <<<"$bodies")"
check "bodies: a chunked body is refused unread" "chunked in three records: 413 at once" "$(grep '^chunked' <<<"$bodies")"
check "bodies: HTTP/2 answers at the first DATA frame" "h2 DATA left open: headers end reset 0" "$(grep '^h2' <<<"$bodies")"
# A client that asks before it sends a body gets the go-ahead at once, or
# the final answer when the body will not be read (curl waits a second).
check "bodies: Expect: 100-continue is answered before the body" "expect, 2 KiB: 100, then 200" \
  "$(grep '^expect, 2' <<<"$bodies")"
check "bodies: ... with the refusal for a body too large" "expect, 1 MB: 413, then none" "$(grep '^expect, 1' <<<"$bodies")"
check "bodies: ... never to HTTP/1.0" "expect, HTTP/1.0: 200, then none" "$(grep '^expect, HTTP' <<<"$bodies")"
out=$(head -c 2048 /dev/zero | curl -sk -v --http1.1 -m 10 -H 'Expect: 100-continue' --data-binary @- \
  -o /dev/null "$URL/dist/xterm.css" 2>&1 || true)
check_contains "bodies: curl gets 100 Continue" "< HTTP/1.1 100 Continue" "$out"
check_contains "bodies: ... and then the reply" "< HTTP/1.1 200 OK" "$out"
check "bodies: the server still serves" "200" "$(curl -sk --http1.1 -m 10 -o /dev/null -w '%{http_code}' "$URL/dist/xterm.css")"

long=$(head -c 20000 /dev/zero | tr '\0' a)
out=$(printf 'GET / HTTP/1.1\r\nHost: x\r\nX: %s\r\n\r\n' "$long" | openssl s_client -quiet -nocommands -connect "127.0.0.1:$PORT" 2>/dev/null; echo "status $?")
check "malformed request, 20 KB field: 400 and a clean close" "HTTP/1.1 400 Bad Request|status 0" \
  "$(head -1 <<<"$out" | tr -d '\r')|$(tail -1 <<<"$out")"

# No reply names the server's libraries; only the page refuses other sites'
# frames.
upgrade_head=$(curl -sk --http1.1 -m 2 -D - -o /dev/null "${ws[@]}" "$URL/admin" | tr -d '\r' || true)
check_contains "101 reply seen" "HTTP/1.1 101" "$upgrade_head"
for v in 1.1 2; do
  for path in / /dist/index.html /dist/xterm.js /nothing; do
    head=$(curl -sk --http$v -D - -o /dev/null "$URL$path" | tr -d '\r')
    check "no Server header: HTTP/$v $path" "" "$(grep -i '^server:' <<<"$head$upgrade_head" || true)"
    frames=$( (grep -iE '^(content-security-policy|x-frame-options):' <<<"$head" || true) | tr 'A-Z' 'a-z' | sort | tr '\n' '|')
    case $path in
      /|/dist/index.html) want="content-security-policy: frame-ancestors 'self'|x-frame-options: sameorigin|" ;;
      *) want="" ;;
    esac
    check "framing headers: HTTP/$v $path" "$want" "$frames"
  done
done

# Start-up failures.
expect_exit() {  # expect_exit LABEL STATUS STDERR-NEEDLE ARGS...
  local label=$1 status=$2 needle=$3 rc=0
  shift 3
  "$BIN" --no-color "$@" >"$WORK/fail.log" 2>"$WORK/fail.err" </dev/null || rc=$?
  check "$label status" "$status" "$rc"
  check_contains "$label message" "$needle" "$(cat "$WORK/fail.err")"
  check "$label writes no listening line" "" "$(grep listening "$WORK/fail.log" || true)"
}
expect_exit "second instance" 101 "error binding to 0.0.0.0:$PORT: error creating server listener: Address already in use (os error 98)" \
  -p "$PORT" --cert "$WORK/cert.pem" --key "$WORK/key.pem"
expect_exit "EC-only key" 101 "error binding to 0.0.0.0:0: key contains no private key" \
  -p 0 --cert "$WORK/cert.pem" --key "$WORK/ec.pem"
expect_exit "missing certificate" 101 "error binding to 0.0.0.0:0: certificate contains no certificate" \
  -p 0 --cert "$WORK/none.pem" --key "$WORK/key.pem"
check_contains "missing certificate warns" "WARN vorn_web_term::conf: No cert file. Try use cert param value as certificate" "$(cat "$WORK/fail.log")"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/other.pem" -out /dev/null -days 1 -subj /CN=x 2>/dev/null
expect_exit "key of another certificate" 101 "error binding to 0.0.0.0:0: key contains an invalid key, " \
  -p 0 --cert "$WORK/cert.pem" --key "$WORK/other.pem"
printf -- '-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n' >"$WORK/bad.pem"
expect_exit "malformed certificate" 101 "certificate parse error" -p 0 --cert "$WORK/bad.pem" --key "$WORK/key.pem"
expect_exit "TOML error" 1 $'No Such File or Toml Err:\ninvalid type: string "x", expected u16\nSome(7..10)' \
  -c 'port = "x"
terminals = []'
printf 'title = "x"\n' >"$WORK/conf.toml"
expect_exit "TOML without terminals" 1 $'No Such File or Toml Err:\nmissing field `terminals`\nNone' -c "$WORK/conf.toml"
expect_exit "port out of range" 1 "number too large to fit in target type" --port 70000
# A title that is not UTF-8 would spoil every admin reply's first message.
expect_exit "title not UTF-8" 1 "title is not valid UTF-8" -p 0 -t $'T\xff'
printf 'title = "T\xff"\nterminals = []\n' >"$WORK/title.toml"
expect_exit "title not UTF-8 in TOML text" 1 $'No Such File or Toml Err:\nEncountered invalid utf-8 sequence' \
  -p 0 -c "$(cat "$WORK/title.toml")"

# Out of descriptors: accepting pauses, logs, and goes on once some are free.
(ulimit -n 32; VORN_WORKER_THREADS=1 exec "$BIN" --no-color -p 0 \
  --cert "$WORK/cert.pem" --key "$WORK/key.pem") >"$WORK/fds.log" 2>&1 &
SERVERS+=($!)
FPORT=$(listening_port "$WORK/fds.log")
check "server with 32 descriptors started" "yes" "$([[ -n "$FPORT" ]] && echo yes || echo no)"
held=()
for _ in $(seq 40); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$FPORT"
  held+=("$fd")
done
wait_for_text "$WORK/fds.log" "accept error"
check_contains "accept error logged by default" "ERROR vorn_server: accept error: Too many open files (os error 24)" "$(cat "$WORK/fds.log")"
for fd in "${held[@]}"; do exec {fd}>&-; done
check "serving again after descriptors are free" "200" \
  "$(curl -sk --http1.1 -m 10 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$FPORT/dist/xterm.css")"

# One PEM text as both certificate and key, given as text rather than a path;
# the file's port applies when the command line names none.
both=$(cat "$WORK/cert.pem" "$WORK/key.pem")
"$BIN" --no-color -c 'port = 0
terminals = []' --cert "$both" --key "$both" >"$WORK/both.log" 2>&1 &
SERVERS+=($!)
listening_port "$WORK/both.log" >/dev/null
check_contains "PEM text serves" "listening on https://0.0.0.0:" "$(cat "$WORK/both.log")"
check_contains "PEM text warns" "No key file. Try use key param value as key" "$(cat "$WORK/both.log")"

finish

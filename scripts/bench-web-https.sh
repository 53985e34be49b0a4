#!/usr/bin/env bash
# Requests per second for /dist/xterm.js over HTTP/2 and HTTP/1.1 (h2load),
# vorn-web-term beside nginx serving the same file over TLS, both on
# loopback with certificates made here; ROUNDS rounds (5) with the servers
# taking turns, medians and spread. Prints the figures; not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
[[ -x build/bin/vorn-web-term ]] || bash scripts/build.sh >/dev/null

ROUNDS=${ROUNDS:-5}
REQUESTS=${REQUESTS:-20000}
CLIENTS=${CLIENTS:-16}
STREAMS=${STREAMS:-10}
THREADS=${THREADS:-4}
WORK=$(mktemp -d /tmp/webterm-bench.XXXXXX)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -days 1 -subj /CN=localhost 2>/dev/null
mkdir -p "$WORK/www/dist"
cp build/vorn-web-term/npm/node_modules/xterm/lib/xterm.js "$WORK/www/dist/"
chmod -R a+rX "$WORK"  # nginx workers run as another user

VORN_WORKER_THREADS=$THREADS build/bin/vorn-web-term --no-color --debug-level warn -p 0 \
  --cert "$WORK/cert.pem" --key "$WORK/key.pem" >"$WORK/vorn.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  VPORT=$(sed -n 's/.*listening on https:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/vorn.log")
  [[ -n "$VPORT" ]] && break
  sleep 0.05
done

# nginx with as many workers as the server has threads, on a random free port.
for _ in $(seq 20); do
  NPORT=$((20000 + RANDOM % 40000))
  cat >"$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  default_type application/javascript;
  server {
    listen 127.0.0.1:$NPORT ssl http2;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/www;
  }
}
CONF
  nginx -c "$WORK/nginx.conf" -p "$WORK" 2>>"$WORK/nginx.err" &
  pid=$!
  sleep 0.5
  if kill -0 "$pid" 2>/dev/null; then PIDS+=($pid); break; fi
done
# Both listening before the first run.
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NPORT") 2>/dev/null && break
  sleep 0.05
done

rate() {  # rate ARGS...: requests per second that h2load reports (0 without 2xx answers)
  local out
  out=$(h2load "$@" 2>&1)
  grep -q "status codes: [1-9][0-9]* 2xx" <<<"$out" || { echo 0; return; }
  sed -n 's/^finished in .*, \([0-9.]*\) req\/s, .*$/\1/p' <<<"$out"
}
spread() {  # "median (min-max)" of the given figures
  /usr/bin/python3 -c '
import statistics, sys
xs = [float(x) for x in sys.argv[1:]]
print(f"{statistics.median(xs):.0f} ({min(xs):.0f}-{max(xs):.0f})")' "$@"
}
declare -A runs
servers=("vorn-web-term $VPORT" "nginx $NPORT")
for ((round = 0; round < ROUNDS; round++)); do
  # Taking turns, in a rotated order, spreads the machine's other load.
  for ((k = 0; k < ${#servers[@]}; k++)); do
    set -- ${servers[$(((k + round) % ${#servers[@]}))]}
    url="https://127.0.0.1:$2/dist/xterm.js"
    runs[$1 h2]+=" $(rate -n "$REQUESTS" -c "$CLIENTS" -m "$STREAMS" -t "$THREADS" "$url")"
    runs[$1 h1]+=" $(rate --h1 -n "$REQUESTS" -c "$CLIENTS" -t "$THREADS" "$url")"
  done
done
echo "h2load: $REQUESTS requests of xterm.js (282870 bytes) per run, $CLIENTS clients, $THREADS threads each side;"
echo "$ROUNDS rounds, the servers taking turns; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %-26s %-26s\n' "" "HTTP/2 req/s" "HTTP/1.1 req/s"
for server in vorn-web-term nginx; do
  printf '%-14s %-26s %-26s\n' "$server" "$(spread ${runs[$server h2]})" "$(spread ${runs[$server h1]})"
done

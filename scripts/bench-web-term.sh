#!/usr/bin/env bash
# Terminal sessions of vorn-web-term beside shellinabox (Debian), both over
# TLS on loopback: output throughput, server memory per open terminal and
# under an output flood to a reader that takes nothing. Prints figures; not
# a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
[[ -x build/bin/vorn-web-term ]] || bash scripts/build.sh >/dev/null

MEGABYTES=${MEGABYTES:-20}
WORK=$(mktemp -d /tmp/webterm-bench.XXXXXX)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -days 1 -subj /CN=localhost 2>/dev/null
FLOOD="yes | head -c $((MEGABYTES * 1024 * 1024))"

# Plain sh start-up files only: the root account's may be slow.
env -i PATH=/usr/bin:/bin HOME="$WORK" build/bin/vorn-web-term --no-color --debug-level warn -p 0 -a none \
  --cert "$WORK/cert.pem" --key "$WORK/key.pem" -P "$FLOOD" cat yes >"$WORK/vorn.log" 2>&1 &
VPID=$!
PIDS+=($VPID)
for _ in $(seq 100); do
  VPORT=$(sed -n 's/.*listening on https:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/vorn.log")
  [[ -n "$VPORT" ]] && break
  sleep 0.05
done

mkdir -p "$WORK/sib"
cat "$WORK/key.pem" "$WORK/cert.pem" >"$WORK/sib/certificate.pem"
chmod -R a+rX "$WORK"
for _ in $(seq 20); do
  SPORT=$((20000 + RANDOM % 40000))
  env -i PATH=/usr/bin:/bin HOME="$WORK" shellinaboxd -p "$SPORT" -c "$WORK/sib" --no-beep -q \
    -s "/flood:$(id -u):$(id -g):$WORK:sh -c '$FLOOD'" \
    -s "/cat:$(id -u):$(id -g):$WORK:cat" -s "/yes:$(id -u):$(id -g):$WORK:yes" >"$WORK/sib.log" 2>&1 &
  SPID=$!
  sleep 0.7
  if kill -0 "$SPID" 2>/dev/null; then PIDS+=($SPID); break; fi
done
# shellinabox forks a launcher at start; count both processes.
SPIDS=$(pgrep -d, -f "shellinaboxd -p $SPORT")

NODE_PATH=build/vorn-web-term/tests-npm/node_modules \
  node vorn-web-term/bench/term_bench.js "$VPORT" "$VPID" "$SPORT" "$SPIDS" "$MEGABYTES"

# The ceiling: the same output read straight from a pseudo-terminal.
/usr/bin/python3 - "$FLOOD" <<'PY'
import os, pty, subprocess, sys, time
master, slave = pty.openpty()
start = time.time()
subprocess.Popen(['sh', '-c', sys.argv[1]], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
n = 0
while True:
    try:
        data = os.read(master, 4095)
    except OSError:
        break
    if not data:
        break
    n += len(data)
secs = time.time() - start
print("Ceiling: the same output read straight from a pseudo-terminal, no server:")
print(f"  pty alone      {n / 1048576:.1f} MB in {secs:.2f} s: {n / 1048576 / secs:.1f} MB/s")
PY

#!/usr/bin/env bash
# Terminal sessions of vorn-web-term beside wetty (npm, pinned in
# vorn-web-term/bench/package-lock.json) and shellinabox (Debian), all over
# TLS on loopback, and a bare pseudo-terminal reader as the ceiling. Two
# loads: one long line, and yes(1). Each round runs every server once per
# load, in turns; medians and spread over the rounds; server CPU per MB;
# memory per open terminal (whole process tree, PSS and RSS); memory under
# an output flood to a reader that takes nothing; the echo of typed keys
# while a program writes one byte at a time (vorn-web-term only). Prints
# figures; not a test. Environment: ROUNDS (5), LINE_MB (100), YES_MB (20),
# TERMINALS (20), FLOOD_SECS (10), KEYS (100 per round); BASELINE, the path
# of another vorn-web-term build to run beside this one (for example the
# one before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
[[ -x build/bin/vorn-web-term ]] || bash scripts/build.sh >/dev/null

ROUNDS=${ROUNDS:-5}
LINE_MB=${LINE_MB:-100}
YES_MB=${YES_MB:-20}
TERMINALS=${TERMINALS:-20}
FLOOD_SECS=${FLOOD_SECS:-10}
KEYS=${KEYS:-100}
root=$(pwd)

# wetty into the build tree from the lock (integrity-checked), with no
# package scripts run; its one native module, node-pty, is compiled here
# against the installed Node headers.
peers=$root/build/vorn-web-term/bench-npm
if ! cmp -s vorn-web-term/bench/package-lock.json "$peers/package-lock.json" ||
  [[ ! -f $peers/node_modules/node-pty/build/Release/pty.node ]]; then
  rm -rf "$peers"
  mkdir -p "$peers"
  cp vorn-web-term/bench/package.json vorn-web-term/bench/package-lock.json "$peers"
  (cd "$peers" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  (cd "$peers/node_modules/node-pty" &&
    node "$(npm root -g)/npm/node_modules/node-gyp/bin/node-gyp.js" rebuild --nodedir=/usr >/dev/null 2>&1)
fi

WORK=$(mktemp -d /tmp/webterm-bench.XXXXXX)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -days 1 -subj /CN=localhost 2>/dev/null
# The programs, one script each, so every server runs exactly the same thing.
LINE="head -c $((LINE_MB * 1000000)) /dev/zero | tr '\\0' x"
YES="yes | head -c $((YES_MB * 1000000))"
printf '#!/bin/sh\n%s\n' "$LINE" >"$WORK/line.sh"
printf '#!/bin/sh\n%s\n' "$YES" >"$WORK/yes.sh"
printf '#!/bin/sh\nexec cat\n' >"$WORK/idle.sh"
printf '#!/bin/sh\nexec yes\n' >"$WORK/flood.sh"
printf '#!/bin/sh\nwhile :; do printf .; done\n' >"$WORK/bytes.sh"
chmod 755 "$WORK"/*.sh
chmod -R a+rX "$WORK"
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no server on port $1" >&2
  return 1
}

# Plain sh start-up files only: the root account's may be slow.
start_vorn() {  # start_vorn BINARY: sets PORT and PID
  PORT=$(free_port)
  env -i PATH=/usr/bin:/bin HOME="$WORK" "$1" --no-color --debug-level warn \
    -p "$PORT" -a none --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
    -P "$WORK/line.sh" "$WORK/yes.sh" "$WORK/idle.sh" "$WORK/flood.sh" "$WORK/bytes.sh" \
    >>"$WORK/vorn.log" 2>&1 &
  PID=$!
  PIDS+=($PID)
}
start_vorn build/bin/vorn-web-term
VPORT=$PORT VPID=$PID
BASELINE_JSON=""
if [[ -n ${BASELINE:-} ]]; then  # another build of vorn-web-term, e.g. before a change
  start_vorn "$BASELINE"
  BASELINE_JSON=", \"baseline\": {\"port\": $PORT, \"pid\": $PID}"
  wait_port "$PORT"
fi

# wetty runs one command per server: one server per program.
declare -A WPORT WPID
for prog in line yes idle flood; do
  WPORT[$prog]=$(free_port)
  env -i PATH=/usr/bin:/bin HOME="$WORK" node "$peers/node_modules/wetty/build/main.js" \
    --host 127.0.0.1 -p "${WPORT[$prog]}" --ssl-key "$WORK/key.pem" --ssl-cert "$WORK/cert.pem" \
    -c "$WORK/$prog.sh" --log-level error >"$WORK/wetty-$prog.log" 2>&1 &
  WPID[$prog]=$!
  PIDS+=(${WPID[$prog]})
done

mkdir -p "$WORK/sib"
cat "$WORK/key.pem" "$WORK/cert.pem" >"$WORK/sib/certificate.pem"
chmod -R a+rX "$WORK"
SPORT=$(free_port)
svc() { echo "/$1:$(id -u):$(id -g):$WORK:$WORK/$1.sh"; }
env -i PATH=/usr/bin:/bin HOME="$WORK" shellinaboxd -p "$SPORT" -c "$WORK/sib" --no-beep -q \
  -s "$(svc line)" -s "$(svc yes)" -s "$(svc idle)" -s "$(svc flood)" >"$WORK/sib.log" 2>&1 &
SPID=$!
PIDS+=($SPID)

wait_port "$VPORT"
for prog in line yes idle flood; do wait_port "${WPORT[$prog]}"; done
wait_port "$SPORT"
# shellinabox forks a launcher at start; the tree walk finds it and the
# process it forks per session.
CONFIG=$(cat <<JSON
{"rounds": $ROUNDS, "loads": {"line": $((LINE_MB * 1000000)), "yes": $((YES_MB * 1000000))},
 "idleTerminals": $TERMINALS, "floodSecs": $FLOOD_SECS, "keys": $KEYS,
 "programs": {"line": "$WORK/line.sh", "yes": "$WORK/yes.sh"},
 "ptyReader": "$root/vorn-web-term/bench/pty_reader.py",
 "vorn": {"port": $VPORT, "pid": $VPID}, "vornTerminals": {"line": 0, "yes": 1, "idle": 2, "flood": 3, "bytes": 4},
 "wetty": {"line": {"port": ${WPORT[line]}, "pid": ${WPID[line]}}, "yes": {"port": ${WPORT[yes]}, "pid": ${WPID[yes]}},
           "idle": {"port": ${WPORT[idle]}, "pid": ${WPID[idle]}}, "flood": {"port": ${WPORT[flood]}, "pid": ${WPID[flood]}}},
 "sib": {"port": $SPORT, "pids": [$SPID]}$BASELINE_JSON}
JSON
)
echo "vorn-web-term $(git rev-parse --short HEAD 2>/dev/null || echo '?'), wetty $(node -p "require('$peers/node_modules/wetty/package.json').version"), shellinabox $(dpkg-query -W -f='${Version}' shellinabox); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
NODE_PATH=$root/build/vorn-web-term/tests-npm/node_modules:$peers/node_modules \
  node vorn-web-term/bench/term_bench.js "$CONFIG"

#!/usr/bin/env bash
# Benchmark (not a test): viva-zuru against OpenSSH's sshd, both private on
# loopback ports and driven by the same ssh client, each session a plain
# /bin/sh of a throwaway user. Prints, side by side:
#   - output throughput of a session that prints 50 MB, and of one that
#     prints 200 MB (steadier), best and median of RUNS runs each, the two
#     servers taking turns; the clock runs from a marker the session prints
#     just before the data to the last data byte, so sign-in and logout are
#     not counted;
#   - the cipher the client negotiated with each server (from ssh -v);
#   - server memory (PSS) per idle session with 20 sessions open.
# Environment: RUNS (default 5); SIZES, output sizes in bytes (default
# "50000000 200000000"); CIPHERS, client ciphers to run the throughput rows
# with ("default", the default, is the client's own choice); NO_MEMORY=1
# leaves the memory row out.
# Needs root (a throwaway user, sshd). Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh bench
[[ -x build/bin/viva-zuru ]] || bash scripts/build.sh >/dev/null
[[ $(id -u) -eq 0 ]] || { echo "bench.sh needs root" >&2; exit 1; }

root=$(pwd)
tmp=$(mktemp -d /tmp/viva-zuru-bench.XXXXXX)
chmod 755 "$tmp"  # sshd reads the authorized keys as the user
user=vzb$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The sessions' programs run as the throwaway user.
  for p in $(pgrep -u "$user" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  userdel -r "$user" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
useradd -m -s /bin/sh "$user"
usermod -p "*" "$user"  # no password, but not locked: sshd refuses locked accounts
password=$(openssl rand -hex 8)
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# viva-zuru with pam_wrapper + pam_matrix (the paths the build found); su
# for the plain login.
. build/pam_wrapper.sh
wrapper=$PAM_WRAPPER_MODULE_DIR
mkdir -p "$tmp/pam" "$tmp/home"
printf '%s:%s:kavu-like-sshd\n' "$user" "$password" > "$tmp/passdb"
cat > "$tmp/pam/kavu-like-sshd" <<PAM
auth required $root/build/lib/pam_vorn_test.so
auth required $wrapper/pam_matrix.so passdb=$tmp/passdb
account required $wrapper/pam_matrix.so passdb=$tmp/passdb
PAM
for s in su su-l other; do
  printf 'auth sufficient pam_rootok.so\naccount required pam_permit.so\nsession required pam_permit.so\n' > "$tmp/pam/$s"
done
vz_port=$(free_port)
HOME="$tmp/home" LD_PRELOAD=$PAM_WRAPPER_LIBRARY PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$tmp/pam" \
  VORN_LOG=error build/bin/viva-zuru -p "$vz_port" -s "$tmp/none" 2>"$tmp/vz.log" &
vz_pid=$!
pids+=("$vz_pid")

# sshd with a key of the client's own.
ssh-keygen -q -t ed25519 -N "" -f "$tmp/client"
ssh-keygen -q -t ed25519 -N "" -f "$tmp/hostkey"
cp "$tmp/client.pub" "$tmp/authorized_keys"
chmod 644 "$tmp/authorized_keys"
mkdir -p /run/sshd
sshd_port=$(free_port)
cat > "$tmp/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $tmp/hostkey
PidFile $tmp/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
UsePAM no
PrintMotd no
PrintLastLog no
MaxSessions 100
MaxStartups 100
CFG
/usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
sshd_pid=$!
pids+=("$sshd_pid")
sleep 1

common=(-tt -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null)
# Extra client options (-v, -c ...) come first: the first value given wins.
vz_ssh() {
  sshpass -p "$password" ssh "$@" "${common[@]}" -o LogLevel=error -o PubkeyAuthentication=no \
    -p "$vz_port" "$user@127.0.0.1"
}
sshd_ssh() {
  ssh "$@" "${common[@]}" -o LogLevel=error -i "$tmp/client" -o PasswordAuthentication=no \
    -p "$sshd_port" "$user@127.0.0.1"
}

# Reads a session's output and prints the seconds from the marker line to
# the last of the expected data bytes, or fails when they do not all come.
cat > "$tmp/clock.py" <<'PY'
import os, sys, time
want = int(sys.argv[1])
marker = b"START\r\n"
seen, got, start, end = b"", 0, None, None
while True:
    chunk = os.read(0, 1 << 20)
    if not chunk:
        break
    if start is None:
        seen += chunk
        i = seen.find(marker)
        if i < 0:
            seen = seen[-len(marker):]
            continue
        start = time.monotonic()
        chunk = seen[i + len(marker):]
    got += chunk.count(b"x")
    if got >= want and end is None:
        end = time.monotonic()
if end is None:
    sys.exit(f"clock.py: {got} of {want} bytes")
print(f"{end - start:.3f}")
PY

# Seconds for a session to print $2 bytes, through client function $1 and
# client options $3...
output_time() {
  local client=$1 bytes=$2
  shift 2
  # viva-zuru sends no exit status, so the client's own is not looked at.
  # The marker is put together by the shell, so the echo of the typed line
  # does not hold it.
  (sleep 0.5; echo "printf '%s%s\\n' ST ART; head -c $bytes /dev/zero | tr '\\0' x; exit") |
    { "$client" "$@" || true; } | /usr/bin/python3 "$tmp/clock.py" "$bytes"
}

# The server-to-client cipher a client function negotiates with options $2...
negotiated() {
  local client=$1
  shift
  echo exit | "$client" -v "$@" 2>&1 >/dev/null |
    sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' | head -n 1
}
# PSS in kB of a process and its server-side descendants that are not the
# session programs (su, sh).
pss() {
  local total=0 p
  for p in "$@"; do
    [[ -r /proc/$p/smaps_rollup ]] || continue
    total=$((total + $(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup)))
  done
  echo "$total"
}
vz_procs() { echo "$vz_pid"; }
sshd_procs() { pgrep -f "sshd.*$user" | tr '\n' ' '; echo "$sshd_pid"; }

idle_memory() {
  local kind=$1 before after n=20 i
  before=$(pss $($kind"_procs"))
  local clients=()
  set -m  # each client pipeline in a process group of its own
  for ((i = 0; i < n; i++)); do
    sleep 30 | "$kind"_ssh >/dev/null 2>&1 &
    clients+=($!)
  done
  set +m
  sleep 8
  after=$(pss $($kind"_procs"))
  for p in "${clients[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  wait "${clients[@]}" 2>/dev/null || true
  echo $(((after - before) / n))
}

runs=${RUNS:-5}
# "best median" MB/s of the given seconds for $1 bytes.
summary() {
  local bytes=$1
  shift
  /usr/bin/python3 -c '
import statistics, sys
mb = int(sys.argv[1]) / 1e6
rates = [mb / float(t) for t in sys.argv[2:]]
print(f"{max(rates):.1f} {statistics.median(rates):.1f}")' "$bytes" "$@"
}
row() { printf '%-38s %30s %30s\n' "$@"; }

row "" "viva-zuru" "sshd"
for cipher in ${CIPHERS:-default}; do
  opts=()
  [[ $cipher == default ]] || opts=(-c "$cipher")
  row "cipher (client: $cipher)" "$(negotiated vz_ssh "${opts[@]}")" \
    "$(negotiated sshd_ssh "${opts[@]}")"
  for bytes in ${SIZES:-50000000 200000000}; do
    vz=() sshd=()
    for ((i = 0; i < runs; i++)); do
      # Taking turns spreads the machine's other load over both servers.
      vz+=("$(output_time vz_ssh "$bytes" "${opts[@]}")")
      sshd+=("$(output_time sshd_ssh "$bytes" "${opts[@]}")")
    done
    read -r vz_best vz_median <<<"$(summary "$bytes" "${vz[@]}")"
    read -r sshd_best sshd_median <<<"$(summary "$bytes" "${sshd[@]}")"
    mb=$((bytes / 1000000))
    row "$mb MB output, best of $runs (MB/s)" "$vz_best" "$sshd_best"
    row "$mb MB output, median of $runs (MB/s)" "$vz_median" "$sshd_median"
  done
done
[[ -n ${NO_MEMORY:-} ]] && exit 0
vz_mem=$(idle_memory vz)
sshd_mem=$(idle_memory sshd)
row "memory per idle session (kB PSS)" "$vz_mem" "$sshd_mem"

#!/usr/bin/env bash
# Benchmark (not a test): viva-zuru against OpenSSH's sshd, both private on
# loopback ports and driven by the same ssh client, each session a plain
# /bin/sh of a throwaway user. Both check passwords through the system's
# PAM and pam_unix against the same shadow entry (viva-zuru's services are
# not in /etc/pam.d, so libpam takes "other"; sshd runs with UsePAM), so a
# sign-in costs both the same password hash. The servers take turns in
# every round; figures are medians with the spread over RUNS rounds:
#   - output throughput of a session that prints 50 MB, and of one that
#     prints 200 MB; the clock runs from a marker the session prints just
#     before the data to the last data byte, so sign-in and logout are not
#     counted; the cipher each client negotiated (from ssh -v);
#   - password sign-ins one after another (SIGNINS per round): each one
#     connects, signs in with a password, starts the shell, which exits;
#   - memory per idle session with 20 sessions open: the whole server
#     process tree less the users' shells (su and sshd's per-connection
#     processes count), PSS beside RSS;
#   - viva-zuru alone, for each count of FLOOD: that many wrong passwords
#     sent at once from 127.0.0.1 ("one address"), or each from an address
#     of its own ("each address"), then a right sign-in from 127.0.0.2:
#     the server's peak RSS meanwhile and the seconds the right one took
#     (viva-zuru checks under the PAM service kavu-like-sshd, which this
#     script puts into /etc/pam.d with pam_unix when it is not there);
#   - viva-zuru alone, for each count of SILENT: that many connections
#     that say nothing, then a right sign-in: the server's threads, address
#     space and resident memory (MB), the seconds the sign-in took and its
#     outcome. A 64-bit build gets SILENT_AS bytes of address space (default
#     3 GiB, a 32-bit device's) and MALLOC_ARENA_MAX=4 (its C library
#     reserves 64 MiB per malloc arena, a 32-bit one 1 MiB); an armhf build
#     (VIVA_ZURU) runs under qemu with the whole 4 GiB of a 32-bit process,
#     which qemu cannot limit. With SILENT_NOFILE, the server has that many
#     descriptors.
# Environment: RUNS (default 5); SIZES, output sizes in bytes (default
# "50000000 200000000", empty for none); CIPHERS, client ciphers for the
# throughput rows ("default" is the client's own choice); SIGNINS (default
# 20, 0 for none); NO_MEMORY=1 leaves the memory row out; FLOOD (default
# "20 100 200", empty for none); SILENT (default none), SILENT_AS,
# SILENT_NOFILE;
# VIVA_ZURU, the server binary (default
# build/bin/viva-zuru: another build's for a before/after comparison).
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
  [[ -n ${pam_service:-} ]] && rm -f "$pam_service"
  rm -rf "$tmp"
}
trap cleanup EXIT
useradd -m -s /bin/sh "$user"
password=$(openssl rand -hex 8)
echo "$user:$password" | chpasswd
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

mkdir -p "$tmp/home"
vz_port=$(free_port)
HOME="$tmp/home" VORN_LOG=error "${VIVA_ZURU:-build/bin/viva-zuru}" -p "$vz_port" -s "$tmp/none" 2>"$tmp/vz.log" &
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
UsePAM yes
PasswordAuthentication yes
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
# Sign-ins: the same client, the password method on both.
password_ssh() {
  sshpass -p "$password" ssh "${common[@]}" -o LogLevel=error -o PubkeyAuthentication=no \
    -o PreferredAuthentications=password \
    -p "$1" "$user@127.0.0.1"
}
vz_signin() { password_ssh "$vz_port"; }
sshd_signin() { password_ssh "$sshd_port"; }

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
# "PSS RSS" in kB of a server's process tree, less the users' shells (and
# what they run).
tree_memory() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
kids = {}
for d in os.listdir('/proc'):
    if d.isdigit():
        try:
            stat = open(f'/proc/{d}/stat').read()
            kids.setdefault(int(stat[stat.rindex(')') + 2:].split()[1]), []).append(int(d))
        except OSError:
            pass
pss = rss = 0
todo = [int(sys.argv[1])]
while todo:
    p = todo.pop()
    try:
        if open(f'/proc/{p}/comm').read().strip() in ('sh', 'sleep'):
            continue
        for line in open(f'/proc/{p}/smaps_rollup'):
            if line.startswith('Pss:'):
                pss += int(line.split()[1])
            elif line.startswith('Rss:'):
                rss += int(line.split()[1])
    except OSError:
        continue
    todo += kids.get(p, [])
print(pss, rss)
PY
}

# "PSS RSS" per idle session in kB, with 20 sessions open.
idle_memory() {
  local kind=$1 pid=$2 n=20 i
  local before after
  before=$(tree_memory "$pid")
  local clients=()
  set -m  # each client pipeline in a process group of its own
  for ((i = 0; i < n; i++)); do
    sleep 30 | "$kind"_ssh >/dev/null 2>&1 &
    clients+=($!)
  done
  set +m
  sleep 8
  after=$(tree_memory "$pid")
  for p in "${clients[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  wait "${clients[@]}" 2>/dev/null || true
  read -r b_pss b_rss <<<"$before"
  read -r a_pss a_rss <<<"$after"
  echo "$(((a_pss - b_pss) / n)) $(((a_rss - b_rss) / n))"
}

# Sign-ins per second: SIGNINS sign-ins one after another through client
# function $1.
signin_rate() {
  local client=$1 start end i
  start=$(date +%s.%N)
  for ((i = 0; i < signins; i++)); do
    echo exit | "$client" >/dev/null 2>&1 || true
  done
  end=$(date +%s.%N)
  /usr/bin/python3 -c "import sys; print(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2])))" \
    "$signins" "$start" "$end"
}

runs=${RUNS:-5}
signins=${SIGNINS:-20}
# "median (min-max)" of the given figures.
spread() {
  /usr/bin/python3 -c '
import statistics, sys
xs = [float(x) for x in sys.argv[1:]]
print(f"{statistics.median(xs):.1f} ({min(xs):.1f}-{max(xs):.1f})")' "$@"
}
mbps() {  # mbps BYTES SECONDS...: MB/s for each
  local bytes=$1
  shift
  for t in "$@"; do /usr/bin/python3 -c "import sys; print(int(sys.argv[1]) / 1e6 / float(sys.argv[2]))" "$bytes" "$t"; done
}
row() { printf '%-44s %24s %24s\n' "$@"; }

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $runs rounds, the servers taking turns; median (min-max)"
row "" "viva-zuru" "sshd"
for cipher in ${CIPHERS:-default}; do
  opts=()
  [[ $cipher == default ]] || opts=(-c "$cipher")
  row "cipher (client: $cipher)" "$(negotiated vz_ssh "${opts[@]}")" \
    "$(negotiated sshd_ssh "${opts[@]}")"
  for bytes in ${SIZES-50000000 200000000}; do
    vz=() sshd=()
    for ((i = 0; i < runs; i++)); do
      # Taking turns spreads the machine's other load over both servers.
      vz+=("$(output_time vz_ssh "$bytes" "${opts[@]}")")
      sshd+=("$(output_time sshd_ssh "$bytes" "${opts[@]}")")
    done
    row "$((bytes / 1000000)) MB output (MB/s)" "$(spread $(mbps "$bytes" "${vz[@]}"))" \
      "$(spread $(mbps "$bytes" "${sshd[@]}"))"
  done
done
if ((signins > 0)); then
  vz=() sshd=()
  for ((i = 0; i < runs; i++)); do
    vz+=("$(signin_rate vz_signin)")
    sshd+=("$(signin_rate sshd_signin)")
  done
  row "password sign-ins one after another (/s)" "$(spread "${vz[@]}")" "$(spread "${sshd[@]}")"
fi
for n in ${FLOOD-20 100 200}; do
  if [[ ! -e /etc/pam.d/kavu-like-sshd ]]; then
    pam_service=/etc/pam.d/kavu-like-sshd
    printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$pam_service"
  fi
  for from in one each; do
    read -r peak took answer failed <<<"$(/usr/bin/python3 viva-zuru/tests/bench_flood.py \
      "$vz_port" "$vz_pid" "$user" "$password" "$n" "$([[ $from == each ]] && echo spread)")"
    row "$n wrong at once, $from address: peak RSS MB" "$peak" "-"
    row "  a right sign-in meanwhile (s)" "$took ($answer)" "-"
  done
done
for n in ${SILENT-}; do
  if [[ ! -e /etc/pam.d/kavu-like-sshd ]]; then
    pam_service=/etc/pam.d/kavu-like-sshd
    printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$pam_service"
  fi
  silent_port=$(free_port)
  limit=(prlimit --as="${SILENT_AS:-3221225472}")
  readelf -h "${VIVA_ZURU:-build/bin/viva-zuru}" | grep -q 'Machine:.*ARM' && limit=()
  [[ -n ${SILENT_NOFILE:-} ]] && limit=(prlimit --nofile="$SILENT_NOFILE:$SILENT_NOFILE" "${limit[@]:1}")
  HOME="$tmp/home" VORN_LOG=error MALLOC_ARENA_MAX=4 "${limit[@]}" \
    "${VIVA_ZURU:-build/bin/viva-zuru}" -p "$silent_port" -s "$tmp/none" 2>"$tmp/silent.log" &
  silent_pid=$!
  pids+=("$silent_pid")
  # Listening once a connection is taken.
  for ((i = 0; i < 100; i++)); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$silent_port" 2>/dev/null && break
    sleep 0.2
  done
  read -r held threads vm rss took answer <<<"$(/usr/bin/python3 viva-zuru/tests/bench_silent_flood.py \
    "$silent_port" "$silent_pid" "$user" "$password" "$n")"
  row "$n silent connections ($held held): threads" "$threads" "-"
  row "  address space / resident MB" "$vm / $rss" "-"
  row "  a right sign-in then (s)" "$took ($answer)" "-"
  kill "$silent_pid" 2>/dev/null || true
  wait "$silent_pid" 2>/dev/null || true
done
[[ -n ${NO_MEMORY:-} ]] && exit 0
read -r vz_pss vz_rss <<<"$(idle_memory vz "$vz_pid")"
read -r sshd_pss sshd_rss <<<"$(idle_memory sshd "$sshd_pid")"
row "memory per idle session, kB (PSS / RSS)" "$vz_pss / $vz_rss" "$sshd_pss / $sshd_rss"

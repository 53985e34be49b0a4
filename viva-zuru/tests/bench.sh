#!/usr/bin/env bash
# Benchmark (not a test): viva-zuru against OpenSSH's sshd, both private on
# loopback ports and driven by the same ssh client, each session a plain
# /bin/sh of a throwaway user. Prints, side by side:
#   - output throughput of a session that prints 50 MB,
#   - server memory (PSS) per idle session with 20 sessions open.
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

# viva-zuru with pam_wrapper + pam_matrix; su for the plain login.
wrapper=/usr/lib/x86_64-linux-gnu/pam_wrapper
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
HOME="$tmp/home" LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$tmp/pam" \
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

common=(-tt -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=error)
vz_ssh() { sshpass -p "$password" ssh "${common[@]}" -o PubkeyAuthentication=no -p "$vz_port" "$user@127.0.0.1"; }
sshd_ssh() { ssh "${common[@]}" -i "$tmp/client" -o PasswordAuthentication=no -p "$sshd_port" "$user@127.0.0.1"; }

# Seconds for a session that prints 50 MB and ends.
throughput() {
  local start end
  start=$(date +%s.%N)
  (sleep 0.5; echo 'head -c 50000000 /dev/zero | tr "\0" x; exit') | "$1" >/dev/null
  end=$(date +%s.%N)
  /usr/bin/python3 -c "print(f'{$end - $start:.3f}')"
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

vz_time=$(throughput vz_ssh)
sshd_time=$(throughput sshd_ssh)
vz_mem=$(idle_memory vz)
sshd_mem=$(idle_memory sshd)
rate() { /usr/bin/python3 -c "print(f'{50 / $1:.1f}')"; }
printf '%-34s %12s %12s\n' "" "viva-zuru" "sshd"
printf '%-34s %12s %12s\n' "50 MB session output (MB/s)" "$(rate "$vz_time")" "$(rate "$sshd_time")"
printf '%-34s %12s %12s\n' "50 MB session time (s)" "$vz_time" "$sshd_time"
printf '%-34s %12s %12s\n' "memory per idle session (kB PSS)" "$vz_mem" "$sshd_mem"

#!/usr/bin/env bash
# A terminal's program ends while its page, on a small TCP window, takes
# output slowly and then stops for a while: the terminal is not read while
# a send waits, so what the program wrote last is still in it, and it goes
# out, down to the last line, once the page takes output again. A page
# that takes nothing more is still closed, and the server goes on.
#
# Runs in a network namespace of its own whose TCP send buffers are held to
# 16 KiB, as a slow link keeps them small; on loopback they grow to MBs and
# take in all the program's last output. Making it needs root (skip: 77).
if [[ -z "${VORN_DRAIN_NETNS:-}" ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: needs a network namespace (root)" >&2
    exit 77
  fi
  exec env VORN_DRAIN_NETNS=1 unshare -n "$BASH" "$0" "$@"
fi
ip link set lo up
echo "4096 16384 16384" >/proc/sys/net/ipv4/tcp_wmem

source "$(dirname "$0")/lib.sh"
make_certs
HERE=$(dirname "$0")
COUNT=200000
start_server drain --cert "$WORK/cert.pem" --key "$WORK/key.pem" -a none \
  -P "seq 1 $COUNT; echo done"
SERVER_PID=${SERVERS[-1]}

# Pauses in seconds once the program has ended; 2+2+2: more than 5 s
# without output in all, but never that long at once. On loopback the
# page's window opens again only once its small buffer is empty, so the
# server sees output taken in steps that come seconds apart on a busy
# machine: each pause leaves that much room below 5 s.
for pauses in 3 1 0.3 2+2+2; do
  check "a page pausing $pauses s as the program ends gets all output, then the close frame" \
    "whole code 4001 Program Exited" \
    "$(python3 "$HERE/slow_page.py" "$PORT" "$COUNT" "$SERVER_PID" "$pauses")"
done

# A page that takes nothing more is closed once it has taken nothing for
# 5 s (slack for a busy machine).
took=$(python3 "$HERE/slow_page.py" "$PORT" "$COUNT" "$SERVER_PID" never)
echo "a page that stopped reading was closed after $took s"
check "a page that stops reading is closed" "yes" \
  "$(awk -v t="$took" 'BEGIN { print (t >= 4.5 && t < 10) ? "yes" : "no: " t " s" }')"
check "the server goes on" "whole code 4001 Program Exited" \
  "$(python3 "$HERE/slow_page.py" "$PORT" "$COUNT" "$SERVER_PID" 0.3)"
finish

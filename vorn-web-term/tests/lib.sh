# Shared helpers of the web terminal's script tests: a scratch folder with
# certificates made by openssl, a server started on a kernel-chosen port,
# and small assertions that print what they compared.
set -euo pipefail

BIN="${VORN_BIN_DIR:?}/vorn-web-term"
WORK=$(mktemp -d /tmp/webterm-test.XXXXXX)
SERVERS=()
FAILS=0
PASSES=0

cleanup() {
  for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

make_certs() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
    -days 2 -subj /CN=localhost 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out "$WORK/ec.pem" 2>/dev/null
}

# start_server NAME ARGS...: runs the server in the background with its log
# in $WORK/NAME.log and sets PORT from its listening line. A command in
# SERVER_PREFIX (an array, such as prlimit and its options) runs it.
SERVER_PREFIX=()
start_server() {
  local name=$1
  shift
  "${SERVER_PREFIX[@]}" "$BIN" --no-color -p 0 "$@" >"$WORK/$name.log" 2>"$WORK/$name.err" &
  SERVERS+=($!)
  PORT=$(listening_port "$WORK/$name.log")
  [[ -n "$PORT" ]] && return 0
  echo "server $name did not start:"; cat "$WORK/$name.log" "$WORK/$name.err"
  exit 1
}

# wait_for_text FILE NEEDLE: waits until FILE holds NEEDLE; the deadline is
# generous because a busy or emulated machine starts servers slowly.
WAIT_SECONDS=30
wait_for_text() {
  local until=$((SECONDS + WAIT_SECONDS))
  while [[ "$(cat "$1" 2>/dev/null)" != *"$2"* ]] && ((SECONDS < until)); do sleep 0.05; done
}

# listening_port LOG: the port from a server's listening line, empty if none came.
listening_port() {
  wait_for_text "$1" "listening on https://0.0.0.0:"
  sed -n 's/.*listening on https:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$1"
}

check() {  # check LABEL EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    PASSES=$((PASSES + 1))
  else
    FAILS=$((FAILS + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

check_contains() {  # check_contains LABEL NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then
    PASSES=$((PASSES + 1))
  else
    FAILS=$((FAILS + 1))
    printf 'FAIL %s\n  missing: %q\n  in:      %q\n' "$1" "$2" "$3"
  fi
}

finish() {
  echo "$PASSES passed, $FAILS failed"
  [[ $FAILS -eq 0 ]]
}

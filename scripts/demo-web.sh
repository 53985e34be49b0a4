#!/usr/bin/env bash
# The web terminal on this machine: a self-signed certificate made at the
# first run (kept in a temporary folder), anonymous sign-in, one shell
# terminal. Prints the address to open, then serves until stopped (Ctrl-C).
#   WEB_TERM_PORT  listen port (default 50022)
#   WEB_TERM_DIR   folder of the certificate (default /tmp/vorn-web-term-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/vorn-web-term ]] || bash scripts/build.sh >/dev/null

PORT=${WEB_TERM_PORT:-50022}
DIR=${WEB_TERM_DIR:-/tmp/vorn-web-term-demo}
mkdir -p "$DIR"
chmod 700 "$DIR"
if [[ ! -s "$DIR/cert.pem" || ! -s "$DIR/key.pem" ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
  echo "made a self-signed certificate in $DIR (the browser will ask to accept it)"
fi

SHELL_PROGRAM=$(command -v bash || echo sh)
echo "web terminal: https://127.0.0.1:$PORT/  (anonymous sign-in, one shell; Ctrl-C stops it)"
exec build/bin/vorn-web-term -p "$PORT" -a none -t 'Demo on ${hostname}' \
  --cert "$DIR/cert.pem" --key "$DIR/key.pem" -P "$SHELL_PROGRAM" -d Shell

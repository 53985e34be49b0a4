#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs viva-zuru and
# vorn-web-term in the foreground, viva-zuru with a host key generated under a
# temporary HOME and a demo sign-in through pam_wrapper + pam_matrix.
# Ctrl-C stops it. VIVA_ZURU_PORT picks the port (default 2222, else a free
# one); DEMO_PASSWORD the password (default: a random one, printed below).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null

root=$(pwd)
tmp=$(mktemp -d /tmp/viva-zuru-demo.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

login=$(id -un)
password=${DEMO_PASSWORD:-$(openssl rand -hex 8)}
port=${VIVA_ZURU_PORT:-2222}
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'
}
if ! /usr/bin/python3 -c "import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('', $port))" 2>/dev/null; then
  port=$(free_port)
fi

# PAM: the test module asks for the user name (pam_matrix does not), then
# pam_matrix checks the password. su, started for a plain login, runs under
# the same wrapper and gets services of its own. The wrapper's paths are
# the ones the build found.
. build/pam_wrapper.sh
wrapper=$PAM_WRAPPER_MODULE_DIR
mkdir -p "$tmp/pam" "$tmp/home"
for service in kavu-like-sshd remote-access; do
  printf '%s:%s:%s\n' "$login" "$password" "$service" > "$tmp/passdb-$service"
  cat > "$tmp/pam/$service" <<PAM
auth required $root/build/lib/pam_vorn_test.so
auth required $wrapper/pam_matrix.so passdb=$tmp/passdb-$service
account required $wrapper/pam_matrix.so passdb=$tmp/passdb-$service
PAM
done
for service in su su-l other; do
  printf 'auth sufficient pam_rootok.so\nauth required pam_deny.so\naccount required pam_permit.so\nsession required pam_permit.so\n' > "$tmp/pam/$service"
done
cat > "$tmp/vornconfig" <<'LUA'
return { port = {
  a1 = { baudrate = 115200, encapsulation = "kavu-like-reverse-ssh", ["escape-char"] = "~" },
} }
LUA

web_port=${WEB_TERM_PORT:-50022}
if ! /usr/bin/python3 -c "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('', $web_port))" 2>/dev/null; then
  web_port=$(free_port)
fi
# The web terminal signs in through the same demo PAM stack, with a
# self-signed certificate made for this run.
printf '%s:%s:%s\n' "$login" "$password" web-demo > "$tmp/passdb-web-demo"
cat > "$tmp/pam/web-demo" <<PAM
auth required $root/build/lib/pam_vorn_test.so
auth required $wrapper/pam_matrix.so passdb=$tmp/passdb-web-demo
account required $wrapper/pam_matrix.so passdb=$tmp/passdb-web-demo
PAM
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

cat <<EOF2
viva-zuru demo on port $port (Ctrl-C stops both servers). Connect with:

  ssh -p $port -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no $login@127.0.0.1
  password: $password

A shell through "su - $login" (root can su without a password). The login
$login:1 asks for the serial console of port a1, which needs /bin/vorncu.

vorn-web-term demo: https://127.0.0.1:$web_port/ (self-signed certificate:
the browser asks to accept it), sign in as $login with the same password;
one shell terminal.

EOF2

export LD_PRELOAD=$PAM_WRAPPER_LIBRARY PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$tmp/pam"
HOME="$tmp/home" build/bin/viva-zuru -p "$port" -c "$tmp/vornconfig" -s "$tmp/no-such-key" &
server=$!
shell_program=$(command -v bash || echo sh)
build/bin/vorn-web-term -p "$web_port" -a web-demo -t 'Demo on ${hostname}' \
  --cert "$tmp/cert.pem" --key "$tmp/key.pem" -P "$shell_program" -d Shell &
web=$!
trap 'kill $server $web 2>/dev/null; wait $server $web 2>/dev/null; rm -rf "$tmp"' EXIT INT TERM
wait -n $server $web

#!/usr/bin/env bash
# Installs the Debian packages the suite needs: `deps.sh` for building and
# testing, `deps.sh bench` adds the peers the benchmark scripts compare with.
# Quick when everything is already there.
set -euo pipefail

BUILD=(
  build-essential cmake pkg-config g++ ninja-build
  libboost1.81-dev libssl-dev libnghttp2-dev libssh-dev
  liblua5.1-0-dev libpam0g-dev libtomlplusplus-dev nlohmann-json3-dev
  libcli11-dev libfmt-dev libgtest-dev libgmock-dev libgcc-12-dev
  nodejs npm
)
TEST=(
  openssh-client sshpass putty-tools libpam-wrapper
  socat tmux psmisc procps curl nghttp2-client openssl
  chromium python3
)
BENCH=(openssh-server nginx shellinabox hyperfine)

want=("${BUILD[@]}" "${TEST[@]}")
[[ "${1:-}" == bench ]] && want+=("${BENCH[@]}")

# node/npm may come from elsewhere than Debian (newer); keep what works.
missing=()
for p in "${want[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages the suite needs: `deps.sh` for building and
# testing, `deps.sh bench` adds the peers the benchmark scripts compare with,
# `deps.sh armhf` the cross compiler, qemu and the armhf libraries for the
# 32-bit ARM build (cmake --preset armhf). Quick when everything is there.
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
  socat tmux psmisc procps curl nghttp2-client openssl strace
  chromium python3 python3-paramiko sslscan
)
BENCH=(openssh-server nginx shellinabox hyperfine)
# The device's architecture. Header-only libraries of architecture "all"
# (nlohmann-json3-dev, libcli11-dev) serve both builds. The armhf PAM
# wrapper runs the sign-in unit tests under qemu.
ARMHF=(
  crossbuild-essential-armhf qemu-user-static binfmt-support
  libboost1.81-dev:armhf libssl-dev:armhf libnghttp2-dev:armhf libssh-dev:armhf
  liblua5.1-0-dev:armhf libpam0g-dev:armhf libtomlplusplus-dev:armhf
  libfmt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libgcc-12-dev:armhf
  libpam-wrapper:armhf
)

want=("${BUILD[@]}" "${TEST[@]}")
case "${1:-}" in
  bench) want+=("${BENCH[@]}") ;;
  armhf) want+=("${ARMHF[@]}") ;;
esac

# node/npm may come from elsewhere than Debian (newer); keep what works.
missing=()
for p in "${want[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  if [[ "${1:-}" == armhf ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# armhf programs (and the children they start) run through the kernel's
# binfmt handler for qemu-arm-static; containers often start without it.
if [[ "${1:-}" == armhf ]] && ! grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-arm; then
  [[ -e /proc/sys/fs/binfmt_misc/register ]] ||
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  $SUDO update-binfmts --enable qemu-arm
fi

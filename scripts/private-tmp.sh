#!/bin/sh
# private-tmp.sh [--or-skip] COMMAND [ARGS...]: runs COMMAND in a mount
# namespace of its own with an empty tmpfs on /tmp, gone when it ends.
#
# pam_wrapper keeps its scratch folders under fixed names /tmp/pam.X (62 in
# all) and leaves them behind whenever a process is killed or execs, so runs
# that share the machine's /tmp starve each other. Folders under /tmp that
# the run needs (the working folder, VORN_SOURCE_DIR, VORN_BUILD_DIR, the
# command itself: a checkout in /tmp) stay visible.
#
# Making the namespace needs root. Where it fails, --or-skip exits 77 (the
# tests' skip status) with the reason; without it COMMAND runs in the shared
# /tmp. Inside, VORN_PRIVATE_TMP=1 is set.
set -eu
or_skip=""
if [ "${1:-}" = --or-skip ]; then
  or_skip=1
  shift
fi

# shared WHY COMMAND...: where no private /tmp can be had.
shared() {
  if [ -n "$or_skip" ]; then
    echo "skipped: needs a private /tmp (a mount namespace with a tmpfs, as root): $1" >&2
    exit 77
  fi
  shift
  exec "$@"
}

if [ -z "${VORN_PRIVATE_TMP_INSIDE:-}" ]; then
  why=$(unshare -m true 2>&1) || shared "$why" "$@"
  VORN_PRIVATE_TMP_INSIDE=1 exec unshare -m --propagation private sh "$0" ${or_skip:+--or-skip} "$@"
fi

# In the new namespace. The working folder keeps the machine's /tmp
# reachable once the tmpfs hides it.
unset VORN_PRIVATE_TMP_INSIDE
here=$(pwd)
keep=""
for p in "$here" "${VORN_SOURCE_DIR:-}" "${VORN_BUILD_DIR:-}" "$1"; do
  case $p in
    /tmp/?*) top=${p#/tmp/}; keep="$keep ${top%%/*}" ;;
  esac
done
cd /tmp
if ! why=$(mount -t tmpfs -o mode=1777 vorn-private-tmp /tmp 2>&1); then
  cd "$here"
  shared "$why" "$@"
fi
for top in $keep; do
  if [ -d "./$top" ] && [ ! -e "/tmp/$top" ]; then
    mkdir "/tmp/$top"
    mount --no-canonicalize --bind "./$top" "/tmp/$top"
  fi
done
cd "$here"
VORN_PRIVATE_TMP=1 exec "$@"

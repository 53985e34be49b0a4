#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the suite; then
# the device's architecture: the armhf cross build and its unit tests under
# qemu. Arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# CTest lists skipped tests without their reasons: print them.
skip_reasons() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^\[ RUN      \] /{name=$4}
       /: Skipped$/{getline; print "  skipped " name ": " $0}
       /^skipped: /{print "  " name ": " $0}' "$log"
}

bash scripts/build.sh
status=0
ctest --preset default "$@" || status=$?
skip_reasons build

bash scripts/build.sh armhf
ctest --preset armhf "$@" || status=$?
skip_reasons build-armhf
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# pam_wrapper keeps a scratch folder /tmp/pam.X per process (62 names in
# all); processes that exec or are killed leave theirs behind, and a folder
# without a live owner makes later runs print errors. Clear such leftovers.
for d in /tmp/pam.?; do
  [[ -d $d ]] || continue
  pid=$(cat "$d/pid" 2>/dev/null || true)
  if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then rm -rf "$d"; fi
done

ctest --preset default "$@"

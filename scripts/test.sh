#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

ctest --preset default "$@"

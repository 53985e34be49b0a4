#!/usr/bin/env bash
# Installs what is missing and builds the whole suite into build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh "$@"
# Configure once; later builds re-run it by themselves when a CMake file changes.
[[ -f build/CMakeCache.txt ]] || cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

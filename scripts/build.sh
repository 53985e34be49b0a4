#!/usr/bin/env bash
# Installs what is missing and builds the whole suite into build/bin, or with
# `armhf` the 32-bit ARM cross build (Debian armhf) into build-armhf/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
[[ "${1:-}" == armhf ]] && preset=armhf
bash scripts/deps.sh "$@"
# Configure once; later builds re-run it by themselves when a CMake file changes.
dir=build
[[ $preset == armhf ]] && dir=build-armhf
[[ -f $dir/CMakeCache.txt ]] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

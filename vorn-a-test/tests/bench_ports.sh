#!/bin/sh
# Benchmark (not a test): 32 linked pairs of pseudo-terminals, 64 ports at
# 115200 baud for 30 s. Goal: zero errors, under 0.5 % of one core per port.
# Ptys set no pace: the lines run as fast as the tester writes frames.
set -e
here=$(cd "$(dirname "$0")/../.." && pwd)
bin="${VORN_BIN_DIR:-$here/build/bin}/vorn-a-test-bench"
[ -x "$bin" ] || cmake --build "$here/build" --target vorn-a-test-bench
exec "$bin" "${1:-32}" "${2:-30}" "${3:-115200}"

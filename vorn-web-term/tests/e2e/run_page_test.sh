#!/bin/sh
# Installs the pinned browser driver into the build tree, then runs the
# page's browser test against the built server.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir="$VORN_BUILD_DIR/vorn-web-term/e2e"
mkdir -p "$dir"
if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
NODE_PATH="$dir/node_modules" exec node "$here/page_test.js"

#!/usr/bin/env bash
# Runs the benchmark programs and prints their figures (see the README for the latest ones).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export TOLVEX_BINARY="$PWD/$BUILD_DIR/bin/Tolvex" WEBKIT_DISABLE_COMPOSITING_MODE=1

xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r _ xvfb_pid <&3
  read -r display_number <&3
  export DISPLAY=":$display_number"
fi

"$BUILD_DIR/bench/bridge_bench" bench/bridge_round_trip.js
node bench/bridge_serve_bench.mjs

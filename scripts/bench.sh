#!/usr/bin/env bash
# Runs the benchmark programs and prints their figures (see the README for the latest ones).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export TOLVEX_BINARY="$PWD/$BUILD_DIR/bin/Tolvex" WEBKIT_DISABLE_COMPOSITING_MODE=1

XVFB_PID=""
trap '[[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null || true' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_xvfb
fi

"$BUILD_DIR/bench/bridge_bench" bench/bridge_round_trip.js
node bench/bridge_serve_bench.mjs
"$BUILD_DIR/bench/exec_lines_bench" bench/exec_lines.js 1000000
node bench/exec_lines_serve_bench.mjs 1000000
"$BUILD_DIR/bench/http_bench"
DEVCORE="$PWD/$BUILD_DIR/devcore/sing-box" node bench/kernel_bench.mjs
TOLVEX_DEVCORE="$PWD/$BUILD_DIR/devcore/sing-box" TOLVEX_DEVSERVICE="$PWD/$BUILD_DIR/devservice/devservice" \
  node bench/startup_bench.mjs

# Idle memory of the host process (the web view's own processes are not counted).
sandbox=$(mktemp -d)
cp "$TOLVEX_BINARY" "$sandbox/Tolvex"
mkdir -p "$sandbox/home"
(cd "$sandbox" && HOME="$sandbox/home" exec ./Tolvex --dev >/dev/null 2>&1) &
host_pid=$!
sleep 8
read -r rss_kib pss_kib private_kib < <(awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} /^Private_(Clean|Dirty):/ {v+=$2} END {print r, p, v}' "/proc/$host_pid/smaps_rollup")
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
rm -rf "$sandbox"
echo "idle host process after 8 s with the window open: $((rss_kib / 1024)) MiB RSS, $((pss_kib / 1024)) MiB PSS, $((private_kib / 1024)) MiB private (the rest of RSS is library pages shared with the web view's processes)"

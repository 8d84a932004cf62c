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
  TOLVEX_WEBKIT_FLOOR="$PWD/$BUILD_DIR/bench/webkit_floor" node bench/startup_bench.mjs
node bench/interface_bench.mjs

# Idle memory: the proportional set size of a program and every process below it (the web view's
# web and network processes), after 8 s with the window open; Tolvex against the stack's floor, the
# smallest WebKitGTK window (bench/webkit_floor.cpp).
tree_pss_kib() {
  local pids=("$1") i=0 total=0
  while ((i < ${#pids[@]})); do
    for child in $(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
    i=$((i + 1))
  done
  for pid in "${pids[@]}"; do
    total=$((total + $(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)))
  done
  echo "$total ${#pids[@]}"
}
idle_pss() {  # program and arguments; prints "KiB processes"
  local sandbox pid out
  sandbox=$(mktemp -d)
  mkdir -p "$sandbox/home"
  (cd "$sandbox" && HOME="$sandbox/home" exec "$@" >/dev/null 2>&1) &
  pid=$!
  sleep 8
  out=$(tree_pss_kib "$pid")
  pkill -KILL -P "$pid" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$sandbox"
  echo "$out"
}
read -r tolvex_kib tolvex_procs < <(idle_pss "$TOLVEX_BINARY" --dev)
read -r floor_kib floor_procs < <(idle_pss "$PWD/$BUILD_DIR/bench/webkit_floor")
echo "idle memory after 8 s with the window open, proportional set size of all processes: Tolvex" \
  "$((tolvex_kib / 1024)) MiB ($tolvex_procs processes), the stack's floor (the smallest WebKitGTK window)" \
  "$((floor_kib / 1024)) MiB ($floor_procs processes): $(awk -v t="$tolvex_kib" -v f="$floor_kib" 'BEGIN {printf "%+.1f%%", (t - f) * 100 / f}')"

#!/usr/bin/env bash
# Starts the freshly built Tolvex. Its files (host configuration, "data/...", logs) live below
# ~/.config/Tolvex. Without a display it starts Xvfb and keeps a screenshot of the screen fresh.
#   make run                 dev mode, the window
#   make run ARGS="--serve"  also offer the interface to a browser (the URL is printed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
program="$BUILD_DIR/bin/Tolvex"

# The development core goes where the program looks for the core on this system.
if [[ -x "$BUILD_DIR/devcore/sing-box" ]]; then
  core_dir="${HOME}/.config/Tolvex/data/sing-box"
  mkdir -p "$core_dir"
  install -m 0755 "$BUILD_DIR/devcore/sing-box" "$core_dir/sing-box"
  echo "run: development core installed as $core_dir/sing-box"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_xvfb
  pids+=("$XVFB_PID")
  shot="$BUILD_DIR/run/screenshot.png"
  mkdir -p "$(dirname "$shot")"
  ( while sleep 2; do import -display "$DISPLAY" -window root "$shot.tmp.png" 2>/dev/null && mv "$shot.tmp.png" "$shot"; done ) &
  pids+=("$!")
  echo "run: no display here, so Tolvex runs on Xvfb $DISPLAY."
  echo "run: to see the window, open $shot (refreshed every 2 seconds). Ctrl+C stops."
fi

"$program" --dev ${ARGS:-}

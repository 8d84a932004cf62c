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

# The development service stands in for the VPN service: dev mode lays a settings file over the
# compiled-in addresses so that every service call goes to it, and trusts its test signer.
if [[ -x "$BUILD_DIR/devservice/devservice" ]]; then
  service_dir="$BUILD_DIR/run/devservice"
  mkdir -p "$service_dir"
  demo_user=5b0e1c2d-7a4f-4c1e-9d3b-2f6a8e0c4d17
  demo_pbk=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA
  # The demo key's server is the development core's mixed inbound; the service names the same.
  cat >"$service_dir/state.json" <<JSON
{"users": {"$demo_user": {"fp": "chrome", "pbk": "$demo_pbk", "sni": "demo.tolvex.example",
  "server_ip": "127.0.0.1", "invite_code": "DEMO2026"}},
 "update": {"version": "1.1", "platform": "windows", "url": ""}}
JSON
  rm -f "$service_dir/port"
  "$BUILD_DIR/devservice/devservice" --state "$service_dir/state.json" --port-file "$service_dir/port" \
    --files "$BUILD_DIR/devservice/signing" >"$service_dir/requests.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do [[ -s $service_dir/port ]] && break; sleep 0.05; done
  service_url="http://127.0.0.1:$(cat "$service_dir/port")"
  cat >"$service_dir/settings.json" <<JSON
{"apiHostPrimary": "$service_url", "apiHostFallback": "$service_url",
 "updatePublisher": "Tolvex Test Publisher",
 "codeSigningExtraCaFile": "$(realpath "$BUILD_DIR/devservice/signing/test-ca.pem" 2>/dev/null || true)"}
JSON
  TOLVEX_SETTINGS=$(realpath "$service_dir/settings.json")
  export TOLVEX_SETTINGS
  echo "run: development service on $service_url (requests in $service_dir/requests.log)"
  echo "run: demo access key (paste it into Tolvex):"
  echo "  vless://$demo_user@127.0.0.1:20122?encryption=none&flow=xtls-rprx-vision&security=reality&sni=demo.tolvex.example&fp=chrome&pbk=$demo_pbk&type=tcp#tolvex-demo"
  echo "run: press Set Up VPN, paste the key, Save, Continue, then the big button. While it says"
  echo "run: VPN enabled, make traffic through the core's proxy and watch the totals move:"
  echo "  curl -x http://127.0.0.1:20122 -o /dev/null $service_url/v2/user/$demo_user/config"
fi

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

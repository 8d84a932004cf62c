#!/usr/bin/env bash
# Renders the raster images of the interface from their hand-drawn SVG sources
# in scripts/art/ into public/ (the SVG images in public/imgs are their own
# source). Needs chromium and ImageMagick; the results are committed, so the
# build itself never runs this.
#   bash scripts/render-images.sh
set -euo pipefail
cd "$(dirname "$0")/.."
art=scripts/art
out=public/imgs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# render SOURCE.svg WIDTH HEIGHT SCALE OUTPUT.png [palette]
# "palette" stores an opaque image with 256 colours and no dithering: the
# smooth backgrounds look the same and the files shrink threefold.
render() {
  local src=$1 w=$2 h=$3 scale=$4 dst=$5 palette=${6:-}
  cp "$src" "$work/src.svg"
  cat >"$work/page.html" <<HTML
<!doctype html><html><body style="margin:0;background:transparent">
<img src="src.svg" style="display:block;width:${w}px;height:${h}px"></body></html>
HTML
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --default-background-color=00000000 --force-device-scale-factor="$scale" \
    --window-size="$w,$h" --screenshot="$work/shot.png" "file://$work/page.html" >/dev/null 2>&1
  if [[ $palette == palette ]]; then
    convert "$work/shot.png" -strip -alpha off +dither -colors 256 -define png:compression-level=9 "PNG8:$dst"
  else
    convert "$work/shot.png" -strip -define png:compression-level=9 "$dst"
  fi
  echo "$dst $(identify -format '%wx%h' "$dst") $(stat -c %s "$dst") bytes"
}

render $art/main-back.svg 360 640 1 $out/main-back.png palette
render $art/blur-back.svg 328 60 2 $out/blur-back.png palette
render $art/incoming-back.svg 160 72 2 $out/incoming-back.png palette
render $art/outcoming-back.svg 160 72 2 $out/outcoming-back.png palette
render $art/notify_success.svg 64 64 1 $out/notify_success.png
render $art/notify_error.svg 64 64 1 $out/notify_error.png

for size in 16 32 48 256; do
  render $art/favicon.svg "$size" "$size" 1 "$work/favicon-$size.png"
done
convert "$work"/favicon-{16,32,48,256}.png public/favicon.ico
echo "public/favicon.ico $(identify -format '%wx%h ' public/favicon.ico)$(stat -c %s public/favicon.ico) bytes"

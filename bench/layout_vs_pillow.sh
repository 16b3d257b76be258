#!/usr/bin/env bash
# The print-sheet engine against Pillow doing the same steps, in one run on
# this machine: a 600 x 840 photo laid out 12-up at one-inch size on the
# 152 x 102 mm sheet at 300 dpi with guides, (a) to the sheet PNG, (b) to the
# JPEG layout file (quality 95, optimised, 4:2:0). Best of N runs each.
#   bench/layout_vs_pillow.sh [build dir, default build] [runs, default 10]
# Prints milliseconds, Pillow's time over ours (higher is better for us) and
# the file sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-10}
PYTHON=/usr/bin/python3
"$PYTHON" -c 'import PIL' 2>/dev/null || { echo "needs python3-pil (scripts/install-deps.sh --tests)"; exit 1; }
[[ -x "$BUILD_DIR/bench/layout_cli" ]] || ninja -C "$BUILD_DIR" layout_cli >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A photo with detail everywhere (a smooth field plus noise), as a portrait is.
"$PYTHON" - "$work/photo.png" <<'PY'
import sys
import random
from PIL import Image
random.seed(7)
w, h = 600, 840
image = Image.new("RGB", (w, h))
image.putdata([((x * 255) // w, (y * 255) // h, (x + y + random.randrange(32)) % 256) for y in range(h) for x in range(w)])
image.save(sys.argv[1])
PY

ours=$("$BUILD_DIR/bench/layout_cli" "$work/photo.png" "$work/ours.png" "$work/ours.jpg" "$RUNS")
read -r _ ours_png_ms ours_png_bytes <<<"$(sed -n 1p <<<"$ours")"
read -r _ ours_jpg_ms ours_jpg_bytes <<<"$(sed -n 2p <<<"$ours")"
pillow=$("$PYTHON" bench/layout_vs_pillow.py "$work/photo.png" "$work/pil.png" "$work/pil.jpg" "$RUNS")
read -r _ pil_png_ms pil_png_bytes <<<"$(sed -n 1p <<<"$pillow")"
read -r _ pil_jpg_ms pil_jpg_bytes <<<"$(sed -n 2p <<<"$pillow")"

row() {  # name, ours ms, pillow ms, our bytes, pillow bytes
  awk -v n="$1" -v o="$2" -v p="$3" -v ob="$4" -v pb="$5" 'BEGIN {
    printf "%-12s ours %8.1f ms   pillow %8.1f ms   ratio %5.2fx   ours %9d B   pillow %9d B   size %+6.1f%%\n",
           n, o, p, p / o, ob, pb, (ob / pb - 1) * 100 }'
}
row "sheet PNG" "$ours_png_ms" "$pil_png_ms" "$ours_png_bytes" "$pil_png_bytes"
row "layout JPEG" "$ours_jpg_ms" "$pil_jpg_ms" "$ours_jpg_bytes" "$pil_jpg_bytes"

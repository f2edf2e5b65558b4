#!/usr/bin/env bash
# Builds halvorn, generates a sample night with halvorn-skygen and stacks it
# into star trails, the ground averaged below the horizon; then does the same
# for a small night of DNG frames.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

OUT=${DEMO_OUT:-out/demo}
mkdir -p "$OUT"
NIGHT="$OUT/night"
rm -rf "$NIGHT"

echo "== a sample night: 40 frames of 1600x1067, two frames missing,"
echo "   a plane, a satellite, thin clouds, a flickering lamp"
build/bin/halvorn-skygen -o "$NIGHT" -n 40 -s 1600x1067 --gaps 17-18 --plane 9 --satellite 27 \
  --flicker --clouds 30-38 --milky-way 0.03
ls "$NIGHT" | head -5
echo "   … $(ls "$NIGHT" | grep -c JPG) frames"

echo
echo "== comet trails, ground averaged below 78 % of the height, missing frames restored"
build/bin/halvorn "$NIGHT" -o "$OUT/trails.jpg" -m comet --horizon 0.78 --restore --contrast 0.3
echo
echo "== plain lighten stack as 16-bit TIFF"
build/bin/halvorn "$NIGHT" -o "$OUT/lighten.tif"

RAW_NIGHT="$OUT/raw-night"
rm -rf "$RAW_NIGHT"
echo
echo "== a small RAW night: 12 DNG frames of 1200x800, one missing"
build/bin/halvorn-skygen -o "$RAW_NIGHT" -n 12 -s 1200x800 -f dng --gaps 7 --quiet
echo "   $(ls "$RAW_NIGHT" | grep -c DNG) DNG frames"
echo
echo "== the RAW night, decoded in helper processes, the missing frame restored"
build/bin/halvorn "$RAW_NIGHT" -o "$OUT/raw-trails.jpg" --raw --contrast 0.3 --restore
echo
echo "The pictures: $OUT/trails.jpg, $OUT/lighten.tif and $OUT/raw-trails.jpg"

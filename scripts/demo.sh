#!/usr/bin/env bash
# Builds halvorn, generates a sample night with halvorn-skygen and stacks it
# into star trails, the ground averaged below the horizon.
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
echo
echo "The pictures: $OUT/trails.jpg and $OUT/lighten.tif"

#!/usr/bin/env bash
# Whole-run benchmark: halvorn against the decode floor and the stackers a
# photographer would otherwise use, on a generated night of large JPEGs.
#
#   bench/whole_run.sh [frames=60] [size=6000x4000]
#
# Prints one table; times are medians of hyperfine runs, memory is the peak
# resident set from /usr/bin/time -v.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-60}
SIZE=${2:-6000x4000}
SMALL=20
WORK=${BENCH_WORK:-/tmp/halvorn-bench}
RUNS=${BENCH_RUNS:-3}

scripts/setup-deps.sh --bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build >/dev/null
BIN=build/bin

mkdir -p "$WORK"
NIGHT="$WORK/night-$N-$SIZE"
if [[ ! -f "$NIGHT/.done" ]]; then
  rm -rf "$NIGHT"
  "$BIN/halvorn-skygen" --out "$NIGHT" --count "$N" --size "$SIZE" --format jpeg --quality 92 \
    --seed 7 --horizon 0.8 --hot 40 --quiet
  touch "$NIGHT/.done"
fi
mapfile -t FILES < <(find "$NIGHT" -maxdepth 1 -type f -iname '*.jpg' | sort)
SMALL_DIR="$WORK/night-$SMALL-$SIZE"
rm -rf "$SMALL_DIR" && mkdir -p "$SMALL_DIR"
for f in "${FILES[@]:0:$SMALL}"; do ln -s "$f" "$SMALL_DIR/"; done

# Room for ImageMagick to hold a night of 24-megapixel frames.
source bench/magick_room.sh
magick_room "$WORK/magick-policy"

cat >"$WORK/pillow_lighten.py" <<'PY'
import sys
from PIL import Image, ImageChops
acc = None
for path in sys.argv[2:]:
    im = Image.open(path).convert("RGB")
    acc = im if acc is None else ImageChops.lighter(acc, im)
acc.save(sys.argv[1], quality=93)
PY

OUT="$WORK/out"
mkdir -p "$OUT"
JSON="$WORK/times.json"
declare -A CMDS=(
  [floor_djpeg]="for f in $NIGHT/*.JPG; do djpeg -outfile /dev/null \"\$f\"; done"
  [halvorn_lighten]="$BIN/halvorn $NIGHT -o $OUT/l.jpg --quiet"
  [halvorn_average]="$BIN/halvorn $NIGHT -o $OUT/a.jpg -m average --quiet"
  [halvorn_comet]="$BIN/halvorn $NIGHT -o $OUT/c.jpg -m comet --quiet"
  [halvorn_javelin]="$BIN/halvorn $NIGHT -o $OUT/j.jpg -m javelin --quiet"
  [magick_max]="convert $NIGHT/*.JPG -evaluate-sequence max $OUT/im-max.jpg"
  [magick_mean]="convert $NIGHT/*.JPG -evaluate-sequence mean $OUT/im-mean.jpg"
  [vips_bandrank]="vips bandrank \"\$(ls $NIGHT/*.JPG | tr '\n' ' ')\" $OUT/vips.jpg --index -1"
  [pillow_lighter]="/usr/bin/python3 $WORK/pillow_lighten.py $OUT/pil.jpg $NIGHT/*.JPG"
)
ORDER=(floor_djpeg halvorn_lighten halvorn_average halvorn_comet halvorn_javelin magick_max magick_mean vips_bandrank pillow_lighter)

declare -A MEDIAN
for name in "${ORDER[@]}"; do
  runs=$RUNS
  case $name in magick_*|pillow_*|vips_*) runs=1 ;; esac
  hyperfine --style none --runs "$runs" --export-json "$JSON" "${CMDS[$name]}" >/dev/null 2>&1 || {
    echo "$name failed" >&2
    MEDIAN[$name]=nan
    continue
  }
  MEDIAN[$name]=$(python3 -c "import json;print(json.load(open('$JSON'))['results'][0]['median'])")
done

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
MEM_H20=$(peak_kb "$BIN/halvorn" "$SMALL_DIR" -o "$OUT/m20.jpg" --quiet)
MEM_H60=$(peak_kb "$BIN/halvorn" "$NIGHT" -o "$OUT/m60.jpg" --quiet)
MEM_IM20=$(peak_kb sh -c "convert $SMALL_DIR/*.JPG -evaluate-sequence max $OUT/im20.jpg")

floor=${MEDIAN[floor_djpeg]}
echo
echo "night: $N frames of $SIZE JPEG, $(nproc) cores; medians of $RUNS runs (peers: 1 run)"
printf '%-18s %10s %12s\n' command seconds "x floor"
for name in "${ORDER[@]}"; do
  m=${MEDIAN[$name]}
  printf '%-18s %10s %12s\n' "$name" "$(printf '%.2f' "$m")" \
    "$(python3 -c "print(f'{float(\"$m\")/$floor:.2f}')")"
done
best_peer=$(python3 -c "import math
v=[float(x) for x in '${MEDIAN[magick_max]} ${MEDIAN[vips_bandrank]} ${MEDIAN[pillow_lighter]}'.split() if not math.isnan(float(x))]
print(min(v) if v else float('nan'))")
echo "fastest lighten peer / halvorn lighten: $(python3 -c "print(f'{$best_peer/${MEDIAN[halvorn_lighten]}:.2f}')")"
echo "peak memory: halvorn $SMALL frames ${MEM_H20} kB, $N frames ${MEM_H60} kB; ImageMagick $SMALL frames ${MEM_IM20} kB"

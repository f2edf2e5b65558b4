#!/usr/bin/env bash
# Whole-run benchmark: halvorn against the decode floor and the stackers a
# photographer would otherwise use, on a generated night of large JPEGs, at
# several lengths of the night; then the plots (bench/plot_whole_run.py).
#
#   bench/whole_run.sh [frames=30] [size=6000x4000]
#
# The night is made twice, losslessly (jpegtran): without restart markers
# (as skygen writes it) and with one after every MCU row, as many cameras
# store their JPEGs; halvorn decodes the second kind on several cores. Every
# command runs under /usr/bin/time (wall time and peak resident memory);
# the commands are interleaved, round after round, so that a busy machine
# slows all of them alike. Times are medians of the rounds.
#
#   BENCH_RUNS=3        rounds for halvorn and the floors (peers run once)
#   BENCH_COUNTS="10 20 30"  lengths of the night for the curves
#   BENCH_BIN=build/bin      programs to measure (built unless BENCH_NO_BUILD=1)
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-30}
SIZE=${2:-6000x4000}
WORK=${BENCH_WORK:-/tmp/halvorn-bench}
RUNS=${BENCH_RUNS:-3}
COUNTS=${BENCH_COUNTS:-"10 20 $N"}
BIN=${BENCH_BIN:-build/bin}

scripts/setup-deps.sh --bench
if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target halvorn halvorn-skygen >/dev/null
fi

mkdir -p "$WORK"
NIGHT="$WORK/night-$N-$SIZE"
if [[ ! -f "$NIGHT/.done" ]]; then
  rm -rf "$NIGHT"
  "$BIN/halvorn-skygen" --out "$NIGHT" --count "$N" --size "$SIZE" --format jpeg --quality 92 \
    --seed 7 --horizon 0.8 --hot 40 --quiet
  touch "$NIGHT/.done"
fi
mapfile -t FILES < <(find "$NIGHT" -maxdepth 1 -type f -iname '*.jpg' | sort)
# Nights of each length, in both storages: plain (as generated, no restart
# markers) and rst (a marker after every MCU row). Same pixels.
for n in $COUNTS; do
  for kind in plain rst; do
    dir="$WORK/$kind-$n"
    [[ -f "$dir/.done" ]] && continue
    rm -rf "$dir" && mkdir -p "$dir"
    for f in "${FILES[@]:0:$n}"; do
      if [[ $kind == plain ]]; then
        ln -s "$f" "$dir/"
      else
        jpegtran -copy all -restart 1 -outfile "$dir/$(basename "$f")" "$f"
      fi
    done
    touch "$dir/.done"
  done
done

# Room for ImageMagick to hold a night of 24-megapixel frames.
source bench/magick_room.sh
magick_room "$WORK/magick-policy"

# Pillow taking the maximum of every sample, frame after frame.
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
SAMPLES="$WORK/whole_run.tsv"
: >"$SAMPLES"

# One measured run: name, frames, then the command.
measure() {
  local name=$1 n=$2
  shift 2
  if ! /usr/bin/time -o "$WORK/time.txt" -f '%e %M' "$@" >/dev/null 2>&1; then
    echo "$name ($n frames) failed" >&2
    return 0
  fi
  local t
  read -r -a t <"$WORK/time.txt"
  printf '%s\t%s\t%s\t%s\n' "$name" "$n" "${t[0]}" "${t[1]}" >>"$SAMPLES"
}

# Small check first: each peer takes the per-sample maximum as halvorn does,
# so the times compare the same job. The 8-bit results must agree up to
# JPEG's own rounding (mean absolute difference of a few levels).
check_same_job() {
  local dir="$WORK/plain-$N" files
  files=$(ls "$dir"/*.JPG | head -3 | tr '\n' ' ')
  local small="$WORK/check"
  rm -rf "$small" && mkdir -p "$small"
  for f in $files; do ln -s "$f" "$small/"; done
  "$BIN/halvorn" "$small" -o "$OUT/check-h.png" --depth 8 --quiet
  vips bandrank "$files" "$OUT/check-v.png" --index 2
  /usr/bin/python3 "$WORK/pillow_lighten.py" "$OUT/check-p.png" $files
  convert $files -evaluate-sequence max "$OUT/check-m.png"
  /usr/bin/python3 - "$OUT" <<'PY'
import sys
from PIL import Image, ImageChops, ImageStat
out = sys.argv[1]
ref = Image.open(f"{out}/check-h.png").convert("RGB")
for peer in ("v", "p", "m"):
    im = Image.open(f"{out}/check-{peer}.png").convert("RGB")
    diff = max(ImageStat.Stat(ImageChops.difference(ref, im)).mean)
    print(f"same-job check: halvorn vs {peer}: mean |difference| {diff:.3f} levels")
    assert diff < 1.0, "peer computes something else"
PY
}
check_same_job

for round in $(seq 1 "$RUNS"); do
  for n in $COUNTS; do
    plain="$WORK/plain-$n" rst="$WORK/rst-$n"
    measure floor_djpeg "$n" sh -c "for f in $plain/*.JPG; do djpeg -outfile /dev/null \"\$f\"; done"
    measure floor_djpeg_2 "$n" sh -c "ls $plain/*.JPG | xargs -P2 -n1 djpeg -outfile /dev/null"
    measure halvorn_lighten "$n" "$BIN/halvorn" "$plain" -o "$OUT/l.jpg" --quiet
    measure halvorn_lighten_rst "$n" "$BIN/halvorn" "$rst" -o "$OUT/lr.jpg" --quiet
    if [[ $n == "$N" ]]; then
      for mode in comet javelin average; do
        measure "halvorn_$mode" "$n" "$BIN/halvorn" "$plain" -o "$OUT/$mode.jpg" -m "$mode" --quiet
        measure "halvorn_${mode}_rst" "$n" "$BIN/halvorn" "$rst" -o "$OUT/${mode}r.jpg" -m "$mode" \
          --quiet
      done
    fi
    if [[ $round == 1 ]]; then
      files=$(ls "$plain"/*.JPG | tr '\n' ' ')
      measure vips_max "$n" vips bandrank "$files" "$OUT/vips.jpg" --index $((n - 1))
      measure pillow_max "$n" /usr/bin/python3 "$WORK/pillow_lighten.py" "$OUT/pil.jpg" $files
      measure magick_max "$n" convert $files -evaluate-sequence max "$OUT/im-max.jpg"
    fi
  done
done

echo
echo "night: $SIZE JPEG, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/plot_whole_run.py "$SAMPLES" "$N" bench

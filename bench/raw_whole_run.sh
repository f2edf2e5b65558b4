#!/usr/bin/env bash
# Whole-run RAW benchmark: a lighten run over a generated night of DNG frames,
# halvorn decoding in its own process and through its helper processes,
# against the LibRaw floor (open and unpack every file, one process, nothing
# more) and the routes a photographer would take instead on Linux:
#   - dcraw_emu developing each file to TIFF (both cores, xargs -P), then
#     vips taking the maximum (bandrank --index N-1) or ImageMagick
#     (-evaluate-sequence max);
#   - Siril's command line: convert the RAW sequence (debayered), stack it
#     with the maximum, no normalisation, no rejection.
#
#   bench/raw_whole_run.sh [frames=20] [size=6000x4000]
#
# Before timing, every route runs on a small night and its picture is
# compared with halvorn's (correlation, PSNR after a per-channel linear fit),
# to show that each computes the same job. Then BENCH_RUNS rounds (default 3)
# run every command once each (the peers in the first BENCH_PEER_RUNS only),
# interleaved, so that a busy machine slows all
# of them alike; the table gives median wall times and the median of the
# per-round ratios. Peak memory is the whole process tree's (the stacker and
# its helpers) at 5, 10 and the full number of frames.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
N=${1:-20}
SIZE=${2:-6000x4000}
WORK=${BENCH_WORK:-/tmp/halvorn-raw-bench}
RUNS=${BENCH_RUNS:-3}
PEER_RUNS=${BENCH_PEER_RUNS:-$RUNS}  # the peers take minutes a round
BUILD=${BENCH_BUILD:-build}
CORES=$(nproc)

scripts/setup-deps.sh --bench
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target halvorn halvorn-rawproc halvorn_rawdec halvorn-skygen \
  raw_unpack_floor >/dev/null
BIN=$BUILD/bin
FLOOR=$BUILD/bench/raw_unpack_floor
COMPARE="$ROOT/bench/compare_pictures.py"
PEAK="$ROOT/bench/peak_tree_rss.py"
# ImageMagick itself, not a wrapper that may stand before it in PATH.
MAGICK=$(command -v convert-im6.q16 || command -v magick || echo convert)

night() {  # night DIR COUNT SIZE
  if [[ ! -f "$1/.done" ]]; then
    rm -rf "$1"
    "$BIN/halvorn-skygen" --out "$1" --count "$2" --size "$3" --format dng --seed 7 --quiet
    touch "$1/.done"
  fi
}
subset() {  # subset FROM COUNT -> folder of links to the first COUNT frames
  local dir="$WORK/first-$2"
  rm -rf "$dir" && mkdir -p "$dir"
  find "$1" -maxdepth 1 -name '*.DNG' | sort | head -n "$2" | while read -r f; do
    ln -s "$f" "$dir/"
  done
  echo "$dir"
}

mkdir -p "$WORK"
NIGHT="$WORK/night-$N-$SIZE"
SMALL="$WORK/night-5-1200x800"
night "$NIGHT" "$N" "$SIZE"
night "$SMALL" 5 1200x800

# Room for ImageMagick to hold a night of 24-megapixel frames.
source bench/magick_room.sh
magick_room "$WORK/magick-policy"

# --- the routes; each takes the night's folder and an output folder ---------
dcraw_all() {  # develops every DNG of $1 into $2/*.tiff on every core
  rm -rf "$2" && mkdir -p "$2"
  find "$1" -maxdepth 1 -name '*.DNG' -print0 | sort -z |
    xargs -0 -P "$CORES" -I{} sh -c \
      'dcraw_emu -w -W -T -q 2 -g 2.4 12.92 -Z "$1/$(basename "$2" .DNG).tiff" "$2"' _ "$2" {}
}
vips_max() {  # vips_max TIFF_DIR OUT
  local files=("$1"/*.tiff)
  vips bandrank "${files[*]}" "$2" --index $((${#files[@]} - 1))
}
magick_max() { "$MAGICK" "$1"/*.tiff -evaluate-sequence max "$2"; }
siril_max() {  # siril_max NIGHT WORKDIR [TIFF to save the result as]
  rm -rf "$2" && mkdir -p "$2/seq"
  {
    echo "requires 1.0.0"
    echo "setext fit"
    echo "cd $1"
    echo "convert frame -debayer -out=$2/seq"
    echo "cd $2/seq"
    echo "stack frame max -nonorm -out=$2/result"
    if [[ -n "${3:-}" ]]; then
      echo "load $2/result"
      echo "savetif $3"
    fi
  } >"$2/run.ssf"
  siril-cli -s "$2/run.ssf" >"$2/log.txt" 2>&1
}

export CORES MAGICK
export -f dcraw_all vips_max magick_max siril_max

# --- the same job? ------------------------------------------------------------
CHECK="$WORK/check"
rm -rf "$CHECK" && mkdir -p "$CHECK"
"$BIN/halvorn" "$SMALL" -o "$CHECK/ours.tif" --depth 16 --in-process --quiet
"$BIN/halvorn" "$SMALL" -o "$CHECK/helpers.tif" --depth 16 --quiet
dcraw_all "$SMALL" "$CHECK/dcraw"
vips_max "$CHECK/dcraw" "$CHECK/vips.tif"
magick_max "$CHECK/dcraw" "$CHECK/magick.tif"
siril_max "$SMALL" "$CHECK/siril" "$CHECK/siril16"
echo "the same job, 5 frames of 1200x800, each against halvorn --in-process:"
echo "  halvorn through helpers: $(cmp -s "$CHECK/ours.tif" "$CHECK/helpers.tif" && echo identical || echo DIFFERENT)"
echo "  dcraw_emu + vips:        $("$COMPARE" "$CHECK/ours.tif" "$CHECK/vips.tif")"
echo "  dcraw_emu + ImageMagick: $("$COMPARE" "$CHECK/ours.tif" "$CHECK/magick.tif")"
echo "  Siril (linear output):   $("$COMPARE" --linear "$CHECK/ours.tif" "$CHECK/siril16.tif")"

# --- timing -------------------------------------------------------------------
OUT="$WORK/out"
mkdir -p "$OUT"
TIMES="$WORK/times.tsv"
: >"$TIMES"
timed() {  # timed ROUND NAME COMMAND... ; appends "round name wall user sys"
  local r=$1 name=$2
  shift 2
  /usr/bin/time -f "%e %U %S" -o "$WORK/t" "$@" >/dev/null 2>"$WORK/err" || {
    echo "$name failed (left out of the table):" >&2
    tail -n 3 "$WORK/err" >&2
    return 0
  }
  echo "$r $name $(cat "$WORK/t")" >>"$TIMES"
}
mapfile -t DNGS < <(find "$NIGHT" -maxdepth 1 -name '*.DNG' | sort)
for ((r = 1; r <= RUNS; r++)); do
  timed "$r" floor "$FLOOR" "${DNGS[@]}"
  timed "$r" floor_fresh env HALVORN_FLOOR_FRESH_PAGES=1 "$FLOOR" "${DNGS[@]}"
  timed "$r" in_process "$BIN/halvorn" "$NIGHT" -o "$OUT/in.jpg" --in-process --quiet
  timed "$r" helpers "$BIN/halvorn" "$NIGHT" -o "$OUT/helpers.jpg" --quiet
  ((r <= PEER_RUNS)) || continue
  timed "$r" dcraw_emu bash -c 'dcraw_all "$@"' _ "$NIGHT" "$OUT/dcraw"
  timed "$r" vips_max bash -c 'vips_max "$@"' _ "$OUT/dcraw" "$OUT/vips.jpg"
  timed "$r" magick_max bash -c 'magick_max "$@"' _ "$OUT/dcraw" "$OUT/magick.jpg"
  rm -rf "$OUT/dcraw"
  timed "$r" siril bash -c 'siril_max "$@"' _ "$NIGHT" "$OUT/siril"
  rm -rf "$OUT/siril"
done

# --- memory -------------------------------------------------------------------
MEM=()
for n in 5 10 "$N"; do
  dir=$(subset "$NIGHT" "$n")
  MEM+=("$n $("$PEAK" "$BIN/halvorn" "$dir" -o "$OUT/m.jpg" --in-process --quiet) \
$("$PEAK" "$BIN/halvorn" "$dir" -o "$OUT/m.jpg" --quiet)")
done

echo
echo "night: $N DNG frames of $SIZE, $CORES cores, $RUNS rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$TIMES" "${MEM[@]}" <<'PY'
import statistics as st
import sys

rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
t = {}
for r, name, wall, user, sys_ in rows:
    t.setdefault(name, {})[int(r)] = (float(wall), float(user) + float(sys_))
# The two-stage routes: developing plus taking the maximum, per round.
for route, stage in (("dcraw_emu+vips", "vips_max"), ("dcraw_emu+magick", "magick_max")):
    if stage not in t:
        continue
    t[route] = {r: (t["dcraw_emu"][r][0] + t[stage][r][0], t["dcraw_emu"][r][1] + t[stage][r][1])
                for r in t["dcraw_emu"] if r in t.get(stage, {})}
rounds = sorted(t["floor"])

def med(name, i=0):
    return st.median(t[name][r][i] for r in rounds if r in t[name])

def ratio(a, b):
    return st.median(t[a][r][0] / t[b][r][0] for r in rounds if r in t[a] and r in t[b])

print("floor: unpack with freed memory reused (as halvorn's programs set glibc);")
print("floor_fresh: the same with glibc's defaults, every file's buffers faulted in afresh")
print(f"{'command':<22}{'wall s':>9}{'cpu s':>9}{'x floor':>10}")
for name in ("floor", "floor_fresh", "in_process", "helpers", "dcraw_emu+vips", "dcraw_emu+magick", "siril"):
    if t.get(name):
        print(f"{name:<22}{med(name):>9.2f}{med(name, 1):>9.2f}{ratio(name, 'floor'):>10.2f}")
print(f"helpers / in_process: {ratio('helpers', 'in_process'):.2f}")
peers = [p for p in ("dcraw_emu+vips", "dcraw_emu+magick", "siril") if t.get(p)]
if peers:  # none when BENCH_PEER_RUNS=0
    best = min(peers, key=lambda p: med(p))
    print(f"fastest peer ({best}) / in_process: {ratio(best, 'in_process'):.2f}, "
          f"/ helpers: {ratio(best, 'helpers'):.2f}")
print("peak memory of the process tree, MB (frames: in-process, helpers)")
for m in sys.argv[2:]:
    n, a, b = m.split()
    print(f"  {n:>3}: {int(a) / 1024:.0f}, {int(b) / 1024:.0f}")
PY

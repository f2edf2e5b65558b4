#!/usr/bin/env bash
# Demosaicing of a 24-megapixel DNG (mhc-clamped, colour conversion, sRGB
# encoding) against the memory floor measured in the same run and against
# LibRaw's dcraw_emu developing the same file with its default quality.
#
# First checks, on a small file, that dcraw_emu develops the same picture as
# we do when asked for the same steps (bilinear, camera white balance, sRGB
# matrix and curve, no brightening).
#
#   bench/demosaic_vs_dcraw_emu.sh [build-folder]    (default: build; RUNS=7)
set -euo pipefail

build=${1:-build}
bench="$build/bench/demosaic_bench"
skygen="$build/bin/halvorn-skygen"
[[ -x $bench ]] || { echo "no $bench: build the demosaic_bench target first" >&2; exit 1; }
[[ -x $skygen ]] || { echo "no $skygen: build the halvorn-skygen target first" >&2; exit 1; }
command -v dcraw_emu >/dev/null || { echo "dcraw_emu is missing (libraw-bin)" >&2; exit 1; }
runs=${RUNS:-7}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same picture, small.
"$skygen" -f dng -n 1 -s 600x400 -o "$work/small" >/dev/null
small="$work/small/IMG_0001.DNG"
"$bench" --develop "$small" "$work/ours.ppm"
dcraw_emu -q 0 -w -W -6 -o 1 -g 2.4 12.92 -Z - "$small" >"$work/peer.ppm"
python3 - "$work/ours.ppm" "$work/peer.ppm" <<'PY'
import sys
def read(path):
    magic, size, top, data = open(path, "rb").read().split(b"\n", 3)
    w, h = map(int, size.split())
    assert magic == b"P6" and top == b"65535", path
    return w, h, [data[i] << 8 | data[i + 1] for i in range(0, 2 * w * h * 3, 2)]
w, h, ours = read(sys.argv[1])
pw, ph, peer = read(sys.argv[2])
if (w, h) != (pw, ph):
    sys.exit(f"peer check: sizes differ, {w}x{h} against {pw}x{ph}")
# Borders are interpolated differently by design; compare the inside.
idx = [(y * w + x) * 3 + c for y in range(2, h - 2) for x in range(2, w - 2) for c in range(3)]
diff = sum(abs(ours[i] - peer[i]) for i in idx) / len(idx)
mean_ours = sum(ours[i] for i in idx) / len(idx)
mean_peer = sum(peer[i] for i in idx) / len(idx)
print(f"peer check (600x400): mean |ours - dcraw_emu| = {diff:.1f} of 65535, "
      f"mean level {mean_ours:.0f} against {mean_peer:.0f}")
if diff > 64 or abs(mean_ours - mean_peer) > 0.01 * mean_peer:
    sys.exit("peer check failed: dcraw_emu does not develop the same picture")
PY

# The 24-megapixel file.
"$skygen" -f dng -n 1 -s 6000x4000 -o "$work/big" >/dev/null
big="$work/big/IMG_0001.DNG"

median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]}'; }

TIMEFORMAT='%3R'
for _ in $(seq "$runs"); do
  { time dcraw_emu -Z - "$big" >/dev/null; } 2>&1 | awk '{printf "%f\n", $1 * 1000}'
done >"$work/dcraw"
dcraw=$(median <"$work/dcraw")

HALVORN_DEMOSAIC_DNG="$big" "$bench" \
  --benchmark_filter='BM_MemoryFloor|BM_Demosaic/method:2/' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ {gsub(/"/, "", $1); sub(/\/real_time_median/, "", $1); print $1, $3}' \
    >"$work/bench"
field() { awk -v n="$1" '$1 == n {print $2}' "$work/bench"; }
floor=$(field BM_MemoryFloor/fresh:0)
fresh=$(field BM_MemoryFloor/fresh:1)
ours=$(field BM_Demosaic/method:2/warm:1)
ours_fresh=$(field BM_Demosaic/method:2/warm:0)

printf '%-52s %10s\n' "" "wall ms"
printf '%-52s %10s\n' "memory floor (picture buffer reused)" "$floor"
printf '%-52s %10s\n' "memory floor (fresh picture buffer)" "$fresh"
printf '%-52s %10s\n' "demosaic, mhc-clamped, colour, sRGB (reused buffer)" "$ours"
printf '%-52s %10s\n' "demosaic, mhc-clamped, colour, sRGB (fresh buffer)" "$ours_fresh"
printf '%-52s %10s\n' "dcraw_emu, default quality" "$dcraw"
awk -v o="$ours" -v of="$ours_fresh" -v f="$floor" -v r="$fresh" -v d="$dcraw" 'BEGIN {
  printf "%-52s %10.2f\n", "demosaic / floor (both into a reused buffer)", o / f
  printf "%-52s %10.2f\n", "demosaic / floor (both into a fresh buffer)", of / r
  printf "%-52s %10.1f\n", "dcraw_emu / demosaic (fresh buffer)", d / of
}'

#!/usr/bin/env bash
# Compares load_picture of a 24-megapixel JPEG with djpeg decoding the same
# picture to /dev/null (the decode floor of the command-line tools) and with
# the bare TurboJPEG decode. Prints medians of wall and processor time.
#
#   bench/picture_load_vs_djpeg.sh [build-folder]    (default: build; RUNS=10)
set -euo pipefail

build=${1:-build}
bench="$build/bench/picture_load_bench"
[[ -x $bench ]] || { echo "no $bench: build the picture_load_bench target first" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "djpeg is missing (libjpeg-turbo-progs)" >&2; exit 1; }
runs=${RUNS:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jpeg="$work/24mp.jpg"
"$bench" --write-jpeg "$jpeg"

median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]}'; }

# djpeg: wall and user+system milliseconds per run.
TIMEFORMAT='%3R %3U %3S'
for _ in $(seq "$runs"); do
  { time djpeg -outfile /dev/null "$jpeg"; } 2>&1 | awk '{printf "%f %f\n", $1 * 1000, ($2 + $3) * 1000}'
done >"$work/djpeg"
djpeg_wall=$(cut -d' ' -f1 "$work/djpeg" | median)
djpeg_cpu=$(cut -d' ' -f2 "$work/djpeg" | median)

# The benchmark decodes its own copy of the same picture (same generator).
"$bench" --benchmark_filter='BM_LoadPicture|BM_TurboJpegDecode' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ {gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $3, $4}' >"$work/bench"
field() { awk -v n="$1" -v f="$2" '$1 == n {print $f}' "$work/bench"; }
decode_wall=$(field BM_TurboJpegDecode 2)
decode_cpu=$(field BM_TurboJpegDecode 3)
load_wall=$(field BM_LoadPicture 2)
load_cpu=$(field BM_LoadPicture 3)

printf '%-28s %10s %10s\n' "" "wall ms" "cpu ms"
printf '%-28s %10s %10s\n' "djpeg to /dev/null" "$djpeg_wall" "$djpeg_cpu"
printf '%-28s %10s %10s\n' "bare TurboJPEG decode" "$decode_wall" "$decode_cpu"
printf '%-28s %10s %10s\n' "load_picture" "$load_wall" "$load_cpu"
awk -v lw="$load_wall" -v lc="$load_cpu" -v dw="$djpeg_wall" -v dc="$djpeg_cpu" \
  -v tw="$decode_wall" -v tc="$decode_cpu" 'BEGIN {
  printf "%-28s %10.2f %10.2f\n", "load_picture / djpeg", lw / dw, lc / dc
  printf "%-28s %10.2f %10.2f\n", "load_picture / TurboJPEG", lw / tw, lc / tc
}'

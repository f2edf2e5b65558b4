#!/usr/bin/env bash
# Compares load_picture of a 24-megapixel JPEG with djpeg decoding the same
# file to /dev/null (the decode floor of the command-line tools).
#
#   bench/picture_load_vs_djpeg.sh [build-folder]    (default: build)
set -euo pipefail

build=${1:-build}
bench="$build/bench/picture_load_bench"
[[ -x $bench ]] || { echo "no $bench: build the picture_load_bench target first" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "djpeg is missing (libjpeg-turbo-progs)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jpeg="$work/24mp.jpg"
"$bench" --write-jpeg "$jpeg"

runs=${RUNS:-10}
# Median wall time of djpeg in milliseconds.
djpeg_ms=$(
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    djpeg -outfile /dev/null "$jpeg"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
)

# The benchmark writes its own copy of the picture (same generator, same
# bytes) to the temporary folder; median of the repetitions.
load_ms=$(
  "$bench" --benchmark_filter='BM_LoadPicture|BM_TurboJpegDecode' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ {gsub(/"/, "", $1); sub(/\/.*/, "", $1); printf "%s=%s\n", $1, $3}'
)
decode=$(echo "$load_ms" | sed -n 's/^BM_TurboJpegDecode_median=//p')
load=$(echo "$load_ms" | sed -n 's/^BM_LoadPicture_median=//p')

echo "djpeg to /dev/null:       ${djpeg_ms} ms"
echo "bare TurboJPEG decode:    ${decode} ms"
echo "load_picture:             ${load} ms"
awk -v l="$load" -v d="$djpeg_ms" -v t="$decode" 'BEGIN {
  printf "load_picture / djpeg:          %.3f\n", l / d
  printf "load_picture / bare TurboJPEG: %.3f\n", l / t
}'

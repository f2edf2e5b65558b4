#!/usr/bin/env bash
# Times halvorn's writers against ImageMagick writing the same 16-bit picture
# to the same format with comparable settings, and prints one table.
#
#   bench/writers_vs_imagemagick.sh [build-dir] [runs]
#
# The picture is the star-trail-like one of png_write_bench (6000 x 4000
# unless HALVORN_BENCH_WIDTH / HALVORN_BENCH_HEIGHT are set). Both sides read
# it from the same raw file; each figure is the best of `runs` runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-3}
bench="$build/bench/png_write_bench"
im=/usr/bin/convert
[[ -x /usr/bin/convert-im6.q16 ]] && im=/usr/bin/convert-im6.q16
if [[ ! -x $bench ]]; then
  echo "build $bench first: ninja -C $build png_write_bench" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r width height < <("$bench" --raw "$work/pic.rgb16")
raw="-size ${width}x${height} -depth 16 -endian LSB rgb:$work/pic.rgb16"

best_of() {
  local best=""
  for ((i = 0; i < runs; i++)); do
    local t0 t1 dt
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    t1=$(date +%s.%N)
    dt=$(echo "$t1 - $t0" | bc -l)
    if [[ -z $best ]] || (($(echo "$dt < $best" | bc -l))); then best=$dt; fi
  done
  printf '%.3f' "$best"
}

# name | our extension and depth | ImageMagick options and output
cases=(
  "png 16-bit|png 16|-define png:compression-level=6 -define png:compression-filter=5 PNG48:$work/im.png"
  "png 8-bit|png 8|-depth 8 -define png:compression-level=6 -define png:compression-filter=5 PNG24:$work/im.png"
  "tiff 16-bit deflate|tif 16|-compress zip -quality 60 -define tiff:predictor=1 $work/im.tif"
  "psd 16-bit|psd 16|$work/im.psd"
  "psd 8-bit|psd 8|-depth 8 $work/im.psd"
  "jpeg q93 4:4:4|jpg 16|-depth 8 -quality 93 -sampling-factor 1x1 $work/im.jpg"
)

echo "picture ${width} x ${height}, 16-bit RGB; best of $runs; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-20s | %10s | %12s | %15s | %12s | %12s |\n' format "halvorn s" "ImageMagick s" \
  "IM / halvorn" "halvorn MB" "IM MB"
printf '|%s|%s|%s|%s|%s|%s|\n' "----------------------" "------------" "--------------" \
  "-----------------" "--------------" "--------------"
for c in "${cases[@]}"; do
  IFS='|' read -r name ours theirs <<<"$c"
  read -r ext depth <<<"$ours"
  out="$work/ours.$ext"
  t_ours=$(best_of "$bench" --write "$work/pic.rgb16" "$width" "$height" "$out" "$depth")
  # shellcheck disable=SC2086
  t_im=$(best_of $im $raw $theirs)
  im_out=${theirs##* }
  im_out=${im_out#*:}
  printf '| %-20s | %10s | %12s | %14.2fx | %12.1f | %12.1f |\n' "$name" "$t_ours" "$t_im" \
    "$(echo "$t_im / $t_ours" | bc -l)" "$(echo "$(stat -c %s "$out") / 1000000" | bc -l)" \
    "$(echo "$(stat -c %s "$im_out") / 1000000" | bc -l)"
done

#!/usr/bin/env bash
# Times halvorn-skygen making a night of JPEG frames against the floor it
# feeds: encoding, tagging and writing the same number of frames alone
# (--encode-only renders the first frame once and only encodes the rest).
# Usage: bench/skygen_speed.sh [frames] [WxH] [runs]   (default 60 6000x4000 1)
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-60}
size=${2:-6000x4000}
runs=${3:-1}
bin=build/bin/halvorn-skygen
[[ -x $bin ]] || { echo "build $bin first (ninja -C build halvorn-skygen)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Wall-clock seconds of one run; its processor seconds (user + system) go to
# $tmp/cpu, which a busy shared machine disturbs less.
seconds() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>"$tmp/t"
  rm -rf "$tmp/out"
  awk '{ printf "%.2f", $1; printf "%.2f", $2 + $3 > "'"$tmp/cpu"'" }' "$tmp/t"
}

best_full=""
best_encode=""
cpu_full=""
cpu_encode=""
for ((i = 0; i < runs; i++)); do
  # Alternate the two so a change in machine load hits both alike.
  e=$(seconds "$bin" -o "$tmp/out" -n "$frames" -s "$size" --encode-only --quiet)
  ce=$(cat "$tmp/cpu")
  f=$(seconds "$bin" -o "$tmp/out" -n "$frames" -s "$size" --quiet)
  cf=$(cat "$tmp/cpu")
  if [[ -z $best_encode ]] || awk -v a="$e" -v b="$best_encode" 'BEGIN { exit !(a < b) }'; then
    best_encode=$e
    cpu_encode=$ce
  fi
  if [[ -z $best_full ]] || awk -v a="$f" -v b="$best_full" 'BEGIN { exit !(a < b) }'; then
    best_full=$f
    cpu_full=$cf
  fi
done

echo "frames: $frames of $size JPEG (quality 92), threads: $(nproc)"
echo "encode only: ${best_encode} s wall, ${cpu_encode} s cpu"
echo "render + encode: ${best_full} s wall, ${cpu_full} s cpu"
awk -v f="$best_full" -v e="$best_encode" -v cf="$cpu_full" -v ce="$cpu_encode" \
  'BEGIN { printf "ratio: %.2f x encoding alone (wall), %.2f x (cpu)\n", f / e, cf / ce }'

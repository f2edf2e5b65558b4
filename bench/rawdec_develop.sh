#!/usr/bin/env bash
# Time of LibRaw's development of one 24-megapixel DNG at the demosaic
# qualities rd_develop could use, with rd_develop's own settings (16-bit,
# sRGB curve, camera white balance, no brightening, no rotation), through
# LibRaw's dcraw_emu (the same library calls; the decoder tests show its
# output equals rd_develop's byte for byte). Linear interpolation is the
# floor: the unpack, white balance, colour and curve without a real demosaic.
set -euo pipefail
build=${1:-build}
dir=$build/bench-tmp/rawdec
rm -rf "$dir" && mkdir -p "$dir"
"$build/bin/halvorn-skygen" -o "$dir" -n 1 -s 6000x4000 -f dng --quiet
file=$dir/IMG_0001.DNG
common="-6 -g 2.4 12.92 -w -W -t 0 -o 1 -T -Z $dir/out.tiff"
hyperfine -w 1 -r "${RUNS:-5}" -N \
  -n "q0 linear" "dcraw_emu $common -q 0 $file" \
  -n "q2 PPG" "dcraw_emu $common -q 2 $file" \
  -n "q3 AHD" "dcraw_emu $common -q 3 $file" \
  -n "q11 DHT" "dcraw_emu $common -q 11 $file"

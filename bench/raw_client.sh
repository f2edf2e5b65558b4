#!/bin/sh
# One 24-megapixel DNG decoded in the stacker's process and through a helper
# process, and 144 MB through a bare pipe. Usage: bench/raw_client.sh BUILD_DIR
set -eu
build=${1:-build}
runs=${RUNS:-7}
dir=$build/bench-data/raw-client
if [ ! -f "$dir/IMG_0001.DNG" ]; then
  rm -rf "$dir"
  "$build/bin/halvorn-skygen" -o "$dir" -f dng -s 6000x4000 -n 1 --quiet
fi
HALVORN_BENCH_DNG=$dir/IMG_0001.DNG \
HALVORN_BENCH_HELPER=$build/bin/halvorn-rawproc \
HALVORN_RAWDEC=$build/bin/halvorn_rawdec.so \
  "$build/bench/raw_client_bench" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true

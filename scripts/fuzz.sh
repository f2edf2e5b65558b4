#!/usr/bin/env bash
# Builds the libFuzzer programs (one per reader of untrusted bytes) with
# clang and runs each in turn for a while. New inputs land in
# build-fuzz/corpus/<target>; the seed corpora in git stay as they are (copy
# finds worth keeping by hand, minimised with -merge=1). Findings are kept as
# build-fuzz/findings/<target>/crash-*, oom-*, timeout-*, and the run goes on
# with the next target.
#   scripts/fuzz.sh [seconds per target] [target...]   (default 300, all)
# FUZZ_PARALLEL=1 starts every target at once for the given time, each in
# plain mode (the first finding stops that target; the others go on) and
# stopping early at FUZZ_RUNS executions (default 10 million); the last
# lines of build-fuzz/<target>.log give the executions and the time.
# FUZZ_TIMEOUT (seconds, default 10) is wall-clock time per input: at nice 19
# on a busy machine a fuzzer can wait longer than that for a core, so replay
# a timeout at normal priority before calling it a finding.
# Targets: jpeg jpeg_bands png tiff bmp tiff_meta exif_read exif_insert capture_time
#          protocol raw_probe rawproc_requests
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
scripts/setup-deps.sh --fuzz

all=(jpeg jpeg_bands png tiff bmp tiff_meta exif_read exif_insert capture_time protocol raw_probe
  rawproc_requests)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi

# Clang 16: libstdc++ 12's std::expected needs conditionally trivial
# destructors, which clang 14 lacks.
out=build-fuzz
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi
if [[ ! -f $out/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$out" -G Ninja -DHALVORN_FUZZ=ON \
    -DHALVORN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
fi
names=()
for t in "${targets[@]}"; do names+=("halvorn_fuzz_$t"); done
nice -n 19 cmake --build "$out" -j2 --target "${names[@]}"

# Stack traces of findings with names and lines.
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}
fi

# Sizes a fuzzer input can reach stay small; an allocation of more than
# 256 MiB from such an input is itself a finding (a size trusted too early).
limits=(-max_len=65536 -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -malloc_limit_mb=256)
if [[ ${FUZZ_PARALLEL:-0} == 1 ]]; then
  pids=()
  for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t" "$out/findings/$t"
    nice -n 19 "$out/bin/halvorn_fuzz_$t" -max_total_time="$seconds" \
      -runs="${FUZZ_RUNS:-10000000}" -print_final_stats=1 "${limits[@]}" \
      -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "tests/fuzz/corpus/$t" \
      >"$out/$t.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  for t in "${targets[@]}"; do
    echo "== $t"
    grep -E '^#[0-9]+' "$out/$t.log" | tail -1 || true
    grep -E 'stat::number_of_executed_units|ERROR|^SUMMARY' "$out/$t.log" || true
  done
  exit 0
fi

for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  echo "== $t: ${seconds} s"
  # Fork mode with one worker: a finding is kept and the search goes on, so
  # one known fault does not hide the rest; the last status line gives the
  # executions.
  nice -n 19 "$out/bin/halvorn_fuzz_$t" -fork=1 -ignore_crashes=1 -ignore_ooms=1 \
    -ignore_timeouts=1 -max_total_time="$seconds" "${limits[@]}" \
    -artifact_prefix="$out/findings/$t/" \
    "$out/corpus/$t" "tests/fuzz/corpus/$t" 2>&1 | tee "$out/$t.log" | grep -E '^#[0-9]+:|INFO: fuzzed|^==|ERROR' || true
done

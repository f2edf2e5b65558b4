#!/usr/bin/env bash
# Installs what is missing, builds halvorn and runs every test: first a
# release build with warnings as errors, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
  local dir=$1
  shift
  echo "== configure and build: $dir" >&2
  cmake -S . -B "$dir" -G Ninja -DHALVORN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $dir" >&2
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1500; then
    status=1
  fi
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Sanitizer build: benchmarks are not built there.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON -DHALVORN_BENCH=OFF

if ((status != 0)); then
  echo "test.sh: some tests failed" >&2
fi
exit "$status"

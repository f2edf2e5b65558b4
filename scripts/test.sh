#!/usr/bin/env bash
# Installs what is missing, builds halvorn and runs every test: first a
# release build with warnings as errors, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the test programs
# that start threads under ThreadSanitizer. Formatting is checked last.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Compiler cache: with the paths taken relative to the checkout, every clone
# on this machine shares it, so a rebuild compiles only what changed.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros
fi
status=0

configure_and_build() {
  local dir=$1
  shift
  echo "== configure and build: $dir" >&2
  cmake -S . -B "$dir" -G Ninja -DHALVORN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}

run_suite() {
  local dir=$1
  configure_and_build "$@"
  echo "== tests: $dir" >&2
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1500; then
    status=1
    failed_suites+=("$dir")
  fi
}

# A CI log may keep only its tail: name the failed tests again at the end,
# with the last lines each printed.
report_failures() {
  local dir list
  for dir in "${failed_suites[@]}"; do
    list=$dir/Testing/Temporary/LastTestsFailed.log
    [[ -f $list ]] || continue
    echo "== failed in $dir:" >&2
    cut -d: -f2- "$list" | sed 's/^/   /' >&2
    ctest --test-dir "$dir" --timeout 1500 --output-on-failure --rerun-failed 2>&1 |
      tail -n 60 | sed 's/^/   | /' >&2 || true
  done
}
failed_suites=()

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Sanitizer build: benchmarks are not built there.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON -DHALVORN_BENCH=OFF

# ThreadSanitizer: only the tests that start threads (the stacking
# pipeline's loaders and folds, concurrent loads, the parallel writers; the
# RAW helpers' own), each program with its filter. The rest would only slow
# the leg down: under the sanitizer a test runs 5 to 50 times slower.
declare -A TSAN_TESTS=(
  [halvorn_core_tests]='Pipeline.*:Preview.*:Blend.*:RestoredSeries.*'
  # Not the parallel writers: the PNG writer's stream is handed from a
  # parallel_pipeline stage back to the caller by TBB, which the sanitizer
  # cannot see, and the worker's stack is too old for a suppression to match.
  [halvorn_formats_tests]='PictureLoad.*'
)
if [[ -d tests/raw ]]; then TSAN_TESTS[halvorn_raw_tests]='*'; fi
# Warnings are the release build's job: GCC 12 under -fsanitize=thread
# reports strings it cannot follow as maybe-uninitialised.
# The RAW tests also run the helper and the decoder library.
BUILD_TARGETS="${!TSAN_TESTS[*]} halvorn-rawproc halvorn_rawdec" \
  configure_and_build build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_TSAN=ON -DHALVORN_BENCH=OFF -DHALVORN_WERROR=OFF
# skygen only makes the tests' sample nights; its multi-versioned kernels
# crash GCC 12's thread sanitizer in the ifunc resolver, so the release
# build's copy makes them.
cp build/bin/halvorn-skygen build-tsan/bin/halvorn-skygen
for program in "${!TSAN_TESTS[@]}"; do
  [[ -x build-tsan/bin/$program ]] || continue
  echo "== tests under ThreadSanitizer: $program" >&2
  # A longer history lets TSan restore both stacks of a report, so the
  # suppressions (races inside the uninstrumented TBB) can match them.
  rc=0
  TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp halt_on_error=1 history_size=7" \
    "build-tsan/bin/$program" --gtest_brief=1 --gtest_filter="${TSAN_TESTS[$program]}" || rc=$?
  if ((rc != 0)); then
    # A program killed by a signal prints nothing of its own: say how it ended.
    echo "== $program under ThreadSanitizer ended with status $rc" \
      "$( ((rc > 128)) && echo "(signal $((rc - 128)))")" >&2
    status=1
  fi
done

# Formatting: a file that differs from .clang-format fails the run
# (FORMAT_CHECK=soft only lists them).
unformatted=$(git ls-files -- '*.cpp' '*.h' | xargs clang-format-14 --dry-run 2>&1 |
  awk -F: '/warning:/ {print $1}' | sort -u)
if [[ -n "$unformatted" ]]; then
  echo "== clang-format: these files differ from .clang-format:" >&2
  echo "$unformatted" >&2
  if [[ "${FORMAT_CHECK:-hard}" == hard ]]; then status=1; fi
fi

# Windows leg, after every Linux leg so its failure cannot hide theirs: the
# MinGW-w64 cross build (libraries from a cache outside the work tree), its
# test programs under Wine, and the Windows programs checked against the
# Linux build. It runs whenever the cross-built libraries are already in the
# cache (scripts/build-windows.sh --deps-only puts them there) and Wine and
# the cross compiler are installed; HALVORN_WINDOWS=0 leaves it out.
# Cross-building the libraries themselves takes longer than the rest of this
# script together, so a cold cache skips the leg with a line that says so,
# unless HALVORN_WINDOWS_DEPS=1 asks for them to be built in this run.
windows_leg() {
  if [[ ${HALVORN_WINDOWS:-1} == 0 ]]; then
    echo "== Windows leg skipped (HALVORN_WINDOWS=0)" >&2
    return 0
  fi
  if [[ ${HALVORN_WINDOWS_DEPS:-0} != 1 ]] && ! scripts/build-windows.sh --deps-ready; then
    echo "== Windows leg skipped: the cross-built libraries are not in the cache" \
      "(scripts/build-windows.sh --deps-only fills it; HALVORN_WINDOWS_DEPS=1 builds them here)" >&2
    return 0
  fi
  echo "== Windows: cross build" >&2
  local t0=$SECONDS
  # The leg's own Wine prefix in the build folder, with one Wine server kept
  # up for the whole leg: a server started per test program costs seconds
  # each. Test discovery during the build already runs in it.
  export WINEPREFIX=$PWD/build-win/wine WINEDEBUG=-all
  scripts/build-windows.sh || return 1
  local wine wineserver
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  wineserver=$(command -v wineserver || echo "$(dirname "$(readlink -f "$wine")")/wineserver")
  "$wineserver" -p
  # Wine's own services start with the first program of the prefix and stay
  # with the server; started by a test, they would hold that test's output
  # pipe open and ctest would wait for it until the time limit.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  echo "== Windows: tests under Wine" >&2
  local rc=0
  ctest --test-dir build-win -j "$jobs" --output-on-failure --timeout 1500 || rc=1
  scripts/windows-check.sh build build-win || rc=1
  "$wineserver" -k || true
  echo "== Windows leg: $((SECONDS - t0)) s" >&2
  return "$rc"
}
if ! windows_leg; then status=1; fi

if ((status != 0)); then
  report_failures
  echo "test.sh: some tests failed" >&2
fi
exit "$status"

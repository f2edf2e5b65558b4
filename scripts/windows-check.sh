#!/usr/bin/env bash
# Runs the Windows programs under Wine next to the Linux build and checks
# that they do the same work: the help text byte for byte, a JPEG night and
# a DNG night (decoded by a pool of halvorn-rawproc.exe helpers) stacked into
# files identical to the Linux build's, the same nights made by both builds
# of skygen, and a RAW night without the helper beside the stacker.
# Usage: scripts/windows-check.sh [LINUX_BUILD [WINDOWS_BUILD]]
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
windows=${2:-build-win}
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEDEBUG=${WINEDEBUG:--all}
work=$windows/check
rm -rf "$work"
mkdir -p "$work"
failures=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "windows-check: ok   $what"
  else
    echo "windows-check: FAIL $what" >&2
    failures=$((failures + 1))
  fi
}

# Under Wine the programs see this machine's root as drive Z:.
win() { "$wine" "$windows/bin/$1" "${@:2}"; }

# The console lines with the times taken out, which differ from run to run,
# and the output's name, which differs between the two builds' runs.
timeless() {
  sed -E 's/осталось ~[^\r]*//g; s/за [0-9][^→]*→/за →/; s/-(linux|windows)\./-SYSTEM./g' "$1"
}

same_lines() { diff <(timeless "$1") <(timeless "$2") >/dev/null; }

"$linux/bin/halvorn" --help >"$work/help-linux.txt"
win halvorn.exe --help >"$work/help-windows.txt"
check "help text" cmp -s "$work/help-linux.txt" "$work/help-windows.txt"
"$linux/bin/halvorn" --version >"$work/version-linux.txt"
win halvorn.exe --version >"$work/version-windows.txt"
check "version line" cmp -s "$work/version-linux.txt" "$work/version-windows.txt"

night_args=(-n 10 -s 480x320 --seed 7 --quiet)
"$linux/bin/halvorn-skygen" -o "$work/jpeg" "${night_args[@]}"
"$linux/bin/halvorn-skygen" -o "$work/dng" -f dng "${night_args[@]}"
win halvorn-skygen.exe -o "$work/jpeg-win" "${night_args[@]}"
check "skygen makes the same JPEG night" diff -r -q "$work/jpeg" "$work/jpeg-win"

for kind in jpeg dng; do
  "$linux/bin/halvorn" "$work/$kind" -o "$work/$kind-linux.jpg" 2>"$work/$kind-linux.err"
  win halvorn.exe "$work/$kind" -o "$work/$kind-windows.jpg" 2>"$work/$kind-windows.err"
  check "$kind night stacks to the same bytes" cmp -s "$work/$kind-linux.jpg" "$work/$kind-windows.jpg"
  check "$kind night prints the same lines" same_lines "$work/$kind-linux.err" "$work/$kind-windows.err"
done
# The DNG run went through helpers: the frame-count line says so, as on Linux.
check "DNG night decoded by helper processes" grep -q 'RAW отдельным процессом' "$work/dng-windows.err"
"$linux/bin/halvorn" "$work/dng" -o "$work/dng-linux.tif" --in-process 2>/dev/null
win halvorn.exe "$work/dng" -o "$work/dng-windows.tif" --in-process 2>/dev/null
check "DNG night decoded in-process stacks to the same bytes" \
  cmp -s "$work/dng-linux.tif" "$work/dng-windows.tif"

# Cyrillic names in and out, through the helpers.
mkdir -p "$work/ночь"
cp "$work/dng"/*.DNG "$work/ночь/"
win halvorn.exe "$work/ночь" -o "$work/ночь/итог.jpg" 2>"$work/cyrillic.err" || true
check "Cyrillic folder and output names" cmp -s "$work/dng-linux.jpg" "$work/ночь/итог.jpg"

if ((failures)); then
  echo "windows-check: $failures checks failed" >&2
  exit 1
fi
echo "windows-check: every check passed"

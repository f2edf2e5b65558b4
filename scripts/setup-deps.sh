#!/usr/bin/env bash
# Installs every Debian package halvorn builds, tests or benchmarks with.
# Idempotent and quiet when everything is already present.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config ccache clang-format-14
  libtbb-dev libfmt-dev libturbojpeg0-dev libjpeg-dev libspng-dev zlib1g-dev
  libtiff-dev libdeflate-dev libexiv2-dev libraw-dev libhwy-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TOOL_PKGS=(
  libjpeg-turbo-progs libimage-exiftool-perl pngcheck libtiff-tools
  python3-psd-tools libraw-bin imagemagick python3-pil
)
# Peers that only the benchmarks need; installed when asked for.
BENCH_PKGS=(hyperfine graphicsmagick libvips-tools time siril python3-matplotlib)
# The fuzzing compiler and its runtime; installed when asked for.
FUZZ_PKGS=(clang-16 libclang-rt-16-dev)

want=("${BUILD_PKGS[@]}" "${TOOL_PKGS[@]}")
if [[ "${1:-}" == "--bench" ]]; then
  want+=("${BENCH_PKGS[@]}")
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  want+=("${FUZZ_PKGS[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

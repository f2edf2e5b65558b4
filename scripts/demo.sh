#!/usr/bin/env bash
# Builds halvorn and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

build/bin/halvorn --help

#!/usr/bin/env bash
# Builds the fuzz target of the helper protocol's readers with libFuzzer
# and runs it for a while; new inputs land in build-fuzz/corpus, the seed
# corpus in git stays as it is (copy finds worth keeping by hand).
#   scripts/fuzz.sh [seconds]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
scripts/setup-deps.sh --fuzz

# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full. Clang 16 has what it uses (conditionally trivial
# destructors; clang 14 has not) but still announces an older level.
cxx=clang++-16
out=build-fuzz
mkdir -p "$out/corpus/protocol"
"$cxx" -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/fuzz/protocol_fuzz.cpp src/raw/proc/protocol.cpp src/raw/records.cpp \
  src/formats/text/utf8.cpp -lfmt -o "$out/protocol_fuzz"
"$out/protocol_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
  "$out/corpus/protocol" tests/fuzz/corpus/protocol

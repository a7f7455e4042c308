#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) through CMake, from the
# same layer libraries as the program (only what the fuzzers need is built).
#   fuzz/build.sh [OUT_DIR]           (default: build/fuzz; extra CMake arguments in CMAKE_EXTRA_ARGS)
# The fuzzers land in OUT_DIR/fuzz/. scripts/legs/fuzz.sh runs them briefly; see
# the README for a longer run.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-build/fuzz}
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DMARROWFEN_FUZZ=ON -DMARROWFEN_SANITIZE=address \
  -DMARROWFEN_BUILD_TESTS=OFF -DMARROWFEN_BUILD_GUI=OFF ${CMAKE_EXTRA_ARGS:-}
cmake --build "$OUT" --target marrowfen_fuzzers
echo "built the fuzzers in $OUT/fuzz/"

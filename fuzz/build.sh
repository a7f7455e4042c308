#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), apart from the CMake build.
#   fuzz/build.sh [OUT_DIR]           (default: build/fuzz)
# Run, for example, for ten minutes from a scratch copy of the seed corpus:
#   mkdir -p /tmp/corpus && cp fuzz/discovery_answer_corpus/* /tmp/corpus/
#   build/fuzz/discovery_answer_fuzzer -max_len=65536 -max_total_time=600 /tmp/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-build/fuzz}
mkdir -p "$OUT"
CXX=${CXX_FUZZ:-clang++}
FLAGS=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
"$CXX" "${FLAGS[@]}" -o "$OUT/discovery_answer_fuzzer" \
  fuzz/discovery_answer_fuzzer.cpp \
  src/discovery/discovery_protocol.cpp src/discovery/printer_table.cpp src/discovery/printer.cpp src/platform/json/json.cpp src/platform/text/text.cpp \
  $(pkg-config --cflags --libs icu-uc)
echo "built $OUT/discovery_answer_fuzzer"

#!/usr/bin/env bash
# Fuzz leg: builds the libFuzzer targets (fuzz/build.sh) and runs each one for
# FUZZ_SECONDS (default 60) from a scratch copy of its seed corpus. A crash, a
# broken invariant, a sanitizer report or a leak fails the leg; the input that
# caused it is kept under build/fuzz/artifacts/. The seeds themselves are also
# replayed by the normal suite (ctest -L fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
OUT=build/fuzz
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

bash fuzz/build.sh "$OUT"
mkdir -p "$OUT/artifacts"
work=$(mktemp -d "$PWD/$OUT/session.XXXXXX")
trap 'rm -rf "$work"' EXIT

for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$work/${name%_fuzzer}_corpus"
  cp -r "fuzz/${name%_fuzzer}_corpus" "$corpus"
  echo "fuzz: $name for ${FUZZ_SECONDS} s"
  "$OUT/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -max_len=65536 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$PWD/$OUT/artifacts/$name-" "$corpus"
done

#!/usr/bin/env bash
# Hardening leg: a Release build of the program and the simulators, then each
# executable is checked with readelf: position-independent (PIE), full RELRO
# (GNU_RELRO and BIND_NOW), stack protector (__stack_chk_fail) and fortified
# libc calls (*_chk); the compile commands must carry stack-clash protection.
# Extra configure arguments come from CMAKE_EXTRA_ARGS (e.g. a compiler launcher).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWFEN_BUILD_TESTS=OFF ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target marrowfen-connect marrowfen-service-sim marrowfen-printer-sim

failures=0
check() {  # check PROGRAM WHAT COMMAND...
  local program=$1 what=$2; shift 2
  if "$@"; then
    echo "hardening: $(basename "$program"): $what"
  else
    echo "hardening: $(basename "$program"): NOT $what" >&2
    failures=$((failures + 1))
  fi
}

for program in "$BUILD_DIR/src/marrowfen-connect" "$BUILD_DIR/tools/service-sim/marrowfen-service-sim" \
               "$BUILD_DIR/tools/printer-sim/marrowfen-printer-sim"; do
  header=$(readelf -h -W "$program")
  segments=$(readelf -l -W "$program")
  dynamic=$(readelf -d -W "$program")
  symbols=$(readelf --dyn-syms -W "$program")
  check "$program" "position-independent" grep -q 'Type: *DYN' <<< "$header"
  check "$program" "relocations read-only (RELRO)" grep -q 'GNU_RELRO' <<< "$segments"
  check "$program" "bound now (full RELRO)" grep -Eq 'BIND_NOW|FLAGS.*NOW' <<< "$dynamic"
  check "$program" "stack protector" grep -q '__stack_chk_fail' <<< "$symbols"
  check "$program" "fortified libc calls" grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<< "$symbols"
done
commands=$BUILD_DIR/compile_commands.json
check "$commands" "stack-clash protection in every compile command" \
  bash -c '! grep "\"command\":" "$1" | grep -v -q -- -fstack-clash-protection' _ "$commands"

((failures == 0)) || { echo "hardening: $failures check(s) failed" >&2; exit 1; }
echo "hardening: all checks passed"

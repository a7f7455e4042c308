#!/usr/bin/env bash
# Release leg: the one Release build (scripts/lib/release.sh: the program, the
# simulators and the benchmarks; the windows leg uses the same programs), then
#   - each executable checked with readelf: position-independent (PIE), full
#     RELRO (GNU_RELRO and BIND_NOW), stack protector (__stack_chk_fail) and
#     fortified libc calls (*_chk); every compile command must carry
#     stack-clash protection;
#   - every benchmark run once on a tiny input (bench/smoke.sh), so that none
#     stops building or running unnoticed; no figure is judged. That needs root
#     (the benchmarks run inside network namespaces): without it that part is
#     skipped with a message, except under CI=true, where that is a failure.
# The build directory is RELEASE_DIR (default build/release); extra configure
# arguments come from CMAKE_EXTRA_ARGS.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/leg.sh
source scripts/lib/release.sh

release_build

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

for program in "$RELEASE_DIR/src/marrowfen-connect" "$RELEASE_DIR/tools/service-sim/marrowfen-service-sim" \
               "$RELEASE_DIR/tools/printer-sim/marrowfen-printer-sim"; do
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
commands=$RELEASE_DIR/compile_commands.json
check "$commands" "stack-clash protection in every compile command" \
  bash -c '! grep "\"command\":" "$1" | grep -v -q -- -fstack-clash-protection' _ "$commands"
((failures == 0)) || echo "hardening: $failures check(s) failed" >&2

status=0
((failures == 0)) || status=1
if [[ $(id -u) -eq 0 ]]; then
  # jq reads the simulator's request log in the throughput benchmark.
  leg_install jq || status=1
  bash bench/smoke.sh "$RELEASE_DIR" || status=1
else
  leg_skip "release leg" "the benchmarks need root (network namespaces)" || status=1
fi
((status == 0)) && echo "release leg: all checks passed"
exit "$status"

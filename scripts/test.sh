#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then runs each
# leg in turn and ends with one summary line. A leg is a script of its own under
# scripts/legs/, runnable alone:
#   linux      ASan + UBSan build, the whole suite with the real credential vault
#              (and the fuzz seeds replayed); root-only tests fail rather than skip
#   fuzz       the libFuzzer targets, each for 60 s from its seed corpus
#   tsan       ThreadSanitizer build of the tests labelled `threads`, and those tests
#   hardening  Release build, its executables checked for the hardening flags
#   package    the Debian packages built from a clean copy, checked, unpacked,
#              run, installed and purged (root)
#   windows    the Windows program cross-built with MinGW-w64, its tests under Wine
# Every leg runs even when an earlier one failed; the exit status is 1 if any did.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

LEGS=(linux kwallet fuzz tsan hardening package windows)
passed=0 failed=0 failed_legs=()
for leg in "${LEGS[@]}"; do
  echo "=== leg: $leg ==="
  start=$SECONDS
  # A hung leg fails after LEG_TIME_LIMIT seconds instead of using up the run.
  if timeout -k 60 "${LEG_TIME_LIMIT:-2700}" bash "scripts/legs/$leg.sh"; then
    passed=$((passed + 1)); result=passed
  else
    failed=$((failed + 1)); failed_legs+=("$leg"); result=FAILED
  fi
  echo "=== leg $leg $result in $((SECONDS - start)) s ==="
done
((failed == 0)) || echo "failed legs: ${failed_legs[*]}"
echo "legs: $passed passed, $failed failed"
((failed == 0))

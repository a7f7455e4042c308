#!/usr/bin/env bash
# ThreadSanitizer leg: a second, smaller build (only the tests labelled `threads`,
# target marrowfen_threads_tests, and the programs they run) and `ctest -L threads`
# with the real credential vault, through scripts/legs/linux.sh. Extra arguments
# go to ctest. The whole suite under TSan: scripts/test-tsan.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
SANITIZE=thread BUILD_TARGET=marrowfen_threads_tests \
  exec bash scripts/legs/linux.sh -L threads --no-tests=error "$@"

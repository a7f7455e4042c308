#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs the
# whole suite inside a private D-Bus session with an unlocked gnome-keyring, so
# the real credential vault is exercised.
#   scripts/test.sh            ASan + UBSan (what CI runs)
#   SANITIZE=thread scripts/test.sh   ThreadSanitizer (scripts/test-tsan.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SANITIZE=${SANITIZE:-address}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/$SANITIZE}

bash scripts/install-deps.sh

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWFEN_SANITIZE="$SANITIZE" -DMARROWFEN_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp}
export QT_QPA_PLATFORM=offscreen
export MARROWFEN_REQUIRE_REAL_VAULT=1

exec bash scripts/with-keyring.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 --timeout 600 "$@"

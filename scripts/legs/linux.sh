#!/usr/bin/env bash
# Linux leg: builds with AddressSanitizer and UBSan (or ThreadSanitizer with
# SANITIZE=thread), and runs the suite inside a private D-Bus session with an
# unlocked gnome-keyring, so the real credential vault is exercised.
# Root-only tests (network namespaces) and vault tests fail here instead of
# being skipped. BUILD_TARGET builds those targets (separated by blanks) instead
# of all; VAULT=kwallet runs the tests against kwalletd5 instead of gnome-keyring
# (scripts/with-kwallet.sh). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SANITIZE=${SANITIZE:-address}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/$SANITIZE}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWFEN_SANITIZE="$SANITIZE" -DMARROWFEN_BUILD_TESTS=ON ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)" ${BUILD_TARGET:+--target $BUILD_TARGET}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp}
export QT_QPA_PLATFORM=offscreen
export MARROWFEN_REQUIRE_REAL_VAULT=1
export MARROWFEN_REQUIRE_NAMESPACES=1

# ThreadSanitizer cannot map its shadow memory under the widest address-space
# randomisation some kernels use (vm.mmap_rnd_bits > 28): run without it.
NO_ASLR=()
if [[ $SANITIZE == thread ]] && (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) > 28)); then
  NO_ASLR=(setarch "$(uname -m)" -R)
fi

exec "${NO_ASLR[@]}" bash "scripts/with-${VAULT:-keyring}.sh" ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 --timeout 600 "$@"

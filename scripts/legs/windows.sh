#!/usr/bin/env bash
# Windows leg: cross-builds the program (the console program and the desktop
# program, with a static Qt) and the unit tests of the platform layer, the core
# and the desktop with MinGW-w64 (dependencies from scripts/windows/deps.sh,
# cached), runs each test program under Wine in a fresh WINEPREFIX, builds the
# installer and tests it under Wine (scripts/windows/installer-test.sh) and its
# signing (scripts/windows/sign-test.sh), the Windows service under Wine's
# service manager (scripts/windows/service-test.sh), the MSI built, signed and
# tested under Wine's msiexec (scripts/windows/msi.sh, msi-test.sh), then the program end to
# end under Wine against the Linux simulators in private network namespaces,
# compared step by step with the Linux program (scripts/windows/e2e.sh), and
# the end-to-end cases of the Linux suite (ctest label `launcher`) against the
# Windows program: their Linux test program, from the linux leg's tree
# (E2E_DRIVER_DIR, default build/address; built here when missing), is given
# the .exe as its launcher (MARROWFEN_E2E_LAUNCHER, tests/e2e/netns_harness.h).
# Every test program writes GoogleTest's report (the installer's test a JUnit
# report of its own); a case that skipped and is not on
# scripts/windows/reviewed-skips.txt fails the leg (scripts/windows/check-skips.py).
# The Linux programs come from the one Release build (scripts/lib/release.sh).
# Needs root (packages, network namespaces); skipped with a message without it
# or without Wine, except under CI=true, where that is a failure.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build/windows}
source scripts/lib/leg.sh
source scripts/lib/release.sh
HOST_DIR=$RELEASE_DIR

skip() { leg_skip "windows leg" "$1"; exit; }

[[ $(id -u) -eq 0 ]] || skip "not root: cannot install Wine and MinGW-w64 or make network namespaces"

need=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 iproute2
      icoutils netpbm nsis osslsigncode openssl xvfb fonts-wine wixl msitools)
missing=()
for p in "${need[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "windows leg: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    skip "cannot install ${missing[*]}"
fi
export WINE_LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
[[ -x $WINE_LOADER ]] || skip "no Wine loader at $WINE_LOADER"

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

start=$SECONDS
DEPS=$(bash scripts/windows/deps.sh | tail -n 1)
echo "windows leg: dependencies in $DEPS ($((SECONDS - start)) s)"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DMARROWFEN_WINDOWS_DEPS="$DEPS" \
  -DMARROWFEN_BUILD_GUI=ON -DMARROWFEN_BUILD_TESTS=ON "${LAUNCHER[@]}" >/dev/null
start=$SECONDS
cmake --build "$BUILD_DIR"
echo "windows leg: programs and tests built ($((SECONDS - start)) s)"
# The Linux simulators the Windows program is tested against, and the Linux
# program it is compared with (already built when the release leg ran before).
release_build marrowfen-service-sim marrowfen-printer-sim marrowfen-connect

status=0
REPORTS=$BUILD_DIR/test-reports
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
GTEST_OUTPUT="xml:Z:$REPORTS/" ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 --timeout 600 "$@" || status=1
ctest --test-dir "$BUILD_DIR" --show-only=json-v1 "$@" > "$REPORTS/tests.json" || status=1
E2E_REPORTS=()

# --- The installer: built and signed with a throw-away certificate (installed
# and removed under Wine below, inside network namespaces) ------------------------
start=$SECONDS
if SETUP=$(bash scripts/windows/installer.sh "$BUILD_DIR" | tail -n 1); then
  echo "windows leg: installer $(basename "$SETUP"), $(du -h "$SETUP" | cut -f1) ($((SECONDS - start)) s)"
  bash scripts/windows/sign-test.sh "$SETUP" "$BUILD_DIR/src/marrowfen-connect-desktop.exe" || status=1
else
  echo "windows leg: the installer could not be built" >&2
  SETUP=""
  status=1
fi

# --- The MSI: built and signed the same way, and a "previous" one from the
# same tree under a lower version for the upgrade test -----------------------
start=$SECONDS
MSI="" PREVIOUS_MSI=""
if MSI=$(bash scripts/windows/msi.sh "$BUILD_DIR" | tail -n 1) &&
  PREVIOUS_MSI=$(bash scripts/windows/msi.sh "$BUILD_DIR" "$BUILD_DIR/installer/previous" 0.0.1 | tail -n 1); then
  echo "windows leg: MSI $(basename "$MSI"), $(du -h "$MSI" | cut -f1) ($((SECONDS - start)) s)"
  bash scripts/windows/sign-test.sh "$MSI" || status=1
else
  echo "windows leg: the MSI could not be built" >&2
  MSI=""
  status=1
fi

# Network namespaces need CAP_SYS_ADMIN, which some containers lack.
probe=mfwin-probe-$$
if ip netns add "$probe" 2>/dev/null; then
  ip netns delete "$probe"
  # The installer under Wine: installed, upgraded over the running programs
  # (the desktop printing) and removed; what Wine cannot show is a skipped
  # case of its report.
  if [[ -n "$SETUP" ]]; then
    start=$SECONDS
    E2E_REPORTS+=("$REPORTS/installer-test.xml")
    bash scripts/windows/installer-test.sh "$SETUP" "$BUILD_DIR/tests/gui/credential-writer.exe" \
      "$BUILD_DIR/tests/e2e/credential-probe.exe" "$BUILD_DIR/tests/packaging/installer-probe.exe" \
      "$HOST_DIR/tools/service-sim/marrowfen-service-sim" "$HOST_DIR/tools/printer-sim/marrowfen-printer-sim" \
      "$REPORTS/installer-test.xml" || status=1
    echo "windows leg: installer test ($((SECONDS - start)) s)"
  fi
  # The Windows service under Wine's service manager: registered, enrolled,
  # printing, stopped while the printer holds a PDF, taken off again.
  start=$SECONDS
  E2E_REPORTS+=("$REPORTS/service-test.xml")
  bash scripts/windows/service-test.sh "$BUILD_DIR/src/marrowfen-connect.exe" \
    "$HOST_DIR/tools/service-sim/marrowfen-service-sim" "$HOST_DIR/tools/printer-sim/marrowfen-printer-sim" \
    "$REPORTS/service-test.xml" || status=1
  echo "windows leg: service test ($((SECONDS - start)) s)"
  # The MSI under Wine's msiexec: installed with and without its properties,
  # upgraded over the previous build while the printer holds a PDF, repaired,
  # removed.
  if [[ -n "$MSI" ]]; then
    start=$SECONDS
    E2E_REPORTS+=("$REPORTS/msi-test.xml")
    bash scripts/windows/msi-test.sh "$MSI" "$PREVIOUS_MSI" "$HOST_DIR/tools/service-sim/marrowfen-service-sim" \
      "$HOST_DIR/tools/printer-sim/marrowfen-printer-sim" "$REPORTS/msi-test.xml" || status=1
    echo "windows leg: MSI test ($((SECONDS - start)) s)"
  fi
  # The Linux program keeps its token in a throw-away keyring.
  bash scripts/with-keyring.sh bash scripts/windows/e2e.sh "$BUILD_DIR/src/marrowfen-connect.exe" \
    "$HOST_DIR/tools/service-sim/marrowfen-service-sim" "$HOST_DIR/tools/printer-sim/marrowfen-printer-sim" \
    "$BUILD_DIR/tests/e2e/credential-probe.exe" "$HOST_DIR/src/marrowfen-connect" || status=1

  # The Linux suite's end-to-end cases against the Windows program. Their test
  # program is configured as the linux leg configures its tree, so that neither
  # leg makes the other rebuild.
  DRIVER_DIR=${E2E_DRIVER_DIR:-$ROOT/build/address}
  e2e_start=$SECONDS
  if [[ ! -f $DRIVER_DIR/CMakeCache.txt ]]; then
    cmake -S . -B "$DRIVER_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWFEN_SANITIZE=address \
      -DMARROWFEN_BUILD_TESTS=ON > /dev/null
  fi
  if cmake --build "$DRIVER_DIR" --target agent_e2e_test test_label_e2e_test journal_e2e_test; then
    E2E_REPORTS+=("$REPORTS/e2e-cases.xml")
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp} MARROWFEN_REQUIRE_NAMESPACES=1 \
      MARROWFEN_E2E_LAUNCHER="$WINE_LOADER $BUILD_DIR/src/marrowfen-connect.exe" \
      MARROWFEN_E2E_CREDENTIAL_PROBE="$BUILD_DIR/tests/e2e/credential-probe.exe" \
      ctest --test-dir "$DRIVER_DIR" -L launcher --output-on-failure -j 2 --timeout 600 \
      --output-junit "$REPORTS/e2e-cases.xml" || status=1
  else
    status=1
  fi
  echo "windows leg: the end-to-end cases against the Windows program took $((SECONDS - e2e_start)) s"
  # The installed desktop end to end under Wine and Xvfb on the windows
  # platform: sign-in through the window, one label printed, the tray menu's
  # Quit; the screenshots stay in build/windows-screenshots/.
  if [[ -n "$SETUP" && -f "$SETUP" ]]; then
    start=$SECONDS
    bash scripts/windows/desktop-screenshots.sh "$SETUP" "$HOST_DIR/tools/service-sim/marrowfen-service-sim" \
      "$HOST_DIR/tools/printer-sim/marrowfen-printer-sim" || status=1
    echo "windows leg: installed desktop end to end ($((SECONDS - start)) s)"
  fi
else
  [[ "${CI:-}" == "true" ]] && { echo "windows leg: cannot create network namespaces" >&2; exit 1; }
  echo "windows leg: end to end SKIPPED: cannot create network namespaces here"
fi

python3 scripts/windows/check-skips.py scripts/windows/reviewed-skips.txt "$REPORTS" "$REPORTS/tests.json" \
  "${E2E_REPORTS[@]}" || status=1
exit "$status"

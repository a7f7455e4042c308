# shellcheck shell=bash
# The one optimised build of the source tree, shared by the legs that need
# Release programs: the release leg checks its hardening and runs each
# benchmark once, and the windows leg tests the Windows program against its
# simulators and compares it with its Linux program. A leg run alone builds
# what it needs; run after another, it finds the programs already built.
# Sourced, not run, from the root of the source tree.
#
#   source scripts/lib/release.sh
#   release_build [TARGET...]     configures, then builds TARGETs (everything without)
#
# The tree is $RELEASE_DIR (default build/release): the desktop, the simulators
# and the benchmarks, without the test suite. ccache is used when present;
# CMAKE_EXTRA_ARGS adds configure arguments.
RELEASE_DIR=${RELEASE_DIR:-$PWD/build/release}

release_build() {
  local launcher=()
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # Every option is given, so that a tree configured otherwise before (the demo
  # makes build/release without the desktop) becomes this one.
  cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWFEN_BUILD_GUI=ON \
    -DMARROWFEN_BUILD_TESTS=OFF -DMARROWFEN_BUILD_BENCHMARKS=ON "${launcher[@]}" ${CMAKE_EXTRA_ARGS:-} > /dev/null &&
    cmake --build "$RELEASE_DIR" -j "$(nproc)" ${1:+--target "$@"}
}

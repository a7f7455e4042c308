#!/usr/bin/env bash
# Runs one Windows program under Wine in a fresh WINEPREFIX of its own, made
# here and removed afterwards together with its wineserver:
#   scripts/windows/wine-run.sh PROGRAM.exe [ARGS...]
# The program's exit status is this script's. WINE_LOADER names the loader
# (default: Debian's /usr/lib/wine/wine64, else wine64 or wine on PATH).
set -uo pipefail

loader=${WINE_LOADER:-}
if [[ -z "$loader" ]]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then loader=$candidate; break; fi
  done
fi
[[ -n "$loader" ]] || { echo "wine-run: no Wine loader found" >&2; exit 127; }
server=$(dirname "$loader")/wineserver
[[ -x "$server" ]] || server=$(command -v wineserver || true)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-wine.XXXXXX")
cleanup() {
  WINEPREFIX="$prefix" "$server" -k >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" "$server" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The wineserver keeps its socket under TMPDIR: inside the prefix, so that it
# goes with it.
mkdir -p "$prefix/tmp"
export WINEPREFIX=$prefix TMPDIR=$prefix/tmp WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
"$loader" wineboot -i >/dev/null 2>&1 || { echo "wine-run: wineboot failed in $prefix" >&2; exit 1; }
"$loader" "$@"

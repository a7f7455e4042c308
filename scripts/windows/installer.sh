#!/usr/bin/env bash
# Builds the Windows installer from a cross-build tree with the desktop:
#   scripts/windows/installer.sh BUILD_DIR [OUT_DIR]
# Stages the two programs and Setup's helper (stripped of their symbols) and
# the images, signs the programs when a certificate is given
# (scripts/windows/sign.sh), runs
# makensis on packaging/windows/marrowfen-connect.nsi and signs the installer
# the same way. Writes OUT_DIR/marrowfen-connect-<version>-setup.exe (OUT_DIR:
# BUILD_DIR/installer) and prints its path as the last line.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$(realpath "$1")
OUT=$(realpath -m "${2:-$BUILD/installer}")
VERSION=$(sed -nE 's/^project\(MarrowfenConnect VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ -n "$VERSION" ]] || { echo "installer: no version in CMakeLists.txt" >&2; exit 1; }
for exe in marrowfen-connect.exe marrowfen-connect-desktop.exe; do
  [[ -f "$BUILD/src/$exe" ]] || { echo "installer: $BUILD/src/$exe missing (build with the desktop)" >&2; exit 1; }
done
HELPER=$BUILD/packaging/windows/marrowfen-setup-helper.exe
[[ -f "$HELPER" ]] || { echo "installer: $HELPER missing" >&2; exit 1; }
ICON=$BUILD/windows/marrowfen-connect.ico
[[ -f "$ICON" ]] || { echo "installer: $ICON missing" >&2; exit 1; }

mkdir -p "$OUT"
STAGE=$(mktemp -d "$OUT/stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
mkdir -p "$STAGE/bin" "$STAGE/setup" "$STAGE/share/marrowfen-connect/assets"
for exe in marrowfen-connect.exe marrowfen-connect-desktop.exe; do
  x86_64-w64-mingw32-strip -o "$STAGE/bin/$exe" "$BUILD/src/$exe"
  bash scripts/windows/sign.sh "$STAGE/bin/$exe"
done
# Packed into Setup and the uninstaller, not installed.
x86_64-w64-mingw32-strip -o "$STAGE/setup/$(basename "$HELPER")" "$HELPER"
bash scripts/windows/sign.sh "$STAGE/setup/$(basename "$HELPER")"
cp assets/*.png "$STAGE/share/marrowfen-connect/assets/"

SETUP=$OUT/marrowfen-connect-$VERSION-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$SETUP.partial" -DICON="$ICON" \
  packaging/windows/marrowfen-connect.nsi >&2
bash scripts/windows/sign.sh "$SETUP.partial"
mv -f "$SETUP.partial" "$SETUP"
echo "installer: $SETUP ($(du -h "$SETUP" | cut -f1))" >&2
echo "$SETUP"

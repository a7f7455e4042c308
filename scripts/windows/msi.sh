#!/usr/bin/env bash
# Builds the Windows MSI (for fleets: per machine, with the Windows service)
# from a cross-build tree with the desktop:
#   scripts/windows/msi.sh BUILD_DIR [OUT_DIR [VERSION]]
# Stages the three programs (the console program, the service's without the
# desktop, the desktop), stripped of their symbols and signed when a
# certificate is given (scripts/windows/sign.sh), and the logo, runs msitools'
# wixl on packaging/windows/marrowfen-connect.wxs and signs the MSI the same
# way. VERSION (default: the project's) builds the same tree under another
# version, as the upgrade test's "previous" MSI. Writes
# OUT_DIR/marrowfen-connect-<version>.msi (OUT_DIR: BUILD_DIR/installer) and
# prints its path as the last line.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$(realpath "$1")
OUT=$(realpath -m "${2:-$BUILD/installer}")
VERSION=${3:-$(sed -nE 's/^project\(MarrowfenConnect VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)}
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "msi: no version (got '$VERSION')" >&2; exit 1; }
command -v wixl >/dev/null || { echo "msi: wixl missing (Debian package wixl)" >&2; exit 1; }
for exe in marrowfen-connect.exe marrowfen-connect-agent.exe marrowfen-connect-desktop.exe; do
  [[ -f "$BUILD/src/$exe" ]] || { echo "msi: $BUILD/src/$exe missing (build with the desktop)" >&2; exit 1; }
done
ICON=$BUILD/windows/marrowfen-connect.ico
[[ -f "$ICON" ]] || { echo "msi: $ICON missing" >&2; exit 1; }

mkdir -p "$OUT"
STAGE=$(mktemp -d "$OUT/msi-stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
mkdir -p "$STAGE/bin" "$STAGE/share/marrowfen-connect/assets"
for exe in marrowfen-connect.exe marrowfen-connect-agent.exe marrowfen-connect-desktop.exe; do
  x86_64-w64-mingw32-strip -o "$STAGE/bin/$exe" "$BUILD/src/$exe"
  bash scripts/windows/sign.sh "$STAGE/bin/$exe"
done
cp assets/marrowfen-connect-logo.png "$STAGE/share/marrowfen-connect/assets/"

cp "$ICON" "$STAGE/marrowfen-connect.ico"

# wixl takes the files' paths relative to the folder it runs in.
MSI=$OUT/marrowfen-connect-$VERSION.msi
(cd "$STAGE" && wixl -a x64 -D Version="$VERSION" -D Stage=. -D Icon=marrowfen-connect.ico -o "$MSI.partial" \
  "$ROOT/packaging/windows/marrowfen-connect.wxs") >&2
bash scripts/windows/sign.sh "$MSI.partial"
mv -f "$MSI.partial" "$MSI"
echo "msi: $MSI ($(du -h "$MSI" | cut -f1))" >&2
echo "$MSI"

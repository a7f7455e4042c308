#!/usr/bin/env bash
# make-icon.sh LOGO.png OUT.ico: the application icon, with the sizes Windows
# shows (16 to 256 pixels) each scaled from the logo, so that no size is left
# to the system's own blurry scaling. Needs netpbm and icoutils.
set -euo pipefail
logo=$1 out=$2
tmp=$(mktemp -d "$(dirname "$out")/icon.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
pngtopam -alphapam "$logo" > "$tmp/logo.pam"
pngs=()
for size in 16 20 24 32 40 48 64 128; do
  pamscale -width "$size" -height "$size" -filter sinc "$tmp/logo.pam" | pamtopng > "$tmp/$size.png"
  pngs+=("$tmp/$size.png")
done
# The 256-pixel image is stored as PNG inside the icon, as Windows expects.
pamscale -width 256 -height 256 -filter sinc "$tmp/logo.pam" | pamtopng > "$tmp/256.png"
icotool -c -o "$tmp/icon.ico" "${pngs[@]}" -r "$tmp/256.png"
mv -f "$tmp/icon.ico" "$out"

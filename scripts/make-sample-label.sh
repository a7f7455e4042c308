#!/usr/bin/env bash
# Writes a small, valid one-page PDF shipping label (4 x 6 inches) to the given
# path, with a correct cross-reference table. Plain bash; no other tools needed.
#   bash scripts/make-sample-label.sh OUT.pdf [LABEL-TEXT]
set -euo pipefail
out=${1:?usage: make-sample-label.sh OUT.pdf [TEXT]}
text=${2:-MARROWFEN DEMO SHIPMENT}
# PDF string syntax: escape backslashes and parentheses.
text=${text//\\/\\\\}; text=${text//(/\\(}; text=${text//)/\\)}

stream="BT /F1 22 Tf 24 380 Td (${text}) Tj ET
BT /F1 12 Tf 24 350 Td (Printed by Marrowfen Connect) Tj ET
4 w 24 40 m 264 40 l S"

objects=(
  "<< /Type /Catalog /Pages 2 0 R >>"
  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"
  "<< /Length ${#stream} >>
stream
${stream}
endstream"
  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
)

export LC_ALL=C   # ${#var} counts bytes
pdf=$'%PDF-1.4\n'
offsets=()
for i in "${!objects[@]}"; do
  offsets+=("${#pdf}")
  pdf+="$((i + 1)) 0 obj"$'\n'"${objects[$i]}"$'\nendobj\n'
done
xref=${#pdf}
pdf+="xref"$'\n'"0 $((${#objects[@]} + 1))"$'\n'"0000000000 65535 f "$'\n'
for offset in "${offsets[@]}"; do
  pdf+="$(printf '%010d' "$offset") 00000 n "$'\n'
done
pdf+="trailer"$'\n'"<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>"$'\n'"startxref"$'\n'"${xref}"$'\n'"%%EOF"$'\n'
printf '%s' "$pdf" > "$out"

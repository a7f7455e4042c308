#!/usr/bin/env bash
# Signs one Windows program in place with osslsigncode (Authenticode, SHA-256,
# with the program's name) when a key and a certificate are given:
#   MARROWFEN_SIGN_CERT  the certificate (PEM, with its chain)
#   MARROWFEN_SIGN_KEY   its private key (PEM)
#   MARROWFEN_SIGN_PASS  the key's passphrase, if it has one (optional)
#   MARROWFEN_SIGN_TIMESTAMP  a time-stamping server's URL (optional)
# Without both, the file stays unsigned and this says so.
#   scripts/windows/sign.sh FILE.exe
set -euo pipefail
file=$1
if [[ -z "${MARROWFEN_SIGN_CERT:-}" || -z "${MARROWFEN_SIGN_KEY:-}" ]]; then
  echo "sign: $(basename "$file") left unsigned (no MARROWFEN_SIGN_CERT and MARROWFEN_SIGN_KEY)" >&2
  exit 0
fi
args=(sign -h sha256 -n "Marrowfen Connect" -certs "$MARROWFEN_SIGN_CERT" -key "$MARROWFEN_SIGN_KEY")
[[ -n "${MARROWFEN_SIGN_PASS:-}" ]] && args+=(-pass "$MARROWFEN_SIGN_PASS")
[[ -n "${MARROWFEN_SIGN_TIMESTAMP:-}" ]] && args+=(-ts "$MARROWFEN_SIGN_TIMESTAMP")
signed=$file.signing.$$  # osslsigncode writes only a file that does not exist yet
trap 'rm -f "$signed"' EXIT
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
echo "sign: $(basename "$file") signed" >&2

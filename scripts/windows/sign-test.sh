#!/usr/bin/env bash
# The signing step with a throw-away code-signing certificate made here:
#   scripts/windows/sign-test.sh SETUP.exe PROGRAM.exe
# Copies of both are signed through scripts/windows/sign.sh as the installer's
# build signs them, then `osslsigncode verify` must pass against that
# certificate; without the certificate in the environment a copy stays
# byte for byte unsigned (and verify fails on it).
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "sign test: FAILED: $*" >&2; failures=$((failures + 1)); }

openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Marrowfen Connect test signing/O=Quenmark, Inc." \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

for file in "$@"; do
  name=$(basename "$file")
  cp "$file" "$work/unsigned-$name"
  MARROWFEN_SIGN_CERT="" MARROWFEN_SIGN_KEY="" bash "$(dirname "$0")/sign.sh" "$work/unsigned-$name" 2>/dev/null
  cmp -s "$file" "$work/unsigned-$name" || fail "$name changed without a certificate"
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$work/unsigned-$name" >/dev/null 2>&1; then
    fail "$name verifies without a signature"
  fi
  cp "$file" "$work/$name"
  MARROWFEN_SIGN_CERT="$work/cert.pem" MARROWFEN_SIGN_KEY="$work/key.pem" bash "$(dirname "$0")/sign.sh" "$work/$name"
  if out=$(osslsigncode verify -CAfile "$work/cert.pem" -in "$work/$name" 2>&1); then
    echo "sign test: ok: $name signed and verified ($(grep -m1 -i 'Subject:' <<<"$out" | sed 's/^[[:space:]]*//'))"
  else
    fail "$name: osslsigncode verify: $out"
  fi
done
((failures == 0)) || exit 1
echo "sign test: all checks passed"

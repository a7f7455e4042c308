#!/usr/bin/env bash
# KWallet leg: the tests that use the real credential vault (ctest labels vault,
# config and e2e: the vault itself, the configuration store with 200 token reads
# in a row, `login` and `pair`, and `run` end to end in network namespaces)
# against kwalletd5, KDE's wallet, through its Secret Service interface on a
# private bus (scripts/with-kwallet.sh), as the linux leg runs them against
# gnome-keyring. Its default collection reports itself locked, as after every
# start of kwalletd5, so the program must have it unlocked. Uses the linux leg's
# ASan + UBSan build (building only these tests when run alone). Needs root
# (packages, network namespaces): skipped with a message without it, or when
# kwalletd5 cannot be installed or set up, except under CI=true, where that is a
# failure. The soak (label soak: minutes of jobs under faults, the vault read once
# per start) is the linux leg's alone. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "kwallet leg: $1 (CI=true: failing instead of skipping)" >&2
    exit 1
  fi
  echo "kwallet leg: SKIPPED: $1"
  exit 0
}

[[ $(id -u) -eq 0 ]] || skip "not root: cannot install kwalletd5 or make network namespaces"

# kwalletd5; QCA's OpenSSL plugin, without which every Secret Service session
# fails; openssl and od derive the wallet's key.
need=(libkf5wallet-bin libqca-qt5-2-plugins openssl coreutils dbus-daemon dbus-bin)
missing=()
for p in "${need[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "kwallet leg: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
    skip "cannot install ${missing[*]}"
fi

export MARROWFEN_REQUIRE_KWALLET=1
status=0
# One case at a time: the case that restarts kwalletd5 (to find its default
# collection locked again) would otherwise take the daemon away from a case
# running beside it, whose unlock then reads as dismissed.
VAULT=kwallet BUILD_TARGET="vault_test vault_unusable_test config_store_test account_commands_test agent_e2e_test
  status_e2e_test digest_e2e_test start_wait_e2e_test flood_e2e_test printer_address_e2e_test" \
  bash scripts/legs/linux.sh -L 'vault|config|e2e' -LE soak --no-tests=error -j 1 "$@" || status=$?
# scripts/with-kwallet.sh ends with 125 when kwalletd5 could not be set up.
((status != 125)) || skip "kwalletd5 could not be set up"
exit "$status"

#!/usr/bin/env bash
# Runs a command inside a fresh D-Bus session with an unlocked gnome-keyring and
# a throw-away HOME and XDG_RUNTIME_DIR, so it never touches the user's vault.
set -euo pipefail
if [[ -z "${MARROWFEN_IN_KEYRING:-}" ]]; then
  scratch=$(mktemp -d /tmp/marrowfen-keyring.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/run"
  chmod 700 "$scratch/run"
  MARROWFEN_IN_KEYRING=1 HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_STATE_HOME="$scratch/home/.local/state" \
    dbus-run-session -- bash "$0" "$@"
  exit $?
fi
eval "$(printf 'ci-pass' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
exec "$@"

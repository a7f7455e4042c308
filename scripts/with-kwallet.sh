#!/usr/bin/env bash
# Runs a command against KWallet instead of GNOME Keyring: a kwalletd5 of its
# own serves the Secret Service on a private D-Bus session bus, with a throw-away
# HOME, XDG_RUNTIME_DIR and wallet ("kdewallet", empty password, so no dialog
# ever waits for a person). As after every start of kwalletd5, its default
# collection reports itself locked: whoever uses it must unlock it first.
#
#   scripts/with-kwallet.sh [--password PASSWORD] COMMAND [ARGS...]
#
# With --password the wallet has that password instead: unlocking it then
# shows kwalletd5's password dialog, which nobody can answer here.
#
# Inside, MARROWFEN_VAULT_RESTART holds a command that saves the wallet and
# starts kwalletd5 anew (the collection locked again, as after a new login).
# The bus knows no activatable services: with the desktop's usual bus set-up the
# first Secret Service call would start gnome-keyring in kwalletd5's place.
# Ends with status 125 (and the step that failed) when kwalletd5 cannot be set
# up, else with the command's status; everything it started is ended and its
# scratch directory removed when the command ends.
set -euo pipefail

# Polls `test` (a shell command) every 50 ms for up to `seconds`.
wait_for() {
  local seconds=$1 test=$2 tries
  for ((tries = seconds * 20; tries > 0; tries--)); do
    eval "$test" && return 0
    sleep 0.05
  done
  return 1
}

bus_call() {
  dbus-send --session --print-reply --reply-timeout=5000 "$@"
}

name_owned() {
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q 'boolean true'
}

fail() {
  echo "with-kwallet: $*" >&2
  [[ -f ${MARROWFEN_KWALLET_DIR:-}/kwalletd5.log ]] && tail -n 20 "$MARROWFEN_KWALLET_DIR/kwalletd5.log" >&2
  exit 125
}

# Starts kwalletd5 in a session of its own (a test's process group may be
# killed), waits until it owns `name`, and records its process id.
start_kwalletd() {
  local name=$1
  setsid env QT_QPA_PLATFORM=offscreen kwalletd5 >>"$MARROWFEN_KWALLET_DIR/kwalletd5.log" 2>&1 </dev/null &
  echo $! >"$MARROWFEN_KWALLET_DIR/kwalletd5.pid"
  wait_for 20 "name_owned $name" || fail "kwalletd5 did not take the bus name $name"
}

stop_kwalletd() {
  local pid
  pid=$(cat "$MARROWFEN_KWALLET_DIR/kwalletd5.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  wait_for 10 "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
}

# The Secret Service must be the kwalletd5 started here, with a default
# collection that reports itself locked.
check_service() {
  local pid owner collection locked
  pid=$(cat "$MARROWFEN_KWALLET_DIR/kwalletd5.pid")
  owner=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
  [[ $owner == "$pid" ]] || fail "org.freedesktop.secrets belongs to process '$owner', not to kwalletd5 ($pid)"
  collection=$(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default | awk '/object path/ {gsub(/"/, "", $3); print $3}')
  [[ -n $collection && $collection != / ]] || fail "kwalletd5 has no default collection"
  locked=$(bus_call --dest=org.freedesktop.secrets "$collection" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | awk '/boolean/ {print $3}')
  [[ $locked == true ]] || fail "the default collection $collection reports Locked=$locked after the start"
}

if [[ ${1:-} == --restart ]]; then
  # Inside a run: the environment of the set-up, whatever the caller changed.
  source "${MARROWFEN_KWALLET_DIR:?not inside scripts/with-kwallet.sh}/env"
  # Write the wallet to disk now (kwalletd5 otherwise does so 5 s after a change).
  handle=$(bus_call --dest=org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.open \
    string:kdewallet int64:0 string:marrowfen-test | awk '/int32/ {print $2}')
  [[ -n $handle && $handle -ge 0 ]] || fail "cannot open the wallet to save it (handle '$handle')"
  bus_call --dest=org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.sync \
    "int32:$handle" string:marrowfen-test >/dev/null || fail "cannot save the wallet"
  stop_kwalletd
  start_kwalletd org.freedesktop.secrets
  check_service
  exit 0
fi

password=""
if [[ ${1:-} == --password ]]; then
  password=${2:?--password needs a value}
  shift 2
fi
(($# > 0)) || { echo "usage: $0 [--password PASSWORD] COMMAND [ARGS...]" >&2; exit 2; }
for tool in kwalletd5 dbus-daemon dbus-send openssl od setsid; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

MARROWFEN_KWALLET_DIR=$(mktemp -d /tmp/marrowfen-kwallet.XXXXXX)
export MARROWFEN_KWALLET_DIR
bus_pid=""
cleanup() {
  stop_kwalletd
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
  rm -rf -- "$MARROWFEN_KWALLET_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scratch=$MARROWFEN_KWALLET_DIR
mkdir -p "$scratch/home/.config" "$scratch/home/.local/share/kwalletd" "$scratch/run" "$scratch/services"
chmod 700 "$scratch/run"
cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
cat >"$scratch/home/.config/kwalletrc" <<EOF
[Wallet]
Enabled=true
First Use=false
Default Wallet=kdewallet
Local Wallet=kdewallet
Use One Wallet=true
Prompt on Open=false
Close When Idle=false
Close on Screensaver=false
Leave Open=true
Launch Manager=false

[org.freedesktop.secrets]
apiEnabled=true
EOF

exec {bus_out}< <(exec dbus-daemon --config-file="$scratch/bus.conf" --nofork --print-address=1 --print-pid=1 \
  2>>"$scratch/dbus.log")
read -r -t 10 address <&"$bus_out" || fail "the private D-Bus daemon did not start"
read -r -t 10 bus_pid <&"$bus_out" || fail "the private D-Bus daemon did not start"
exec {bus_out}<&-

cat >"$scratch/env" <<EOF
export HOME='$scratch/home' XDG_RUNTIME_DIR='$scratch/run' XDG_CONFIG_HOME='$scratch/home/.config'
export XDG_DATA_HOME='$scratch/home/.local/share' XDG_STATE_HOME='$scratch/home/.local/state' DBUS_SESSION_BUS_ADDRESS='$address'
export MARROWFEN_KWALLET_DIR='$scratch'
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
EOF
source "$scratch/env"

# The wallet, made without a dialog: kwalletd5 opens (and creates) it from the
# password's hash, as the login manager's PAM module does.
head -c 56 /dev/urandom >"$XDG_DATA_HOME/kwalletd/kdewallet.salt"
salt=$(od -An -tx1 -v "$XDG_DATA_HOME/kwalletd/kdewallet.salt" | tr -d ' \n')
hash=$(openssl kdf -binary -keylen 56 -kdfopt digest:SHA512 -kdfopt "pass:$password" -kdfopt "hexsalt:$salt" \
  -kdfopt iter:50000 PBKDF2 | od -An -tu1 -v | xargs | tr ' ' ',')
[[ $(tr -cd , <<<"$hash" | wc -c) -eq 55 ]] || fail "cannot derive the wallet's key with openssl"
start_kwalletd org.kde.kwalletd5
# pamOpen is declared one-way, but sent as one it is dropped: wait for its answer.
bus_call --dest=org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.pamOpen \
  string:kdewallet "array:byte:$hash" int32:0 >/dev/null || fail "kwalletd5 refused to open the new wallet"
wait_for 10 "[[ -s $XDG_DATA_HOME/kwalletd/kdewallet.kwl ]]" || fail "kwalletd5 did not create the wallet"
# kwalletd5 builds its Secret Service collections only when it starts.
stop_kwalletd
start_kwalletd org.freedesktop.secrets
check_service

export MARROWFEN_VAULT_RESTART="bash '$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")' --restart"
status=0
"$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh WINEPREFIX for each mode:
#   scripts/windows/installer-test.sh SETUP.exe CREDENTIAL_WRITER.exe CREDENTIAL_PROBE.exe
# For the current user (the default) and for all users (/AllUsers): a silent
# install, then the files, the Start menu shortcut, the Apps & features values
# and the Run value are checked and the installed program's --help runs; an
# upgrade over itself while the installed program runs (closed by Setup); a
# silent uninstall that leaves only the settings and the token (current user),
# or removes them too with /RemoveSettings (all users). No network is used.
set -uo pipefail
SETUP=$(realpath "$1")
WRITER=$(realpath "$2")
PROBE=$(realpath "$3")
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver

failures=0
fail() { echo "installer test: FAILED: $*" >&2; failures=$((failures + 1)); }
ok() { echo "installer test: ok: $*"; }
check() {  # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

PREFIX=""
cleanup() {
  if [[ -n "$PREFIX" ]]; then
    WINEPREFIX="$PREFIX" "$SERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX="$PREFIX" "$SERVER" -w >/dev/null 2>&1 || true
    rm -rf "$PREFIX"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wine() { WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$LOADER" "$@"; }
# Waits until every program of the prefix has ended (an uninstaller runs on from a copy).
settle() { WINEPREFIX="$PREFIX" "$SERVER" -w; }
unix_path() { wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
win_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
# The data of one registry value ("" when absent): reg_value KEY NAME
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '{ line = $0; sub(/^ +/, "", line) }
      index(line, name " ") == 1 { sub("^" name " +REG_[A-Z_]+ +", "", line); print line; exit }'
}

CRED_TARGET="Marrowfen Printer Connect/https://connect.marrowfen.example|42"
UNINSTALL_KEY='Software\Microsoft\Windows\CurrentVersion\Uninstall\MarrowfenConnect'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

run_mode() {  # current|all
  local mode=$1 args=() root programs menu
  [[ $mode == all ]] && args=(/AllUsers)
  cleanup
  PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-setup.XXXXXX")
  wine wineboot -i >/dev/null 2>&1 || { fail "$mode: wineboot"; return; }
  echo "installer test: --- $mode ($([[ $mode == all ]] && echo /AllUsers || echo default)) in $PREFIX"

  local start=$SECONDS
  wine "$SETUP" /S "${args[@]}"
  local status=$?
  settle
  check "$mode: silent install ends with status 0 ($status, $((SECONDS - start)) s)" test "$status" -eq 0

  if [[ $mode == all ]]; then
    root=HKLM
    programs="$(win_env ProgramW6432)\\Marrowfen Connect"
    menu="$(win_env ProgramData)\\Microsoft\\Windows\\Start Menu\\Programs"
  else
    root=HKCU
    programs="$(win_env LOCALAPPDATA)\\Programs\\Marrowfen Connect"
    menu="$(win_env APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs"
  fi
  local dir desktop_exe console_exe
  dir=$(unix_path "$programs")
  desktop_exe="$programs\\bin\\marrowfen-connect-desktop.exe"
  console_exe="$programs\\bin\\marrowfen-connect.exe"
  for file in bin/marrowfen-connect.exe bin/marrowfen-connect-desktop.exe uninstall.exe \
              share/marrowfen-connect/assets/marrowfen-connect-logo.png; do
    check "$mode: installed $file" test -f "$dir/$file"
  done
  local link
  link=$(unix_path "$menu\\Marrowfen Connect.lnk")
  check "$mode: Start menu shortcut" test -f "$link"
  check "$mode: the shortcut starts the desktop program" \
    bash -c 'strings -a -el "$1" | grep -q "marrowfen-connect-desktop.exe"' _ "$link"

  local key="$root\\$UNINSTALL_KEY"
  local -A want=(
    [DisplayName]="Marrowfen Connect" [Publisher]="Quenmark, Inc." [InstallLocation]="$programs"
    [DisplayIcon]="$desktop_exe,0" [UninstallString]="\"$programs\\uninstall.exe\""
    [QuietUninstallString]="\"$programs\\uninstall.exe\" /S"
  )
  want[DisplayVersion]=$(basename "$SETUP" | sed -E 's/^marrowfen-connect-(.*)-setup\.exe$/\1/')
  for name in "${!want[@]}"; do
    local got
    got=$(reg_value "$key" "$name")
    check "$mode: Apps & features $name = ${want[$name]}" test "$got" == "${want[$name]}"
  done
  local size
  size=$(reg_value "$key" EstimatedSize)
  check "$mode: Apps & features EstimatedSize ($size KB) above 10 MB" test "$((size))" -gt 10240
  check "$mode: Run value is the quoted desktop program" \
    test "$(reg_value "$RUN_KEY" "Marrowfen Connect")" == "\"$desktop_exe\""

  local help
  help=$(wine "$console_exe" --help 2>&1 | tr -d '\r')
  check "$mode: the installed program's --help" grep -q "^usage: marrowfen-connect" <<<"$help"

  # Settings and a token, as the program would leave them.
  local settings
  settings=$(unix_path "$(win_env APPDATA)\\Marrowfen Connect")
  mkdir -p "$settings" && echo '{}' > "$settings/config.json"
  wine "$WRITER" "$CRED_TARGET" "token-of-the-test" || fail "$mode: writing a credential"

  # An upgrade over itself while the installed program runs: it waits at the
  # password prompt (no network before the password), and Setup closes it.
  mkfifo "$PREFIX/stdin"
  wine "$console_exe" login --email waiting@marrowfen.example <"$PREFIX/stdin" >/dev/null 2>&1 &
  local running=$!
  exec 7>"$PREFIX/stdin"  # held open: the prompt waits for a line
  sleep 3
  start=$SECONDS
  wine "$SETUP" /S "${args[@]}"
  status=$?
  check "$mode: upgrade in place over a running copy ends with status 0 ($status, $((SECONDS - start)) s)" \
    test "$status" -eq 0
  local gone=no
  for _ in $(seq 1 20); do
    if ! kill -0 "$running" 2>/dev/null; then gone=yes; break; fi
    sleep 0.5
  done
  check "$mode: the running copy was closed" test "$gone" == yes
  exec 7>&-
  kill "$running" 2>/dev/null; wait "$running" 2>/dev/null
  settle
  check "$mode: still installed after the upgrade" test -f "$dir/bin/marrowfen-connect-desktop.exe"
  check "$mode: one registration after the upgrade" test "$(reg_value "$key" InstallLocation)" == "$programs"
  check "$mode: Run value kept by the upgrade" \
    test "$(reg_value "$RUN_KEY" "Marrowfen Connect")" == "\"$desktop_exe\""

  # Uninstall as Apps & features does it quietly.
  local remove=()
  [[ $mode == all ]] && remove=(/RemoveSettings)
  wine "$programs\\uninstall.exe" /S "${remove[@]}"
  status=$?
  settle
  check "$mode: silent uninstall ends with status 0 ($status)" test "$status" -eq 0
  check "$mode: program folder removed" test ! -e "$dir"
  check "$mode: shortcut removed" test ! -e "$link"
  check "$mode: registration removed" test -z "$(reg_value "$key" DisplayName)"
  check "$mode: Run value removed" test -z "$(reg_value "$RUN_KEY" "Marrowfen Connect")"
  local token
  token=$(wine "$PROBE" "$CRED_TARGET" 2>/dev/null | tr -d '\r\0')
  if [[ $mode == all ]]; then
    check "$mode: settings removed on request" test ! -e "$settings"
    check "$mode: token removed on request" test -z "$token"
  else
    check "$mode: settings kept" test -f "$settings/config.json"
    check "$mode: token kept" test "$token" == "token-of-the-test"
  fi
}

run_mode current
run_mode all
if ((failures)); then
  echo "installer test: $failures check(s) failed" >&2
  exit 1
fi
echo "installer test: all checks passed"

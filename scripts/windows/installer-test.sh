#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh WINEPREFIX for each mode:
#   scripts/windows/installer-test.sh SETUP.exe CREDENTIAL_WRITER.exe CREDENTIAL_PROBE.exe INSTALLER_PROBE.exe \
#     SERVICE_SIM PRINTER_SIM [REPORT.xml]
# For the current user (the default) and for all users (/AllUsers): a silent
# install, then the files, the Start menu shortcut, the Apps & features values
# and the Run value are checked and the installed program's --help runs; an
# upgrade over itself while the installed programs run, started from a folder
# where a planted taskkill.exe (INSTALLER_PROBE.exe), and another in the
# installation's folder, record whether they ran;
# a silent uninstall that leaves only the settings, the log files and the
# token (current user), or removes them too with /RemoveSettings (all users).
#
# Current user: the installed desktop, enrolled with a pairing code, prints
# through the Linux printer simulator, which holds the PDF without answering;
# the upgrade must end the desktop through its own Quit (status 0), so that
# the service simulator hears the held job as `unknown`; a waiting console
# copy of the installation is ended too, the same program run from another
# folder is left running. All users: the upgrade runs with its wizard, which
# INSTALLER_PROBE.exe clicks through: its finish page must not offer to open
# the (elevated) desktop; the program folder gets its own ACL.
#
# What Wine cannot show is recorded as a skipped case of REPORT.xml (a ctest
# JUnit report, which scripts/windows/check-skips.py reads beside the test
# programs' reports), each with its reason.
#
# Needs root: the desktop broadcasts discovery, so everything runs inside two
# network namespaces made here and deleted afterwards (Setup, the prefixes'
# wineservers and the service simulator in one, the printer simulator in the
# other); namespaces left by a killed run are swept first.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [[ "${1:-}" != "--inner" ]]; then
  if (($# != 6 && $# != 7)); then
    echo "usage: $0 SETUP.exe CREDENTIAL_WRITER.exe CREDENTIAL_PROBE.exe INSTALLER_PROBE.exe SERVICE_SIM PRINTER_SIM" \
      "[REPORT.xml]" >&2
    exit 2
  fi
  [[ $(id -u) -eq 0 ]] || { echo "installer test: needs root for the network namespaces" >&2; exit 2; }
  source "$ROOT/scripts/lib/netns.sh"
  netns_sweep mfwsetup- mfwsetup-printer-
  SETUP_NS=mfwsetup-$$
  PRINTER_NS=mfwsetup-printer-$$
  trap 'netns_cleanup "$SETUP_NS" "$PRINTER_NS"' EXIT
  trap 'exit 130' INT TERM
  netns_pair "$SETUP_NS" "$PRINTER_NS" mfws-a$$ mfws-p$$ 10.83.0.1/24 10.83.0.2/24 ||
    { echo "installer test: cannot make network namespaces" >&2; exit 1; }
  args=()
  for arg in "${@:1:6}"; do args+=("$(realpath "$arg")"); done
  report=""
  [[ -n "${7:-}" ]] && report=$(realpath -m "$7")
  ip netns exec "$SETUP_NS" bash "$0" --inner "$PRINTER_NS" "${args[@]}" "$report"
  exit
fi

# ---- inside Setup's namespace ----
PRINTER_NS=$2
SETUP=$3 WRITER=$4 PROBE=$5 INSTALLER_PROBE=$6 SERVICE_SIM=$7 PRINTER_SIM=$8 REPORT=${9:-}
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver
unset DISPLAY  # the wizard runs on Wine's null display driver

failures=0
CASES=()
xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
record_case() {  # NAME STATUS [OUTPUT]
  CASES+=("  <testcase name=\"$(xml_escape "$1")\" classname=\"InstallerTest\" status=\"$2\">$3</testcase>")
}
fail() { echo "installer test: FAILED: $*" >&2; failures=$((failures + 1)); record_case "$*" fail "<failure/>"; }
ok() { echo "installer test: ok: $*"; record_case "$*" run ""; }
check() {  # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# not_shown NAME REASON: a check that Wine cannot make, with the reason.
not_shown() {
  echo "installer test: not shown under Wine: $1: $2"
  record_case "InstallerTest.$1" skipped \
    "<skipped/><system-out>$(xml_escape "installer-test.sh: Skipped
$2
[  SKIPPED ] InstallerTest.$1")</system-out>"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-setup-test.XXXXXX")
PREFIX=""
PIDS=()
end_prefix() {
  if [[ -n "$PREFIX" ]]; then
    WINEPREFIX="$PREFIX" "$SERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX="$PREFIX" "$SERVER" -w >/dev/null 2>&1 || true
    rm -rf "$PREFIX"
    PREFIX=""
  fi
}
cleanup() {
  local status=$?
  end_prefix
  # The printer simulator would wait for the PDF it holds: killed outright.
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((status == 0)); then rm -rf "$WORK"; else echo "installer test: files kept in $WORK" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wine() { WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$LOADER" "$@"; }
# Waits until every program of the prefix has ended (an uninstaller runs on
# from a copy); after three minutes they are ended, as a failure.
settle() {
  timeout 180 env WINEPREFIX="$PREFIX" "$SERVER" -w && return
  fail "programs of the prefix were still running after three minutes"
  WINEPREFIX="$PREFIX" "$SERVER" -k
}
unix_path() { wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
win_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
# The data of one registry value ("" when absent): reg_value KEY NAME
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '{ line = $0; sub(/^ +/, "", line) }
      index(line, name " ") == 1 { sub("^" name " +REG_[A-Z_]+ +", "", line); print line; exit }'
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
running() { kill -0 "$1" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# Ends a background job of this script if it still runs, and reaps it.
stop_job() {
  kill "$1" 2>/dev/null
  wait_for 5 ended "$1" || kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# The processes of this namespace that run the desktop program.
desktop_processes() {
  local pid
  for pid in $(ip netns pids "$(ip netns identify $$)" 2>/dev/null); do
    { tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -qi 'marrowfen-connect-desktop\.exe' && echo "$pid"
  done
}
no_desktop_runs() { [[ -z "$(desktop_processes)" ]]; }
job_state_is() {  # job_state_is ID STATE: waits up to 20 s
  "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$1" --wait-state "$2" --timeout 20 > /dev/null
}

CRED_TARGET="Marrowfen Printer Connect/https://connect.marrowfen.example|42"
UNINSTALL_KEY='Software\Microsoft\Windows\CurrentVersion\Uninstall\MarrowfenConnect'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
PRINTER="Setup Test Printer"

# The service simulator here (its 127.0.0.1), the printer simulator behind the
# veth pair, holding every PDF it receives without answering.
"$SERVICE_SIM" --port 0 --port-file "$WORK/service.port" --hold 2 > "$WORK/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$WORK/service.port" || { fail "the service simulator did not start"; exit 1; }
SERVICE=http://127.0.0.1:$(cat "$WORK/service.port")
mkdir -p "$WORK/printed"
ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "$PRINTER" --output "$WORK/printed" --delay 600 \
  > "$WORK/printer.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q "http listening" "$WORK/printer.log" || { fail "the printer simulator did not start"; exit 1; }
bash "$ROOT/scripts/make-sample-label.sh" "$WORK/label.pdf" "SETUP-0001" > /dev/null

# Setup copied into a folder of its own beside a planted taskkill.exe, and run
# from there, with another one planted in the installation's folder (where a
# program Setup starts begins as its working folder): run_planted_setup
# INSTALLATION_FOLDER ARGS...
PLANTED=()
run_planted_setup() {
  local planted="$PREFIX/drive_c/planted" installation=$1
  shift
  mkdir -p "$planted"
  cp "$SETUP" "$planted/setup.exe"
  PLANTED=("$planted/taskkill.exe" "$installation/taskkill.exe")
  for file in "${PLANTED[@]}"; do cp "$INSTALLER_PROBE" "$file"; done
  (cd "$planted" && wine 'C:\planted\setup.exe' "$@")
}
# Whether a planted program ran; the planted files go (the uninstaller
# removes only its own).
planted_ran() {
  local ran=1
  for file in "${PLANTED[@]}"; do
    [[ -e "$file.ran" ]] && { echo "installer test: $file ran: $(tr -d '\r' < "$file.ran")"; ran=0; }
    rm -f "$file" "$file.ran"
  done
  return "$ran"
}
not_planted_ran() { ! planted_ran; }

# A console copy waiting at the password prompt (no network before the
# password): start_waiting_copy PROGRAM FD; its process id in WAITING.
start_waiting_copy() {
  local fifo="$PREFIX/stdin-$2"
  mkfifo "$fifo"
  wine "$1" login --email waiting@marrowfen.example <"$fifo" >/dev/null 2>&1 &
  WAITING=$!
  eval "exec $2>\"\$fifo\""  # held open: the prompt waits for a line
}

# The installed desktop, enrolled with a pairing code and printing: a job
# queued for it is held by the printer. Sets DESKTOP (its job) and JOB_ID.
start_printing_desktop() {
  local programs=$1 config='C:\marrowfen-test'
  local console_exe="$programs\\bin\\marrowfen-connect.exe" desktop_exe="$programs\\bin\\marrowfen-connect-desktop.exe"
  MARROWFEN_CONNECT_CONFIG_DIR=$config wine "$console_exe" pair --server "$SERVICE" --code DEMO-PAIR \
    --name setup-test > "$WORK/pair.log" 2>&1
  check "the installed program pairs with the service ($(tr -d '\r' < "$WORK/pair.log" | tail -n 1))" \
    grep -q "Paired" "$WORK/pair.log"
  MARROWFEN_CONNECT_CONFIG_DIR=$config MARROWFEN_SERVER_URL=$SERVICE wine "$desktop_exe" > "$WORK/desktop.log" 2>&1 &
  DESKTOP=$!
  check "the installed desktop reports the printer to the service" wait_for 90 \
    bash -c "'$SERVICE_SIM' printers --admin '$SERVICE' | grep -q '$PRINTER'"
  "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$WORK/label.pdf" --filename label.pdf > "$WORK/job.json"
  JOB_ID=$(grep -o '"id": *[0-9]*' "$WORK/job.json" | head -n 1 | grep -o '[0-9]*$')
  check "the printer holds the desktop's job" wait_for 60 grep -q "stalling" "$WORK/printer.log"
}

run_mode() {  # current|all
  local mode=$1 args=() root programs menu
  [[ $mode == all ]] && args=(/AllUsers)
  end_prefix
  PREFIX=$(mktemp -d "$WORK/prefix-$mode.XXXXXX")
  wine wineboot -i >/dev/null 2>&1 || { fail "$mode: wineboot"; return; }
  # Windows without a display: the null driver (the wizard's windows exist,
  # unseen).
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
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
  check "$mode: Setup's helper is not installed" test ! -e "$dir/bin/marrowfen-setup-helper.exe"
  if [[ $mode == all ]]; then
    # Wine keeps no ACL on files: it turns the DACL it is given into the Unix
    # mode bits (users' read and execute for "others", the administrators'
    # full control for the group), so the folder's mode shows that Setup gave
    # it one; a folder made without one has the prefix's default, 755.
    check "$mode: the program folder was given its own ACL (Wine shows it as mode $(stat -c %a "$dir"))" \
      test "$(stat -c %a "$dir")" == 775
    not_shown TheAllUsersFolderHasItsOwnProtectedAcl \
      "Wine keeps no ACL on files (it maps a DACL to the Unix mode bits), so the protected entries cannot be read back; SetupActions.AnAllUsersFolderGetsItsOwnProtectedAcl checks them on Windows"
  fi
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

  # Settings, log files and a token, as the program would leave them.
  local settings logs
  settings=$(unix_path "$(win_env APPDATA)\\Marrowfen Connect")
  logs=$(unix_path "$(win_env LOCALAPPDATA)\\Marrowfen Connect")
  mkdir -p "$settings" "$logs/logs" && echo '{}' > "$settings/config.json" && echo "a line" > "$logs/logs/desktop.log"
  wine "$WRITER" "$CRED_TARGET" "token-of-the-test" || fail "$mode: writing a credential"

  # An upgrade over itself while the installed programs run: a console copy
  # waiting at its password prompt, and the same program copied elsewhere.
  local elsewhere="C:\\elsewhere\\marrowfen-connect.exe" waiting other
  mkdir -p "$PREFIX/drive_c/elsewhere" && cp "$dir/bin/marrowfen-connect.exe" "$PREFIX/drive_c/elsewhere/"
  start_waiting_copy "$console_exe" 7
  waiting=$WAITING
  start_waiting_copy "$elsewhere" 8
  other=$WAITING
  DESKTOP=""
  [[ $mode == current ]] && start_printing_desktop "$programs"
  sleep 2
  start=$SECONDS
  if [[ $mode == all ]]; then
    # With the wizard, clicked through to its end.
    wine "$INSTALLER_PROBE" click-through "Marrowfen Connect Setup" 180 > "$WORK/wizard.txt" 2>&1 &
    local clicker=$!
    run_planted_setup "$dir" "${args[@]}"
    status=$?
    wait "$clicker"
    check "$mode: the wizard was clicked through to its finish page ($(tr -d '\r' < "$WORK/wizard.txt" | tr '\n' ' '))" \
      grep -q "^page: Finish" "$WORK/wizard.txt"
    check "$mode: the finish page does not offer to open the desktop (Setup runs elevated)" \
      bash -c "grep -q '^page: Finish' '$WORK/wizard.txt' && ! grep -q '^offered: Open Marrowfen Connect' '$WORK/wizard.txt'"
    sleep 2
    check "$mode: no desktop was started by Setup" no_desktop_runs
    desktop_processes | xargs -r kill -9 2>/dev/null
    not_shown TheFinishPageOffersToOpenTheProgramForOneUser \
      "every Wine process runs with an elevated token (TokenElevationTypeFull), on which the finish page offers no start; a per-user Setup on Windows runs with the user's limited token and offers it"
  else
    run_planted_setup "$dir" /S "${args[@]}"
    status=$?
  fi
  check "$mode: upgrade in place over running copies ends with status 0 ($status, $((SECONDS - start)) s)" \
    test "$status" -eq 0
  check "$mode: Setup ran no program found by its bare name (a planted taskkill.exe)" not_planted_ran
  check "$mode: the waiting console copy was closed" wait_for 10 ended "$waiting"
  check "$mode: the same program run from another folder runs on" running "$other"
  if [[ -n "$DESKTOP" ]]; then
    local desktop_status=0
    if wait_for 30 ended "$DESKTOP"; then wait "$DESKTOP"; desktop_status=$?; else desktop_status=timeout; fi
    check "$mode: the desktop ended through its own Quit (status $desktop_status)" test "$desktop_status" == 0
    check "$mode: the job the printer held is reported unknown" job_state_is "$JOB_ID" unknown
    stop_job "$DESKTOP"
  fi
  exec 7>&- 8>&-
  stop_job "$waiting"
  stop_job "$other"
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
    check "$mode: log files removed on request" test ! -e "$logs"
    check "$mode: token removed on request" test -z "$token"
  else
    check "$mode: settings kept" test -f "$settings/config.json"
    check "$mode: log files kept" test -f "$logs/logs/desktop.log"
    check "$mode: token kept" test "$token" == "token-of-the-test"
  fi
}

run_mode current
run_mode all
not_shown AConsoleRunStopsThroughCtrlBreak \
  "Wine delivers no console control event that another process generates (GenerateConsoleCtrlEvent: CTRL_BREAK_EVENT fails with ERROR_INVALID_HANDLE, CTRL_C_EVENT reaches no handler), so a console copy here is ended by its handle after the wait"
if [[ -n "$REPORT" ]]; then
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"installer-test\" tests=\"${#CASES[@]}\" failures=\"$failures\">"
    printf '%s\n' "${CASES[@]}"
    echo '</testsuite>'
  } > "$REPORT"
fi
if ((failures)); then
  echo "installer test: $failures check(s) failed" >&2
  exit 1
fi
echo "installer test: all checks passed"

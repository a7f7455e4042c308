#!/usr/bin/env bash
# The MSI under Wine's msiexec, against the Linux simulators:
#   scripts/windows/msi-test.sh MSI PREVIOUS_MSI SERVICE_SIM PRINTER_SIM [REPORT.xml]
# PREVIOUS_MSI is the same tree built under a lower version (scripts/windows/msi.sh
# BUILD_DIR OUT_DIR VERSION). Two stories, each in a fresh WINEPREFIX:
#
# A fleet's computer: the previous MSI installed silently with a pairing code
# (files, Start menu, Apps & features, the service registered, enrolled by the
# MSI as the system, running and printing a label; the code in no log); the
# current MSI over it while the printer holds a PDF (a major upgrade in place:
# the service stopped through its own stop, so the held job is reported
# `unknown`, the previous product gone, the enrolment kept, the service
# running again and printing); uninstalled (the service and the programs gone,
# the enrolment kept); installed again (enrolled from the kept settings);
# uninstalled with REMOVESETTINGS=1 (logged out, its enrolment gone).
#
# Without properties: installed with STARTDESKTOP=0 and no code: the service
# registered but not enrolled, which `service status` says, no desktop at
# sign-in; uninstalled.
#
# What Wine cannot show is recorded as a skipped case of REPORT.xml (a ctest
# JUnit report, which scripts/windows/check-skips.py reads beside the others).
# Needs root: the service broadcasts discovery, so everything runs inside two
# network namespaces made here and deleted afterwards; namespaces left by a
# killed run are swept first.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [[ "${1:-}" != "--inner" ]]; then
  if (($# != 4 && $# != 5)); then
    echo "usage: $0 MSI PREVIOUS_MSI SERVICE_SIM PRINTER_SIM [REPORT.xml]" >&2
    exit 2
  fi
  [[ $(id -u) -eq 0 ]] || { echo "msi test: needs root for the network namespaces" >&2; exit 2; }
  source "$ROOT/scripts/lib/netns.sh"
  netns_sweep mfwmsi- mfwmsi-printer-
  AGENT_NS=mfwmsi-$$
  PRINTER_NS=mfwmsi-printer-$$
  trap 'netns_cleanup "$AGENT_NS" "$PRINTER_NS"' EXIT
  trap 'exit 130' INT TERM
  netns_pair "$AGENT_NS" "$PRINTER_NS" mfwm-a$$ mfwm-p$$ 10.86.0.1/24 10.86.0.2/24 ||
    { echo "msi test: cannot make network namespaces" >&2; exit 1; }
  args=()
  for arg in "${@:1:4}"; do args+=("$(realpath "$arg")"); done
  report=""
  [[ -n "${5:-}" ]] && report=$(realpath -m "$5")
  ip netns exec "$AGENT_NS" bash "$0" --inner "$PRINTER_NS" "${args[@]}" "$report"
  exit
fi

# ---- inside the agent's namespace ----
PRINTER_NS=$2
MSI=$3 PREVIOUS_MSI=$4 SERVICE_SIM=$5 PRINTER_SIM=$6 REPORT=${7:-}
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver
NAME=marrowfen-connect
PRINTER="MSI Test Printer"
CODE=MSI-PAIR-7731

failures=0
CASES=()
xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
record_case() {  # NAME STATUS [OUTPUT]
  CASES+=("  <testcase name=\"$(xml_escape "$1")\" classname=\"MsiTest\" status=\"$2\">$3</testcase>")
}
fail() { echo "msi test: FAILED: $*" >&2; failures=$((failures + 1)); record_case "$*" fail "<failure/>"; }
ok() { echo "msi test: ok: $*"; record_case "$*" run ""; }
check() {  # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
not_shown() {  # NAME REASON: a check that Wine cannot make, with the reason.
  echo "msi test: not shown under Wine: $1: $2"
  record_case "MsiTest.$1" skipped \
    "<skipped/><system-out>$(xml_escape "msi-test.sh: Skipped
$2
[  SKIPPED ] MsiTest.$1")</system-out>"
}
write_report() {
  [[ -n $REPORT ]] || return 0
  mkdir -p "$(dirname "$REPORT")"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"MsiTest\" tests=\"${#CASES[@]}\" failures=\"$failures\">"
    printf '%s\n' "${CASES[@]}"
    echo '</testsuite>'
  } > "$REPORT"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-msi-test.XXXXXX")
PREFIX=""
PIDS=()
end_prefix() {
  [[ -n $PREFIX ]] || return 0
  exec 9>&- 2>/dev/null
  WINEPREFIX="$PREFIX" "$SERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX="$PREFIX" "$SERVER" -w >/dev/null 2>&1 || true
  rm -rf "$PREFIX"
  PREFIX=""
}
cleanup() {
  local status=$?
  ((failures == 0)) || status=1
  end_prefix
  # The printer simulator would wait for the PDF it holds: killed outright.
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  write_report
  if ((status == 0)); then rm -rf "$WORK"; else echo "msi test: files kept in $WORK" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine() { WINEPREFIX="$PREFIX" "$LOADER" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
reg_value() {  # reg_value KEY NAME: the value's data ("" when absent)
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '{ line = $0; sub(/^ +/, "", line) }
      index(line, name " ") == 1 { sub("^" name " +REG_[A-Z_]+ +", "", line); print line; exit }'
}
sc_state() { wine sc query "$NAME" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4; exit }'; }
state_is() { [[ "$(sc_state)" == "$1" ]]; }
registered() { wine sc query "$NAME" > /dev/null 2>&1; }
not_registered() { ! registered; }
job_state_is() {  # job_state_is ID STATE: waits up to 40 s
  "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$1" --wait-state "$2" --timeout 40 > /dev/null
}
printer_sim() {  # printer_sim ARGS...: (re)starts the printer simulator behind the veth pair
  # One that holds a PDF would wait for it: killed outright.
  if [[ -n ${PRINTER_PID:-} ]]; then kill -9 "$PRINTER_PID" 2>/dev/null; wait "$PRINTER_PID" 2>/dev/null; fi
  : > "$WORK/printer.log"
  ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "$PRINTER" --output "$WORK/printed" --http-port 8100 "$@" \
    >> "$WORK/printer.log" 2>&1 &
  PRINTER_PID=$!
  PIDS+=("$PRINTER_PID")
  wait_for 10 grep -q "http listening" "$WORK/printer.log"
}
agents() { curl -sf --noproxy '*' "$SERVICE/admin/agents"; }
all_revoked() {
  agents | python3 -c 'import json, sys; a = json.load(sys.stdin); sys.exit(not a or not all(x["revoked"] for x in a))'
}
# Runs msiexec with a verbose log: msi ARGS...; its status in MSI_STATUS.
msi() {
  local start=$SECONDS
  wine msiexec "$@" /l*v 'C:\msi.log' > /dev/null 2>&1
  MSI_STATUS=$?
  tr -d '\r' < "$PREFIX/drive_c/msi.log" >> "$WORK/msi.log" 2>/dev/null ||
    cat "$PREFIX/drive_c/msi.log" >> "$WORK/msi.log" 2>/dev/null
  echo "msi test: msiexec $* ended with status $MSI_STATUS ($((SECONDS - start)) s)"
}
# The pairing code anywhere in the MSI's log but Wine's dump of the
# properties, or in any file of the prefix (the log itself aside).
code_in_no_log() {
  ! grep -F -- "$CODE" "$WORK/msi.log" | grep -vqE "^Property\((S|C)\): PAIRINGCODE = $CODE\$" &&
    ! grep -rlF --exclude=msi.log -- "$CODE" "$PREFIX/drive_c" > /dev/null 2>&1
}
hides_the_code() { msiinfo export "$MSI" Property | tr -d '\r' | grep -qx $'MsiHiddenProperties\tPAIRINGCODE'; }

# A fresh prefix, booted twice (the first boot leaves a second service
# manager behind, see service-test.sh), with one program waiting on a pipe so
# that Wine keeps its service manager.
new_prefix() {
  end_prefix
  PREFIX=$(mktemp -d "$WORK/prefix-$1.XXXXXX")
  WINEPREFIX="$PREFIX" "$SERVER" -p || return 1
  wine wineboot -i > /dev/null 2>&1 || return 1
  WINEPREFIX="$PREFIX" "$SERVER" -k; WINEPREFIX="$PREFIX" "$SERVER" -w
  WINEPREFIX="$PREFIX" "$SERVER" -p || return 1
  wine wineboot > /dev/null 2>&1 || return 1
  rm -f "$WORK/keep"; mkfifo "$WORK/keep"
  wine cmd < "$WORK/keep" > /dev/null 2>&1 &
  PIDS+=($!)
  exec 9> "$WORK/keep"
  PROGRAMS="$PREFIX/drive_c/Program Files/Marrowfen Connect"
  DATA="$PREFIX/drive_c/ProgramData/Marrowfen Connect"
  MENU="$PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
  USER_MENU="$PREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
}
# The Start menu entry: every user's, which Wine's msi puts in the installing
# user's menu instead (it keeps ProgramMenuFolder per user whatever ALLUSERS
# says).
start_menu_entry() {
  if [[ -f "$MENU/Marrowfen Connect.lnk" ]]; then ok "$1: the Start menu entry is there for every user"; return; fi
  check "$1: the Start menu entry is there" test -f "$USER_MENU/Marrowfen Connect.lnk"
  [[ -z ${MENU_SHOWN:-} ]] || return 0
  MENU_SHOWN=1
  not_shown "TheStartMenuEntryIsEveryUsers" \
    "Wine's msi sets ProgramMenuFolder to the installing user's Start menu even for a per-machine (ALLUSERS=1) package, so the entry lands there; Windows puts it in %ProgramData%'s"
}
connect() { wine "$PROGRAMS/bin/marrowfen-connect.exe" "$@"; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
apps_entry() { reg_value "$UNINSTALL\\$1" DisplayName; }
agent_id() { tr -d '\r' < "$DATA/config.json" 2>/dev/null | grep -o '"agent_id": "[^"]*"' | cut -d'"' -f4; }
endpoint() { grep -o "$PRINTER (http[^)]*)" "$DATA/logs/service.log" 2>/dev/null | tail -n 1 | sed 's/.*(\(.*\))/\1/'; }
enqueue() {
  "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$WORK/label.pdf" --printer-key "$(endpoint)|$PRINTER" \
    --printer-name "$PRINTER" --filename label.pdf | grep -o '"id": *[0-9]*' | head -n 1 | grep -o '[0-9]*$'
}
prints_a_label() {  # prints_a_label WHAT
  local job
  wait_for 90 test -n "$(endpoint)" || { fail "$1: the service did not discover the printer"; return; }
  job=$(enqueue)
  check "$1: the service prints a label" job_state_is "$job" succeeded
}

mkdir -p "$WORK/printed"
"$SERVICE_SIM" --port 0 --port-file "$WORK/service.port" --hold 2 > "$WORK/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$WORK/service.port" || { fail "the service simulator did not start"; exit 1; }
SERVICE=http://127.0.0.1:$(cat "$WORK/service.port")
curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' --data "{\"code\": \"$CODE\"}" "$SERVICE/admin/pairing-codes" > /dev/null ||
  { fail "the service simulator took no pairing code"; exit 1; }
printer_sim || { fail "the printer simulator did not start"; exit 1; }
bash "$ROOT/scripts/make-sample-label.sh" "$WORK/label.pdf" "MSI-0001" > /dev/null
PREVIOUS_CODE=$(product_code "$PREVIOUS_MSI")
CURRENT_CODE=$(product_code "$MSI")
cp "$PREVIOUS_MSI" "$WORK/previous.msi"
cp "$MSI" "$WORK/current.msi"

# ==== A fleet's computer =====================================================
new_prefix fleet || { fail "fleet: the prefix could not be made"; exit 1; }
cp "$WORK/previous.msi" "$WORK/current.msi" "$PREFIX/drive_c/"
msi /i 'C:\previous.msi' /qn SERVER="$SERVICE" PAIRINGCODE="$CODE" AGENTNAME=msi-test
check "fleet: the previous MSI installs silently with a code" test "$MSI_STATUS" -eq 0
check "fleet: the programs are under Program Files" \
  test -f "$PROGRAMS/bin/marrowfen-connect.exe" -a -f "$PROGRAMS/bin/marrowfen-connect-desktop.exe"
start_menu_entry "fleet"
check "fleet: Apps & features lists it" test "$(apps_entry "$PREVIOUS_CODE")" = "Marrowfen Connect"
check "fleet: the desktop starts at sign-in" bash -c "[[ '$(reg_value "$RUN_KEY" "Marrowfen Connect")' == *marrowfen-connect-desktop.exe* ]]"
check "fleet: the service is registered to start automatically" \
  test "$(reg_value "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$NAME" Start)" = 0x2
check "fleet: the MSI enrolled the service" test -f "$DATA/config.json" -a -s "$DATA/$NAME.token"
check "fleet: the service runs" wait_for 60 state_is RUNNING
check "fleet: the pairing code is in no log and no file" code_in_no_log
check "fleet: the MSI hides the pairing code from its log" hides_the_code
if grep -qE "^Property\((S|C)\): PAIRINGCODE = $CODE\$" "$WORK/msi.log"; then
  not_shown "TheMsiLogHidesThePairingCode" \
    "Wine's msi ignores MsiHiddenProperties: its verbose log lists every property's value (Windows writes ********** for a hidden one); the MSI's MsiHiddenProperties is checked, and the code is in no other line and no file"
fi
prints_a_label "fleet, previous"
FIRST_AGENT=$(agent_id)

# The current MSI over it while the printer holds a PDF.
printer_sim --delay 600
HELD=$(enqueue)
check "fleet: the printer holds a PDF before the upgrade" wait_for 60 grep -q "stalling" "$WORK/printer.log"
msi /i 'C:\current.msi' /qn
check "fleet: the current MSI upgrades it in place" test "$MSI_STATUS" -eq 0
check "fleet: the job the printer held is reported unknown" job_state_is "$HELD" unknown
check "fleet: the previous product is gone from Apps & features" test -z "$(apps_entry "$PREVIOUS_CODE")"
check "fleet: Apps & features lists the current one" test "$(apps_entry "$CURRENT_CODE")" = "Marrowfen Connect"
check "fleet: the enrolment is kept" test "$(agent_id)" = "$FIRST_AGENT" -a -s "$DATA/$NAME.token"
check "fleet: the service runs again" wait_for 60 state_is RUNNING
printer_sim
prints_a_label "fleet, upgraded"

# A repair: msiexec /fa, or (where Wine's msiexec cannot) the same
# reinstallation asked for through its properties.
rm -f "$PROGRAMS/bin/marrowfen-connect-desktop.exe"
msi /fa 'C:\current.msi' /qn
if ((MSI_STATUS != 0)) || [[ ! -f "$PROGRAMS/bin/marrowfen-connect-desktop.exe" ]]; then
  not_shown "RepairWithMsiexecF" \
    "Wine's msiexec /f ends with status 69 for a package path (1 for a product code) and reinstalls nothing; the same repair through REINSTALL=ALL REINSTALLMODE=amus is checked"
  msi /i 'C:\current.msi' /qn REINSTALL=ALL REINSTALLMODE=amus
fi
check "fleet: a repair ends with status 0" test "$MSI_STATUS" -eq 0
((MSI_STATUS == 0)) || connect service install > "$WORK/repair-install.log" 2>&1  # what the repair's last step says
check "fleet: a repair puts back a removed program" test -f "$PROGRAMS/bin/marrowfen-connect-desktop.exe"
check "fleet: the service runs after the repair" wait_for 60 state_is RUNNING

msi /x 'C:\current.msi' /qn
check "fleet: the MSI uninstalls silently" test "$MSI_STATUS" -eq 0
check "fleet: the service is gone" not_registered
check "fleet: the programs are gone" test ! -e "$PROGRAMS/bin/marrowfen-connect.exe"
check "fleet: the Start menu entry is gone" test ! -e "$MENU/Marrowfen Connect.lnk" -a ! -e "$USER_MENU/Marrowfen Connect.lnk"
check "fleet: the desktop no longer starts at sign-in" test -z "$(reg_value "$RUN_KEY" "Marrowfen Connect")"
check "fleet: the enrolment is kept after uninstall" test "$(agent_id)" = "$FIRST_AGENT" -a -s "$DATA/$NAME.token"

msi /i 'C:\current.msi' /qn
check "fleet: installed again" test "$MSI_STATUS" -eq 0
check "fleet: the kept enrolment starts the service" wait_for 60 state_is RUNNING
msi /x 'C:\current.msi' /qn REMOVESETTINGS=1
check "fleet: uninstalled with REMOVESETTINGS=1" test "$MSI_STATUS" -eq 0
check "fleet: the service is gone again" not_registered
check "fleet: REMOVESETTINGS=1 removes the enrolment" test ! -e "$DATA/config.json" -a ! -e "$DATA/$NAME.token"
check "fleet: REMOVESETTINGS=1 logs the service out" all_revoked

# ==== Without properties ======================================================
new_prefix bare || { fail "bare: the prefix could not be made"; exit 1; }
cp "$WORK/current.msi" "$PREFIX/drive_c/"
msi /i 'C:\current.msi' /qn STARTDESKTOP=0
check "bare: installs silently without a code" test "$MSI_STATUS" -eq 0
check "bare: the service is registered" registered
check "bare: the service is not enrolled" test ! -e "$DATA/config.json"
check "bare: the service does not run" state_is STOPPED
connect service status > "$WORK/bare-status.out" 2>&1
check "bare: service status fails" test $? -ne 0
check "bare: service status says it is not enrolled" grep -q "not enrolled" "$WORK/bare-status.out"
check "bare: STARTDESKTOP=0 leaves the desktop out of sign-in" test -z "$(reg_value "$RUN_KEY" "Marrowfen Connect")"
start_menu_entry "bare"
msi /x 'C:\current.msi' /qn
check "bare: uninstalls silently" test "$MSI_STATUS" -eq 0
check "bare: the service is gone" not_registered

echo "msi test: $((${#CASES[@]} - failures)) of ${#CASES[@]} checks passed or skipped"
((failures == 0))

#!/usr/bin/env bash
# The Windows service under Wine's service control manager, in one fresh
# WINEPREFIX, against the Linux simulators:
#   scripts/windows/service-test.sh PROGRAM.exe SERVICE_SIM PRINTER_SIM [REPORT.xml]
# One story, as an administrator lives it: `service install` before any
# enrolment registers the service (automatic start, its Event Log source) and
# starts nothing; `service pair` enrols it (config.json and the token sealed
# with DPAPI under %ProgramData%\Marrowfen Connect, the token in no file in
# the clear); `sc start` starts it, its status snapshot says it runs and
# `service status` agrees; it discovers the printer by broadcast and prints a
# label byte for byte; the printer then holds the next PDF without answering
# and `sc stop` stops the service through its own stop: the held job is
# reported `unknown`, the service's log file ends with "Stopping Marrowfen
# Connect." and the manager sees it stopped without an error; `service
# uninstall` takes it off the manager, `service remove` logs it out.
#
# What Wine cannot show is recorded as a skipped case of REPORT.xml (a ctest
# JUnit report, which scripts/windows/check-skips.py reads beside the others),
# each with its reason; the control handler's part that Wine's manager never
# calls is played by ServiceSessionTest (tests/platform/service_manager).
#
# Needs root: the service broadcasts discovery, so everything runs inside two
# network namespaces made here and deleted afterwards (the prefix's
# wineserver, its service manager and the service simulator in one, the
# printer simulator in the other); namespaces left by a killed run are swept
# first.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [[ "${1:-}" != "--inner" ]]; then
  if (($# != 3 && $# != 4)); then
    echo "usage: $0 PROGRAM.exe SERVICE_SIM PRINTER_SIM [REPORT.xml]" >&2
    exit 2
  fi
  [[ $(id -u) -eq 0 ]] || { echo "service test: needs root for the network namespaces" >&2; exit 2; }
  source "$ROOT/scripts/lib/netns.sh"
  netns_sweep mfwsvc- mfwsvc-printer-
  AGENT_NS=mfwsvc-$$
  PRINTER_NS=mfwsvc-printer-$$
  trap 'netns_cleanup "$AGENT_NS" "$PRINTER_NS"' EXIT
  trap 'exit 130' INT TERM
  netns_pair "$AGENT_NS" "$PRINTER_NS" mfwsv-a$$ mfwsv-p$$ 10.84.0.1/24 10.84.0.2/24 ||
    { echo "service test: cannot make network namespaces" >&2; exit 1; }
  args=()
  for arg in "${@:1:3}"; do args+=("$(realpath "$arg")"); done
  report=""
  [[ -n "${4:-}" ]] && report=$(realpath -m "$4")
  ip netns exec "$AGENT_NS" bash "$0" --inner "$PRINTER_NS" "${args[@]}" "$report"
  exit
fi

# ---- inside the agent's namespace ----
PRINTER_NS=$2
CONNECT=$3 SERVICE_SIM=$4 PRINTER_SIM=$5 REPORT=${6:-}
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver
NAME=marrowfen-connect
PRINTER="Service Test Printer"

failures=0
CASES=()
xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
record_case() {  # NAME STATUS [OUTPUT]
  CASES+=("  <testcase name=\"$(xml_escape "$1")\" classname=\"ServiceTest\" status=\"$2\">$3</testcase>")
}
fail() { echo "service test: FAILED: $*" >&2; failures=$((failures + 1)); record_case "$*" fail "<failure/>"; }
ok() { echo "service test: ok: $*"; record_case "$*" run ""; }
check() {  # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# not_shown NAME REASON: a check that Wine cannot make, with the reason.
not_shown() {
  echo "service test: not shown under Wine: $1: $2"
  record_case "ServiceTest.$1" skipped \
    "<skipped/><system-out>$(xml_escape "service-test.sh: Skipped
$2
[  SKIPPED ] ServiceTest.$1")</system-out>"
}
write_report() {
  [[ -n $REPORT ]] || return 0
  mkdir -p "$(dirname "$REPORT")"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"ServiceTest\" tests=\"${#CASES[@]}\" failures=\"$failures\">"
    printf '%s\n' "${CASES[@]}"
    echo '</testsuite>'
  } > "$REPORT"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-service-test.XXXXXX")
PREFIX=$WORK/prefix
PIDS=()
cleanup() {
  local status=$?
  ((failures == 0)) || status=1
  exec 9>&- 2>/dev/null
  WINEPREFIX="$PREFIX" "$SERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX="$PREFIX" "$SERVER" -w >/dev/null 2>&1 || true
  # The printer simulator would wait for the PDF it holds: killed outright.
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  write_report
  if ((status == 0)); then rm -rf "$WORK"; else echo "service test: files kept in $WORK" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine() { "$LOADER" "$@"; }
connect() { wine "$CONNECT" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
# The manager's state of the service: RUNNING, STOPPED, ... ("" when it has none).
sc_state() { wine sc query "$NAME" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4; exit }'; }
state_is() { [[ "$(sc_state)" == "$1" ]]; }
not_registered() { ! wine sc query "$NAME" > /dev/null 2>&1; }
job_state_is() {  # job_state_is ID STATE: waits up to 40 s
  "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$1" --wait-state "$2" --timeout 40 > /dev/null
}
printer_sim() {  # printer_sim ARGS...: the printer simulator behind the veth pair
  ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "$PRINTER" --output "$WORK/printed" --http-port 8100 "$@" \
    >> "$WORK/printer.log" 2>&1 &
  PRINTER_PID=$!
  PIDS+=("$PRINTER_PID")
}
# The agent's tokens at the service simulator, one a line.
tokens() {
  curl -sf --noproxy '*' "$SERVICE/admin/agents" |
    python3 -c 'import json, sys; print("\n".join(a["token"] for a in json.load(sys.stdin) if a.get("token")))'
}
token_in_no_file() {
  local token
  while read -r token; do
    [[ -n $token ]] || continue
    if grep -rlF -- "$token" "$PREFIX/drive_c" >/dev/null 2>&1; then
      echo "service test: the token is in $(grep -rlF -- "$token" "$PREFIX/drive_c")" >&2
      return 1
    fi
  done < <(tokens)
}

mkdir -p "$PREFIX" "$WORK/printed"
start=$SECONDS
# The prefix's wineserver lives here, so that the service its manager starts
# broadcasts inside these namespaces.
"$SERVER" -p || { fail "wineserver"; exit 1; }
wine wineboot -i >/dev/null 2>&1 || { fail "wineboot"; exit 1; }
# A prefix's first boot leaves a second service manager behind, started by the
# next program, and the two answer the manager's pipe in turn (a service that
# one registered, the other does not know: "failed to open service 1060"). The
# prefix booted once more has one.
"$SERVER" -k; "$SERVER" -w
"$SERVER" -p || { fail "wineserver"; exit 1; }
wine wineboot >/dev/null 2>&1 || { fail "wineboot"; exit 1; }
# Wine ends its service manager, and the services with it, when the last
# program of the prefix ends: one waits here on a pipe for the whole story,
# as a signed-in session would.
mkfifo "$WORK/keep"
wine cmd < "$WORK/keep" > /dev/null 2>&1 &
PIDS+=($!)
exec 9> "$WORK/keep"
echo "service test: prefix made ($((SECONDS - start)) s)"
DATA="$PREFIX/drive_c/ProgramData/Marrowfen Connect"

"$SERVICE_SIM" --port 0 --port-file "$WORK/service.port" --hold 2 > "$WORK/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$WORK/service.port" || { fail "the service simulator did not start"; exit 1; }
SERVICE=http://127.0.0.1:$(cat "$WORK/service.port")
printer_sim
wait_for 10 grep -q "http listening" "$WORK/printer.log" || { fail "the printer simulator did not start"; exit 1; }

# ---- Registered before it is enrolled: nothing starts ----
connect service install > "$WORK/install.out" 2> "$WORK/install.err"
status=$?
check "service install ends with status 0 ($status: $(tr -d '\r' < "$WORK/install.out" | tail -n 1))" test "$status" -eq 0
check "service install says it starts once enrolled" grep -q "it starts once it is enrolled" "$WORK/install.out"
if grep -q "did not keep" "$WORK/install.err"; then
  # Wine's manager keeps the service's main settings; what it drops is named.
  not_shown "TheManagerKeepsEveryRecoverySetting" \
    "Wine's service manager does not keep: $(tr -d '\r' < "$WORK/install.err" | grep -o 'did not keep .*' | paste -sd ';')"
fi
# Wine's sc has no qc: the manager's registry key shows the registration.
KEY="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$NAME"
reg_value() {  # reg_value KEY NAME: the value's data ("" when absent)
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '{ line = $0; sub(/^ +/, "", line) }
      index(line, name " ") == 1 { sub("^" name " +REG_[A-Z_]+ +", "", line); print line; exit }'
}
check "the service starts automatically" test "$(reg_value "$KEY" Start)" = 0x2
runs_service_run() { [[ "$(reg_value "$KEY" ImagePath)" == '"'*'\marrowfen-connect-agent.exe" service run' ]]; }
check "the service runs the program without the desktop, quoted, with service run" runs_service_run
check "the service is registered under its virtual account" test "$(reg_value "$KEY" ObjectName)" = "NT SERVICE\\$NAME"
check "the service has time to stop at shutdown" test "$(reg_value "$KEY" PreshutdownTimeout)" = 0x88b8
check "the service is not started before its enrolment" state_is STOPPED
check "the Event Log source is registered" bash -c \
  "'$LOADER' reg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Marrowfen Connect' /v EventMessageFile 2>/dev/null | grep -qi marrowfen-connect-agent.exe"
not_shown "RunsUnderItsVirtualAccount" \
  "Wine has no service accounts: every service runs as the prefix's one user, so NT SERVICE\\$NAME is registered but not used"
not_shown "TheDataFolderHasItsProtectedAcl" \
  "Wine keeps no ACL on files: it maps a DACL it is given to the Unix mode bits, so the folder's entries for SYSTEM, the administrators and the service cannot be read back"

# ---- Started before it is enrolled: it says why nothing prints ----
wine sc start "$NAME" > /dev/null 2>&1
check "started without an enrolment, the service stops on its own" wait_for 60 state_is STOPPED
check "its status snapshot says it is not enrolled" wait_for 10 grep -q "not enrolled" "$DATA/status.json"
connect service status > "$WORK/status-unenrolled.out" 2>&1
check "service status fails while it is not enrolled" test $? -ne 0
not_shown "TheEventLogRecordsStartsStopsAndFailures" \
  "Wine's ReportEventW writes nothing that can be read back (its event log is a stub that prints the text to Wine's debug channel), so the events are seen only in the service's log file here"

# ---- Enrolled from an elevated prompt ----
connect service pair --server "$SERVICE" --code DEMO-PAIR --name service-test > "$WORK/pair.out" 2> "$WORK/pair.err"
status=$?
check "service pair ends with status 0 ($status: $(tr -d '\r' < "$WORK/pair.err" | tail -n 1))" test "$status" -eq 0
check "service pair wrote config.json under ProgramData" test -f "$DATA/config.json"
check "the token is sealed under ProgramData" test -s "$DATA/$NAME.token"
check "the token is in no file in the clear" token_in_no_file

# ---- Started by the manager: prints a label ----
wine sc start "$NAME" > /dev/null 2>&1
check "the manager reports the service running" wait_for 60 state_is RUNNING
check "its status snapshot reports the printer" wait_for 90 grep -q "$PRINTER" "$DATA/status.json"
connect service status > "$WORK/status.out" 2>&1
status=$?
check "service status ends with status 0 while it runs ($status: $(tr -d '\r' < "$WORK/status.out" | grep -i fail | head -n 1))" \
  test "$status" -eq 0
# A user's status reads the service's snapshot where the service keeps it.
connect status > "$WORK/user-status.out" 2>&1
check "a user's status reports the service printing unattended" \
  grep -Eq "ok +unattended" "$WORK/user-status.out"
ENDPOINT=$(grep -o "$PRINTER (http[^)]*)" "$DATA/logs/service.log" 2>/dev/null | head -n 1 | sed 's/.*(\(.*\))/\1/')
check "the service discovered the printer by broadcast" test -n "$ENDPOINT"
bash "$ROOT/scripts/make-sample-label.sh" "$WORK/label.pdf" "SERVICE-0001" > /dev/null
enqueue() {
  "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$WORK/label.pdf" --printer-key "$ENDPOINT|$PRINTER" \
    --printer-name "$PRINTER" --filename label.pdf | grep -o '"id": *[0-9]*' | head -n 1 | grep -o '[0-9]*$'
}
JOB_ID=$(enqueue)
check "the label is printed" job_state_is "$JOB_ID" succeeded
printed=$(grep -l "SERVICE-0001" "$WORK"/printed/*.pdf 2>/dev/null | head -n 1)
check "the printer received the label byte for byte" cmp -s "$WORK/label.pdf" "${printed:-/nonexistent}"

# ---- Stopped by the manager while the printer holds a PDF ----
kill "$PRINTER_PID" 2>/dev/null
wait "$PRINTER_PID" 2>/dev/null
printer_sim --delay 600
wait_for 10 bash -c "grep -c 'http listening' '$WORK/printer.log' | grep -qx 2" || fail "the holding printer did not start"
HELD_ID=$(enqueue)
check "the printer holds the next PDF" wait_for 60 grep -q "stalling" "$WORK/printer.log"
check "the service reports the held job printing" job_state_is "$HELD_ID" printing
stop_start=$SECONDS
wine sc stop "$NAME" > /dev/null 2>&1
check "sc stop stops the service" wait_for 60 state_is STOPPED
echo "service test: stopped in $((SECONDS - stop_start)) s"
check "the held job is reported unknown" job_state_is "$HELD_ID" unknown
check "the service's log ends with \"Stopping Marrowfen Connect.\"" \
  bash -c "tr -d '\r' < '$DATA/logs/service.log' | grep -v '^\s*$' | tail -n 1 | grep -q 'Stopping Marrowfen Connect\.$'"
wine sc query "$NAME" 2>/dev/null | tr -d '\r' > "$WORK/query.txt"
check "the manager records a stop without an error" grep -Eq "WIN32_EXIT_CODE +: +0 " "$WORK/query.txt"
check "its status snapshot says it stopped" grep -q '"state": "stopped"' "$DATA/status.json"
check "the token is still in no file in the clear" token_in_no_file

# ---- Taken off the manager and logged out ----
connect service uninstall > "$WORK/uninstall.out" 2> "$WORK/uninstall.err"
status=$?
check "service uninstall ends with status 0 ($status: $(tr -d '\r' < "$WORK/uninstall.err" | tail -n 1))" test "$status" -eq 0
check "the service is no longer registered" not_registered
check "its enrolment is kept by uninstall" test -f "$DATA/config.json"
connect service remove > "$WORK/remove.out" 2> "$WORK/remove.err"
status=$?
check "service remove ends with status 0 ($status: $(tr -d '\r' < "$WORK/remove.err" | tail -n 1))" test "$status" -eq 0
check "service remove deletes config.json and the token" \
  bash -c "! test -e '$DATA/config.json' && ! test -e '$DATA/$NAME.token'"
revoked() {
  curl -sf --noproxy '*' "$SERVICE/admin/agents" |
    python3 -c 'import json, sys; agents = json.load(sys.stdin); sys.exit(not agents or not all(a["revoked"] for a in agents))'
}
check "the service's token is revoked" revoked

echo "service test: $((${#CASES[@]} - failures)) of ${#CASES[@]} checks passed or skipped ($((SECONDS - start)) s)"
((failures == 0))

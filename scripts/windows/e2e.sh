#!/usr/bin/env bash
# The Windows program end to end under Wine, against the Linux simulators, in
# two private network namespaces this script makes and deletes (root only):
#   agent side    the Wine program and the service simulator (on its 127.0.0.1)
#   printer side  the printer simulator, reached only by the agent's broadcast
# Checks: `pair` enrols, `run` discovers the printer by broadcast and prints one
# job byte for byte, the service records the statuses, the token sits in the
# Credential Manager and in no file, and Ctrl-C ends `run` with status 0 after
# "Stopping Marrowfen Connect.".
#
#   scripts/windows/e2e.sh PROGRAM.exe SERVICE_SIM PRINTER_SIM CREDENTIAL_PROBE.exe
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/scripts/lib/netns.sh"
CONNECT=$1 SERVICE_SIM=$2 PRINTER_SIM=$3 PROBE=$4
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver

fail() { echo "windows e2e: FAILED: $*" >&2; exit 1; }
step() { echo "windows e2e: $*"; }

OUT=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-windows-e2e.XXXXXX")
export WINEPREFIX=$OUT/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
AGENT_NS=mfwin-agent-$$ PRINTER_NS=mfwin-printer-$$
AGENT=(ip netns exec "$AGENT_NS")
PRINTER=(ip netns exec "$PRINTER_NS")
PIDS=()
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ip netns pids "$AGENT_NS" >/dev/null 2>&1; then
    "${AGENT[@]}" "$SERVER" -k >/dev/null 2>&1 || true
    "${AGENT[@]}" "$SERVER" -w >/dev/null 2>&1 || true
  fi
  netns_cleanup "$AGENT_NS" "$PRINTER_NS"
  if ((status == 0)); then rm -rf "$OUT"; else echo "windows e2e: files kept in $OUT" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netns_pair "$AGENT_NS" "$PRINTER_NS" mfwa$$ mfwp$$ 10.79.0.1/24 10.79.0.2/24 ||
  fail "cannot create network namespaces"

# Wine's sockets are made by the wineserver, so the prefix's wineserver must
# live in the agent's namespace: it is started there, persistent, before any
# Windows program, and every Windows program runs there too.
mkdir -p "$OUT/printed" "$WINEPREFIX"
"${AGENT[@]}" "$SERVER" -p || fail "wineserver"
"${AGENT[@]}" "$LOADER" wineboot -i >/dev/null 2>&1 || fail "wineboot"
CONFIG_WIN='C:\marrowfen-config'
CONFIG_DIR=$WINEPREFIX/drive_c/marrowfen-config
wine_run() { "${AGENT[@]}" env MARROWFEN_CONNECT_CONFIG_DIR="$CONFIG_WIN" "$LOADER" "$@"; }

"${AGENT[@]}" "$SERVICE_SIM" --port 0 --port-file "$OUT/service.port" --hold 2 > "$OUT/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $OUT/service.port ]] && break; sleep 0.1; done
[[ -s $OUT/service.port ]] || fail "the service simulator did not start: $(cat "$OUT/service.log")"
SERVICE=http://127.0.0.1:$(cat "$OUT/service.port")

"${PRINTER[@]}" "$PRINTER_SIM" --name "Wine Label Printer" --output "$OUT/printed" --http-port 8100 \
  > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "http listening" "$OUT/printer.log" && break; sleep 0.1; done
grep -q "http listening" "$OUT/printer.log" || fail "the printer simulator did not start"

step "help"
wine_run "$CONNECT" --help > "$OUT/help.txt" || fail "--help ended with status $?"
grep -q "^usage: marrowfen-connect" "$OUT/help.txt" || fail "--help printed: $(cat "$OUT/help.txt")"

step "pair"
wine_run "$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR --name wine-computer \
  > "$OUT/pair.out" 2> "$OUT/pair.err" || fail "pair ended with status $?: $(cat "$OUT/pair.err")"
cat "$OUT/pair.out"
[[ -f $CONFIG_DIR/config.json ]] || fail "pair wrote no config.json"
grep -q $'\r$' "$CONFIG_DIR/config.json" || fail "config.json has no CR LF line ends"

step "the token in the Credential Manager"
AGENT_ID=$(tr -d '\r' < "$CONFIG_DIR/config.json" | grep -o '"agent_id": "[^"]*"' | cut -d'"' -f4)
TARGET="Marrowfen Printer Connect/$SERVICE|$AGENT_ID"
TOKEN=$(wine_run "$PROBE" "$TARGET" | tr -d '\r') || fail "no Credential Manager entry named $TARGET"
[[ -n $TOKEN ]] || fail "the Credential Manager entry $TARGET is empty"
if grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log >/dev/null 2>&1; then
  fail "the token is in a file: $(grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log)"
fi

step "run"
"${AGENT[@]}" env MARROWFEN_CONNECT_CONFIG_DIR="$CONFIG_WIN" "$LOADER" "$CONNECT" run > "$OUT/run.out" 2> "$OUT/run.err" &
RUN_PID=$!
PIDS+=("$RUN_PID")
for _ in $(seq 600); do
  grep -q "discovered 1 local printer" "$OUT/run.err" && break
  kill -0 "$RUN_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q "discovered 1 local printer" "$OUT/run.err" || fail "the printer was not discovered: $(cat "$OUT/run.err")"
ENDPOINT=$(grep -o "Wine Label Printer (http[^)]*)" "$OUT/run.err" | head -n 1 | sed 's/.*(\(.*\))/\1/')

step "one job"
bash "$ROOT/scripts/make-sample-label.sh" "$OUT/label.pdf" "WINE-0001" >/dev/null
JOB=$("${AGENT[@]}" "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$OUT/label.pdf" \
        --printer-key "$ENDPOINT|Wine Label Printer" --printer-name "Wine Label Printer" --filename label.pdf)
JOB_ID=$(printf '%s' "$JOB" | grep -o '"id": *[0-9]*' | head -n 1 | grep -o '[0-9]*$')
"${AGENT[@]}" "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$JOB_ID" --wait-state succeeded --timeout 60 \
  > "$OUT/job.json" || fail "the job did not succeed: $(cat "$OUT/run.err")"
grep -q '"status": "printing"' "$OUT/job.json" || fail "no printing status at the service: $(cat "$OUT/job.json")"
grep -q '"status": "succeeded"' "$OUT/job.json" || fail "no succeeded status at the service"
PRINTED=$(ls "$OUT"/printed/*.pdf | head -n 1)
cmp -s "$OUT/label.pdf" "$PRINTED" || fail "the printed file differs from the queued label"

step "Ctrl-C"
kill -INT "$RUN_PID"
status=0
wait "$RUN_PID" || status=$?
PIDS=("${PIDS[@]/$RUN_PID}")
((status == 0)) || fail "run ended with status $status after Ctrl-C: $(tail -n 5 "$OUT/run.err")"
tail -n 1 "$OUT/run.err" | grep -q "Stopping Marrowfen Connect\.\s*$" ||
  fail "run's last line is not \"Stopping Marrowfen Connect.\": $(tail -n 3 "$OUT/run.err")"
if grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log >/dev/null 2>&1; then
  fail "the token is in a file: $(grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log)"
fi
step "passed"

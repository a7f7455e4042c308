#!/usr/bin/env bash
# The Windows program end to end under Wine, against the Linux simulators, in
# two private network namespaces this script makes and deletes (root only):
#   agent side    the Wine program and the service simulator (on its 127.0.0.1)
#   printer side  the printer simulator, reached only by the agent's broadcast
# Checks: `pair` enrols, `run` discovers the printer by broadcast and prints one
# job byte for byte, the service records the statuses, the token sits in the
# Credential Manager and in no file, and Ctrl-C ends `run` with status 0 after
# "Stopping Marrowfen Connect.".
# Given the Linux program too (LINUX_PROGRAM), both go through the same steps and
# must agree: for each command line of a table, and for the whole pair, run, one
# job and Ctrl-C, the same output lines, the same exit status and the same
# requests at the service (method, path, status, content type, the shape of the
# body). That needs a D-Bus session with an unlocked keyring for the Linux
# program's vault (scripts/with-keyring.sh).
#
#   scripts/windows/e2e.sh PROGRAM.exe SERVICE_SIM PRINTER_SIM CREDENTIAL_PROBE.exe [LINUX_PROGRAM]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/scripts/lib/netns.sh"
CONNECT=$1 SERVICE_SIM=$2 PRINTER_SIM=$3 PROBE=$4 LINUX_CONNECT=${5:-}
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

KINDS=(windows)
if [[ -n $LINUX_CONNECT ]]; then
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] ||
    fail "comparing with the Linux program needs a D-Bus session with an unlocked keyring (scripts/with-keyring.sh)"
  KINDS+=(linux)
fi

# program KIND CONFIG: sets PROGRAM to the command line that starts the program
# of KIND (windows or linux) in the agent's namespace with its configuration
# directory CONFIG (see config_dir); connect KIND CONFIG ARGS... runs it.
program() {
  PROGRAM=("${AGENT[@]}" env MARROWFEN_CONNECT_CONFIG_DIR="$(config_dir "$1" "$2")")
  if [[ $1 == windows ]]; then PROGRAM+=("$LOADER" "$CONNECT"); else PROGRAM+=("$LINUX_CONNECT"); fi
}
connect() {
  program "$1" "$2"
  shift 2
  "${PROGRAM[@]}" "$@"
}
# config_dir KIND NAME: the configuration directory NAME as the program of KIND
# names it; config_path KIND NAME: the same directory on this machine's disk.
config_dir() {
  if [[ $1 == windows ]]; then printf 'C:\\marrowfen\\%s' "$2"; else printf '%s/linux/%s' "$OUT" "$2"; fi
}
config_path() {
  if [[ $1 == windows ]]; then printf '%s/drive_c/marrowfen/%s' "$WINEPREFIX" "$2"; else config_dir linux "$2"; fi
}
wine_probe() { "${AGENT[@]}" "$LOADER" "$PROBE" "$@"; }

admin() { "${AGENT[@]}" curl -sf --noproxy '*' -X "$1" ${3+--data "$3"} "$SERVICE/admin/$2"; }
forget_requests() { admin POST reset "" >/dev/null || fail "cannot reset the service simulator"; }
# requests MODE: the service's requests since the last reset, one line each:
# method, path (numbers as N), status, content type, authorization kind, the
# user agent without its system part, and the body's shape (members and value
# kinds); MODE `order` keeps their order, `set` sorts them and drops repeats.
requests() {
  admin GET requests | python3 -c '
import json, re, sys
def shape(v):
    if isinstance(v, dict): return {k: shape(x) for k, x in v.items()}
    if isinstance(v, list): return [shape(x) for x in v[:1]]
    return type(v).__name__
lines = []
for r in json.load(sys.stdin):
    auth = r.get("authorization") or ""
    auth = "Bearer" if auth.startswith("Bearer ") else (auth or "-")
    agent = re.sub(r" ?\(.*\)", "", r.get("user_agent") or "-")
    lines.append(" ".join([r["method"], re.sub(r"/[0-9]+(?=/|$)", "/N", r["path"]), str(r["status"]),
                           r.get("content_type") or "-", auth, agent, json.dumps(shape(r.get("body")))]))
if sys.argv[1] == "set": lines = sorted(set(lines))
print("\n".join(lines))' "$1"
}
# normalize KIND CONFIG: standard input with CR LF line ends as LF, the service's
# address as SERVICE and the configuration directory CONFIG (paths inside it
# with "/") as CONFIG.
normalize() {
  python3 -c '
import re, sys
text = sys.stdin.read().replace("\r\n", "\n")
config, service = sys.argv[1], sys.argv[2]
text = re.sub(re.escape(config) + r"([\\/][^\s\x27\"]*)?", lambda m: "CONFIG" + (m.group(1) or "").replace("\\", "/"), text)
sys.stdout.write(text.replace(service, "SERVICE"))' "$(config_dir "$1" "$2")" "$SERVICE"
}
# same WHAT FILE: fails unless the Windows and the Linux FILE (in $OUT/windows
# and $OUT/linux) are the same.
same() {
  [[ -n $LINUX_CONNECT ]] || return 0
  diff -u "$OUT/linux/$2" "$OUT/windows/$2" >&2 || fail "$1: the Windows program differs from the Linux program (diff above: - Linux, + Windows)"
}
mkdir -p "$OUT/windows" "$OUT/linux"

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

# ---- Command lines: the same output, status and requests on both systems ------
# name | standard input | arguments (@SERVICE is the simulator's address).
CASES=(
  'help||--help'
  'run-help||run --help'
  'pair-help||pair --help'
  'login-help||login --help'
  'unknown-command||frobnicate'
  'pair-without-code||pair --server @SERVICE'
  'run-not-enrolled||run'
  'pair-unknown-code||pair --server @SERVICE --code NOPE-0000 --name e2e-computer'
  'pair-ftp-server||pair --server ftp://127.0.0.1/ --code DEMO-PAIR'
  'login-wrong-password|wrong-password|login --server @SERVICE --email demo@marrowfen.example'
  'login|marrowfen-demo|login --server @SERVICE --email demo@marrowfen.example --name e2e-computer'
)
n=0
for line in "${CASES[@]}"; do
  IFS='|' read -r name input args <<< "$line"
  n=$((n + 1))
  step "command line: $name"
  read -ra argv <<< "${args//@SERVICE/$SERVICE}"
  for kind in "${KINDS[@]}"; do
    forget_requests
    status=0
    connect "$kind" "case$n" "${argv[@]}" <<< "$input" > "$OUT/$kind/$name.raw-out" 2> "$OUT/$kind/$name.raw-err" ||
      status=$?
    {
      echo "status $status"
      echo "--- stdout"; normalize "$kind" "case$n" < "$OUT/$kind/$name.raw-out"
      echo "--- stderr"; normalize "$kind" "case$n" < "$OUT/$kind/$name.raw-err"
      echo "--- requests"; requests order
    } > "$OUT/$kind/$name.txt"
  done
  same "$name" "$name.txt"
done
grep -q "^usage: marrowfen-connect" "$OUT/windows/help.raw-out" || fail "--help printed: $(cat "$OUT/windows/help.raw-out")"

# ---- Pair, run, one job, Ctrl-C ---------------------------------------------------
for kind in "${KINDS[@]}"; do
  step "$kind: pair"
  CONFIG_DIR=$(config_path "$kind" main)
  forget_requests
  connect "$kind" main pair --server "$SERVICE" --code DEMO-PAIR --name e2e-computer \
    > "$OUT/$kind/pair.out" 2> "$OUT/$kind/pair.err" || fail "$kind pair ended with status $?: $(cat "$OUT/$kind/pair.err")"
  cat "$OUT/$kind/pair.out"
  [[ -f $CONFIG_DIR/config.json ]] || fail "$kind pair wrote no config.json"
  # A pair makes no long poll: one seen here is the previous program's last,
  # held by the service until after that program ended and answered (204) only
  # then, after the reset.
  { normalize "$kind" main < "$OUT/$kind/pair.out"; normalize "$kind" main < "$OUT/$kind/pair.err"
    requests order | grep -v '^GET /api/v1/agents/jobs/next '; } |
    sed 's/agent [0-9][0-9]*/agent N/g' > "$OUT/$kind/pair.txt"

  if [[ $kind == windows ]]; then
    grep -q $'\r$' "$CONFIG_DIR/config.json" || fail "config.json has no CR LF line ends"
    step "windows: the token in the Credential Manager"
    AGENT_ID=$(tr -d '\r' < "$CONFIG_DIR/config.json" | grep -o '"agent_id": "[^"]*"' | cut -d'"' -f4)
    TARGET="Marrowfen Printer Connect/$SERVICE|$AGENT_ID"
    TOKEN=$(wine_probe "$TARGET" | tr -d '\r') || fail "no Credential Manager entry named $TARGET"
    [[ -n $TOKEN ]] || fail "the Credential Manager entry $TARGET is empty"
    if grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log >/dev/null 2>&1; then
      fail "the token is in a file: $(grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log)"
    fi
  fi

  step "$kind: run"
  forget_requests
  # Started directly (not through a function), so that Ctrl-C reaches it.
  program "$kind" main
  "${PROGRAM[@]}" run > "$OUT/$kind/run.out" 2> "$OUT/$kind/run.err" &
  RUN_PID=$!
  PIDS+=("$RUN_PID")
  for _ in $(seq 600); do
    grep -q "discovered 1 local printer" "$OUT/$kind/run.err" && break
    kill -0 "$RUN_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "discovered 1 local printer" "$OUT/$kind/run.err" ||
    fail "$kind: the printer was not discovered: $(cat "$OUT/$kind/run.err")"
  ENDPOINT=$(grep -o "Wine Label Printer (http[^)]*)" "$OUT/$kind/run.err" | head -n 1 | sed 's/.*(\(.*\))/\1/')

  step "$kind: one job"
  bash "$ROOT/scripts/make-sample-label.sh" "$OUT/$kind/label.pdf" "WINE-0001" >/dev/null
  JOB=$("${AGENT[@]}" "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$OUT/$kind/label.pdf" \
          --printer-key "$ENDPOINT|Wine Label Printer" --printer-name "Wine Label Printer" --filename label.pdf)
  JOB_ID=$(printf '%s' "$JOB" | grep -o '"id": *[0-9]*' | head -n 1 | grep -o '[0-9]*$')
  "${AGENT[@]}" "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$JOB_ID" --wait-state succeeded --timeout 60 \
    > "$OUT/$kind/job.json" || fail "$kind: the job did not succeed: $(cat "$OUT/$kind/run.err")"
  grep -q '"status": "printing"' "$OUT/$kind/job.json" || fail "no printing status at the service: $(cat "$OUT/$kind/job.json")"
  grep -q '"status": "succeeded"' "$OUT/$kind/job.json" || fail "no succeeded status at the service"
  PRINTED=$(grep -l "WINE-0001" "$OUT"/printed/*.pdf 2>/dev/null | xargs -r ls -t | head -n 1)
  cmp -s "$OUT/$kind/label.pdf" "$PRINTED" || fail "$kind: the printed file differs from the queued label"

  step "$kind: Ctrl-C"
  kill -INT "$RUN_PID"
  status=0
  wait "$RUN_PID" || status=$?
  PIDS=("${PIDS[@]/$RUN_PID}")
  ((status == 0)) || fail "$kind run ended with status $status after Ctrl-C: $(tail -n 5 "$OUT/$kind/run.err")"
  tail -n 1 "$OUT/$kind/run.err" | grep -q "Stopping Marrowfen Connect\.\s*$" ||
    fail "$kind run's last line is not \"Stopping Marrowfen Connect.\": $(tail -n 3 "$OUT/$kind/run.err")"
  # Every kind of line and request once, without times and numbers: how often
  # each comes depends on timing. So does whether the service hears of an empty
  # printer list (and the log says it waits for discovery) before the printer
  # answers, and whether a long poll ends empty (204) before the job is queued:
  # those are left out.
  { echo "status $status"
    echo "--- stdout"; normalize "$kind" main < "$OUT/$kind/run.out"
    echo "--- stderr"; normalize "$kind" main < "$OUT/$kind/run.err" |
      sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:,.]+ //; s/[0-9]+/N/g' |
      grep -v "waiting for local printer discovery" | sort -u
    echo "--- requests"; requests set | grep -vE '"printers": \[\]|^GET /api/v1/agents/jobs/next 204 '
  } > "$OUT/$kind/run.txt"
  if [[ $kind == windows ]] && grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log >/dev/null 2>&1; then
    fail "the token is in a file: $(grep -rlF -- "$TOKEN" "$OUT" --exclude=service.log)"
  fi
  # The stopped run's last long poll may still be held at the service, and its
  # answer would be recorded among the next program's requests: a reset ends
  # it, and the next step's reset drops the record.
  forget_requests
  sleep 0.5
done
same "pair" pair.txt
same "run" run.txt
step "passed${LINUX_CONNECT:+ (the Windows and the Linux program agree)}"

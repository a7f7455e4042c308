#!/usr/bin/env bash
# Marrowfen Connect end to end on this machine, against the bundled simulators:
# installs what is missing, builds (build/release), starts a simulated Marrowfen
# service and a simulated label printer, pairs the agent, runs it, queues a
# sample label and shows where the printed PDF landed. Everything it starts is
# stopped again on the way out (also on Ctrl-C or failure).
#
#   bash scripts/demo.sh                 as root: agent and printer each in a
#                                        private network namespace
#   bash scripts/demo.sh --host-network  not root: everything on this machine's
#                                        own network (see below)
#
# Why the flag: the agent finds printers by broadcasting to 255.255.255.255 on
# UDP port 46001. In a private network namespace (root) those broadcasts stay
# between the agent and the simulated printer. Without root they go out on the
# real local network, which reaches every device there; the demo only does that
# when asked to.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/scripts/lib/netns.sh"

HOST_NETWORK=0
for arg in "$@"; do
  case "$arg" in
    --host-network) HOST_NETWORK=1 ;;
    --inner) ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done

bold() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
say() { printf '    %s\n' "$*"; }

AS_ROOT=0
[[ $(id -u) -eq 0 ]] && AS_ROOT=1

if [[ " $* " != *" --inner "* ]]; then
  if ((AS_ROOT == 0 && HOST_NETWORK == 0)); then
    cat >&2 <<'EOF'
demo: not running as root, so the demo cannot give the agent a private network.

The agent discovers printers by broadcasting to 255.255.255.255 (UDP port 46001).
As root the demo runs the agent and the simulated printer in network namespaces
of their own, so no broadcast leaves this machine. Without root those broadcasts
would go out on your real local network.

Either run it as root:          sudo bash scripts/demo.sh
or accept host-network traffic: bash scripts/demo.sh --host-network
EOF
    exit 2
  fi

  bold "Installing build dependencies (skips what is already present)"
  bash scripts/install-deps.sh

  bold "Building Marrowfen Connect and the simulators (build/release)"
  BUILD_DIR=$ROOT/build/release
  if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWFEN_BUILD_GUI=OFF
  fi
  cmake --build "$BUILD_DIR" --target marrowfen-connect marrowfen-service-sim marrowfen-printer-sim

  # The agent keeps its token in the operating system's credential vault: give
  # the demo a throw-away one (private D-Bus session and unlocked keyring).
  exec bash scripts/with-keyring.sh bash "$ROOT/scripts/demo.sh" --inner "$@"
fi

# ---- inside the throw-away keyring session ----
BIN=$ROOT/build/release
CONNECT=$BIN/src/marrowfen-connect
SERVICE_SIM=$BIN/tools/service-sim/marrowfen-service-sim
PRINTER_SIM=$BIN/tools/printer-sim/marrowfen-printer-sim
for program in "$CONNECT" "$SERVICE_SIM" "$PRINTER_SIM"; do
  [[ -x $program ]] || { echo "demo: $program was not built" >&2; exit 1; }
done

OUT=$ROOT/build/demo
rm -rf "$OUT"
mkdir -p "$OUT/printed" "$OUT/config"
export MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config

AGENT_NS="" PRINTER_NS=""
PIDS=()
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  netns_cleanup "$AGENT_NS" "$PRINTER_NS"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Command prefixes that run a program in the agent's or the printer's network
# (empty on the host network). Used directly, so `$!` is the program itself.
AGENT_NET=()
PRINTER_NET=()

if ((AS_ROOT == 1 && HOST_NETWORK == 0)); then
  bold "Making a private network: namespace for the agent and the service, one for the printer"
  netns_sweep mfdemo-agent- mfdemo-printer-  # left behind by a killed run
  AGENT_NS=mfdemo-agent-$$
  PRINTER_NS=mfdemo-printer-$$
  if ! netns_pair "$AGENT_NS" "$PRINTER_NS" mfdemo-a$$ mfdemo-p$$ 10.78.0.1/24 10.78.0.2/24; then
    echo "demo: cannot create network namespaces here (a container without CAP_SYS_ADMIN?)." >&2
    echo "demo: run it on a machine or VM where root may use 'ip netns'." >&2
    exit 1
  fi
  AGENT_NET=(ip netns exec "$AGENT_NS")
  PRINTER_NET=(ip netns exec "$PRINTER_NS")
  say "agent side   $AGENT_NS   10.78.0.1 (the service simulator listens on its 127.0.0.1)"
  say "printer side $PRINTER_NS 10.78.0.2"
  PRINTER_HTTP_PORT=8100
else
  bold "Using this machine's own network (--host-network)"
  say "the agent's discovery broadcasts go out on your local network"
  PRINTER_HTTP_PORT=0
fi

bold "Starting the simulated Marrowfen service"
"${AGENT_NET[@]}" "$SERVICE_SIM" --port 0 --port-file "$OUT/service.port" --hold 5 > "$OUT/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $OUT/service.port ]] && break; sleep 0.1; done
[[ -s $OUT/service.port ]] || { echo "demo: the service simulator did not start:"; cat "$OUT/service.log"; exit 1; } >&2
SERVICE=http://127.0.0.1:$(cat "$OUT/service.port")
say "service simulator at $SERVICE (log: $OUT/service.log)"

bold "Starting a simulated label printer"
"${PRINTER_NET[@]}" "$PRINTER_SIM" --name "Demo Label Printer" --page-size 4x6 --output "$OUT/printed" \
  --http-port "$PRINTER_HTTP_PORT" > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "http listening" "$OUT/printer.log" && break; sleep 0.1; done
grep -q "http listening" "$OUT/printer.log" || {
  echo "demo: the printer simulator did not start:" >&2; cat "$OUT/printer.log" >&2; exit 1; }
sed 's/^/    printer: /' "$OUT/printer.log"

bold "Pairing the agent with the service (pairing code DEMO-PAIR)"
say "\$ marrowfen-connect pair --server $SERVICE --code DEMO-PAIR --name demo-computer"
"${AGENT_NET[@]}" "$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR --name demo-computer | sed 's/^/    /'
say "configuration: $OUT/config/config.json (the token is in the credential vault)"

bold "Running the agent"
say "\$ marrowfen-connect run      (log: $OUT/agent.log)"
"${AGENT_NET[@]}" "$CONNECT" run > "$OUT/agent.log" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
SHOWN=0
# Shows the agent's log lines written since the last call.
show_agent_log() {
  local total
  total=$(wc -l < "$OUT/agent.log")
  if ((total > SHOWN)); then
    sed -n "$((SHOWN + 1)),${total}p" "$OUT/agent.log" | sed 's/^/    agent: /'
    SHOWN=$total
  fi
}
for _ in $(seq 300); do
  grep -q "discovered 1 local printer" "$OUT/agent.log" && break
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 0.1
done
show_agent_log
grep -q "discovered 1 local printer" "$OUT/agent.log" || { echo "demo: the agent did not find the printer" >&2; exit 1; }
ENDPOINT=$(grep -o "Demo Label Printer (http[^)]*)" "$OUT/agent.log" | head -n 1 | sed 's/.*(\(.*\))/\1/')

bold "Queueing a sample shipping label at the service"
bash "$ROOT/scripts/make-sample-label.sh" "$OUT/label.pdf" "SHIP-2026-0001"
say "sample label: $OUT/label.pdf ($(wc -c < "$OUT/label.pdf") bytes)"
JOB=$("${AGENT_NET[@]}" "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$OUT/label.pdf" \
        --printer-key "$ENDPOINT|Demo Label Printer" --printer-name "Demo Label Printer" --filename shipping-label.pdf)
JOB_ID=$(printf '%s' "$JOB" | grep -o '"id": *[0-9]*' | head -n 1 | grep -o '[0-9]*$')
say "job $JOB_ID queued for the printer at $ENDPOINT"

bold "Waiting for the agent to print it"
if ! "${AGENT_NET[@]}" "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$JOB_ID" --wait-state succeeded --timeout 60 \
       > "$OUT/job.json"; then
  echo "demo: the job did not succeed:" >&2; "${AGENT_NET[@]}" "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$JOB_ID" >&2
  exit 1
fi
sleep 0.5
show_agent_log
say "the service recorded these status reports for job $JOB_ID:"
grep -E '"(status|detail)"' "$OUT/job.json" | sed 's/^ */      /'

bold "Where the printed PDF landed"
PRINTED=$(ls "$OUT"/printed/*.pdf | head -n 1)
say "$PRINTED"
if cmp -s "$OUT/label.pdf" "$PRINTED"; then
  say "identical to the queued label, byte for byte"
else
  echo "demo: the printed file differs from the queued label" >&2; exit 1
fi
say "the printer's note on the job: $PRINTED.json"

bold "Stopping the agent with Ctrl-C (SIGINT)"
kill -INT "$AGENT_PID"
status=0
wait "$AGENT_PID" || status=$?
show_agent_log
say "the agent ended with status $status"

bold "Done"
say "printed PDF:  $PRINTED"
say "agent log:    $OUT/agent.log"
say "all files:    $OUT"

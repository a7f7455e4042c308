#!/usr/bin/env bash
# Idle cost of `marrowfen-connect run`: five printer services answering discovery,
# no jobs, for 60 seconds; CPU time and peak RSS from /usr/bin/time -v.
# Root only: the agent runs in a network namespace of its own, joined by a bridge
# to five printer namespaces (one printer simulator each), so its broadcasts
# never reach the real network.
#
#   bash bench/agent/idle_run.sh BUILD_DIR [SECONDS]     (BUILD_DIR: a Release build)
set -euo pipefail
BUILD=${1:?usage: idle_run.sh BUILD_DIR [SECONDS]}
SECONDS_TO_RUN=${2:-60}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/scripts/lib/netns.sh"
[[ $(id -u) -eq 0 ]] || { echo "idle_run: needs root for network namespaces" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "idle_run: needs /usr/bin/time (Debian package time)" >&2; exit 2; }
CONNECT=$BUILD/src/marrowfen-connect
SERVICE_SIM=$BUILD/tools/service-sim/marrowfen-service-sim
PRINTER_SIM=$BUILD/tools/printer-sim/marrowfen-printer-sim

if [[ -z ${MARROWFEN_IN_KEYRING:-} ]]; then
  exec bash "$ROOT/scripts/with-keyring.sh" bash "$0" "$@"
fi

netns_sweep mfbench-a- mfbench-p1- mfbench-p2- mfbench-p3- mfbench-p4- mfbench-p5-  # left by a killed run
OUT=$(mktemp -d /tmp/marrowfen-idle.XXXXXX)
AGENT_NS=mfbench-a-$$
NAMESPACES=("$AGENT_NS")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  netns_cleanup "${NAMESPACES[@]}"
  rm -rf "$OUT"
}
trap cleanup EXIT

netns_new "$AGENT_NS"
ip -n "$AGENT_NS" link add br0 type bridge
netns_link_up "$AGENT_NS" br0 10.79.0.1/24
for i in 1 2 3 4 5; do
  ns=mfbench-p$i-$$
  NAMESPACES+=("$ns")
  netns_new "$ns"
  ip link add b$i-$$ netns "$AGENT_NS" type veth peer name p$i netns "$ns"
  ip -n "$AGENT_NS" link set b$i-$$ master br0 up
  netns_link_up "$ns" p$i 10.79.0.$((i + 1))/24
  ip netns exec "$ns" "$PRINTER_SIM" --name "Printer $i" --output "$OUT/printed$i" > "$OUT/printer$i.log" 2>&1 &
  PIDS+=($!)
done

export MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config
ip netns exec "$AGENT_NS" "$SERVICE_SIM" --port 0 --port-file "$OUT/port" --quiet > "$OUT/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $OUT/port ]] && break; sleep 0.1; done
SERVICE=http://127.0.0.1:$(cat "$OUT/port")
ip netns exec "$AGENT_NS" "$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR > /dev/null

ip netns exec "$AGENT_NS" /usr/bin/time -v -o "$OUT/time.txt" "$CONNECT" run 2> "$OUT/agent.log" &
RUN=$!
sleep "$SECONDS_TO_RUN"
# SIGINT to the agent itself, the child of /usr/bin/time.
AGENT_PID=$(pgrep -P "$RUN" || true)
[[ -n $AGENT_PID ]] && kill -INT "$AGENT_PID"
wait "$RUN" || true

printers=$(grep -c "Discovered local printer" "$OUT/agent.log" || true)
user=$(awk -F': ' '/User time/ {print $2}' "$OUT/time.txt")
system=$(awk -F': ' '/System time/ {print $2}' "$OUT/time.txt")
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$OUT/time.txt")
echo "printers discovered      $printers"
echo "run time                 ${SECONDS_TO_RUN} s"
echo "CPU user + system        ${user} s + ${system} s"
awk -v u="$user" -v s="$system" -v t="$SECONDS_TO_RUN" 'BEGIN { printf "CPU per minute           %.3f s\n", (u + s) * 60 / t }'
echo "peak RSS                 $((rss / 1024)) MB ($rss kB)"

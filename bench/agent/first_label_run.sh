#!/usr/bin/env bash
# Time to the first label of `marrowfen-connect run`: one job queued at the
# service simulator before the agent starts, for a printer whose simulator
# answers discovery 100 ms after each request. Measured from the agent's start
# of discovery ("Starting local Marrowfen printer discovery.", in its log) to
# the job's final status at the service (`succeeded`, which the agent sends
# once the printer has taken the PDF), and from the program's start, as a
# warehouse sees it, to the same moment; STARTS runs, medians and extremes
# printed. Goal: at most 0.2 s from the start of discovery.
# Root only: the agent and the service simulator run in a network namespace of
# the script's own, joined by a veth pair to a second one holding the printer,
# so discovery broadcasts never reach the real network. Namespaces left over by
# a killed run are deleted by the next one.
#
#   bash bench/agent/first_label_run.sh BUILD_DIR [STARTS]   (BUILD_DIR: a Release build)
set -euo pipefail
BUILD=${1:?usage: first_label_run.sh BUILD_DIR [STARTS]}
STARTS=${2:-8}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/scripts/lib/netns.sh"
[[ $(id -u) -eq 0 ]] || { echo "first_label_run: needs root for network namespaces" >&2; exit 2; }
for tool in curl jq; do
  command -v "$tool" > /dev/null || { echo "first_label_run: needs $tool" >&2; exit 2; }
done
CONNECT=$BUILD/src/marrowfen-connect
SERVICE_SIM=$BUILD/tools/service-sim/marrowfen-service-sim
PRINTER_SIM=$BUILD/tools/printer-sim/marrowfen-printer-sim

if [[ -z ${MARROWFEN_IN_KEYRING:-} ]]; then
  exec bash "$ROOT/scripts/with-keyring.sh" bash "$0" "$@"
fi

netns_sweep mffirst-a- mffirst-b-  # left by a killed run
OUT=$(mktemp -d /tmp/marrowfen-first-label.XXXXXX)
NS_A=mffirst-a-$$
NS_B=mffirst-b-$$
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  netns_cleanup "$NS_A" "$NS_B"
  rm -rf "$OUT"
}
trap cleanup EXIT

netns_pair "$NS_A" "$NS_B" "mfla$$" "mflb$$" 10.81.0.1/24 10.81.0.2/24
PRINTER_KEY="http://10.81.0.2:8100|Label Desk"

ip netns exec "$NS_B" "$PRINTER_SIM" --name "Label Desk" --answer-delay 0.1 --output "$OUT/printed" \
  > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
# Long polls held for 1 s: a poll that a stopped agent left behind ends before
# the next job is queued (the simulator would hand that job to it).
ip netns exec "$NS_A" "$SERVICE_SIM" --port 0 --port-file "$OUT/port" --hold 1 --quiet > "$OUT/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $OUT/port ]] && break; sleep 0.1; done
[[ -s $OUT/port ]] || { echo "first_label_run: the service simulator did not start" >&2; exit 1; }
SERVICE=http://127.0.0.1:$(cat "$OUT/port")
for _ in $(seq 100); do grep -q "http listening" "$OUT/printer.log" && break; sleep 0.1; done

in_a() { ip netns exec "$NS_A" "$@"; }
admin() { in_a curl -sS --fail --max-time 60 "$@"; }

LABEL=$OUT/label.pdf
bash "$ROOT/scripts/make-sample-label.sh" "$LABEL" "SHIP-0001"
export MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config
in_a "$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR --name bench > /dev/null

# Seconds of the epoch of a log line's "YYYY-MM-DD HH:MM:SS,mmm" stamp.
stamp_seconds() {
  local line=$1
  local when=${line:0:19} millis=${line:20:3}
  echo "$(date -d "$when" +%s).$millis"
}

from_discovery=()
from_start=()
for start in $(seq "$STARTS"); do
  id=$(admin -X POST --data-binary "@$LABEL" --url-query "printer_key=$PRINTER_KEY" "$SERVICE/admin/jobs" | jq -r .id)
  started=$(date +%s.%N)
  # ip netns exec becomes the program, so that the signal below reaches it.
  ip netns exec "$NS_A" "$CONNECT" run 2> "$OUT/agent-$start.log" &
  agent=$!
  PIDS+=("$agent")
  state=queued
  for _ in $(seq 1000); do
    job=$(admin "$SERVICE/admin/jobs/$id")
    state=$(jq -r .state <<< "$job")
    [[ $state == succeeded || $state == failed || $state == unknown ]] && break
    sleep 0.01
  done
  kill -INT "$agent" 2> /dev/null || true
  wait "$agent" 2> /dev/null || true
  sleep 1.2
  if [[ $state != succeeded ]]; then
    echo "first_label_run: job $id ended $state" >&2
    cat "$OUT/agent-$start.log" >&2
    exit 1
  fi
  finished=$(jq -r '.statuses[] | select(.status == "succeeded") | .time' <<< "$job")
  discovery_line=$(grep -m1 "Starting local Marrowfen printer discovery." "$OUT/agent-$start.log")
  discovery_started=$(stamp_seconds "$discovery_line")
  from_discovery+=("$(awk -v a="$discovery_started" -v b="$finished" 'BEGIN { printf "%.3f", b - a }')")
  from_start+=("$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.3f", b - a }')")
done

summary() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.3f s (%.3f to %.3f s)", m, v[1], v[NR] }'
}
echo "starts                          $STARTS"
echo "printer answers discovery after 0.1 s"
echo "from the start of discovery     $(summary "${from_discovery[@]}")   goal: at most 0.2 s"
echo "from the program's start        $(summary "${from_start[@]}")"

#!/usr/bin/env bash
# Job throughput of `marrowfen-connect run`: JOBS small label jobs (2 KiB) queued
# at the service simulator before the agent starts, one printer simulator; the
# time from the first job taken (`jobs/next` answering 200) to the last final
# status, both read from the simulator's request log. The floor is one `curl`
# process making the same five exchanges per job (`jobs/next`, download, status
# `printing`, POST to the printer, final status) against the same simulators in
# the same run, twice: once with every connection kept alive, and once opening a
# new connection for each printer POST, as the agent does (it gives each
# submission a session of its own, so that a printer never sees a connection
# another submission used and a POST is never resent on a reused connection).
# Each round runs the agent, then both curl floors; the medians are printed.
# With BASELINE_BUILD set to another build tree (today's program before a
# change, say), each round also runs that tree's agent, alternating which of
# the two goes first, and the ratio of the two throughputs is printed.
# Root only: the agent and the service simulator run in a network namespace of
# the script's own, joined by a veth pair to a second one holding the printer,
# so discovery broadcasts never reach the real network. Namespaces left over by
# a killed run are deleted by the next one.
#
#   bash bench/agent/throughput_run.sh BUILD_DIR [JOBS] [ROUNDS]   (BUILD_DIR: a Release build)
set -euo pipefail
BUILD=${1:?usage: throughput_run.sh BUILD_DIR [JOBS] [ROUNDS]}
JOBS=${2:-500}
ROUNDS=${3:-3}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/scripts/lib/netns.sh"
[[ $(id -u) -eq 0 ]] || { echo "throughput_run: needs root for network namespaces" >&2; exit 2; }
for tool in curl jq; do
  command -v "$tool" > /dev/null || { echo "throughput_run: needs $tool" >&2; exit 2; }
done
CONNECT=$BUILD/src/marrowfen-connect
SERVICE_SIM=$BUILD/tools/service-sim/marrowfen-service-sim
PRINTER_SIM=$BUILD/tools/printer-sim/marrowfen-printer-sim

if [[ -z ${MARROWFEN_IN_KEYRING:-} ]]; then
  exec bash "$ROOT/scripts/with-keyring.sh" bash "$0" "$@"
fi

# Namespaces of an earlier run whose process is gone.
for ns in $(ip netns list | awk '{print $1}' | grep -E '^mftput-[ab]-[0-9]+$' || true); do
  owner=${ns##*-}
  kill -0 "$owner" 2> /dev/null || netns_cleanup "$ns"
done

OUT=$(mktemp -d /tmp/marrowfen-throughput.XXXXXX)
NS_A=mftput-a-$$
NS_B=mftput-b-$$
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  netns_cleanup "$NS_A" "$NS_B"
  rm -rf "$OUT"
}
trap cleanup EXIT

netns_pair "$NS_A" "$NS_B" "mtpa$$" "mtpb$$" 10.80.0.1/24 10.80.0.2/24
PRINTER=http://10.80.0.2:8100
PRINTER_KEY="$PRINTER|Label Desk"

ip netns exec "$NS_B" "$PRINTER_SIM" --name "Label Desk" --output "$OUT/printed" > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS_A" "$SERVICE_SIM" --port 0 --port-file "$OUT/port" --hold 1 --quiet > "$OUT/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $OUT/port ]] && break; sleep 0.1; done
[[ -s $OUT/port ]] || { echo "throughput_run: the service simulator did not start" >&2; exit 1; }
SERVICE=http://127.0.0.1:$(cat "$OUT/port")
for _ in $(seq 100); do grep -q "http listening" "$OUT/printer.log" && break; sleep 0.1; done

in_a() { ip netns exec "$NS_A" "$@"; }
admin() { in_a curl -sS --fail --max-time 60 "$@"; }

# A 2 KiB label: a small PDF padded with a comment.
LABEL=$OUT/label.pdf
bash "$ROOT/scripts/make-sample-label.sh" "$LABEL" "SHIP-0001"
padding=$((2048 - $(stat -c %s "$LABEL") - 2))
printf '%%%*s\n' "$padding" '' | tr ' ' 'x' >> "$LABEL"

export MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config
in_a "$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR --name bench > /dev/null
TOKEN=$(admin -X POST -H 'Content-Type: application/json' -d '{"code": "DEMO-PAIR", "name": "curl"}' \
  "$SERVICE/api/v1/agents/pair" | jq -r .token)

# Forgets the last round and queues JOBS jobs for the printer.
queue_jobs() {
  admin -X POST --data "" "$SERVICE/admin/reset" > /dev/null
  local config=$OUT/enqueue.curl i
  : > "$config"
  for ((i = 0; i < JOBS; i++)); do
    printf 'url = "%s/admin/jobs"\nurl-query = "printer_key=%s"\ndata-binary = "@%s"\noutput = "/dev/null"\nnext\n' \
      "$SERVICE" "$PRINTER_KEY" "$LABEL" >> "$config"
  done
  sed -i '$ d' "$config"  # no `next` after the last transfer: curl would want one more URL
  admin -K "$config"
}

# Waits until every job has a final status; fails unless all succeeded.
await_jobs() {
  local states
  for _ in $(seq 1200); do
    states=$(admin "$SERVICE/admin/jobs" | jq -r '[.[] | .state] | group_by(.) | map("\(.[0])=\(length)") | join(" ")')
    [[ $states == "succeeded=$JOBS" ]] && return 0
    [[ $states == *queued* || $states == *delivered* || $states == *printing* ]] || break
    sleep 0.1
  done
  echo "throughput_run: jobs did not all succeed: $states" >&2
  return 1
}

# Seconds from the first job handed out to the last status call, from the request log.
measured_seconds() {
  admin "$SERVICE/admin/requests" | jq '
    ([.[] | select(.method == "GET" and .path == "/api/v1/agents/jobs/next" and .status == 200) | .time] | min) as $first
    | ([.[] | select(.method == "POST" and (.path | endswith("/status"))) | .time] | max) as $last
    | $last - $first'
}

# The five exchanges of every queued job, in one curl process.
# CONNECTION: `kept` reuses the printer connection, `fresh` opens one per POST.
curl_config() {
  local connection=$1 config=$OUT/jobs.curl id auth="header = \"Authorization: Bearer $TOKEN\"" close=""
  [[ $connection == fresh ]] && close='header = "Connection: close"'

  : > "$config"
  mkdir -p "$OUT/curl"
  for id in $(admin "$SERVICE/admin/jobs" | jq -r '.[].id'); do
    cat >> "$config" <<EOF
url = "$SERVICE/api/v1/agents/jobs/next"
$auth
output = "/dev/null"
next
url = "$SERVICE/api/v1/agents/jobs/$id/file"
$auth
output = "$OUT/curl/$id.pdf"
next
url = "$SERVICE/api/v1/agents/jobs/$id/status"
$auth
header = "Content-Type: application/json"
data = "{\"status\": \"printing\", \"detail\": \"Submitting to Label Desk\"}"
output = "/dev/null"
next
url = "$PRINTER/print?copies=1"
header = "Expect:"
$close
form = "file=@$OUT/curl/$id.pdf;type=application/pdf;filename=label.pdf"
output = "/dev/null"
next
url = "$SERVICE/api/v1/agents/jobs/$id/status"
$auth
header = "Content-Type: application/json"
data = "{\"status\": \"succeeded\", \"detail\": \"printed\"}"
output = "/dev/null"
next
EOF
  done
  sed -i '$ d' "$config"
  echo "$config"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One round of the agent PROGRAM over freshly queued jobs; its time in ROUND_TIME.
agent_round() {
  queue_jobs
  # Started directly, not through in_a: $! must be the agent itself (`ip netns exec`
  # becomes it), so that the interrupt below reaches it rather than a subshell.
  ip netns exec "$NS_A" "$1" run 2> "$OUT/agent.log" &
  AGENT=$!
  PIDS+=("$AGENT")
  if ! await_jobs; then
    tail -20 "$OUT/agent.log" >&2
    exit 1
  fi
  kill -INT "$AGENT"
  wait "$AGENT" || true
  ROUND_TIME=$(measured_seconds)
}

BASELINE=${BASELINE_BUILD:+$BASELINE_BUILD/src/marrowfen-connect}
agent_times=()
baseline_times=()
kept_times=()
fresh_times=()
for ((round = 1; round <= ROUNDS; round++)); do
  if [[ -n $BASELINE && $((round % 2)) -eq 0 ]]; then
    agent_round "$BASELINE" && baseline_times+=("$ROUND_TIME")
    agent_round "$CONNECT" && agent_times+=("$ROUND_TIME")
  else
    agent_round "$CONNECT" && agent_times+=("$ROUND_TIME")
    if [[ -n $BASELINE ]]; then agent_round "$BASELINE" && baseline_times+=("$ROUND_TIME"); fi
  fi

  for connection in kept fresh; do
    queue_jobs
    config=$(curl_config "$connection")
    in_a curl -sS --fail -K "$config"
    await_jobs
    if [[ $connection == kept ]]; then kept_times+=("$(measured_seconds)"); else fresh_times+=("$(measured_seconds)"); fi
  done
  echo "round $round: agent ${agent_times[-1]} s${BASELINE:+, baseline agent ${baseline_times[-1]} s}," \
    "curl ${kept_times[-1]} s (printer connection kept), ${fresh_times[-1]} s (new printer connection per job)" >&2
done

agent=$(printf '%s\n' "${agent_times[@]}" | median)
kept=$(printf '%s\n' "${kept_times[@]}" | median)
fresh=$(printf '%s\n' "${fresh_times[@]}" | median)
awk -v n="$JOBS" -v r="$ROUNDS" -v a="$agent" -v k="$kept" -v f="$fresh" 'BEGIN {
  printf "jobs per round                          %d (2 KiB each), %d rounds\n", n, r
  printf "agent (median)                          %.3f s  %.0f jobs/s\n", a, n / a
  printf "curl, printer connection kept           %.3f s  %.0f jobs/s\n", k, n / k
  printf "curl, new printer connection per job    %.3f s  %.0f jobs/s\n", f, n / f
  printf "agent / curl with the connection kept   %.2f\n", a / k
  printf "agent / curl with a new connection      %.2f\n", a / f
}'
if [[ -n $BASELINE ]]; then
  baseline=$(printf '%s\n' "${baseline_times[@]}" | median)
  awk -v n="$JOBS" -v a="$agent" -v b="$baseline" 'BEGIN {
    printf "baseline agent (median)                 %.3f s  %.0f jobs/s\n", b, n / b
    printf "throughput, agent / baseline            %.2f\n", b / a
    printf "cost per job, agent - baseline          %.3f ms\n", (a - b) / n * 1000
  }'
fi

#!/usr/bin/env bash
# Every benchmark once, on a tiny input: a smoke test that each one still runs
# to its end and prints its figures. No figure is judged; the goals are for
# full runs on a quiet machine (see the README).
#   bash bench/smoke.sh BUILD_DIR    (a Release build with -DMARROWFEN_BUILD_BENCHMARKS=ON)
# Root only. The benchmark programs serve themselves on 127.0.0.1 and run here
# inside a network namespace that has nothing but loopback (made by unshare, it
# goes away with them), so nothing they send can reach a real network; the
# benchmark scripts run the real `run` in namespaces of their own. A benchmark
# program built under BUILD_DIR/bench or a script under bench/ that the table
# below does not name fails the smoke test, so a new one is not left out.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: bench/smoke.sh BUILD_DIR}" && pwd) || exit 2
[[ $(id -u) -eq 0 ]] || { echo "bench smoke: needs root (network namespaces)" >&2; exit 2; }

# name | where it runs (isolated: a namespace with loopback only; own: it makes
# its own namespaces) | command line (@BUILD and @ROOT are replaced)
CASES=(
  "discovery_bench|isolated|@BUILD/bench/discovery/discovery_bench --benchmark_min_time=0.01"
  "http_download_bench|isolated|@BUILD/bench/http/http_download_bench 1 1"
  "journal_bench|isolated|@BUILD/bench/journal/journal_bench --dir=@BUILD --benchmark_min_time=0.01"
  "job_overhead_bench|isolated|@BUILD/bench/agent/job_overhead_bench --size-mb 1 --rounds 1 --rss-mb 1"
  "desktop_bench|isolated|@BUILD/bench/gui/desktop_bench --runs 1 --idle 1"
  "throughput_run.sh|own|bash @ROOT/bench/agent/throughput_run.sh @BUILD 5 1"
  "idle_run.sh|own|bash @ROOT/bench/agent/idle_run.sh @BUILD 2"
)

failures=0
fail() { echo "bench smoke: FAILED: $*" >&2; failures=$((failures + 1)); }

named=" "
for line in "${CASES[@]}"; do named+="${line%%|*} "; done
while read -r found; do
  [[ -n $found && $named != *" $(basename "$found") "* ]] && fail "$found is not in the smoke test's table"
done < <(find "$BUILD/bench" -mindepth 2 -maxdepth 2 -type f -perm -u+x; ls "$ROOT"/bench/*/*.sh)

OUT=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-bench-smoke.XXXXXX")
trap 'rm -rf "$OUT"' EXIT
for line in "${CASES[@]}"; do
  IFS='|' read -r name where command <<< "$line"
  command=${command//@BUILD/$BUILD}
  read -ra argv <<< "${command//@ROOT/$ROOT}"
  echo "bench smoke: $name"
  if [[ $where == isolated ]]; then
    argv=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${argv[@]}")
  fi
  start=$SECONDS
  "${argv[@]}" > "$OUT/$name.log" 2>&1
  status=$?
  sed 's/^/    /' "$OUT/$name.log"
  if ((status != 0)); then
    fail "$name ended with status $status"
  elif grep -q 'ERROR OCCURRED' "$OUT/$name.log"; then
    fail "$name reported an error"
  else
    echo "bench smoke: $name ran in $((SECONDS - start)) s"
  fi
done
((failures == 0)) || { echo "bench smoke: $failures failure(s)" >&2; exit 1; }
echo "bench smoke: every benchmark ran"

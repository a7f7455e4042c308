#!/usr/bin/env bash
# The test command (scripts/test.sh) as a black box, run from a scratch copy
# whose install step and legs are stand-ins that pass, fail or hang as each case
# asks:
#   - a failing leg does not stop the legs after it; the table has a row for
#     each, the last line counts them, and the status is 1 (0 when all pass);
#   - a failing install step leaves every leg "not run", counted as failed;
#   - a leg over LEG_TIME_LIMIT fails as "FAILED (time limit)", the next one runs;
#   - at the run's deadline (TEST_DEADLINE) the leg in progress is stopped, its
#     own clean-up runs, the legs after it are "not run (deadline)" and failed,
#     and the run ends within the grace after the deadline;
#   - SIGTERM to the test command stops it the same way ("stopped").
# Usage: test_command_test.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
ROOT=$1
SCRATCH=$2
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

TREE=$SCRATCH/test-command
rm -rf "$TREE"
mkdir -p "$TREE/scripts/legs"
cp "$ROOT/scripts/test.sh" "$TREE/scripts/test.sh"
# A stand-in step: BEHAVIOUR_<name> says pass (default), fail or hang; it notes
# its start and its clean-up in $TREE/steps.log.
cat > "$TREE/stand-in.sh" <<'EOF'
name=$(basename "$0" .sh)
name=${name//-/_}
behaviour=BEHAVIOUR_$name
echo "$name started" >> "$STEPS_LOG"
trap 'echo "$name cleaned up" >> "$STEPS_LOG"' EXIT
trap 'exit 143' TERM
case ${!behaviour:-pass} in
  fail) exit 1 ;;
  hang) sleep 300 & echo "$!" >> "$STEPS_LOG.pids"; wait ;;
esac
exit 0
EOF
cp "$TREE/stand-in.sh" "$TREE/scripts/install-deps.sh"
legs=$(sed -n 's/^LEGS=(\(.*\))$/\1/p' "$ROOT/scripts/test.sh")
for leg in $legs; do cp "$TREE/stand-in.sh" "$TREE/scripts/legs/$leg.sh"; done
read -ra LEGS <<< "$legs"
((${#LEGS[@]} >= 3)) || fail "cannot read the legs of scripts/test.sh: '$legs'"
first=${LEGS[0]} second=${LEGS[1]} third=${LEGS[2]}

# run_case NAME EXPECTED_STATUS ENVIRONMENT...: runs the copy; OUTPUT and ELAPSED are set.
run_case() {
  local name=$1 expected=$2; shift 2
  export STEPS_LOG=$TREE/$name.steps
  : > "$STEPS_LOG"
  local start=$SECONDS status=0
  OUTPUT=$(env "$@" bash "$TREE/scripts/test.sh" 2>&1) || status=$?
  ELAPSED=$((SECONDS - start))
  [[ $status == "$expected" ]] || fail "$name: status $status, not $expected: $OUTPUT"
}
# row LEG: the leg's row of the table in OUTPUT.
row() { grep -E "^$1 " <<< "$OUTPUT" | tail -n 1; }
expect_row() {  # expect_row CASE LEG PATTERN
  [[ $(row "$2") =~ ^$2\ +$3 ]] || fail "$1: the row of $2 is '$(row "$2")', not '$3'"
}
expect_line() {  # expect_line CASE LINE
  [[ $(tail -n 1 <<< "$OUTPUT") == "$2" ]] || fail "$1: the last line is '$(tail -n 1 <<< "$OUTPUT")', not '$2'"
}
n=${#LEGS[@]}

run_case all-pass 0
for leg in install-deps "${LEGS[@]}"; do expect_row all-pass "$leg" 'passed +[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2}$'; done
expect_row all-pass total '[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2}$'
expect_line all-pass "legs: $n passed, 0 failed"

run_case one-fails 1 BEHAVIOUR_$second=fail
expect_row one-fails "$second" 'FAILED '
expect_row one-fails "${LEGS[-1]}" 'passed '
expect_line one-fails "legs: $((n - 1)) passed, 1 failed"

run_case install-fails 1 BEHAVIOUR_install_deps=fail
expect_row install-fails "$first" 'not run \(install-deps failed\)'
expect_line install-fails "legs: 0 passed, $n failed"
grep -q "$first started" "$STEPS_LOG" && fail "install-fails: a leg ran"

run_case leg-time-limit 1 BEHAVIOUR_$first=hang LEG_TIME_LIMIT=2 GRACE_SECONDS=5
expect_row leg-time-limit "$first" 'FAILED \(time limit\)'
expect_row leg-time-limit "$second" 'passed '
expect_line leg-time-limit "legs: $((n - 1)) passed, 1 failed"
grep -q "$first cleaned up" "$STEPS_LOG" || fail "leg-time-limit: the stopped leg did not clean up"

run_case deadline 1 BEHAVIOUR_$second=hang TEST_DEADLINE=3 GRACE_SECONDS=5
expect_row deadline "$first" 'passed '
expect_row deadline "$second" 'FAILED \(deadline\)'
for leg in "${LEGS[@]:2}"; do expect_row deadline "$leg" 'not run \(deadline\) +- +-$'; done
expect_line deadline "legs: 1 passed, $((n - 1)) failed"
grep -q "$second cleaned up" "$STEPS_LOG" || fail "deadline: the stopped leg did not clean up"
grep -q "$third started" "$STEPS_LOG" && fail "deadline: a leg started after the deadline"
((ELAPSED <= 3 + 5 + 3)) || fail "deadline: the run took $ELAPSED s with a 3 s deadline and 5 s of grace"

# SIGTERM to the test command while a leg hangs.
export STEPS_LOG=$TREE/interrupted.steps
: > "$STEPS_LOG"
env "BEHAVIOUR_$first=hang" bash "$TREE/scripts/test.sh" > "$TREE/interrupted.out" 2>&1 &
command_pid=$!
for _ in $(seq 100); do grep -q "$first started" "$STEPS_LOG" && break; sleep 0.1; done
kill -TERM "$command_pid"
status=0
wait "$command_pid" || status=$?
OUTPUT=$(cat "$TREE/interrupted.out")
[[ $status == 1 ]] || fail "interrupted: status $status, not 1"
expect_row interrupted "$first" 'FAILED \(stopped\)'
expect_row interrupted "$second" 'not run \(stopped\)'
grep -q "$first cleaned up" "$STEPS_LOG" || fail "interrupted: the stopped leg did not clean up"

# Nothing a stopped leg started is left running.
sleep 0.5
for pid in $(cat "$TREE"/*.steps.pids); do
  [[ $(ps -o args= -p "$pid") == "sleep 300" ]] && fail "a stopped leg's process $pid is left running"
done

((failures == 0)) && rm -rf "$TREE"
echo "test_command_test: $failures failure(s)"
((failures == 0))

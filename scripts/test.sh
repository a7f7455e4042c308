#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then runs each
# leg in turn and ends with a table of the legs. A leg is a script of its own
# under scripts/legs/, runnable alone:
#   linux      ASan + UBSan build, the whole suite with the real credential vault
#              (and the fuzz seeds replayed); root-only tests fail rather than skip
#   kwallet    the vault, store, enrolment and end-to-end tests against a kwalletd5
#              of their own on a private bus (reuses the linux leg's ASan build)
#   fuzz       the libFuzzer targets, each for 60 s from its seed corpus
#   tsan       ThreadSanitizer build of the tests labelled `threads`, and those tests
#   release    the one Release build (scripts/lib/release.sh, also used by the
#              windows leg): its executables checked for the hardening flags, and
#              every benchmark run once on a tiny input
#   package    the Debian packages built from a clean copy, checked, unpacked,
#              run, installed and purged (root)
#   windows    the Windows program cross-built with MinGW-w64, its tests under Wine
#              (a skip not on scripts/windows/reviewed-skips.txt fails), then end to
#              end against the Linux program
# Every leg runs even when an earlier one failed, each within LEG_TIME_LIMIT
# seconds (default 2700, 45 minutes). The whole run has a deadline, TEST_DEADLINE
# seconds after its start (default 5100, 85 minutes): a leg still running then
# is stopped (it gets GRACE_SECONDS, default 60, to clean up after itself), the
# legs not yet started count as failed, and the run ends with its table. An
# interrupt (Ctrl-C, SIGTERM) stops the run the same way.
# The table gives each leg's result, its wall time and the CPU time (user +
# system) of its processes; the last line is `legs: N passed, N failed`, and the
# exit status is 1 if any leg failed or did not run.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

LEGS=(linux kwallet fuzz tsan release package windows)

DEADLINE=$((SECONDS + ${TEST_DEADLINE:-5100}))
LEG_TIME_LIMIT=${LEG_TIME_LIMIT:-2700}
GRACE_SECONDS=${GRACE_SECONDS:-60}
TICKS_PER_SECOND=$(getconf CLK_TCK)

# CPU time (user + system, in clock ticks) of this shell's children that have
# ended, and of all of theirs: /proc/PID/stat's cutime and cstime.
children_ticks() {
  local stat fields
  stat=$(< "/proc/$$/stat")
  read -ra fields <<< "${stat##*) }"
  echo $((fields[13] + fields[14]))
}
# m:ss of a number of seconds.
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

names=() results=() walls=() cpus=()
STOPPED=""
CURRENT=""
trap 'STOPPED="stopped"; [[ -n $CURRENT ]] && kill -TERM "$CURRENT" 2> /dev/null' INT TERM

# step NAME COMMAND...: runs COMMAND within the leg limit and the time left
# before the deadline, and records its row of the table. Returns its status.
step() {
  local name=$1; shift
  local left=$((DEADLINE - SECONDS)) limit=$LEG_TIME_LIMIT cause="time limit"
  if [[ -n $STOPPED ]] || ((left <= 0)); then
    names+=("$name") results+=("not run (${STOPPED:-deadline})") walls+=(-) cpus+=(-)
    return 1
  fi
  if ((left < limit)); then limit=$left cause="deadline"; fi
  echo "=== leg: $name ==="
  local start=$SECONDS ticks status=0 result
  ticks=$(children_ticks)
  # In the background so that an interrupt reaches this shell at once; timeout
  # gives the leg's whole process group SIGTERM at the limit, SIGKILL after the grace.
  timeout -k "$GRACE_SECONDS" "$limit" "$@" 0<&0 &
  CURRENT=$!
  wait "$CURRENT" || status=$?
  while ((status > 128)) && kill -0 "$CURRENT" 2> /dev/null; do  # the wait was interrupted
    status=0
    wait "$CURRENT" || status=$?
  done
  CURRENT=""
  local wall=$((SECONDS - start))
  if ((status == 0)); then
    result=passed
  elif [[ -n $STOPPED ]]; then
    result="FAILED (stopped)"
  elif ((wall >= limit)); then
    result="FAILED ($cause)"
  else
    result=FAILED
  fi
  names+=("$name") results+=("$result") walls+=("$(minutes "$wall")")
  cpus+=("$(minutes $((($(children_ticks) - ticks) / TICKS_PER_SECOND)))")
  echo "=== leg $name $result in $wall s ==="
  return "$status"
}

run_start=$SECONDS
run_ticks=$(children_ticks)
installed=1
step install-deps bash scripts/install-deps.sh || installed=0
passed=0 failed=0
for leg in "${LEGS[@]}"; do
  if ((installed)) && step "$leg" bash "scripts/legs/$leg.sh"; then
    passed=$((passed + 1))
  else
    ((installed)) || names+=("$leg") results+=("not run (install-deps failed)") walls+=(-) cpus+=(-)
    failed=$((failed + 1))
  fi
done

echo
printf '%-14s %-30s %8s %16s\n' leg result wall "CPU (user+sys)"
for i in "${!names[@]}"; do
  printf '%-14s %-30s %8s %16s\n' "${names[$i]}" "${results[$i]}" "${walls[$i]}" "${cpus[$i]}"
done
printf '%-14s %-30s %8s %16s\n' total "" "$(minutes $((SECONDS - run_start)))" \
  "$(minutes $((($(children_ticks) - run_ticks) / TICKS_PER_SECOND)))"
echo "legs: $passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# scripts/windows/check-skips.py, the windows leg's check of the test cases that
# skipped under Wine, on small hand-made GoogleTest reports: a reviewed skip
# passes and shows its reason, an unlisted skip fails and is named, a program
# without a report fails, a list entry without a reason fails, and an entry that
# did not skip is only noted.
# Usage: windows_skips_test.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
ROOT=$1
WORK=$2/windows-skips
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
rm -rf "$WORK"
mkdir -p "$WORK/reports"

# One report: a case that passed and a case that skipped.
report() {  # report PROGRAM SKIPPED_SUITE SKIPPED_TEST
  cat > "$WORK/reports/$1.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0" time="0" name="AllTests">
  <testsuite name="$2" tests="2" failures="0" disabled="0" skipped="1" errors="0" time="0">
    <testcase name="Runs" status="run" result="completed" time="0" classname="$2" />
    <testcase name="$3" status="run" result="skipped" time="0" classname="$2">
      <skipped message="x_test.cpp:7&#x0A;cannot be made here"><![CDATA[x_test.cpp:7
cannot be made here]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
EOF
}
report config_store_test ConfigStoreTest OwnerOnly
report udp_test "Rows/UdpTest" "Bind/1"
# What `ctest --show-only=json-v1` says of the two programs, and of an entry that
# does not run under wine-run.sh.
cat > "$WORK/tests.json" <<EOF
{"kind": "ctestInfo", "tests": [
  {"name": "config_store_test", "command": ["$ROOT/scripts/windows/wine-run.sh", "/b/config_store_test.exe"]},
  {"name": "udp_test", "command": ["$ROOT/scripts/windows/wine-run.sh", "/b/udp_test.exe"]},
  {"name": "scripts_test", "command": ["/usr/bin/bash", "scripts_test.sh"]}]}
EOF

# name | reviewed list (\n between lines) | expected status | pattern the output must hold
CASES=(
  'both reviewed|# comment\nConfigStoreTest.OwnerOnly  no POSIX modes\nRows/UdpTest.Bind/1  Wine binds it|0|ConfigStoreTest.OwnerOnly .*cannot be made here -- reviewed: no POSIX modes'
  'one not listed|ConfigStoreTest.OwnerOnly  no POSIX modes|1|FAILED: Rows/UdpTest.Bind/1 \(udp_test\) skipped \(cannot be made here\) and is not on the reviewed list'
  'entry without a reason|ConfigStoreTest.OwnerOnly\nRows/UdpTest.Bind/1  Wine binds it|1|FAILED: .*ConfigStoreTest.OwnerOnly has no reason'
  'entry that did not skip|ConfigStoreTest.OwnerOnly  a\nRows/UdpTest.Bind/1  b\nOld.Case  c|0|Old.Case is on the reviewed list but did not skip'
)
for line in "${CASES[@]}"; do
  IFS='|' read -r name list expected pattern <<< "$line"
  printf "$list\n" > "$WORK/reviewed.txt"
  output=$(python3 "$ROOT/scripts/windows/check-skips.py" "$WORK/reviewed.txt" "$WORK/reports" "$WORK/tests.json" 2>&1)
  status=$?
  [[ $status == "$expected" ]] || fail "$name: status $status, not $expected: $output"
  grep -Eq -- "$pattern" <<< "$output" || fail "$name: no '$pattern' in: $output"
done

# A program that left no report (it crashed, or its report went elsewhere).
rm "$WORK/reports/udp_test.xml"
printf 'ConfigStoreTest.OwnerOnly  a\nRows/UdpTest.Bind/1  b\n' > "$WORK/reviewed.txt"
output=$(python3 "$ROOT/scripts/windows/check-skips.py" "$WORK/reviewed.txt" "$WORK/reports" "$WORK/tests.json" 2>&1)
status=$?
[[ $status == 1 && $output == *"udp_test left no test report"* ]] || fail "missing report: status $status: $output"

((failures == 0)) && rm -rf "$WORK"
echo "windows_skips_test: $failures failure(s)"
((failures == 0))

#!/usr/bin/env bash
# The project's scripts as black boxes, on what they may touch:
#   - desktop-screenshots.sh empties its output directory, so it refuses one
#     outside the build tree (also through "..", and through a symlink), before
#     it does anything else;
#   - netns_sweep (scripts/lib/netns.sh), with which the demo, the screenshots
#     and the idle benchmark clear what a killed run left, deletes a namespace
#     of a prefix whose process is gone and keeps one whose process lives (root
#     with `ip netns` only);
#   - container_sweep (scripts/lib/container.sh), with which the package leg ends
#     the containers a killed run left, ends those whose run is gone only.
# Usage: scripts_test.sh SOURCE_DIR SCRATCH_DIR_INSIDE_THE_BUILD_TREE
set -uo pipefail
ROOT=$1
SCRATCH=$2
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

outside=$(mktemp -d /tmp/marrowfen-scripts-test.XXXXXX)
mkdir -p "$SCRATCH"
link=$SCRATCH/outside-link-$$
cleanup() {
  rm -f -- "$link"
  rm -rf -- "$outside"
  [[ -n ${NS_DEAD:-} ]] && ip netns delete "$NS_DEAD" 2> /dev/null
  [[ -n ${NS_LIVE:-} ]] && ip netns delete "$NS_LIVE" 2> /dev/null
  return 0
}
trap cleanup EXIT
ln -s "$outside" "$link"

for target in "$outside/shots" "$ROOT/build/../shots-outside" "$link/shots" "$ROOT/build" "/"; do
  mkdir -p "$outside/shots"
  echo keep > "$outside/shots/precious"
  output=$(MARROWFEN_SCREENSHOTS_DIR=$target OUT=$target timeout 60 bash "$ROOT/scripts/desktop-screenshots.sh" 2>&1)
  status=$?
  [[ $status -eq 2 ]] || fail "screenshots to $target: status $status, not 2: $output"
  [[ $output == *"refusing to write to"* ]] || fail "screenshots to $target: no refusal: $output"
  [[ -f $outside/shots/precious ]] || fail "screenshots to $target: removed what it did not make"
done
[[ ! -e $ROOT/shots-outside ]] || fail "screenshots made $ROOT/shots-outside"

if [[ $(id -u) -eq 0 ]] && ip netns list > /dev/null 2>&1; then
  source "$ROOT/scripts/lib/netns.sh"
  true &
  dead=$!
  wait "$dead"
  NS_DEAD=mfsweeptest-$dead
  NS_LIVE=mfsweeptest-$$
  if ip netns add "$NS_DEAD" && ip netns add "$NS_LIVE"; then
    netns_sweep mfsweeptest-
    ip netns list | grep -qw "$NS_DEAD" && fail "netns_sweep kept $NS_DEAD, whose process is gone"
    ip netns list | grep -qw "$NS_LIVE" || fail "netns_sweep deleted $NS_LIVE, whose process runs"
  else
    fail "cannot add network namespaces here; netns_sweep not checked"
  fi
elif [[ ${MARROWFEN_REQUIRE_NAMESPACES:-} == 1 ]]; then
  fail "not root with ip netns; netns_sweep not checked"
else
  echo "scripts_test: not root with ip netns; netns_sweep not checked"
fi

# container_sweep (scripts/lib/container.sh), with which the package leg ends
# the containers of a killed run: it ends an nspawn whose owner is gone and
# keeps one whose owner lives. Stand-ins that carry nspawn's name and a
# machine name as the leg gives it.
source "$ROOT/scripts/lib/container.sh"
stand_ins=$(mktemp -d /tmp/marrowfen-sweep-test.XXXXXX)
ln -s "$(command -v bash)" "$stand_ins/systemd-nspawn"
true &
gone=$!
wait "$gone"
"$stand_ins/systemd-nspawn" -c 'while :; do sleep 0.1; done' _ --machine=mfsweeptest-$gone &
orphan=$!
disown "$orphan"
"$stand_ins/systemd-nspawn" -c 'while :; do sleep 0.1; done' _ --machine=mfsweeptest-$$ &
owned=$!
disown "$owned"
sleep 0.2
container_sweep mfsweeptest-
sleep 0.2
kill -0 "$orphan" 2> /dev/null && fail "container_sweep kept the container of a run that is gone"
kill -0 "$owned" 2> /dev/null || fail "container_sweep ended the container of a run that lives"
kill "$orphan" "$owned" 2> /dev/null
rm -rf -- "$stand_ins"

((failures == 0)) || exit 1
echo "scripts_test: passed"

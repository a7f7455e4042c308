# Private network namespaces for the scripts that run the real program: its
# discovery broadcasts (255.255.255.255) must stay between namespaces the script
# made itself. Sourced, not run; needs root. Each function returns non-zero at
# the first step that fails (also where `set -e` is off, as inside `if !`).
# The tests' C++ side (tests/support/netns.cpp) calls these functions too.
#
#   source "$ROOT/scripts/lib/netns.sh"
#   trap 'netns_cleanup "$NS_A" "$NS_B"' EXIT
#   netns_pair "$NS_A" "$NS_B" veth-a veth-b 10.78.0.1/24 10.78.0.2/24

# netns_new NS: a new namespace with its loopback up.
netns_new() {
  ip netns add "$1" || return
  ip -n "$1" link set lo up
}

# netns_link_up NS DEV ADDR/PREFIX: gives a device in NS its address, sets it up
# and makes it the namespace's default route.
netns_link_up() {
  ip -n "$1" addr add "$3" dev "$2" || return
  ip -n "$1" link set "$2" up || return
  ip -n "$1" route add default dev "$2"
}

# netns_pair NS_A NS_B VETH_A VETH_B ADDR_A ADDR_B: two new namespaces joined by
# a veth pair (VETH_A in NS_A with ADDR_A, VETH_B in NS_B with ADDR_B, both as
# ADDR/PREFIX), each with its loopback up and its default route over the pair.
netns_pair() {
  netns_new "$1" || return
  netns_new "$2" || return
  ip link add "$3" netns "$1" type veth peer name "$4" netns "$2" || return
  netns_link_up "$1" "$3" "$5" || return
  netns_link_up "$2" "$4" "$6"
}

# netns_cleanup NS...: kills whatever still runs in each namespace and deletes it
# (with its ends of veth pairs). Empty and missing names are passed over; never fails.
netns_cleanup() {
  local ns
  for ns in "$@"; do
    [[ -n $ns ]] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  done
  return 0
}

# netns_sweep PREFIX...: deletes the namespaces that killed runs of a script left
# behind. The script names its namespaces PREFIX followed by its process id
# ("mfdemo-agent-$$"); one whose process no longer exists is cleaned up, any
# other is left alone. Never fails.
netns_sweep() {
  local prefix ns rest pid
  for prefix in "$@"; do
    while read -r ns rest; do
      [[ $ns == "$prefix"* ]] || continue
      pid=${ns#"$prefix"}
      [[ $pid =~ ^[0-9]+$ ]] || continue
      kill -0 "$pid" 2> /dev/null && continue
      netns_cleanup "$ns"
    done < <(ip netns list 2> /dev/null)
  done
  return 0
}

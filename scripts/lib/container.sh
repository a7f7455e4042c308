# shellcheck shell=bash
# A small Debian system booted by a real systemd, for the tests of what only a
# system can show: a package installed system-wide, its system unit started,
# stopped and watched by the service manager. Sourced, not run; needs root,
# systemd-nspawn (systemd-container) and debootstrap.
#
#   source "$ROOT/scripts/lib/container.sh"
#   root=$(container_root "systemd dbus libcurl4")      # cached, made by recipe
#   container_boot mfpkg-$$ "$root" "$NETNS" "$SHARED"    # boots, sets CONTAINER_*
#   container_exec systemctl is-system-running
#   container_stop
#
# The root: debootstrap of the machine's own Debian release from the machine's
# own mirror (its apt sources, read only), with the packages asked for, cached
# in ${XDG_CACHE_HOME:-$HOME/.cache}/marrowfen-connect/container-root and made
# again only when the recipe or the list of packages changes. Made with the
# host's network (debootstrap's own chroot, no container); the container never
# has it.
#
# The container: systemd-nspawn --boot over that root with a volatile overlay
# (what the tests change goes to memory and vanishes; the cache stays as it
# was), inside the network namespace NETNS that the caller made (so its
# network is a veth pair of the test's own), SHARED bound read-only at
# /mnt/shared. nspawn runs in a private mount namespace whose /run/systemd is
# a fresh tmpfs, so nothing of it is written to the host's /run. A run that was
# killed leaves an nspawn behind: container_sweep PREFIX ends those whose
# owner (the process id in their machine name) is gone.

# Raised whenever the recipe below changes what the root holds.
CONTAINER_RECIPE=1
CONTAINER_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/marrowfen-connect/container-root

container_log() { echo "container: $*" >&2; }

# The machine's Debian mirror (the first deb URI of its apt sources that
# serves its release), or Debian's own.
container_mirror() {
  local suite=$1 uri=""
  shopt -s nullglob
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    uri=$(awk -v suite="$suite" '
      /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
      /^URIs:/ { uris = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && deb) { print uris; exit } }
      /^$/ { deb = 0; uris = "" }' "$f")
    [[ -n $uri ]] && break
  done
  if [[ -z $uri ]]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      uri=$(awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' "$f")
      [[ -n $uri ]] && break
    done
  fi
  shopt -u nullglob
  echo "${uri:-http://deb.debian.org/debian}"
}

# container_root "PACKAGE...": the path of a root holding a minimal Debian of
# this machine's release with systemd, D-Bus and PACKAGE..., made when the
# cache has none for this recipe and list. Progress on stderr.
container_root() {
  local packages suite mirror stamp root
  packages=$(echo "systemd systemd-sysv dbus $1" | tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mirror=$(container_mirror "$suite")
  stamp="recipe=$CONTAINER_RECIPE suite=$suite packages=$packages"
  root=$CONTAINER_CACHE/root
  if [[ -f $CONTAINER_CACHE/stamp && $(cat "$CONTAINER_CACHE/stamp") == "$stamp" && -x $root/lib/systemd/systemd ]]; then
    echo "$root"
    return 0
  fi
  mkdir -p "$CONTAINER_CACHE"
  local work
  work=$(mktemp -d "$CONTAINER_CACHE/work.XXXXXX") || return
  container_log "making a $suite root from $mirror (once; cached in $CONTAINER_CACHE)"
  if ! debootstrap --variant=minbase --include="${packages// /,}" "$suite" "$work/root" "$mirror" \
      > "$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    rm -rf "$work"
    return 1
  fi
  # Both made by this recipe: the old root goes, the new one takes its place.
  rm -rf "$root" "$CONTAINER_CACHE/stamp"
  mv "$work/root" "$root"
  rm -rf "$work"
  echo "$stamp" > "$CONTAINER_CACHE/stamp"
  echo "$root"
}

# container_boot NAME ROOT NETNS SHARED: boots the container and waits until its
# systemd has started everything; sets CONTAINER_NSPAWN (nspawn's process id),
# CONTAINER_LEADER (the container's init, as the host sees it) and
# CONTAINER_ROOTFS (its file system, as the host reaches it). Its console goes
# to $SHARED/../NAME.console.
container_boot() {
  local name=$1 root=$2 netns=$3 shared=$4
  [[ -d /run/systemd ]] || { container_log "no /run/systemd on this host"; return 1; }
  local console
  console=$(dirname "$shared")/$name.console
  # setsid: its own session, so the caller's terminal signals do not reach it.
  setsid unshare --mount --propagation private bash -c '
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd &&
    exec systemd-nspawn --quiet --boot --volatile=overlay --register=no --keep-unit \
      --machine="$1" --directory="$2" --network-namespace-path="/run/netns/$3" \
      --bind-ro="$4":/mnt/shared --console=read-only' _ "$name" "$root" "$netns" "$shared" \
    > "$console" 2>&1 < /dev/null &
  CONTAINER_NSPAWN=""
  CONTAINER_LEADER=""
  local deadline=$((SECONDS + 30)) pid
  while ((SECONDS < deadline)); do
    # unshare execs bash, which execs nspawn: one process id throughout.
    pid=$!
    if [[ $(cat "/proc/$pid/comm" 2> /dev/null) == systemd-nspawn ]]; then
      CONTAINER_NSPAWN=$pid
      CONTAINER_LEADER=$(pgrep -P "$pid" 2> /dev/null | head -n 1)
      [[ -n $CONTAINER_LEADER && $(cat "/proc/$CONTAINER_LEADER/comm" 2> /dev/null) == systemd ]] && break
      CONTAINER_LEADER=""
    fi
    kill -0 "$!" 2> /dev/null || { container_log "nspawn ended: $(tail -n 5 "$console")"; return 1; }
    sleep 0.1
  done
  [[ -n $CONTAINER_LEADER ]] || { container_log "the container did not start: $(tail -n 5 "$console")"; return 1; }
  CONTAINER_ROOTFS=/proc/$CONTAINER_LEADER/root
  # Until the container's systemd listens on its bus, systemctl answers at once
  # with nothing (seen on a loaded machine): asked again until it answers.
  local state="" asked_until=$((SECONDS + 90))
  while [[ -z $state ]] && ((SECONDS < asked_until)) && kill -0 "$CONTAINER_LEADER" 2> /dev/null; do
    state=$(timeout 90 nsenter --target "$CONTAINER_LEADER" --all -- systemctl is-system-running --wait 2> /dev/null)
    [[ -n $state ]] || sleep 0.2
  done
  [[ $state == running || $state == degraded ]] || {
    container_log "its systemd did not finish starting ($state): $(tail -n 5 "$console")"
    return 1
  }
}

# container_exec COMMAND...: runs COMMAND in the container as root, with a
# clean environment; its status.
container_exec() {
  nsenter --target "$CONTAINER_LEADER" --all -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}

# container_stop: powers the container off as its systemd does on SIGTERM,
# SIGKILL after 30 s. Safe to repeat.
container_stop() {
  [[ -n ${CONTAINER_NSPAWN:-} ]] || return 0
  kill -TERM "$CONTAINER_NSPAWN" 2> /dev/null || true
  local deadline=$((SECONDS + 30))
  while kill -0 "$CONTAINER_NSPAWN" 2> /dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  if kill -0 "$CONTAINER_NSPAWN" 2> /dev/null; then
    [[ -n ${CONTAINER_LEADER:-} ]] && kill -KILL "$CONTAINER_LEADER" 2> /dev/null
    kill -KILL "$CONTAINER_NSPAWN" 2> /dev/null || true
  fi
  wait "$CONTAINER_NSPAWN" 2> /dev/null || true
  CONTAINER_NSPAWN=""
  CONTAINER_LEADER=""
}

# container_sweep PREFIX: ends the containers that killed runs left behind:
# those whose machine name is PREFIX followed by the process id of a run that
# no longer exists. Never fails.
container_sweep() {
  local prefix=$1 pid args owner child
  for pid in $(pgrep -x systemd-nspawn 2> /dev/null); do
    args=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null) || continue
    [[ $args =~ --machine=$prefix([0-9]+)( |$) ]] || continue
    owner=${BASH_REMATCH[1]}
    kill -0 "$owner" 2> /dev/null && continue
    for child in $(pgrep -P "$pid" 2> /dev/null); do kill -KILL "$child" 2> /dev/null || true; done
    kill -KILL "$pid" 2> /dev/null || true
  done
  return 0
}

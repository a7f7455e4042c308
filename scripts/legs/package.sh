#!/usr/bin/env bash
# Package leg: builds the Debian packages from a clean copy of the tree (tracked
# and new files, no build directories) and checks them as a user would meet them:
#   - lintian on the build, desktop-file-validate, appstreamcli validate --no-net
#     and man --warnings on the files in the packages;
#   - the program unpacked with dpkg -x into a temporary root: --help, then pair
#     and run against the unpacked service simulator (with a printer simulator and
#     a label printed), and the desktop on the offscreen platform, which must load
#     its logo from the unpacked data directory; all of it inside network
#     namespaces this leg makes (the agent broadcasts discovery) and a throw-away
#     keyring;
#   - dpkg -i of both packages inside a Debian system of the leg's own, booted by
#     systemd-nspawn over a cached root (scripts/lib/container.sh) in network
#     namespaces the leg makes: the files where the metadata says,
#     systemd-analyze verify of both units and security of the system unit (its
#     exposure at most 2.0); then the system service as an administrator meets
#     it: `service pair` against the simulator, `systemctl enable --now`, a
#     label printed with nobody signed in, `status` of a local user and
#     `service status`, `systemctl stop` while the printer holds a PDF (the job
#     reported unknown), `service remove`; then purge and nothing left behind.
#     The host's own packages, units and /etc are never touched.
# Needs root (namespaces, the container); skipped with a message otherwise,
# except under CI=true, where that is a failure. A killed run's containers and
# namespaces are swept by the next run.
# MARROWFEN_CMAKE_ARGS goes to the package's CMake configure; with CCACHE_DIR set
# and ccache present, ccache is used as the compiler launcher.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
# Its own output directory inside the build tree, never taken from the environment:
# the leg empties it as root.
OUT=$ROOT/build/package
source "$ROOT/scripts/lib/netns.sh"
source "$ROOT/scripts/lib/leg.sh"
source "$ROOT/scripts/lib/container.sh"

say() { printf 'package: [%3d s] %s\n' "$SECONDS" "$*"; }
fail() { say "FAILED: $*" >&2; exit 1; }

if [[ ${1:-} != --inner ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    leg_skip "package leg" "needs root (network namespaces for the program's discovery, dpkg -i)"
    exit
  fi

  leg_install debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream systemd man-db strace bash-completion \
    systemd-container debootstrap imagemagick |
    sed 's/^/package: /' || fail "cannot install the tools"
  # What killed runs of this leg left: their containers, then their namespaces.
  container_sweep mfpkg-
  netns_sweep mfpkg-agent- mfpkg-printer- mfpkgc-agent- mfpkgc-printer-

  # ---- build from a clean copy of the tree ----
  rm -rf "$OUT"
  mkdir -p "$OUT/tree"
  if git -C "$ROOT" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
      tar -C "$ROOT" --null --no-recursion --ignore-failed-read -T - -cf - 2> /dev/null | tar -C "$OUT/tree" -xf -
  else
    tar -C "$ROOT" --exclude=./build --exclude='./build-*' --exclude=./out -cf - . | tar -C "$OUT/tree" -xf -
  fi
  ( cd "$OUT/tree" && dpkg-checkbuilddeps ) || fail "build dependencies missing (bash scripts/install-deps.sh)"

  CMAKE_ARGS=${MARROWFEN_CMAKE_ARGS:-}
  if [[ -n ${CCACHE_DIR:-} ]] && command -v ccache > /dev/null; then
    CMAKE_ARGS+=" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
  say "building the packages (log: $OUT/build.log)"
  start=$SECONDS
  if ! ( cd "$OUT/tree" && MARROWFEN_CMAKE_ARGS=$CMAKE_ARGS DEB_BUILD_OPTIONS="parallel=$(nproc)" \
           dpkg-buildpackage -us -uc -b ) > "$OUT/build.log" 2>&1; then
    tail -n 40 "$OUT/build.log" >&2
    fail "dpkg-buildpackage"
  fi
  say "built in $((SECONDS - start)) s: $(cd "$OUT" && echo *.deb)"
  MAIN_DEB=$(ls "$OUT"/marrowfen-connect_*.deb)
  SIM_DEB=$(ls "$OUT"/marrowfen-connect-simulators_*.deb)
  VERSION=$(dpkg-deb -f "$MAIN_DEB" Version)
  [[ $VERSION == "$(sed -n 's/^project(MarrowfenConnect VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")" ]] ||
    fail "package version $VERSION is not the program's"

  # ---- static checks ----
  say "lintian"
  lintian --fail-on error,warning --display-info "$OUT"/*.changes | tee "$OUT/lintian.log" ||
    fail "lintian reported errors or warnings"

  UNPACKED=$OUT/unpacked
  dpkg -x "$MAIN_DEB" "$UNPACKED"
  dpkg -x "$SIM_DEB" "$UNPACKED"
  DESKTOP_FILE=$UNPACKED/usr/share/applications/com.quenmark.MarrowfenConnect.desktop
  METAINFO=$UNPACKED/usr/share/metainfo/com.quenmark.MarrowfenConnect.metainfo.xml
  say "desktop-file-validate, appstreamcli validate, man --warnings"
  desktop-file-validate "$DESKTOP_FILE" || fail "desktop-file-validate"
  [[ -z $(desktop-file-validate "$DESKTOP_FILE") ]] || fail "desktop-file-validate has remarks"
  appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli validate"
  grep -q "<release version=\"$VERSION\"" "$METAINFO" || fail "AppStream release is not $VERSION"
  for page in "$UNPACKED"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [[ -z $warnings ]] || fail "man --warnings $(basename "$page"): $warnings"
  done

  # ---- the unpacked program ----
  # The tree the packages were built from goes away, so nothing can come from it.
  rm -rf "$OUT/tree"
  CONNECT=$UNPACKED/usr/bin/marrowfen-connect
  "$CONNECT" --help > "$OUT/help.txt" || fail "--help ended with $?"
  grep -q "usage: marrowfen-connect" "$OUT/help.txt" || fail "--help printed no usage"

  AGENT_NS=mfpkg-agent-$$
  PRINTER_NS=mfpkg-printer-$$
  cleanup() {
    local status=$?
    netns_cleanup "$AGENT_NS" "$PRINTER_NS"
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  netns_pair "$AGENT_NS" "$PRINTER_NS" mfpkg-a$$ mfpkg-p$$ 10.81.0.1/24 10.81.0.2/24 ||
    fail "cannot create network namespaces"
  say "pair, run and the desktop from $UNPACKED, in namespace $AGENT_NS"
  UNPACKED=$UNPACKED OUT=$OUT PRINTER_NS=$PRINTER_NS \
    ip netns exec "$AGENT_NS" bash scripts/with-keyring.sh bash "$ROOT/scripts/legs/package.sh" --inner
  netns_cleanup "$AGENT_NS" "$PRINTER_NS"
  trap - EXIT INT TERM

  # ---- installed in a booted Debian system, the system service run by its systemd ----
  # A system-wide install happens only in a system of the leg's own: a
  # container booted by systemd-nspawn over a cached Debian root (made once
  # from the machine's mirror with the packages' dependencies), inside network
  # namespaces the leg makes, its changes in memory only.
  DEPS=$(for deb in "$MAIN_DEB" "$SIM_DEB"; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u | tr '\n' ' ')
  start=$SECONDS
  CROOT=$(container_root "$DEPS") || fail "cannot make the container's root"
  say "container root ready in $((SECONDS - start)) s: $CROOT"
  SHARE=$OUT/container-share
  mkdir -p "$SHARE"
  cp "$MAIN_DEB" "$SIM_DEB" "$SHARE/"
  C_AGENT_NS=mfpkgc-agent-$$
  C_PRINTER_NS=mfpkgc-printer-$$
  SVC=$OUT/service-run
  mkdir -p "$SVC/printed"
  SIM_PIDS=()
  end_container_world() {
    container_stop
    # The slow printer may still hold its stalled answer: no waiting for it.
    netns_cleanup "$C_AGENT_NS" "$C_PRINTER_NS"
    wait "${SIM_PIDS[@]}" 2> /dev/null || true
  }
  cleanup_container() {
    local status=$?
    end_container_world
    exit "$status"
  }
  trap cleanup_container EXIT
  trap 'exit 130' INT TERM
  netns_pair "$C_AGENT_NS" "$C_PRINTER_NS" mfpkc-a$$ mfpkc-p$$ 10.82.0.1/24 10.82.0.2/24 ||
    fail "cannot create network namespaces"
  start=$SECONDS
  container_boot "mfpkg-$$" "$CROOT" "$C_AGENT_NS" "$SHARE" || fail "the container did not boot"
  say "container booted in $((SECONDS - start)) s"
  R=$CONTAINER_ROOTFS
  in_container() { container_exec "$@"; }

  say "dpkg -i (in the container)"
  in_container dpkg -i /mnt/shared/"$(basename "$MAIN_DEB")" /mnt/shared/"$(basename "$SIM_DEB")" \
    > "$OUT/install.log" 2>&1 || { cat "$OUT/install.log" >&2; fail "dpkg -i"; }
  in_container dpkg -L marrowfen-connect marrowfen-connect-simulators | grep -v '^$' | sort -u > "$OUT/files.txt"
  while read -r path; do
    [[ -e $R$path ]] || fail "$path is listed by the package but missing"
  done < "$OUT/files.txt"
  [[ $(in_container sh -c 'command -v marrowfen-connect') == /usr/bin/marrowfen-connect ]] ||
    fail "marrowfen-connect is not on PATH"
  in_container marrowfen-connect --help > /dev/null || fail "marrowfen-connect --help"
  in_container marrowfen-service-sim --help > /dev/null || fail "marrowfen-service-sim --help"
  in_container marrowfen-printer-sim --help > /dev/null || fail "marrowfen-printer-sim --help"
  DESKTOP_FILE=$R/usr/share/applications/com.quenmark.MarrowfenConnect.desktop
  # What the metadata names must be there: the desktop entry's program and icon,
  # AppStream's launchable, the units' programs, the manual page and the logo.
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$DESKTOP_FILE")
  in_container sh -c "test -x \"\$(command -v '$exec_program')\"" || fail "Exec=$exec_program is not a program"
  icon=$(sed -n 's/^Icon=//p' "$DESKTOP_FILE")
  for size in 16 22 24 32 48 64 128 256; do
    icon_file=$R/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [[ $(identify -format '%wx%h' "$icon_file") == "${size}x${size}" ]] || fail "$icon_file is not ${size}x${size}"
  done
  launchable=$(sed -n 's/.*<launchable type="desktop-id">\(.*\)<\/launchable>.*/\1/p' \
    "$R/usr/share/metainfo/com.quenmark.MarrowfenConnect.metainfo.xml")
  [[ -f $R/usr/share/applications/$launchable ]] || fail "AppStream launchable $launchable is missing"
  [[ -f $R/usr/share/man/man1/marrowfen-connect.1.gz ]] || fail "no manual page marrowfen-connect(1)"
  [[ -f $R/usr/share/marrowfen-connect/assets/marrowfen-connect-logo.png ]] || fail "the logo is not installed"
  COMPLETION=$R/usr/share/bash-completion/completions/marrowfen-connect
  [[ -f $COMPLETION ]] || fail "no bash completion"
  complete_line() {
    COMPLETION=$COMPLETION bash -c 'source /usr/share/bash-completion/bash_completion; source "$COMPLETION"
      read -ra COMP_WORDS <<< "$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$1; COMP_POINT=${#1}
      _marrowfen_connect; echo "${COMPREPLY[*]}"' _ "$1" 2> /dev/null
  }
  [[ $(complete_line "marrowfen-connect pair --c") == --code ]] || fail "bash completion of 'pair --c' is not --code"
  [[ $(complete_line "marrowfen-connect service st") == status ]] ||
    fail "bash completion of 'service st' is not status"

  USER_UNIT=/usr/lib/systemd/user/marrowfen-connect.service
  SYSTEM_UNIT=/lib/systemd/system/marrowfen-connect.service
  say "systemd-analyze verify and security (the container's systemd)"
  verify=$(in_container sh -c "mkdir -p /tmp/runtime && XDG_RUNTIME_DIR=/tmp/runtime \
    systemd-analyze verify --man=no --user $USER_UNIT 2>&1 && systemd-analyze verify --man=no $SYSTEM_UNIT 2>&1") ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
  grep -qx "ExecStart=/usr/bin/marrowfen-connect run" "$R$USER_UNIT" ||
    fail "the user unit does not run /usr/bin/marrowfen-connect run"
  grep -qx "ExecStart=/usr/libexec/marrowfen-connect/marrowfen-connect-agent service run" "$R$SYSTEM_UNIT" ||
    fail "the system unit does not run the program without the desktop"
  # No core file of the token, and the hardening a user unit can have (verified above).
  for setting in LimitCORE=0 UMask=0077 NoNewPrivileges=yes LockPersonality=yes RestrictRealtime=yes \
    SystemCallArchitectures=native "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" \
    MemoryDenyWriteExecute=yes; do
    grep -qxF "$setting" "$R$USER_UNIT" || fail "the user unit lacks $setting"
    grep -qxF "$setting" "$R$SYSTEM_UNIT" || fail "the system unit lacks $setting"
  done
  in_container systemd-analyze security --no-pager marrowfen-connect.service > "$OUT/security.txt" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for marrowfen-connect.service: \([0-9.]*\).*/\1/p' "$OUT/security.txt")
  [[ -n $exposure ]] || fail "systemd-analyze security gave no figure: $(tail -n 3 "$OUT/security.txt")"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the system unit's exposure is $exposure, above 2.0"
  say "system unit: exposure level $exposure"
  # Nobody's session has the user unit enabled by the package, and the system
  # unit is neither enabled nor started by it.
  [[ -z $(find "$R/etc/systemd/user" -name marrowfen-connect.service 2> /dev/null) ]] || fail "the user unit was enabled"
  [[ $(in_container systemctl is-enabled marrowfen-connect.service) == disabled ]] || fail "the system unit was enabled"
  [[ $(in_container systemctl is-active marrowfen-connect.service) == inactive ]] || fail "the system unit was started"

  # ---- the system service: enrolled, started, printing with nobody signed in, stopped, removed ----
  say "the system service: pair, start, print, status, stop while the printer holds a PDF, remove"
  ip netns exec "$C_AGENT_NS" "$UNPACKED/usr/bin/marrowfen-service-sim" --port 0 --port-file "$SVC/service.port" \
    --hold 2 > "$SVC/service.log" 2>&1 &
  SIM_PIDS+=($!)
  for printer in "Package Printer:8100" "Slow Printer:8101:--delay 60"; do
    IFS=: read -r name port extra <<< "$printer"
    # shellcheck disable=SC2086
    ip netns exec "$C_PRINTER_NS" "$UNPACKED/usr/bin/marrowfen-printer-sim" --name "$name" --http-port "$port" \
      --share-udp-port --output "$SVC/printed" $extra > "$SVC/printer-$port.log" 2>&1 &
    SIM_PIDS+=($!)
  done
  wait_until() {  # wait_until SECONDS COMMAND...
    local deadline=$((SECONDS + $1)); shift
    until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
  }
  wait_until 10 test -s "$SVC/service.port" || fail "the service simulator did not start"
  SERVICE=http://127.0.0.1:$(cat "$SVC/service.port")
  sim() { ip netns exec "$C_AGENT_NS" "$UNPACKED/usr/bin/marrowfen-service-sim" "$@" --admin "$SERVICE"; }

  in_container marrowfen-connect service pair --server "$SERVICE" --code DEMO-PAIR --name package-service \
    > "$SVC/pair.txt" 2>&1 || fail "service pair: $(cat "$SVC/pair.txt")"
  grep -q "^Paired with Demo Warehouse as agent" "$SVC/pair.txt" || fail "service pair printed: $(cat "$SVC/pair.txt")"
  grep -q "systemctl enable --now marrowfen-connect" "$SVC/pair.txt" || fail "service pair said: $(cat "$SVC/pair.txt")"
  [[ $(stat -c %a "$R/etc/marrowfen-connect/config.json") == 600 ]] || fail "config.json is not root's only"
  [[ $(stat -c %a "$R/etc/credstore.encrypted/marrowfen-connect.token") == 600 ]] || fail "the credential is not root's only"
  TOKEN=$(in_container systemd-creds decrypt --name=marrowfen-connect.token \
    /etc/credstore.encrypted/marrowfen-connect.token - 2> /dev/null) || fail "the credential does not open"
  [[ -n $TOKEN ]] || fail "the credential is empty"
  ! grep -rqF -- "$TOKEN" "$R/etc/marrowfen-connect" "$R/etc/credstore.encrypted" || fail "the token is in a file in clear"

  in_container systemctl enable --now marrowfen-connect.service > "$SVC/enable.log" 2>&1 ||
    fail "systemctl enable --now: $(cat "$SVC/enable.log"; in_container journalctl -u marrowfen-connect --no-pager | tail -n 20)"
  MAINPID=$(in_container systemctl show -p MainPID --value marrowfen-connect.service)
  uid=$(in_container awk '/^Uid:/ { print $2 }' "/proc/$MAINPID/status")
  ((uid >= 61184 && uid <= 65519)) || fail "the service runs as uid $uid, not a dynamic user's"
  [[ -z $(in_container loginctl list-sessions --no-legend 2> /dev/null) ]] || fail "someone is signed in"
  SNAPSHOT=$R/run/marrowfen-connect/status.json
  wait_until 30 grep -q '"printer_count": 2' "$SNAPSHOT" || fail "the service's snapshot lists no printers: $(cat "$SNAPSHOT")"
  [[ $(stat -c %a "$SNAPSHOT") == 644 ]] || fail "the snapshot is not readable by local users"

  # Its idle memory, against the desktop-linked program doing the same (for a
  # few seconds, before any job, so the two do not share one).
  sleep 3
  rss_of() { in_container awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
  SERVICE_RSS=$(rss_of "$MAINPID")
  in_container systemd-run --quiet --unit=mfpkg-desktop-linked -p Type=notify -p NotifyAccess=main -p DynamicUser=yes \
    -p RuntimeDirectory=mfpkg-desktop-linked -p LoadCredential=config.json:/etc/marrowfen-connect/config.json \
    -p LoadCredentialEncrypted=marrowfen-connect.token:/etc/credstore.encrypted/marrowfen-connect.token \
    /usr/bin/marrowfen-connect service run > /dev/null 2>&1 || fail "the desktop-linked program did not start as the service"
  sleep 3
  LINKED_RSS=$(rss_of "$(in_container systemctl show -p MainPID --value mfpkg-desktop-linked.service)")
  in_container systemctl stop mfpkg-desktop-linked.service
  say "idle RSS as the system service: ${SERVICE_RSS} MiB without Qt (marrowfen-connect-agent), ${LINKED_RSS} MiB linking the desktop (marrowfen-connect)"

  bash "$ROOT/scripts/make-sample-label.sh" "$SVC/label.pdf" "SVC-0001"
  sim enqueue --file "$SVC/label.pdf" --filename label.pdf --printer-key "http://10.82.0.2:8100|Package Printer" \
    > "$SVC/job1.json" || fail "cannot queue a job"
  sim jobs --id 1 --wait-state succeeded --timeout 60 > /dev/null ||
    fail "the service did not print: $(in_container journalctl -u marrowfen-connect --no-pager | tail -n 20)"
  cmp -s "$SVC/label.pdf" "$(ls "$SVC"/printed/*.pdf | head -n 1)" || fail "the printed PDF differs"
  wait_until 10 grep -q '"status": "succeeded"' "$SNAPSHOT" || fail "the snapshot has no outcome"

  # `status` of a local user who never signed in: the computer prints through the service.
  in_container useradd --create-home clerk
  in_container runuser -u clerk -- marrowfen-connect status > "$SVC/status.txt" 2>&1 ||
    fail "status as a local user ended with $?: $(cat "$SVC/status.txt")"
  grep -q "^ok       unattended  the system service prints for Demo Warehouse" "$SVC/status.txt" ||
    fail "status as a local user: $(cat "$SVC/status.txt")"
  in_container marrowfen-connect service status > "$SVC/service-status.txt" 2>&1 ||
    fail "service status ended with $?: $(cat "$SVC/service-status.txt")"
  in_container journalctl -u marrowfen-connect --no-pager > "$SVC/journal.txt"
  grep -q "Starting Marrowfen Connect .* for Demo Warehouse" "$SVC/journal.txt" || fail "nothing in the journal"

  # systemctl stop while the printer holds a PDF: the job is reported unknown
  # and the service ends cleanly.
  sim enqueue --file "$SVC/label.pdf" --filename held.pdf --printer-key "http://10.82.0.2:8101|Slow Printer" \
    > "$SVC/job2.json" || fail "cannot queue a job"
  sim jobs --id 2 --wait-state printing --timeout 60 > /dev/null || fail "the held job did not reach the printer"
  wait_until 30 grep -q stalling "$SVC/printer-8101.log" || fail "the slow printer did not hold the job"
  start=$SECONDS
  in_container systemctl stop marrowfen-connect.service || fail "systemctl stop"
  say "systemctl stop took $((SECONDS - start)) s with a job at the printer"
  sim jobs --id 2 --wait-state unknown --timeout 10 > /dev/null || fail "the held job was not reported unknown"
  [[ $(in_container systemctl show -p Result --value marrowfen-connect.service) == success ]] ||
    fail "the service did not end cleanly"
  in_container journalctl -u marrowfen-connect --no-pager > "$SVC/journal.txt"
  grep -q "Stopping Marrowfen Connect." "$SVC/journal.txt" || fail "the service did not log its stop"

  in_container systemctl start marrowfen-connect.service || fail "systemctl start"
  in_container marrowfen-connect service remove > "$SVC/remove.txt" 2>&1 || fail "service remove: $(cat "$SVC/remove.txt")"
  grep -q "logged out at Marrowfen" "$SVC/remove.txt" || fail "service remove said: $(cat "$SVC/remove.txt")"
  [[ $(in_container systemctl is-enabled marrowfen-connect.service) == disabled ]] || fail "service remove left it enabled"
  [[ $(in_container systemctl is-active marrowfen-connect.service) == inactive ]] || fail "service remove left it running"
  [[ ! -e $R/etc/marrowfen-connect/config.json && ! -e $R/etc/credstore.encrypted/marrowfen-connect.token ]] ||
    fail "service remove left its enrolment"

  say "dpkg --purge (in the container)"
  in_container dpkg --purge marrowfen-connect marrowfen-connect-simulators > "$OUT/purge.log" 2>&1 ||
    { cat "$OUT/purge.log" >&2; fail "dpkg --purge"; }
  for p in marrowfen-connect marrowfen-connect-simulators; do
    status=$(in_container dpkg-query -W -f='${Status}' "$p" 2> /dev/null || true)
    [[ -z $status || $status == *not-installed ]] || fail "$p is still known to dpkg: $status"
  done
  while read -r path; do
    [[ -d $R$path ]] && continue  # directories shared with other packages stay
    [[ ! -e $R$path && ! -L $R$path ]] || fail "$path is left after purge"
  done < "$OUT/files.txt"
  for dir in /usr/share/marrowfen-connect /usr/share/doc/marrowfen-connect /usr/share/doc/marrowfen-connect-simulators \
    /usr/libexec/marrowfen-connect /etc/marrowfen-connect /var/lib/private/marrowfen-connect /var/lib/marrowfen-connect; do
    [[ ! -e $R$dir ]] || fail "$dir is left after purge"
  done
  start=$SECONDS
  end_container_world
  say "container powered off and namespaces deleted in $((SECONDS - start)) s"
  trap - EXIT INT TERM
  say "all checks passed"
  exit 0
fi

# ---- inside the agent's namespace, with a throw-away D-Bus session and keyring ----
CONNECT=$UNPACKED/usr/bin/marrowfen-connect
SERVICE_SIM=$UNPACKED/usr/bin/marrowfen-service-sim
PRINTER_SIM=$UNPACKED/usr/bin/marrowfen-printer-sim
RUN=$OUT/run
mkdir -p "$RUN/config" "$RUN/printed"
export MARROWFEN_CONNECT_CONFIG_DIR=$RUN/config
PIDS=()
trap 'for pid in "${PIDS[@]}"; do pkill -TERM -P "$pid" 2> /dev/null || true; kill "$pid" 2> /dev/null || true; done' EXIT
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}

"$SERVICE_SIM" --port 0 --port-file "$RUN/service.port" --hold 2 > "$RUN/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$RUN/service.port" || fail "the service simulator did not start"
SERVICE=http://127.0.0.1:$(cat "$RUN/service.port")
ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "Package Printer" --page-size 4x6 --output "$RUN/printed" \
  > "$RUN/printer.log" 2>&1 &
PIDS+=($!)

"$CONNECT" pair --server "$SERVICE" --code DEMO-PAIR --name package-test > "$RUN/pair.txt" ||
  fail "pair ended with $?"
grep -q "^Paired with Demo Warehouse as agent" "$RUN/pair.txt" || fail "pair printed: $(cat "$RUN/pair.txt")"

"$CONNECT" run > "$RUN/agent.log" 2>&1 &
AGENT=$!
PIDS+=($AGENT)
wait_for 30 grep -q "discovered 1 local printer" "$RUN/agent.log" || fail "run did not find the printer"
bash "$ROOT/scripts/make-sample-label.sh" "$RUN/label.pdf" "PKG-0001"
"$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$RUN/label.pdf" --filename label.pdf > "$RUN/job.json"
"$SERVICE_SIM" jobs --admin "$SERVICE" --id 1 --wait-state succeeded --timeout 60 > /dev/null ||
  fail "the label did not print"
cmp -s "$RUN/label.pdf" "$(ls "$RUN"/printed/*.pdf | head -n 1)" || fail "the printed PDF differs"
kill -INT "$AGENT"
status=0
wait "$AGENT" || status=$?
((status == 0)) || fail "run ended with $status after SIGINT"
grep -q "Stopping Marrowfen Connect." "$RUN/agent.log" || fail "run did not log its stop"
say "pair and run: a label printed, run ended with 0 on SIGINT"

# The desktop on the offscreen platform, signed in to nothing: it must open the
# logo from the unpacked data directory (the tree it was built from is gone).
LOGO=$UNPACKED/usr/share/marrowfen-connect/assets/marrowfen-connect-logo.png
QT_QPA_PLATFORM=offscreen MARROWFEN_CONNECT_CONFIG_DIR=$RUN/desktop-config \
  timeout -s KILL 120 strace -f -qq -e trace=openat -o "$RUN/desktop.trace" "$CONNECT" > "$RUN/desktop.log" 2>&1 &
TRACER=$!
PIDS+=($TRACER)
wait_for 60 grep -q "\"$LOGO\".* = [0-9]" "$RUN/desktop.trace" || fail "the desktop did not open $LOGO"
! grep -q "$OUT/tree" "$RUN/desktop.trace" || fail "the desktop looked into the tree it was built from"
sleep 1
# The first line of the trace is the desktop's own (the tracer keeps running while it does).
DESKTOP=$(awk 'NR == 1 { print $1 }' "$RUN/desktop.trace")
kill -0 "$DESKTOP" 2> /dev/null || fail "the desktop ended early: $(cat "$RUN/desktop.log")"
# strace blocks fatal signals while it traces a program it started itself
# (-o FILE PROG), so a signal to strace would wait for ever: end the desktop.
kill "$DESKTOP"
wait "$TRACER" 2> /dev/null || true
say "desktop: opened its logo from $LOGO"

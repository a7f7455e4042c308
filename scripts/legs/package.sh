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
#   - dpkg -i of both packages, the files where the metadata says, systemd-analyze
#     verify --user on the unit, then purge and nothing left behind.
# Needs root (namespaces, dpkg -i); skipped with a message otherwise, except
# under CI=true, where that is a failure. Refuses to run when marrowfen-connect
# is already installed: it only ever removes what it installed itself.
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

say() { printf 'package: [%3d s] %s\n' "$SECONDS" "$*"; }
fail() { say "FAILED: $*" >&2; exit 1; }

if [[ ${1:-} != --inner ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    leg_skip "package leg" "needs root (network namespaces for the program's discovery, dpkg -i)"
    exit
  fi

  leg_install debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream systemd man-db strace bash-completion |
    sed 's/^/package: /' || fail "cannot install the tools"

  for p in marrowfen-connect marrowfen-connect-simulators; do
    if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != "" &&
          $(dpkg-query -W -f='${Status}' "$p") != *not-installed ]]; then
      fail "$p is already installed here; this leg installs and purges its own copy, so remove that first"
    fi
  done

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

  # ---- installed with dpkg -i, then purged ----
  say "dpkg -i"
  INSTALLED=0
  purge() {
    local status=$?
    if ((INSTALLED)); then
      dpkg --purge marrowfen-connect marrowfen-connect-simulators > "$OUT/purge.log" 2>&1 || true
    fi
    exit "$status"
  }
  trap purge EXIT
  trap 'exit 130' INT TERM
  INSTALLED=1
  dpkg -i "$MAIN_DEB" "$SIM_DEB" > "$OUT/install.log" 2>&1 || { cat "$OUT/install.log" >&2; fail "dpkg -i"; }
  dpkg -L marrowfen-connect marrowfen-connect-simulators | grep -v '^$' | sort -u > "$OUT/files.txt"
  while read -r path; do
    [[ -e $path ]] || fail "$path is listed by the package but missing"
  done < "$OUT/files.txt"
  [[ $(command -v marrowfen-connect) == /usr/bin/marrowfen-connect ]] || fail "marrowfen-connect is not on PATH"
  marrowfen-connect --help > /dev/null
  marrowfen-service-sim --help > /dev/null
  marrowfen-printer-sim --help > /dev/null
  DESKTOP_FILE=/usr/share/applications/com.quenmark.MarrowfenConnect.desktop
  # What the metadata names must be there: the desktop entry's program and icon,
  # AppStream's launchable, the unit's program, the manual page and the logo.
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$DESKTOP_FILE")
  [[ -x $(command -v "$exec_program") ]] || fail "Exec=$exec_program is not a program"
  icon=$(sed -n 's/^Icon=//p' "$DESKTOP_FILE")
  for size in 16 22 24 32 48 64 128 256; do
    icon_file=/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [[ $(identify -format '%wx%h' "$icon_file") == "${size}x${size}" ]] || fail "$icon_file is not ${size}x${size}"
  done
  launchable=$(sed -n 's/.*<launchable type="desktop-id">\(.*\)<\/launchable>.*/\1/p' \
    /usr/share/metainfo/com.quenmark.MarrowfenConnect.metainfo.xml)
  [[ -f /usr/share/applications/$launchable ]] || fail "AppStream launchable $launchable is missing"
  [[ $(man -w marrowfen-connect) == /usr/share/man/man1/marrowfen-connect.1.gz ]] || fail "man -w marrowfen-connect"
  [[ -f /usr/share/marrowfen-connect/assets/marrowfen-connect-logo.png ]] || fail "the logo is not installed"
  [[ -f /usr/share/bash-completion/completions/marrowfen-connect ]] || fail "no bash completion"
  [[ $(bash -c 'source /usr/share/bash-completion/bash_completion;
                source /usr/share/bash-completion/completions/marrowfen-connect;
                COMP_WORDS=(marrowfen-connect pair --c); COMP_CWORD=2; COMP_LINE="marrowfen-connect pair --c";
                COMP_POINT=${#COMP_LINE}; _marrowfen_connect; echo "${COMPREPLY[*]}"' 2> /dev/null) == --code ]] ||
    fail "bash completion of 'pair --c' is not --code"
  UNIT=/usr/lib/systemd/user/marrowfen-connect.service
  say "systemd-analyze verify --user"
  verify=$(XDG_RUNTIME_DIR=$(mktemp -d "$OUT/runtime.XXXX") systemd-analyze verify --user "$UNIT" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
  grep -qx "ExecStart=/usr/bin/marrowfen-connect run" "$UNIT" || fail "the unit does not run /usr/bin/marrowfen-connect run"
  # No core file of the token, and the hardening a user unit can have (verified above).
  for setting in LimitCORE=0 UMask=0077 NoNewPrivileges=yes LockPersonality=yes RestrictRealtime=yes \
    SystemCallArchitectures=native "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" \
    MemoryDenyWriteExecute=yes; do
    grep -qxF "$setting" "$UNIT" || fail "the unit lacks $setting"
  done
  # Nobody's session has it enabled by the package.
  [[ -z $(find /etc/systemd/user -name marrowfen-connect.service 2> /dev/null) ]] || fail "the unit was enabled"

  say "dpkg --purge"
  dpkg --purge marrowfen-connect marrowfen-connect-simulators > "$OUT/purge.log" 2>&1 ||
    { cat "$OUT/purge.log" >&2; fail "dpkg --purge"; }
  INSTALLED=0
  for p in marrowfen-connect marrowfen-connect-simulators; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2> /dev/null || true)
    [[ -z $status || $status == *not-installed ]] || fail "$p is still known to dpkg: $status"
  done
  while read -r path; do
    [[ -d $path ]] && continue  # directories shared with other packages stay
    [[ ! -e $path && ! -L $path ]] || fail "$path is left after purge"
  done < "$OUT/files.txt"
  for dir in /usr/share/marrowfen-connect /usr/share/doc/marrowfen-connect /usr/share/doc/marrowfen-connect-simulators; do
    [[ ! -e $dir ]] || fail "$dir is left after purge"
  done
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

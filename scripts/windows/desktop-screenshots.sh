#!/usr/bin/env bash
# The installed Windows desktop under Wine and Xvfb with the real windows
# platform, end to end: installs the setup program silently into a fresh
# WINEPREFIX, starts the desktop from where the Start menu entry points, signs
# in through the form against the Linux service simulator (an account with two
# warehouses, so the warehouse dialog shows), lets the Linux printer simulator
# answer discovery, prints one label and checks it arrived byte for byte, lets
# jobs of every status reach the recent jobs (failed: no such printer; unknown:
# its printing report met an outage and it was handed out again; printing: a
# second printer that takes its time), prints a test label with Alt+T, is
# stopped by a 401 and shows why, opens the tray menu and quits through it;
# then the same window at 200 % scale. Screenshots:
#   1-sign-in.png  2-warehouse.png  3-connected.png (printers, jobs of each
#   status)  4-test-label.png (the screen, with the tray's notification)
#   5-stopped.png (the reason)  6-tray-menu.png  7-connected-200-percent.png
# and timings (start to window, the desktop's memory) in timings.txt, into
# build/windows-screenshots/ or MARROWFEN_SCREENSHOTS_DIR (inside build/; it is
# emptied first). Needs root: the desktop broadcasts discovery, so it runs only
# inside two network namespaces made here and deleted afterwards (the desktop,
# its wineserver and the service in one, the printer in the other); namespaces
# left by a killed run are swept first. Xvfb picks a free display of its own.
#
#   bash scripts/windows/desktop-screenshots.sh SETUP.exe SERVICE_SIM PRINTER_SIM
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
source "$ROOT/scripts/lib/netns.sh"

if [[ "${1:-}" != "--inner" ]]; then
  [[ $# -eq 3 ]] || { echo "usage: $0 SETUP.exe SERVICE_SIM PRINTER_SIM" >&2; exit 2; }
  SHOTS=$(realpath -m -- "${MARROWFEN_SCREENSHOTS_DIR:-$ROOT/build/windows-screenshots}")
  BUILD_TREE=$(realpath -m -- "$ROOT/build")
  if [[ $SHOTS != "$BUILD_TREE"/?* ]]; then
    echo "windows screenshots: refusing to write to $SHOTS: the screenshots go inside $BUILD_TREE" >&2
    exit 2
  fi
  [[ $(id -u) -eq 0 ]] || { echo "windows screenshots: needs root for the network namespaces" >&2; exit 2; }
  rm -rf -- "$SHOTS"
  mkdir -p -- "$SHOTS"
  netns_sweep mfwdesk- mfwdesk-printer-
  DESK_NS=mfwdesk-$$
  PRINTER_NS=mfwdesk-printer-$$
  cleanup() {
    local status=$?
    netns_cleanup "$DESK_NS" "$PRINTER_NS"
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  netns_pair "$DESK_NS" "$PRINTER_NS" mfwd-a$$ mfwd-p$$ 10.81.0.1/24 10.81.0.2/24
  ip netns exec "$DESK_NS" bash "$ROOT/scripts/windows/desktop-screenshots.sh" --inner \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$SHOTS" "$PRINTER_NS"
  echo "windows screenshots: saved in $SHOTS"
  ls -1 "$SHOTS"/*.png
  exit 0
fi

# ---- inside the desktop's namespace ----
SETUP=$2 SERVICE_SIM=$3 PRINTER_SIM=$4 OUT=$5 PRINTER_NS=$6
LOADER=${WINE_LOADER:-/usr/lib/wine/wine64}
SERVER=$(dirname "$LOADER")/wineserver
export WINEPREFIX=$OUT/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir -p "$OUT/config" "$OUT/printed" "$WINEPREFIX"
PIDS=()
finish() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$SERVER" -k 2>/dev/null || true
  "$SERVER" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT

say() { printf 'windows screenshots: %s\n' "$*"; }
fail() { say "$*" >&2; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1; }
shot_window() {  # FILE TITLE: the window with its frame-less border, as Wine draws it
  local id
  id=$(window_id "$2")
  [[ -n "$id" ]] || fail "no window \"$2\" for $1"
  import -window "$id" "$OUT/$1"
  say "saved $1"
}

Xvfb -displayfd 3 -screen 0 1920x1400x24 -nolisten tcp 3> "$OUT/xvfb.display" > "$OUT/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q '^[0-9][0-9]*$' "$OUT/xvfb.display" || fail "Xvfb did not start: $(cat "$OUT/xvfb.log")"
export DISPLAY=:$(cat "$OUT/xvfb.display")
wait_for 10 xdpyinfo || fail "Xvfb on $DISPLAY does not answer"
say "Xvfb on display $DISPLAY"
trayer --edge bottom --align right --widthtype request --height 30 --transparent false \
  --tint 0x2b3035 --SetDockType true > "$OUT/trayer.log" 2>&1 &
PIDS+=($!)

# Wine's sockets are the wineserver's: it starts here, in this namespace.
"$SERVER" -p
"$LOADER" wineboot -i > /dev/null 2>&1 || fail "wineboot"
"$LOADER" "$SETUP" /S || fail "the silent install failed"
PROGRAMS=$("$LOADER" cmd /c echo '%LOCALAPPDATA%' 2>/dev/null | tr -d '\r')'\Programs\Marrowfen Connect'
DESKTOP_EXE="$PROGRAMS\\bin\\marrowfen-connect-desktop.exe"
say "installed in $PROGRAMS"

"$SERVICE_SIM" --port 0 --port-file "$OUT/service.port" --hold 5 > "$OUT/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$OUT/service.port" || fail "the service simulator did not start"
SERVICE=http://127.0.0.1:$(cat "$OUT/service.port")
ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "Dock Label Printer" --page-size 4x6 --share-udp-port \
  --output "$OUT/printed" > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
# A second printer service beside it that holds each PDF a while before it answers.
ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "Yard Printer" --page-size A6 --share-udp-port --http-port 8101 \
  --delay 12 --output "$OUT/printed-yard" > "$OUT/printer-yard.log" 2>&1 &
PIDS+=($!)

start_desktop() {  # [PROGRAM]: the desktop program unless given
  local begin=$EPOCHREALTIME
  MARROWFEN_SERVER_URL=$SERVICE MARROWFEN_CONNECT_CONFIG_DIR="Z:${OUT//\//\\}\\config" \
    "$LOADER" "${1:-$DESKTOP_EXE}" > "$OUT/desktop.log" 2>&1 &
  DESKTOP=$!
  PIDS+=($DESKTOP)
  wait_for 60 bash -c "xdotool search --onlyvisible --name '^Marrowfen Connect\$' | grep -q ." ||
    fail "the desktop's window did not show: $(cat "$OUT/desktop.log")"
  STARTED_MS=$(awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
}
desktop_rss_mb() {  # the resident memory of the desktop's process, as Wine runs it
  local pid
  pid=$(pgrep -f 'marrowfen-connect-desktop.exe' | head -n 1)
  [[ -n "$pid" ]] && awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"
}

start_desktop
say "window shown $STARTED_MS ms after start"
echo "start to window shown (windows platform, Wine, prefix ready): $STARTED_MS ms" > "$OUT/timings.txt"
sleep 2
WINDOW=$(window_id '^Marrowfen Connect$')
xdotool windowactivate --sync "$WINDOW" 2>/dev/null || xdotool windowfocus "$WINDOW" 2>/dev/null || true
shot_window 1-sign-in.png '^Marrowfen Connect$'

# The e-mail field has the focus; Tab order: e-mail, password, computer name,
# check box, button.
xdotool type --delay 30 "multi@marrowfen.example"
xdotool key Tab
xdotool type --delay 30 "marrowfen-demo"
xdotool key Tab Tab Tab space
wait_for 30 bash -c "xdotool search --onlyvisible --name '^Choose a Warehouse\$' | grep -q ." ||
  fail "the warehouse dialog did not show"
sleep 1
shot_window 2-warehouse.png '^Choose a Warehouse$'
DIALOG=$(window_id '^Choose a Warehouse$')
xdotool windowactivate --sync "$DIALOG" 2>/dev/null || xdotool windowfocus "$DIALOG" 2>/dev/null || true
xdotool key Down
sleep 0.3
xdotool key Return
wait_for 30 test -s "$OUT/config/config.json" || fail "sign-in did not finish"
say "signed in through the window"

wait_for 60 bash -c "'$SERVICE_SIM' printers --admin '$SERVICE' | grep -q 'Yard Printer'" ||
  fail "the printers did not reach the service"
bash "$ROOT/scripts/make-sample-label.sh" "$OUT/label.pdf" "SHIP-2027-0026"
enqueue() { "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$OUT/label.pdf" --warehouse-id 2 "$@" > /dev/null; }
await_job() {  # ID STATE
  "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$1" --wait-state "$2" --timeout 60 > /dev/null ||
    fail "job $1 did not reach $2"
}
enqueue --filename shipping-label.pdf --copies 1
await_job 1 succeeded
printed=$(find "$OUT/printed" -type f -name "*.pdf" | head -n 1)
[[ -n "$printed" ]] && cmp -s "$printed" "$OUT/label.pdf" || fail "the printer did not receive the label as sent"
say "one label printed byte for byte"
sleep 3
echo "resident memory connected with two printers, after one job: $(desktop_rss_mb) MB" >> "$OUT/timings.txt"
# Jobs of each status. Failed: its printer is not on this network. Unknown to
# the desktop: its printing report meets an outage, so it is not printed, and
# the service hands it out again. Printing: the yard's printer takes its time.
enqueue --filename return-label.pdf --printer-key "http://10.81.0.9:8100|Returns Desk"
await_job 2 failed
"$SERVICE_SIM" fault --admin "$SERVICE" --kind 503 --count 1 --path /api/v1/agents/jobs/3/status > /dev/null
enqueue --filename pallet-label.pdf
wait_for 30 bash -c "'$SERVICE_SIM' faults --admin '$SERVICE' | grep -qx '\\[\\]'" || fail "job 3 met no outage"
"$SERVICE_SIM" requeue --admin "$SERVICE" --id 3 > /dev/null
await_job 3 succeeded
enqueue --filename yard-label.pdf --printer-key "http://10.81.0.2:8101|Yard Printer"
await_job 4 printing
sleep 2
shot_window 3-connected.png '^Marrowfen Connect$'
say "jobs of every status in the recent jobs"

# A test label from the keyboard (Alt+T: the chosen printer, the first listed);
# the tray tells its outcome.
xdotool windowactivate --sync "$WINDOW" 2>/dev/null || xdotool windowfocus "$WINDOW" 2>/dev/null || true
xdotool key alt+t
wait_for 30 bash -c "ls '$OUT/printed' | grep -q 'marrowfen-test-label.pdf\$'" || fail "the test label did not print"
sleep 2
import -window root "$OUT/4-test-label.png" && say "saved 4-test-label.png"
await_job 4 succeeded

# The service turns the agent away: the page says why, in words a clerk can act on.
"$SERVICE_SIM" fault --admin "$SERVICE" --kind status --status 401 --path /api/v1/agents/jobs/next > /dev/null
sleep 8
shot_window 5-stopped.png '^Marrowfen Connect$'

# The tray icon sits at the right end of the panel: right-click it for the menu.
# The menu opens with its bottom right corner at the pointer, above and left of
# the panel, over a patch of screen that nothing else draws on (a tooltip would
# show nearer the icon): the patch changes when the menu is up.
ICON_X=$(( $(xdotool getdisplaygeometry | cut -d' ' -f1) - 16 ))
ICON_Y=$(( $(xdotool getdisplaygeometry | cut -d' ' -f2) - 15 ))
menu_patch() { import -window root -crop "200x120+$((ICON_X - 304))+$((ICON_Y - 185))" rgb:- | md5sum; }
menu_changed() { [[ "$(menu_patch)" != "$1" ]]; }
open_tray_menu() {
  # Wine's tray under trayer may drop right-clicks on the icon for some
  # seconds (seen on two cores: most first right-clicks soon after the label
  # printed, none after waiting 8 s); a user would click again, and so does
  # this, twice at most, saying so. The pointer leaves the icon at once, onto
  # the menu's last entry, so that the icon's tooltip does not cover the menu.
  local before attempt
  before=$(menu_patch)
  for attempt in 1 2 3; do
    xdotool mousemove "$ICON_X" "$ICON_Y" click 3 mousemove "$((ICON_X - 40))" "$((ICON_Y - 12))"
    wait_for 5 menu_changed "$before" && { sleep 1; return 0; }
    say "the tray menu did not show after right-click $attempt"
  done
  import -window root "$OUT/tray-menu-missing.png"
  fail "the tray menu did not show after three right-clicks on the icon (screen in tray-menu-missing.png)"
}
tray_item() {  # OFFSET: click the menu entry that many pixels above the menu's bottom
  open_tray_menu
  xdotool mousemove "$((ICON_X - 40))" "$((ICON_Y - $1))"
  sleep 0.5
  xdotool click 1
  sleep 1
}

# The last entry, "Quit Marrowfen Connect", must end the program.
open_tray_menu
sleep 0.5
import -window root -crop 520x420+1400+980 "$OUT/6-tray-menu.png" && say "saved 6-tray-menu.png"
xdotool click 1
wait_for 15 bash -c "! kill -0 $DESKTOP" || fail "Quit from the tray menu did not end the program"
say "Quit from the tray menu ended the program"

# The console program without a command opens the same desktop; its tray's
# "Start at Login" enters the desktop program, which opens no console.
run_value() {
  "$LOADER" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Marrowfen Connect' 2>/dev/null |
    tr -d '\r' | sed -nE 's/^ +Marrowfen Connect +REG_SZ +//p'
}
# The service takes the agent again, so that this desktop runs as usual (a
# stopped one's notification would cover the menu's last entries).
"$SERVICE_SIM" clear-faults --admin "$SERVICE" > /dev/null
start_desktop "$PROGRAMS\bin\marrowfen-connect.exe"
say "the console program without a command opened the desktop's window"
sleep 2
tray_item 59  # Start at Login: off
[[ -z "$(run_value)" ]] || fail "unticking Start at Login left the Run value: $(run_value)"
tray_item 59  # and on again
[[ "$(run_value)" == "\"$DESKTOP_EXE\"" ]] ||
  fail "Start at Login from the console program's desktop wrote \"$(run_value)\", not the desktop program"
say "Start at Login from the console program's desktop enters the desktop program"
tray_item 15  # Quit
wait_for 15 bash -c "! kill -0 $DESKTOP" || fail "Quit did not end the console program's desktop"

# 200 %: the system's DPI at 192; a per-monitor aware program draws itself at
# that size instead of being stretched.
"$LOADER" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f > /dev/null 2>&1
"$SERVER" -k 2>/dev/null || true
"$SERVER" -w 2>/dev/null || true
"$SERVER" -p
start_desktop
sleep 4
shot_window 7-connected-200-percent.png '^Marrowfen Connect$'
tray_item 12  # Quit
wait_for 15 bash -c "! kill -0 $DESKTOP" || fail "Quit from the tray menu at 200 % did not end the program"
say "Quit from the tray menu at 200 % ended the program"
cat "$OUT/timings.txt"

#!/usr/bin/env bash
# Looks at the desktop as a user would: starts marrowfen-connect under Xvfb
# against the service and printer simulators, signs in through the form (an
# account with two warehouses, so the warehouse dialog shows), lets two printers
# answer discovery and jobs of every status reach the recent jobs, prints a
# test label from the keyboard, and saves screenshots:
#
#   1-sign-in.png         the sign-in page at start
#   2-warehouse.png       the warehouse dialog over the window
#   3-connected.png       the connected page with its printers and recent jobs of
#                         each status: succeeded, failed (no such printer),
#                         unknown (its first delivery, whose printing report met
#                         an outage, then handed out again) and printing (a
#                         printer that takes its time)
#   4-test-label.png      the same page after Alt+T printed a test label, with
#                         the tray's notification of its outcome
#   5-reconnecting.png    the same page while the service answers 503 (amber)
#   6-stopped.png         the same page once the service answers 401: red status,
#                         the reason in words a clerk can act on, and the tray's
#                         notification that the agent stopped
#   7-stopped-details.png the same with "Details" (Alt+D) open: the raw log
#   8-second-start.png    the window after a second start, which ended by itself
#   9-tray-menu.png       the tray menu opened on the icon, when trayer runs; then
#                         its "Quit Marrowfen Connect" must end the program
#   10-connected-200-percent.png
#                         the desktop started again at 200 % (QT_SCALE_FACTOR=2)
#                         on a screen of its own, with its printers
#   11-service.png        the desktop started beside the system service: a status
#                         snapshot in place (in a private /run of the desktop's
#                         own), so the service's page shows instead of the user's
#                         own agent, with its printers and recent jobs
#   12-service-stopped.png
#                         the same once the snapshot says the service stopped on a
#                         failure (the page follows it within its 2 s refresh);
#                         then the snapshot goes and the user's own agent resumes
#   tray-running.png, tray-reconnecting.png, tray-stopped.png
#                         the tray (trayer) with the program's icon in each state,
#                         when trayer runs
#   marrowfen-connect.log the desktop's log file, checked to hold the pane's
#                         lines and neither the password nor the token
#
# into build/desktop-screenshots/, or into MARROWFEN_SCREENSHOTS_DIR, which must
# lie inside the build tree (build/): the directory is emptied first. Needs
# root: the desktop's agent broadcasts discovery to 255.255.255.255, so it runs
# only inside private network namespaces that this script creates and deletes
# (the desktop and the service in one, the printer in another, joined by a veth
# pair); namespaces left behind by a killed run are swept at the start. Xvfb
# picks a free display of its own, so no keystroke reaches another X server.
#
#   sudo bash scripts/desktop-screenshots.sh
#   sudo BUILD_DIR=build/x MARROWFEN_SCREENSHOTS_DIR=build/x/shots bash scripts/desktop-screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/scripts/lib/netns.sh"

if [[ "${1:-}" != "--inner" ]]; then
  # The output directory is emptied: only a directory inside the build tree.
  SHOTS=$(realpath -m -- "${MARROWFEN_SCREENSHOTS_DIR:-$ROOT/build/desktop-screenshots}")
  BUILD_TREE=$(realpath -m -- "$ROOT/build")
  if [[ $SHOTS != "$BUILD_TREE"/?* ]]; then
    echo "desktop-screenshots: refusing to write to $SHOTS: the screenshots go inside $BUILD_TREE" >&2
    exit 2
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "desktop-screenshots: needs root to give the desktop a private network namespace;" \
         "it never runs the desktop's discovery on this machine's own network." >&2
    exit 2
  fi
  bash scripts/install-deps.sh
  BUILD_DIR=${BUILD_DIR:-$ROOT/build/desktop}
  if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWFEN_BUILD_GUI=ON -DMARROWFEN_BUILD_TESTS=OFF
  fi
  cmake --build "$BUILD_DIR" --target marrowfen-connect marrowfen-service-sim marrowfen-printer-sim

  rm -rf -- "$SHOTS"
  mkdir -p -- "$SHOTS"
  netns_sweep mfdesk- mfdesk-printer-
  DESK_NS=mfdesk-$$
  PRINTER_NS=mfdesk-printer-$$
  cleanup() {
    local status=$?
    netns_cleanup "$DESK_NS" "$PRINTER_NS"
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  netns_pair "$DESK_NS" "$PRINTER_NS" mfdesk-a$$ mfdesk-p$$ 10.79.0.1/24 10.79.0.2/24

  # Inside the desktop's namespace, with a throw-away D-Bus session and keyring
  # for the token.
  ip netns exec "$DESK_NS" bash scripts/with-keyring.sh bash "$ROOT/scripts/desktop-screenshots.sh" --inner \
    "$BUILD_DIR" "$SHOTS" "$PRINTER_NS"
  echo "desktop-screenshots: saved in $SHOTS"
  ls -1 "$SHOTS"/*.png
  exit 0
fi

# ---- inside the desktop's namespace and keyring session ----
BUILD_DIR=$2 OUT=$3 PRINTER_NS=$4
CONNECT=$BUILD_DIR/src/marrowfen-connect
SERVICE_SIM=$BUILD_DIR/tools/service-sim/marrowfen-service-sim
PRINTER_SIM=$BUILD_DIR/tools/printer-sim/marrowfen-printer-sim
mkdir -p "$OUT/config" "$OUT/printed"
PIDS=()
trap 'for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

say() { printf 'desktop-screenshots: %s\n' "$*"; }
fail() { say "$*" >&2; exit 1; }
shot() { import -window root "$OUT/$1"; say "saved $1"; }
tray_shot() {  # the panel's right end, when trayer runs
  if pgrep -x trayer > /dev/null; then
    import -window root -crop 240x40+760+720 "$OUT/$1" && say "saved $1"
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}

# Xvfb chooses a display that no other X server uses and writes its number once
# it is ready; until then DISPLAY names nothing, so nothing can reach another server.
Xvfb -displayfd 3 -screen 0 1000x760x24 -nolisten tcp 3> "$OUT/xvfb.display" > "$OUT/xvfb.log" 2>&1 &
XVFB=$!
PIDS+=($XVFB)
wait_for 10 grep -q '^[0-9][0-9]*$' "$OUT/xvfb.display" || fail "Xvfb did not start: $(cat "$OUT/xvfb.log")"
export DISPLAY=:$(cat "$OUT/xvfb.display")
FIRST_DISPLAY=$DISPLAY
kill -0 "$XVFB" 2> /dev/null || fail "Xvfb ended: $(cat "$OUT/xvfb.log")"
wait_for 10 xdpyinfo || fail "Xvfb on $DISPLAY does not answer"
say "Xvfb on display $DISPLAY"
xsetroot -solid '#5b6770' 2>/dev/null || true

if command -v trayer > /dev/null; then
  trayer --edge bottom --align right --widthtype request --height 30 --transparent false \
    --tint 0x2b3035 --SetDockType true > "$OUT/trayer.log" 2>&1 &
  PIDS+=($!)
  sleep 0.5
fi

"$SERVICE_SIM" --port 0 --port-file "$OUT/service.port" --hold 5 > "$OUT/service.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$OUT/service.port" || fail "the service simulator did not start"
SERVICE=http://127.0.0.1:$(cat "$OUT/service.port")

ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "Dock Label Printer" --page-size 4x6 --share-udp-port \
  --output "$OUT/printed" > "$OUT/printer.log" 2>&1 &
PIDS+=($!)
# A second printer service beside it that holds each PDF a while before it answers.
ip netns exec "$PRINTER_NS" "$PRINTER_SIM" --name "Yard Printer" --page-size A6 --share-udp-port --http-port 8101 \
  --delay 25 --output "$OUT/printed-yard" > "$OUT/printer-yard.log" 2>&1 &
PIDS+=($!)

export XDG_STATE_HOME=$OUT/state
MARROWFEN_SERVER_URL=$SERVICE MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config "$CONNECT" > "$OUT/desktop.log" 2>&1 &
DESKTOP=$!
PIDS+=($DESKTOP)
xdotool search --sync --onlyvisible --name '^Marrowfen Connect$' > /dev/null
sleep 1.5
shot 1-sign-in.png

# The e-mail field has the focus; Tab order: e-mail, password, computer name,
# check box, button.
xdotool type --delay 20 "multi@marrowfen.example"
xdotool key Tab
xdotool type --delay 20 "marrowfen-demo"
xdotool key Tab Tab Tab space
xdotool search --sync --onlyvisible --name '^Choose a Warehouse$' > /dev/null
sleep 1
shot 2-warehouse.png
# Pick the second warehouse and press OK (the dialog's default button).
DIALOG=$(xdotool search --onlyvisible --name '^Choose a Warehouse$' | tail -n 1)
xdotool windowfocus --sync "$DIALOG" 2>/dev/null || true
xdotool key Down
sleep 0.3
xdotool key Return
wait_for 20 test -s "$OUT/config/config.json" || fail "sign-in did not finish"

# The printers answer discovery, then a label goes to one.
wait_for 30 bash -c "'$SERVICE_SIM' printers --admin '$SERVICE' | grep -q 'Yard Printer'" ||
  fail "the printers did not reach the service"
bash "$ROOT/scripts/make-sample-label.sh" "$OUT/label.pdf" "SHIP-2026-0042"
enqueue() { "$SERVICE_SIM" enqueue --admin "$SERVICE" --file "$OUT/label.pdf" --warehouse-id 2 "$@" > /dev/null; }
await_job() {  # ID STATE
  "$SERVICE_SIM" jobs --admin "$SERVICE" --id "$1" --wait-state "$2" --timeout 60 > /dev/null ||
    fail "job $1 did not reach $2"
}
enqueue --filename shipping-label.pdf --copies 2
await_job 1 succeeded
# Jobs of each status for the recent jobs. Failed: its printer is not on this network.
enqueue --filename return-label.pdf --printer-key "http://10.79.0.9:8100|Returns Desk"
await_job 2 failed
# Unknown to the desktop: the report that printing began meets an outage, so the
# label is not printed; the service hands the job out again, and it prints.
"$SERVICE_SIM" fault --admin "$SERVICE" --kind 503 --count 1 --path /api/v1/agents/jobs/3/status > /dev/null
enqueue --filename pallet-label.pdf
wait_for 30 bash -c "'$SERVICE_SIM' faults --admin '$SERVICE' | grep -qx '\\[\\]'" || fail "job 3 met no outage"
"$SERVICE_SIM" requeue --admin "$SERVICE" --id 3 > /dev/null
await_job 3 succeeded
# Printing: the yard's printer holds the PDF for a while.
enqueue --filename yard-label.pdf --printer-key "http://10.79.0.2:8101|Yard Printer"
await_job 4 printing
sleep 1.5
shot 3-connected.png
tray_shot tray-running.png

# A test label from the keyboard: Alt+T prints it on the chosen printer (the
# first of the list), and the tray tells its outcome.
WINDOW=$(xdotool search --onlyvisible --name '^Marrowfen Connect$' | head -n 1)
xdotool windowfocus --sync "$WINDOW" 2>/dev/null || true
xdotool key alt+t
wait_for 20 bash -c "ls '$OUT/printed' | grep -q 'marrowfen-test-label.pdf\$'" || fail "the test label did not print"
sleep 1.5
shot 4-test-label.png
await_job 4 succeeded

# An outage: every agent request answers 503 for a while; the agent rides it out.
# The long poll in flight ends first (the simulator holds it 5 s).
LOG_FILE=$XDG_STATE_HOME/marrowfen-connect/marrowfen-connect.log
"$SERVICE_SIM" fault --admin "$SERVICE" --kind 503 --count 1000 --path /api/v1/agents/ > /dev/null
wait_for 30 bash -c "grep 'temporarily unavailable' '$LOG_FILE' | grep -qv 'jobs/3/status'" || fail "the agent met no outage"
sleep 1
shot 5-reconnecting.png
tray_shot tray-reconnecting.png
"$SERVICE_SIM" clear-faults --admin "$SERVICE" > /dev/null
# Back within the agent's back-off (1, 2, 4, 8 s).
wait_for 30 bash -c "[[ \$(grep -c 'Connection to Marrowfen restored.' '$LOG_FILE') -ge 2 ]]" ||
  fail "the agent did not reconnect"

# The service turns the agent away: the next long poll gets 401 and the agent
# stops, which the tray notifies.
"$SERVICE_SIM" fault --admin "$SERVICE" --kind status --status 401 --path /api/v1/agents/jobs/next > /dev/null
sleep 7
shot 6-stopped.png
tray_shot tray-stopped.png
# The raw failure is one disclosure away.
xdotool windowfocus --sync "$WINDOW" 2>/dev/null || true
xdotool key alt+d
sleep 1
shot 7-stopped-details.png
xdotool key alt+d

# A second start for the same user: it asks the running desktop to show its
# window and ends by itself; no second agent, no second tray icon.
MARROWFEN_SERVER_URL=$SERVICE MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config timeout 20 "$CONNECT" > "$OUT/second-start.log" 2>&1 ||
  fail "the second start did not end by itself with status 0: $(cat "$OUT/second-start.log")"
kill -0 "$DESKTOP" || fail "the first desktop ended"
xdotool search --sync --onlyvisible --name '^Marrowfen Connect$' > /dev/null
sleep 1
shot 8-second-start.png
say "a second start ended by itself; the first desktop runs on"

[[ -s $LOG_FILE ]] || fail "no log file at $LOG_FILE"
cp "$LOG_FILE" "$OUT/marrowfen-connect.log"
grep -q 'Connected to Marrowfen' "$LOG_FILE" || fail "the log file lacks the pane's lines"
if grep -q 'marrowfen-demo' "$LOG_FILE"; then fail "the password is in the log file"; fi
TOKEN=$(python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["token"])' < <("$SERVICE_SIM" agents --admin "$SERVICE") 2>/dev/null || true)
if [[ -n $TOKEN ]] && grep -qF -- "$TOKEN" "$LOG_FILE"; then fail "the token is in the log file"; fi
say "log file $LOG_FILE: $(wc -l < "$LOG_FILE") lines, mode $(stat -c %a "$LOG_FILE"), folder mode $(stat -c %a "$(dirname "$LOG_FILE")")"

if pgrep -x trayer > /dev/null; then
  # The icon sits at the right end of the panel: right-click it for the menu.
  ICON_X=$(( $(xdotool getdisplaygeometry | cut -d' ' -f1) - 16 ))
  ICON_Y=$(( $(xdotool getdisplaygeometry | cut -d' ' -f2) - 15 ))
  xdotool mousemove "$ICON_X" "$ICON_Y" click 3
  sleep 1
  shot 9-tray-menu.png
  # "Quit Marrowfen Connect" is the menu's last entry: it must end the program.
  xdotool key Up Return
  wait_for 10 bash -c "! kill -0 $DESKTOP" || fail "Quit from the tray menu did not end the program"
  wait "$DESKTOP" || fail "the desktop ended with status $?"
  say "Quit from the tray menu ended the program with status 0"
fi
kill "$DESKTOP" 2>/dev/null || true
wait "$DESKTOP" 2>/dev/null || true

# 200 %: the desktop again, scaled, on a screen of its own large enough for it.
# The agent resumes the stored enrolment; the service takes it again.
"$SERVICE_SIM" clear-faults --admin "$SERVICE" > /dev/null
Xvfb -displayfd 3 -screen 0 2000x1400x24 -nolisten tcp 3> "$OUT/xvfb-200.display" > "$OUT/xvfb-200.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q '^[0-9][0-9]*$' "$OUT/xvfb-200.display" || fail "the second Xvfb did not start"
export DISPLAY=:$(cat "$OUT/xvfb-200.display")
wait_for 10 xdpyinfo || fail "the second Xvfb does not answer"
xsetroot -solid '#5b6770' 2>/dev/null || true
LOGGED_BEFORE=$(wc -l < "$LOG_FILE")
QT_SCALE_FACTOR=2 MARROWFEN_SERVER_URL=$SERVICE MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config "$CONNECT" \
  > "$OUT/desktop-200.log" 2>&1 &
DESKTOP=$!
PIDS+=($DESKTOP)
xdotool search --sync --onlyvisible --name '^Marrowfen Connect$' > /dev/null
wait_for 30 bash -c "tail -n +$((LOGGED_BEFORE + 1)) '$LOG_FILE' | grep -q 'discovered 2 local printer'" ||
  fail "the desktop at 200 % did not list its printers"
# A job that prints and one that cannot, for the marks at this scale.
enqueue --filename shipping-label.pdf
await_job 5 succeeded
enqueue --filename return-label.pdf --printer-key "http://10.79.0.9:8100|Returns Desk"
await_job 6 failed
sleep 2
shot 10-connected-200-percent.png
kill "$DESKTOP" 2>/dev/null || true

# Beside the system service: its status snapshot, as the service writes it, in
# /run/marrowfen-connect/ of a mount namespace of the desktop's own (a private
# /run on a tmpfs with this script's directory bound in), so the machine's own
# /run is untouched. The user's own enrolment stays stored and does not run.
# The desktop at 200 % has ended first: a desktop still running would take this
# start as a second one.
wait "$DESKTOP" 2>/dev/null || true
export DISPLAY=$FIRST_DISPLAY
mkdir -p "$OUT/service-run"
write_snapshot() {  # STATE FAILURE
  local now
  now=$(date +%s)
  cat > "$OUT/service-run/status.json.new" << JSON
{"version": "0.3.4", "state": "$1", "failure": "$2", "started_at": $((now - 3600)).0,
 "updated_at": $((now - 2)).0, "last_pass_at": $((now - 2)).0, "next_sign_within": 300.0,
 "server_url": "https://connect.marrowfen.example", "agent_id": "agent-31", "warehouse": "North Dock",
 "warehouse_id": "2", "printer_count": 2,
 "printers": [{"name": "Dock Label Printer", "endpoint": "http://10.79.0.2:8100", "default_page_size": "4x6", "host": "dock"},
              {"name": "Yard Printer", "endpoint": "http://10.79.0.2:8101", "default_page_size": "A6", "host": "yard"}],
 "recent_outcomes": [
   {"at": $((now - 1800)).0, "status": "succeeded", "detail": "Printed 2 copies on Dock Label Printer."},
   {"at": $((now - 900)).0, "status": "failed", "detail": "No printer 'Returns Desk' on this network."},
   {"at": $((now - 300)).0, "status": "unknown", "detail": "Stopped before the printer answered; the label may or may not have printed."},
   {"at": $((now - 40)).0, "status": "succeeded", "detail": "Printed 1 copy on Yard Printer."}]}
JSON
  mv "$OUT/service-run/status.json.new" "$OUT/service-run/status.json"
}
write_snapshot running ""
LOGGED_BEFORE=$(wc -l < "$LOG_FILE")
MARROWFEN_SERVER_URL=$SERVICE MARROWFEN_CONNECT_CONFIG_DIR=$OUT/config \
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o mode=0755 marrowfen-run /run && mkdir /run/marrowfen-connect &&
    mount --bind "$1" /run/marrowfen-connect && exec "$2"' service-view "$OUT/service-run" "$CONNECT" \
  > "$OUT/desktop-service.log" 2>&1 &
DESKTOP=$!
PIDS+=($DESKTOP)
if ! timeout 20 xdotool search --sync --onlyvisible --name '^Marrowfen Connect$' > /dev/null; then
  status=running
  kill -0 "$DESKTOP" 2>/dev/null || { wait "$DESKTOP" && status=0 || status=$?; }
  fail "the desktop beside the service shows no window (desktop: $status): $(cat "$OUT/desktop-service.log")"
fi
sleep 2
shot 11-service.png
tray_shot tray-service.png
if tail -n +$((LOGGED_BEFORE + 1)) "$LOG_FILE" | grep -q 'Connected to Marrowfen'; then
  fail "the user's own agent ran beside the system service"
fi
write_snapshot failed "Marrowfen no longer accepts this agent's token (401)."
sleep 3
shot 12-service-stopped.png
# The service is removed: the user's own enrolment resumes at the next refresh.
rm -f -- "$OUT/service-run/status.json"
wait_for 20 bash -c "tail -n +$((LOGGED_BEFORE + 1)) '$LOG_FILE' | grep -q 'Connected to Marrowfen'" ||
  fail "the user's own agent did not resume once the service was gone"
say "beside the system service: its page, then the user's own agent once it was gone"
kill "$DESKTOP" 2>/dev/null || true
wait "$DESKTOP" 2>/dev/null || true

#!/usr/bin/env bash
# Smoke test of the real desktop app: it starts the engine built beside it on
# a temporary HOME, shows the web UI in its window, and follows a Claude Code
# session through live hook events sent by quillmere-ctl: the pill shows the
# working and then the waiting capsule, a notification reaches the
# notification daemon on the test's session bus (dunst), clicking it opens
# the session in the main page's task workshop, a second start on the same
# data folder only brings the window forward, and the engine stops when the
# app quits. A second, short run serves a stand-in live page (the engine's
# UI_DIR override) that answers the app's payload through the "liveHud"
# bridge. Screenshots land in $QM_DESKTOP_ARTIFACTS.
#
# Run by CTest under xvfb-run and dbus-run-session. It reads the app's
# "Quillmere trace: …" lines (QM_DESKTOP_TRACE=1). Leak checking is off for
# the app only: GTK and WebKit keep allocations alive until exit by design.
set -euo pipefail

: "${QM_DESKTOP_BIN:?}" "${QM_CTL_BIN:?}" "${QM_ENGINE_BIN:?}" "${QM_DESKTOP_ARTIFACTS:?}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=""
daemon_pids=()
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  for p in "${daemon_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${TMUX_TMPDIR:-}" ]; then tmux kill-server 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
mkdir -p "$HOME" "$QM_DESKTOP_ARTIFACTS"
unset XDG_DATA_HOME XDG_CONFIG_HOME UI_DIR
export QM_DESKTOP_TRACE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
log="$work/desktop.err"

# Waits up to $2 seconds for the app's standard error to hold $1.
wait_for() {
  local needle=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if grep -qF -- "$needle" "$log"; then return 0; fi
    if ! kill -0 "$app_pid" 2>/dev/null; then
      echo "desktop_smoke: the app ended while waiting for: $needle" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "desktop_smoke: timed out waiting for: $needle" >&2
  cat "$log" >&2
  return 1
}

# How many pixels of colour $2 (give or take 2 %) the screenshot $1 holds.
pixels_of() {
  convert "$1" -fuzz 2% -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:int(mean*w*h+0.5)]' info:
}

# Takes the screenshot $1 again until it holds at least $3 pixels of colour
# $2 or a minute passed (a busy machine paints late); prints the last count.
shot_until() {
  local shot=$1 colour=$2 least=$3 n=0 i
  for ((i = 0; i < 120; i++)); do
    import -window root "$shot"
    n=$(pixels_of "$shot" "$colour")
    [ "$n" -ge "$least" ] && break
    sleep 0.5
  done
  echo "$n"
}

# Ends the app with SIGTERM and checks that it and its engine are gone.
quit_app() {
  local engine_pid=$1 i
  kill -TERM "$app_pid"
  for ((i = 0; i < 600; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "desktop_smoke: the app did not quit on SIGTERM" >&2
    exit 1
  fi
  wait "$app_pid" || { echo "desktop_smoke: the app exited with status $?" >&2; cat "$log" >&2; exit 1; }
  app_pid=""
  # ---- quit reaps the engine (single instance and quit) ----
  # The app waits for its engine before it ends: no ended engine is left
  # for whoever adopts orphans to reap. (One still running means the app's
  # bounded wait ran out on a slow machine; the loop below waits for it.)
  if [ "$engine_pid" != 0 ] && [ "$(cut -d' ' -f3 "/proc/$engine_pid/stat" 2>/dev/null)" = Z ]; then
    echo "desktop_smoke: the engine outlived the app (Z)" >&2
    exit 1
  fi
  # ---- end of quit reaps the engine ----
  for ((i = 0; i < 600; i++)); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$engine_pid" 2>/dev/null; then
    echo "desktop_smoke: the engine still runs after the app quit" >&2
    exit 1
  fi
}

# A notification daemon on the session bus, as a desktop has one, and a
# record of what is asked of it.
dunst >"$work/dunst.log" 2>&1 &
daemon_pids+=($!)
dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$work/notify.log" 2>&1 &
daemon_pids+=($!)
dbus-monitor --session "interface='org.freedesktop.Notifications',member='CloseNotification'" >"$work/close.log" 2>&1 &
daemon_pids+=($!)

"$QM_DESKTOP_BIN" 2>"$log" &
app_pid=$!

wait_for "Quillmere trace: first frame after" 120
wait_for "Quillmere trace: live snapshot applied: 0 sessions" 30
# The live panel's page (whatever the engine serves for it) loaded.
wait_for "Quillmere trace: live panel page ready" 30
# Until the compositor-less X server took the page's paint.
shot="$QM_DESKTOP_ARTIFACTS/desktop-home.png"
for ((i = 0; i < 120; i++)); do
  import -window root "$shot"
  colours=$(identify -format '%k' "$shot")
  [ "$colours" -ge 50 ] && break
  sleep 0.5
done
if [ "$colours" -lt 50 ]; then
  echo "desktop_smoke: the screenshot holds only $colours colours; the page did not draw" >&2
  exit 1
fi
grep -F "first frame after" "$log"

# The token is never printed in the clear.
token_line=$(grep -F "#token=" "$log" || true)
if [ -n "$token_line" ] && ! grep -qF "#token=… in a browser" <<<"$token_line"; then
  echo "desktop_smoke: the engine's token reached the log" >&2
  exit 1
fi

engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
if [ -z "$engine_pid" ]; then
  echo "desktop_smoke: no engine child found" >&2
  exit 1
fi

# A second start on the same data folder brings the first window forward
# and ends with status 0; the first keeps its engine and its rendezvous.
data="$HOME/.local/share/Quillmere"
port_before=$(cat "$data/live.port")
second_status=0
timeout 60 "$QM_DESKTOP_BIN" 2>"$work/second.err" || second_status=$?
if [ "$second_status" -ne 0 ]; then
  echo "desktop_smoke: the second start exited with status $second_status" >&2; cat "$work/second.err" >&2; exit 1
fi
wait_for "Quillmere trace: brought forward by a second start" 60
if ! kill -0 "$engine_pid" 2>/dev/null || [ "$(cat "$data/live.port" 2>/dev/null)" != "$port_before" ]; then
  echo "desktop_smoke: the second start stopped the engine or moved the live rendezvous" >&2; exit 1
fi

# ---- single instance: a wake that cannot be delivered (single instance and quit) ----
# With the first app running, a second start whose wake cannot reach it
# (the FIFO missing, or one nobody reads in its place) says why and ends
# with a failure, starting no second engine; the first keeps its rendezvous.
# The engines running on this test's HOME (other tests may run their own).
our_engines() {
  local p n=0
  for p in $(pgrep -f quillmere-engine || true); do
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "HOME=$HOME"; then n=$((n + 1)); fi
  done
  echo "$n"
}
token_before=$(cat "$data/live.token")
engines_before=$(our_engines)
mv "$data/desktop.wake" "$work/desktop.wake.first"
for spoil in missing unread; do
  [ "$spoil" = unread ] && mkfifo "$data/desktop.wake"
  status=0
  timeout 90 "$QM_DESKTOP_BIN" 2>"$work/second.err" || status=$?
  if [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || ! grep -qF "没有再启动一个" "$work/second.err" || \
     ! grep -qF "desktop.wake" "$work/second.err"; then
    echo "desktop_smoke: a second start with the wake $spoil did not refuse (status $status)" >&2
    cat "$work/second.err" >&2; exit 1
  fi
  if [ "$(our_engines)" != "$engines_before" ] || \
     [ "$(cat "$data/live.port" 2>/dev/null)" != "$port_before" ] || [ "$(cat "$data/live.token" 2>/dev/null)" != "$token_before" ]; then
    echo "desktop_smoke: a second start with the wake $spoil started an engine or moved the live rendezvous" >&2; exit 1
  fi
done
rm -f "$data/desktop.wake"
mv "$work/desktop.wake.first" "$data/desktop.wake"
# ---- end of single instance: a wake that cannot be delivered ----

# A start launched from a menu has no terminal: the refusal also reaches
# the desktop's notifications.
notified() {
  local i
  for ((i = 0; i < 300; i++)); do grep -qF "$1" "$work/notify.log" && return 0; sleep 0.1; done
  echo "desktop_smoke: no notification says: $1" >&2; cat "$work/notify.log" >&2; return 1
}
notified "Quillmere 没有启动"
notified "唤不起它的窗口"
# Out of the way of the live notification clicked below.
dunstctl close-all

# With the lock file removed under the running app, a second start still
# finds it (it reads its wake) and only brings its window forward: no
# second engine, the rendezvous stays.
rm "$data/desktop.lock"
status=0
timeout 60 "$QM_DESKTOP_BIN" 2>"$work/second.err" || status=$?
if [ "$status" -ne 0 ] || ! grep -qF "already running" "$work/second.err"; then
  echo "desktop_smoke: a start after the lock file was removed did not wake the first app (status $status)" >&2
  cat "$work/second.err" >&2; exit 1
fi
for ((i = 0; i < 600; i++)); do [ "$(grep -c "brought forward by a second start" "$log")" -ge 2 ] && break; sleep 0.1; done
if [ "$(grep -c "brought forward by a second start" "$log")" -lt 2 ] || [ "$(our_engines)" != "$engines_before" ] || \
   [ "$(cat "$data/live.port" 2>/dev/null)" != "$port_before" ] || [ "$(cat "$data/live.token" 2>/dev/null)" != "$token_before" ]; then
  echo "desktop_smoke: a start after the lock file was removed started an engine or moved the live rendezvous" >&2; exit 1
fi

# A prompt: the session works, the pill shows it.
"$QM_CTL_BIN" live-hook --event UserPromptSubmit <"$here/user_prompt_submit.json"
wait_for "Quillmere trace: live snapshot applied: 1 sessions, 1 working" 30
sleep 1
import -window root "$QM_DESKTOP_ARTIFACTS/desktop-live.png"

# A permission prompt: the pill shows the waiting capsule and a notification goes out.
"$QM_CTL_BIN" live-hook --event PermissionRequest <"$here/permission_request.json"
wait_for "Quillmere trace: pill form waiting" 30
wait_for "Quillmere trace: notification posted: claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14" 60
waiting="$QM_DESKTOP_ARTIFACTS/desktop-waiting.png"
# The waiting tag in the alert colour of the wheat theme.
alert=$(shot_until "$waiting" "#B8421B" 300)
if [ "$alert" -lt 300 ]; then
  echo "desktop_smoke: the waiting capsule is not on screen ($alert alert pixels)" >&2
  exit 1
fi
for ((i = 0; i < 300; i++)); do grep -qF "Claude Code · invoice-tool 等你输入" "$work/notify.log" && break; sleep 0.1; done
if ! grep -qF "Claude Code · invoice-tool 等你输入" "$work/notify.log" || \
   ! grep -qF "请回到会话回答问题或确认操作。" "$work/notify.log"; then
  echo "desktop_smoke: the notification did not reach the daemon" >&2
  cat "$work/notify.log" >&2
  exit 1
fi

# Clicking it: the main window opens the session in the task workshop (the
# live panel opening instead is the fallback of a page that cannot).
dunstctl action 0
wait_for "Quillmere trace: notification click: workshop" 60
wait_for "Quillmere trace: task workshop opened claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14" 60
if grep -qF "task workshop not opened" "$log"; then
  echo "desktop_smoke: the task workshop did not open" >&2; grep -F "task workshop" "$log" >&2; exit 1
fi
panel="$QM_DESKTOP_ARTIFACTS/desktop-panel.png"
# The first-run welcome card is styled by a sheet the page attaches after
# its first paint: its scene spans the card (unstyled, the picture keeps its
# own 320 × 72).
scene=$(shot_until "$panel" "#F8E4B8" 35000)
if [ "$scene" -lt 35000 ]; then
  echo "desktop_smoke: the welcome card's style sheet did not apply ($scene scene pixels)" >&2
  exit 1
fi
quit_app "$engine_pid"

# ---- single instance: a lock that cannot be taken safely (single instance and quit) ----
# No app runs now. A lock file that is a link (dangling or not) or a folder
# proves nothing about who else runs: the start says why and ends with a
# failure before any engine starts.
for spoil in link dangling folder; do
  case $spoil in
    link) : >"$work/elsewhere"; ln -s "$work/elsewhere" "$data/desktop.lock.spoil" ;;
    dangling) ln -s "$work/nowhere" "$data/desktop.lock.spoil" ;;
    folder) mkdir "$data/desktop.lock.spoil" ;;
  esac
  mv "$data/desktop.lock" "$work/desktop.lock.kept"
  mv -T "$data/desktop.lock.spoil" "$data/desktop.lock"
  status=0
  timeout 60 "$QM_DESKTOP_BIN" 2>"$work/second.err" || status=$?
  if [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || ! grep -qF "没有启动" "$work/second.err" || \
     ! grep -qF "desktop.lock" "$work/second.err"; then
    echo "desktop_smoke: a start with the lock file a $spoil did not refuse (status $status)" >&2
    cat "$work/second.err" >&2; exit 1
  fi
  if [ "$(our_engines)" != 0 ] || [ -e "$work/nowhere" ]; then
    echo "desktop_smoke: a start with the lock file a $spoil started an engine or made the link's target" >&2; exit 1
  fi
  rm -rf "$data/desktop.lock"
  mv "$work/desktop.lock.kept" "$data/desktop.lock"
done
# ---- end of single instance: a lock that cannot be taken safely ----
notified "无法确认只有这一个 Quillmere 在用这个数据文件夹"

# The second run: a stand-in live page that talks back through the bridge,
# with an engine that takes two seconds to stop.
: >"$log"
slow="$work/slow/quillmere-engine"
mkdir -p "$work/slow"
cat >"$slow" <<EOF
#!/usr/bin/env bash
"$QM_ENGINE_BIN" "\$@" <&0 &
engine=\$!
trap ': >"$work/slow/stopping"; sleep 2; kill -TERM \$engine; wait \$engine; exit 143' TERM
wait \$engine
EOF
chmod +x "$slow"
UI_DIR="$here/hud" "$QM_DESKTOP_BIN" --engine "$slow" 2>"$log" &
app_pid=$!
wait_for "Quillmere trace: live panel page ready" 120
wait_for "Quillmere trace: theme pine" 60
wait_for "Quillmere trace: mascot bot" 60
wait_for "Quillmere trace: live panel content height 322" 60
bridge="$QM_DESKTOP_ARTIFACTS/desktop-bridge.png"
# The pill redrew in the pine theme.
pine=$(shot_until "$bridge" "#1D382B" 500)
if [ "$pine" -lt 500 ]; then
  echo "desktop_smoke: the pill did not take the page's theme ($pine pine pixels)" >&2
  exit 1
fi
# ---- a start while the app quits ----
# A start made while the app waits for its engine to stop is no wake for an
# app that is going away: it waits for the lock and runs once it is free.
kill -TERM "$app_pid"
for ((i = 0; i < 600; i++)); do [ -e "$work/slow/stopping" ] && break; sleep 0.1; done
if [ ! -e "$work/slow/stopping" ]; then echo "desktop_smoke: the engine was not asked to stop" >&2; exit 1; fi
log="$work/racer.err"
"$QM_DESKTOP_BIN" 2>"$log" &
racer=$!
wait "$app_pid" || { echo "desktop_smoke: the quitting app exited with status $?" >&2; exit 1; }
app_pid=$racer
wait_for "Quillmere trace: first frame after" 120
if grep -qF "already running" "$log"; then echo "desktop_smoke: the start made during the quit was swallowed" >&2; exit 1; fi
engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
quit_app "${engine_pid:-0}"
log="$work/desktop.err"
# ---- end of a start while the app quits ----

# ---- a start after a quit asked in the app's first moments (single instance and quit) ----
# A quit asked before a second start's wake reaches the app leaves that
# wake unread: the second start waits for the lock and runs, rather than
# waking an app that then ends. The first app is held still while both
# come, as a busy start-up would hold it.
early_quit_then_start() {
  local first i
  log="$work/early-first.err"
  "$QM_DESKTOP_BIN" 2>"$log" &
  app_pid=$!
  wait_for "Quillmere trace: first frame after" 120
  first=$app_pid
  kill -STOP "$first"
  kill -TERM "$first"
  log="$work/early-second.err"
  "$QM_DESKTOP_BIN" 2>"$log" &
  app_pid=$!
  sleep 1
  kill -CONT "$first"
  wait "$first" || { echo "desktop_smoke: the app told to quit exited with status $?" >&2; exit 1; }
  wait_for "Quillmere trace: first frame after" 120
  if grep -qF "already running" "$log"; then echo "desktop_smoke: the start after an early quit was swallowed" >&2; exit 1; fi
  for ((i = 0; i < 600; i++)); do [ "$(our_engines)" = 1 ] && break; sleep 0.1; done
  if [ "$(our_engines)" != 1 ]; then echo "desktop_smoke: $(our_engines) engines run after an early quit" >&2; exit 1; fi
  quit_app "$(pgrep -P "$app_pid" -f quillmere-engine || echo 0)"
  log="$work/desktop.err"
}
early_quit_then_start
# ---- end of a start after a quit asked in the app's first moments ----

# ---- single instance: waiting for an earlier app (single instance and quit) ----
# With the lock held, only a FIFO that is there and unread (an app that
# quits) is waited for, and a wait that long says so: as a notification,
# or as a dialog when no notification daemon answers. A missing FIFO is no
# app that quits: that start refuses at once.
wait_for_earlier_app() {
  local status began spent w i
  log="$work/waiting-first.err"
  "$QM_DESKTOP_BIN" 2>"$log" &
  app_pid=$!
  wait_for "Quillmere trace: live snapshot applied: 0 sessions" 120
  mv "$data/desktop.wake" "$work/desktop.wake.waiting"

  began=$SECONDS
  status=0
  timeout 90 "$QM_DESKTOP_BIN" 2>"$work/waiting.err" || status=$?
  spent=$((SECONDS - began))
  if [ "$status" -ne 1 ] || [ "$spent" -ge 8 ]; then
    echo "desktop_smoke: a start with no FIFO to wake ended with $status after $spent s (refused at once expected)" >&2
    cat "$work/waiting.err" >&2; exit 1
  fi

  mkfifo "$data/desktop.wake"
  local notices
  notices=$(grep -cF "正在等之前的 Quillmere 关闭" "$work/notify.log" || true)
  status=0
  timeout 90 "$QM_DESKTOP_BIN" 2>"$work/waiting.err" || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF "没有再启动一个" "$work/waiting.err"; then
    echo "desktop_smoke: a start behind an unread FIFO did not refuse (status $status)" >&2; cat "$work/waiting.err" >&2; exit 1
  fi
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -cF "正在等之前的 Quillmere 关闭" "$work/notify.log" || true)" -gt "$notices" ] && break; sleep 0.1
  done
  if [ "$(grep -cF "正在等之前的 Quillmere 关闭" "$work/notify.log" || true)" -le "$notices" ]; then
    echo "desktop_smoke: a start waiting behind an unread FIFO did not say so" >&2; cat "$work/notify.log" >&2; exit 1
  fi

  # Told to quit while it waits, the start takes its waiting notice down
  # and ends as the signal ends it.
  local closes
  notices=$(grep -cF "正在等之前的 Quillmere 关闭" "$work/notify.log" || true)
  closes=$(grep -cF "member=CloseNotification" "$work/close.log" || true)
  timeout 90 "$QM_DESKTOP_BIN" 2>"$work/waiting.err" &
  w=$!
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -cF "正在等之前的 Quillmere 关闭" "$work/notify.log" || true)" -gt "$notices" ] && break; sleep 0.1
  done
  kill -TERM "$(pgrep -P "$w" -f quillmere-desktop || echo "$w")"
  status=0
  wait "$w" || status=$?
  if [ "$status" -ne 143 ]; then
    echo "desktop_smoke: a waiting start told to quit ended with $status" >&2; cat "$work/waiting.err" >&2; exit 1
  fi
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -cF "member=CloseNotification" "$work/close.log" || true)" -gt "$closes" ] && break; sleep 0.1
  done
  if [ "$(grep -cF "member=CloseNotification" "$work/close.log" || true)" -le "$closes" ]; then
    echo "desktop_smoke: a waiting start told to quit left its notice up" >&2; cat "$work/close.log" >&2; exit 1
  fi

  # No daemon on this bus: the wait and the refusal are dialogs, the
  # button in Chinese whatever the locale.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" NO_AT_BRIDGE=1 LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    timeout 90 "$QM_DESKTOP_BIN" 2>"$work/waiting.err" &
  w=$!
  for ((i = 0; i < 600; i++)); do grep -qF "refusal dialog button" "$work/waiting.err" && break; sleep 0.1; done
  if ! grep -qF "Quillmere trace: start dialog Quillmere 正在等待" "$work/waiting.err" || \
     ! grep -qxF "Quillmere trace: refusal dialog button 关闭" "$work/waiting.err"; then
    echo "desktop_smoke: no waiting dialog, or the refusal dialog's button is not 关闭" >&2; cat "$work/waiting.err" >&2; exit 1
  fi
  local dialog
  for ((i = 0; i < 300; i++)); do
    dialog=$(xdotool search --onlyvisible --pid "$(pgrep -P "$w" -f quillmere-desktop || echo "$w")" 2>/dev/null | head -1 || true)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  xdotool windowfocus "$dialog" 2>/dev/null || true
  xdotool key Escape
  status=0
  wait "$w" || status=$?
  if [ "$status" -ne 1 ]; then echo "desktop_smoke: the refusal dialog's start ended with $status" >&2; exit 1; fi

  rm -f "$data/desktop.wake"
  mv "$work/desktop.wake.waiting" "$data/desktop.wake"
  quit_app "$(pgrep -P "$app_pid" -f quillmere-engine || echo 0)"
  log="$work/desktop.err"
}
wait_for_earlier_app
# ---- end of single instance: waiting for an earlier app ----

# ---- single instance: a refusal's reason in Chinese (single instance and quit) ----
# What the system says about a data folder that cannot be made is told in
# Chinese, in the notification as on standard error.
refusal_in_chinese() {
  local status
  mkdir -p "$work/home-nodir/.local"
  : >"$work/home-nodir/.local/share"
  status=0
  HOME="$work/home-nodir" LANG=C.UTF-8 timeout 60 "$QM_DESKTOP_BIN" 2>"$work/nodir.err" || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF ": 路径里有一段不是文件夹），没有启动。" "$work/nodir.err"; then
    echo "desktop_smoke: a data folder under a file was not refused in Chinese (status $status)" >&2
    cat "$work/nodir.err" >&2; exit 1
  fi
  notified "路径里有一段不是文件夹"
}
refusal_in_chinese
# ---- end of single instance: a refusal's reason in Chinese ----

# The third run: the menus, the dialogs, the Claude hook, a delivery and a
# jump, against the real engine, named with --engine where it sits in the
# build's bin/ folder beside quillmere-ctl, so the hook entries it writes name
# that tool. A stand-in
# live page asks for the hook when the panel opens, delivers into the
# working session and then asks for a jump; the test answers the dialogs
# with real pointer and key events and reads the status item's menu over
# the session bus, as a panel would.
: >"$log"
bin=$(dirname "$QM_ENGINE_BIN")
project="$work/projects/invoice-tool"
mkdir -p "$project"
sed "s#/home/alice/projects/invoice-tool#$project#g" "$here/user_prompt_submit.json" >"$work/prompt.json"
# A tmux server of its own: the session's pane is window 1 of "qmwork".
export TMUX_TMPDIR="$work/tmux"
mkdir -p "$TMUX_TMPDIR"
unset TMUX
tmux -f /dev/null new-session -d -s qmwork -c "$work" "sleep 600"
tmux new-window -t =qmwork -c "$project" "sleep 600"
tmux select-window -t =qmwork:0

UI_DIR="$here/workshop" "$QM_DESKTOP_BIN" --engine "$bin/quillmere-engine" 2>"$log" &
app_pid=$!
wait_for "Quillmere trace: live panel page ready" 120
wait_for "Quillmere trace: live snapshot applied: 0 sessions" 30

menu_path=/org/ayatana/NotificationItem/quillmere/Menu
menu_owner=""
for ((i = 0; i < 150; i++)); do
  [ -z "$menu_owner" ] || break
  for n in $(dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
               org.freedesktop.DBus.ListNames | grep -o '":1\.[0-9]*"' | tr -d '"'); do
    if gdbus call --session --dest "$n" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
         >/dev/null 2>&1; then menu_owner=$n; break; fi
  done
  [ -n "$menu_owner" ] || sleep 0.2
done
if [ -z "$menu_owner" ]; then echo "desktop_smoke: the status item's menu is not on the session bus" >&2; exit 1; fi
layout() { gdbus call --session --dest "$menu_owner" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }
# Clicks the status menu's item labelled $1.
menu_click() {
  local id
  id=$(layout | grep -oP "<\(\K[0-9]+(?=, \{[^}]*'label': <'$1'>)" | head -1)
  if [ -z "$id" ]; then echo "desktop_smoke: no menu item $1" >&2; layout >&2; exit 1; fi
  gdbus call --session --dest "$menu_owner" --object-path "$menu_path" --method com.canonical.dbusmenu.Event -- \
    "$id" clicked '<0>' 0 >/dev/null
}
# Waits for the window titled exactly $1; prints its id.
window_titled() {
  local w="" i
  for ((i = 0; i < 300; i++)); do
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    [ -n "$w" ] && break
    sleep 0.1
  done
  if [ -z "$w" ]; then echo "desktop_smoke: no window titled $1" >&2; cat "$log" >&2; exit 1; fi
  echo "$w"
}
# Clicks the confirm button of dialog $1 (the right-most button; margin $2).
click_confirm() {
  local geo w h
  geo=$(xdotool getwindowgeometry --shell "$1")
  w=$(grep WIDTH <<<"$geo" | cut -d= -f2)
  h=$(grep HEIGHT <<<"$geo" | cut -d= -f2)
  xdotool mousemove --window "$1" $((w - $2 - 12)) $((h - 32)) click 1
}

if ! layout | grep -qF "'label': <'Quillmere'>"; then
  echo "desktop_smoke: the status menu does not open with the plain summary" >&2; layout >&2; exit 1
fi
# The quick menu shows its items' shortcuts.
for item in "开工前查记忆 'k'" "立即扫描轨迹 'r'" "退出 Quillmere 'q'" "农场 '1'"; do
  label=${item% *}
  key=${item##* }
  if ! layout | grep -oP "\{[^{}]*'label': <'$label'>[^{}]*\}" | grep -qF "'shortcut': <[['Control', $key]]>"; then
    echo "desktop_smoke: the status menu shows no shortcut for $label" >&2; layout >&2; exit 1
  fi
done

# Opening the live panel from the status menu: the page asks for the hook,
# and Return declines.
menu_click "展开实时监测浮窗"
wait_for "Quillmere trace: claude hook preview live" 60
dialog=$(window_titled "开启 Claude 审批提醒")
shot="$QM_DESKTOP_ARTIFACTS/desktop-hook-dialog.png"
if [ "$(shot_until "$shot" "#2C1C0E" 300)" -lt 300 ]; then
  echo "desktop_smoke: the confirmation's confirm button is not on screen" >&2; exit 1
fi
xdotool windowfocus --sync "$dialog" 2>/dev/null || xdotool windowfocus "$dialog"
xdotool key Return
wait_for "Quillmere trace: claude hook declined" 60
if [ -f "$HOME/.claude/settings.json" ] && grep -q "live-hook" "$HOME/.claude/settings.json"; then
  echo "desktop_smoke: Return wrote the hook" >&2; exit 1
fi

# Again, and the confirm button installs it into this HOME.
menu_click "收起实时监测浮窗"
wait_for "Quillmere trace: presentation collapsed" 60
menu_click "展开实时监测浮窗"
for ((i = 0; i < 300; i++)); do
  [ "$(grep -c "claude hook preview live" "$log")" -ge 2 ] && break; sleep 0.1
done
dialog=$(window_titled "开启 Claude 审批提醒")
# Clicked once its confirm button is painted.
if [ "$(shot_until "$work/hook-dialog-again.png" "#2C1C0E" 300)" -lt 300 ]; then
  echo "desktop_smoke: the second confirmation's confirm button is not on screen" >&2; exit 1
fi
click_confirm "$dialog" 22
wait_for "Quillmere trace: claude hook applied" 60
if ! grep -q "live-hook" "$HOME/.claude/settings.json"; then
  echo "desktop_smoke: the hook is not in $HOME/.claude/settings.json" >&2; exit 1
fi
if ! grep -qF "$bin/quillmere-ctl" "$HOME/.claude/settings.json"; then
  echo "desktop_smoke: the hook does not name the quillmere-ctl beside the engine" >&2
  cat "$HOME/.claude/settings.json" >&2; exit 1
fi

# A Claude session: the status menu counts it.
"$QM_CTL_BIN" live-hook --event UserPromptSubmit <"$work/prompt.json"
wait_for "Quillmere trace: live snapshot applied: 1 sessions, 1 working" 30
for ((i = 0; i < 300; i++)); do layout | grep -qF "实时监测 · 1 工作中" && break; sleep 0.1; done
if ! layout | grep -qF "'label': <'实时监测 · 1 工作中'>"; then
  echo "desktop_smoke: the status menu does not show the live count" >&2; layout >&2; exit 1
fi

# The page delivers a message: the letter asks, the confirm button sends.
letter=$(window_titled "Claude Code · invoice-tool")
shot="$QM_DESKTOP_ARTIFACTS/desktop-letter.png"
if [ "$(shot_until "$shot" "#76401E" 300)" -lt 300 ]; then
  echo "desktop_smoke: the letter's confirm button is not on screen" >&2; exit 1
fi
click_confirm "$letter" 20
wait_for "Quillmere trace: theme espresso" 60

# The engine's receipt names the request: the page asks for the jump, which
# selects the session's tmux pane (no terminal app runs here, so the notice
# says where to look).
wait_for "Quillmere trace: jump found tmux" 30
active=$(tmux list-panes -a -F '#{session_name} #{window_active}#{pane_active} #{window_index}' | grep '^qmwork 11 ' || true)
if [ "$active" != "qmwork 11 1" ]; then
  echo "desktop_smoke: the jump did not select the session's pane ($active)" >&2
  tmux list-panes -a -F '#{session_name} #{window_active}#{pane_active} #{window_index} #{pane_current_path}' >&2
  exit 1
fi
notice=$(window_titled "找不到对应的应用")
import -window root "$QM_DESKTOP_ARTIFACTS/desktop-jump-notice.png"
xdotool windowfocus "$notice" 2>/dev/null || true
xdotool key Escape
engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
quit_app "${engine_pid:-0}"

# ---- a quit with one of the app's own dialogs open ----
# The update consent (the status menu's 检查更新…) runs in a nested loop of
# its own. A quit by SIGTERM or by the status menu's 退出 Quillmere with it
# open ends the dialog, the engine and the app within a few seconds, and a
# start after it runs with one engine.
quit_with_consent_open() {
  local how=$1 owner="" n engine t0 ms i
  : >"$log"
  "$QM_DESKTOP_BIN" 2>"$log" &
  app_pid=$!
  wait_for "Quillmere trace: first frame after" 120
  n=$(our_engines)
  if [ "$n" != 1 ]; then echo "desktop_smoke: a start after a quit runs $n engines" >&2; exit 1; fi
  for ((i = 0; i < 150; i++)); do
    for n in $(dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
                 org.freedesktop.DBus.ListNames | grep -o '":1\.[0-9]*"' | tr -d '"'); do
      if gdbus call --session --dest "$n" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
           >/dev/null 2>&1; then owner=$n; break; fi
    done
    [ -n "$owner" ] && break
    sleep 0.2
  done
  if [ -z "$owner" ]; then echo "desktop_smoke: the status item's menu is not on the session bus" >&2; exit 1; fi
  menu_owner=$owner
  menu_click "检查更新…"
  window_titled "允许这次联网检查更新吗？" >/dev/null
  engine=$(pgrep -P "$app_pid" -f quillmere-engine || true)
  if [ -z "$engine" ]; then echo "desktop_smoke: no engine child found" >&2; exit 1; fi
  t0=$(date +%s%N)
  case $how in
    SIGTERM) kill -TERM "$app_pid" ;;
    menu) menu_click "退出 Quillmere" ;;
  esac
  for ((i = 0; i < 300; i++)); do
    kill -0 "$app_pid" 2>/dev/null || kill -0 "$engine" 2>/dev/null || break
    sleep 0.1
  done
  ms=$((($(date +%s%N) - t0) / 1000000))
  for i in app engine; do
    [ "$i" = app ] && n=$app_pid || n=$engine
    if kill -0 "$n" 2>/dev/null; then
      echo "desktop_smoke: the $i still runs $ms ms after a quit by $how with the update consent open" >&2
      cat "$log" >&2; exit 1
    fi
  done
  wait "$app_pid" || { echo "desktop_smoke: the app quit by $how exited with status $?" >&2; cat "$log" >&2; exit 1; }
  app_pid=""
  echo "desktop_smoke: quit by $how with the update consent open: app and engine gone in $ms ms"
}
quit_with_consent_open SIGTERM
quit_with_consent_open menu
: >"$log"
"$QM_DESKTOP_BIN" 2>"$log" &
app_pid=$!
wait_for "Quillmere trace: first frame after" 120
if [ "$(our_engines)" != 1 ]; then echo "desktop_smoke: a start after the quits runs $(our_engines) engines" >&2; exit 1; fi
engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
quit_app "${engine_pid:-0}"
# ---- end of a quit with one of the app's own dialogs open ----
echo "desktop_smoke: passed"

#!/usr/bin/env bash
# Smoke test of the real desktop app: it starts the engine built beside it on
# a temporary HOME, shows the web UI in its window, and follows a Claude Code
# session through live hook events sent by quillmere-ctl: the pill shows the
# working and then the waiting capsule, a notification reaches the
# notification daemon on the test's session bus (dunst), clicking it opens
# the live panel with the engine's live page, and the engine stops when the
# app quits. A second, short run serves a stand-in live page (the engine's
# UI_DIR override) that answers the app's payload through the "liveHud"
# bridge. Screenshots land in $QM_DESKTOP_ARTIFACTS.
#
# Run by CTest under xvfb-run and dbus-run-session. It reads the app's
# "Quillmere trace: …" lines (QM_DESKTOP_TRACE=1). Leak checking is off for
# the app only: GTK and WebKit keep allocations alive until exit by design.
set -euo pipefail

: "${QM_DESKTOP_BIN:?}" "${QM_CTL_BIN:?}" "${QM_DESKTOP_ARTIFACTS:?}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=""
daemon_pids=()
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  for p in "${daemon_pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

# Ends the app with SIGTERM and checks that it and its engine are gone.
quit_app() {
  local engine_pid=$1 i
  kill -TERM "$app_pid"
  for ((i = 0; i < 200; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "desktop_smoke: the app did not quit on SIGTERM" >&2
    exit 1
  fi
  wait "$app_pid" || { echo "desktop_smoke: the app exited with status $?" >&2; cat "$log" >&2; exit 1; }
  app_pid=""
  for ((i = 0; i < 200; i++)); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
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

"$QM_DESKTOP_BIN" 2>"$log" &
app_pid=$!

wait_for "Quillmere trace: first frame after" 120
wait_for "Quillmere trace: live snapshot applied: 0 sessions" 30
# The live panel's page (whatever the engine serves for it) loaded.
wait_for "Quillmere trace: live panel page ready" 30
sleep 1  # let the compositor-less X server take the last paint
shot="$QM_DESKTOP_ARTIFACTS/desktop-home.png"
import -window root "$shot"
colours=$(identify -format '%k' "$shot")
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

# A prompt: the session works, the pill shows it.
"$QM_CTL_BIN" live-hook --event UserPromptSubmit <"$here/user_prompt_submit.json"
wait_for "Quillmere trace: live snapshot applied: 1 sessions, 1 working" 30
sleep 1
import -window root "$QM_DESKTOP_ARTIFACTS/desktop-live.png"

# A permission prompt: the pill shows the waiting capsule and a notification goes out.
"$QM_CTL_BIN" live-hook --event PermissionRequest <"$here/permission_request.json"
wait_for "Quillmere trace: pill form waiting" 30
wait_for "Quillmere trace: notification posted: claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14" 10
sleep 1
waiting="$QM_DESKTOP_ARTIFACTS/desktop-waiting.png"
import -window root "$waiting"
# The waiting tag in the alert colour of the wheat theme.
alert=$(pixels_of "$waiting" "#B8421B")
if [ "$alert" -lt 300 ]; then
  echo "desktop_smoke: the waiting capsule is not on screen ($alert alert pixels)" >&2
  exit 1
fi
for ((i = 0; i < 50; i++)); do grep -qF "Claude Code · invoice-tool 等你输入" "$work/notify.log" && break; sleep 0.1; done
if ! grep -qF "Claude Code · invoice-tool 等你输入" "$work/notify.log" || \
   ! grep -qF "请回到会话回答问题或确认操作。" "$work/notify.log"; then
  echo "desktop_smoke: the notification did not reach the daemon" >&2
  cat "$work/notify.log" >&2
  exit 1
fi

# Clicking it: with no task workshop to open, the live panel opens with fresh data.
dunstctl action 0
wait_for "Quillmere trace: notification click: live panel" 10
wait_for "Quillmere trace: presentation expanded right bottom" 10
sleep 1
import -window root "$QM_DESKTOP_ARTIFACTS/desktop-panel.png"
quit_app "$engine_pid"

# The second run: a stand-in live page that talks back through the bridge.
: >"$log"
UI_DIR="$here/hud" "$QM_DESKTOP_BIN" 2>"$log" &
app_pid=$!
wait_for "Quillmere trace: live panel page ready" 120
wait_for "Quillmere trace: theme pine" 20
wait_for "Quillmere trace: mascot bot" 10
wait_for "Quillmere trace: live panel content height 322" 10
sleep 1
bridge="$QM_DESKTOP_ARTIFACTS/desktop-bridge.png"
import -window root "$bridge"
# The pill redrew in the pine theme.
pine=$(pixels_of "$bridge" "#1D382B")
if [ "$pine" -lt 500 ]; then
  echo "desktop_smoke: the pill did not take the page's theme ($pine pine pixels)" >&2
  exit 1
fi
engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
quit_app "${engine_pid:-0}"
echo "desktop_smoke: passed"

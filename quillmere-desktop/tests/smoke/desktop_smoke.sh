#!/usr/bin/env bash
# Smoke test of the real desktop app: it starts the engine built beside it on
# a temporary HOME, shows the web UI in its window (screenshot in
# $QM_DESKTOP_ARTIFACTS), applies a live hook event sent by quillmere-ctl
# through its poll, and stops the engine when it quits.
#
# Run by CTest under xvfb-run and dbus-run-session. It reads the app's
# "Quillmere trace: …" lines (QM_DESKTOP_TRACE=1): "first frame after N ms"
# once the page has drawn, and "live snapshot applied: …" for each change.
# Leak checking is off for the app only: GTK and WebKit keep allocations
# alive until exit by design.
set -euo pipefail

: "${QM_DESKTOP_BIN:?}" "${QM_CTL_BIN:?}" "${QM_DESKTOP_ARTIFACTS:?}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
mkdir -p "$HOME" "$QM_DESKTOP_ARTIFACTS"
unset XDG_DATA_HOME XDG_CONFIG_HOME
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

# A notification daemon on the session bus, as a desktop has one.
if command -v dunst >/dev/null 2>&1; then dunst >/dev/null 2>&1 & fi

"$QM_DESKTOP_BIN" 2>"$log" &
app_pid=$!

wait_for "Quillmere trace: first frame after" 120
wait_for "Quillmere trace: live snapshot applied: 0 sessions" 30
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

"$QM_CTL_BIN" live-hook --event UserPromptSubmit <"$here/user_prompt_submit.json"
wait_for "Quillmere trace: live snapshot applied: 1 sessions, 1 working" 30
import -window root "$QM_DESKTOP_ARTIFACTS/desktop-live.png"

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
echo "desktop_smoke: passed"

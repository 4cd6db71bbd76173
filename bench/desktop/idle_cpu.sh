#!/usr/bin/env bash
# CPU use of the running desktop app, as a share of one core: the mascot idle
# (no live session), then while a session works (the pill's 20 Hz bars).
# Run under a display and a session bus, for example:
#   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
#     bash bench/desktop/idle_cpu.sh build/release
# Prints one line per phase; measures only, never fails on a figure.
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../../quillmere-desktop/tests/smoke"
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid"; wait "$app_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset UI_DIR
export QM_DESKTOP_TRACE=1
"$build/bin/quillmere-desktop" 2>"$work/app.err" &
app_pid=$!
for ((i = 0; i < 600; i++)); do grep -qF "first frame after" "$work/app.err" && break; sleep 0.1; done
ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
measure() {
  local label=$1 seconds=$2 hz t0 t1
  hz=$(getconf CLK_TCK)
  t0=$(ticks)
  sleep "$seconds"
  t1=$(ticks)
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" -v l="$label" \
    'BEGIN { printf "desktop cpu %s: %.2f%% of one core over %d s\n", l, 100 * (b - a) / hz / s, s }'
}
sleep 10  # start-up settles: the first page paints and the engine's first scan ends
measure "mascot idle" 30
"$build/bin/quillmere-ctl" live-hook --event UserPromptSubmit <"$fixtures/user_prompt_submit.json"
sleep 3
measure "session working" 20

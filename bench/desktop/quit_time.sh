#!/usr/bin/env bash
# How long the desktop app takes to quit: from SIGTERM to the app's end, and
# to the end of its engine (gone from the process table, not just exited).
# Each of $QM_BENCH_RUNS runs (default 5) starts the app on a fresh HOME and
# lets the page paint first. Run under a display and a session bus:
#   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
#     bash bench/desktop/quit_time.sh build/release
# Prints one line per run; measures only, never fails on a figure.
set -euo pipefail
build=${1:?build folder}
runs=${QM_BENCH_RUNS:-5}
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset UI_DIR XDG_DATA_HOME XDG_CONFIG_HOME
export QM_DESKTOP_TRACE=1
# In a sanitizer build the leak check at exit would be most of the figure.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

for ((r = 1; r <= runs; r++)); do
  export HOME="$work/home$r"
  mkdir -p "$HOME"
  "$build/bin/quillmere-desktop" 2>"$work/app$r.err" &
  app_pid=$!
  for ((i = 0; i < 600; i++)); do grep -qF "first frame after" "$work/app$r.err" && break; sleep 0.1; done
  sleep 2
  engine_pid=$(pgrep -P "$app_pid" -f quillmere-engine || true)
  t0=$(date +%s%N)
  kill -TERM "$app_pid"
  wait "$app_pid" || true
  app_ms=$(ms_since "$t0")
  app_pid=""
  if [ -n "$engine_pid" ]; then
    while kill -0 "$engine_pid" 2>/dev/null; do sleep 0.005; done
  fi
  echo "desktop quit (run $r): app ended after $app_ms ms, engine gone after $(ms_since "$t0") ms"
done

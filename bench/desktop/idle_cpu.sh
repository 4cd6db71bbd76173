#!/usr/bin/env bash
# CPU use of the running desktop app with its web processes (the engine
# apart), as a share of one core: the main window showing the farm, then
# folded into the idle mascot (no live session), then while a session works
# (the pill's 20 Hz bars). Each phase runs $QM_BENCH_RUNS times (default 3).
# Run under a display and a session bus, for example:
#   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
#     bash bench/desktop/idle_cpu.sh build/release
# Prints one line per run and phase; measures only, never fails on a figure.
set -euo pipefail
build=${1:?build folder}
runs=${QM_BENCH_RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../../quillmere-desktop/tests/smoke"
. "$here/cpu_ticks.sh"
unset UI_DIR XDG_DATA_HOME

# The first run is passed before the app starts (the engine alone on the
# same HOME keeps the settings), so the window shows the farm and not the
# welcome over it.
"$(bin quillmere-engine)" --port 0 >/dev/null 2>"$work/seed.err" &
seed_pid=$!
for ((i = 0; i < 300; i++)); do grep -q "#token=" "$work/seed.err" && break; sleep 0.1; done
link=$(grep -oE "http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]+" "$work/seed.err" | head -1)
curl -sf -o /dev/null -H "x-quillmere-token: ${link##*=}" -H "Content-Type: application/json" \
  -d "{\"ui\":{\"first_week\":{\"start_ms\":$(date +%s%3N),\"read\":[]}}}" "${link%%/#*}/api/settings" ||
  echo "desktop cpu: the first run could not be passed (the welcome shows)" >&2
kill -TERM "$seed_pid"
wait "$seed_pid" || true

export QM_DESKTOP_TRACE=1
"$(bin quillmere-desktop)" 2>"$work/app.err" &
app_pid=$!
for ((i = 0; i < 600; i++)); do grep -qF "first frame after" "$work/app.err" && break; sleep 0.1; done
grep -F "software GL renderer" "$work/app.err" || echo "desktop cpu: hardware GL (web views accelerated)"

measure() {
  local label=$1 seconds=$2 hz r
  hz=$(getconf CLK_TCK)
  for ((r = 1; r <= runs; r++)); do
    ticks >"$work/t0"
    sleep "$seconds"
    ticks >"$work/t1"
    awk -v hz="$hz" -v s="$seconds" -v l="$label" -v r="$r" '
      FNR == NR { a[$1] += $2; next } { b[$1] += $2 }
      END { for (n in b) { d = b[n] - a[n]; all += d; part = part sprintf(" %s %.1f%%", n, 100 * d / hz / s) }
            printf "desktop cpu %s (run %d): %.2f%% of one core over %d s (%s )\n", l, r, 100 * all / hz / s, s, part }' \
      "$work/t0" "$work/t1"
  done
}
# Clicks the status menu's item labelled $1 over the session bus.
menu_click() {
  local path=/org/ayatana/NotificationItem/quillmere/Menu n id
  for n in $(dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
               org.freedesktop.DBus.ListNames | grep -o '":1\.[0-9]*"' | tr -d '"'); do
    id=$(gdbus call --session --dest "$n" --object-path "$path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
           2>/dev/null | grep -oP "<\(\K[0-9]+(?=, \{[^}]*'label': <'$1'>)" | head -1 || true)
    [ -n "$id" ] || continue
    gdbus call --session --dest "$n" --object-path "$path" --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 \
      >/dev/null
    return 0
  done
  echo "desktop cpu: no status menu item $1" >&2
  return 1
}

sleep 10  # start-up settles: the first page paints and the engine's first scan ends
measure "main window (farm)" 20
menu_click "收起为桌宠"
sleep 3
measure "mascot idle" 20
"$(bin quillmere-ctl)" live-hook --event UserPromptSubmit <"$fixtures/user_prompt_submit.json"
sleep 3
measure "session working" 20

#!/usr/bin/env bash
# CPU use of the running desktop app with its web processes (the engine
# apart), as a share of one core, with the main window showing the farm's
# overview (总览) and then the single field (逐块) of $QM_BENCH_PLANTS
# sessions (default 40), the mascot pottering in it. A copy of the web UI
# is served (the engine's UI_DIR) with a few lines added to its last script
# that press 逐块 once the page has run for 40 s; each phase is measured
# for 20 s, $QM_BENCH_RUNS times (default 2).
# Run under a display and a session bus, for example:
#   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
#     bash bench/desktop/field_cpu.sh build/release [web UI folder]
# The UI folder (default quillmere-engine/ui) lets two versions of the page
# be compared with one build. Needs node (it writes the sessions). Prints
# one line per run and phase; measures only, never fails on a figure.
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
ui=${2:-$here/../../quillmere-engine/ui}
runs=${QM_BENCH_RUNS:-2}
plants=${QM_BENCH_PLANTS:-40}
. "$here/cpu_ticks.sh"
unset XDG_DATA_HOME

# One field of sessions ended in the last day, and a few others.
QM_PLANTS=$plants node -e '
const { writeClaudeSession } = require(process.argv[1]);
const now = Date.now();
for (let i = 0; i < Number(process.env.QM_PLANTS); i++)
  writeClaudeSession(process.env.HOME, { id: `bench-field-${i}`, dir: "/work/bench-field", startMs: now - (2 + i * 0.5) * 3600000,
    steps: [["user", `第 ${i + 1} 件事`], ["tools", "Read", 1 + (i % 3)], ["say", "好了"]] });
for (let i = 0; i < 6; i++)
  writeClaudeSession(process.env.HOME, { id: `bench-other-${i}`, dir: `/work/other-${i % 3}`, startMs: now - (3 + i) * 3600000,
    steps: [["user", "别的事"], ["say", "好了"]] });
' "$here/../../quillmere-engine/tests/ui/fixtures/transcripts.js"

# The sessions are read and the first run is passed before the app starts
# (the engine alone on the same HOME keeps both), so the window shows the
# farm and not the welcome over it.
"$(bin quillmere-engine)" --port 0 >/dev/null 2>"$work/seed.err" &
seed_pid=$!
for ((i = 0; i < 300; i++)); do grep -q "#token=" "$work/seed.err" && break; sleep 0.1; done
link=$(grep -oE "http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]+" "$work/seed.err" | head -1)
post() { curl -sf -o /dev/null -H "x-quillmere-token: ${link##*=}" -H "Content-Type: application/json" -d "$2" "${link%%/#*}$1"; }
post /api/ingest '{}' || echo "field cpu: the sessions could not be read" >&2
post /api/settings "{\"ui\":{\"first_week\":{\"start_ms\":$(date +%s%3N),\"read\":[]}}}" ||
  echo "field cpu: the first run could not be passed (the welcome shows)" >&2
kill -TERM "$seed_pid"
wait "$seed_pid" || true

# The page presses 逐块 40 s after its scripts ran.
cp -r "$ui" "$work/ui"
cat >>"$work/ui/tasks.js" <<'EOF'
;(function () {
  const go = () => {
    const b = document.querySelector('[data-fm-k="view"][data-fm-v="one"]');
    if (window.state && window.state.booted && b) b.click(); else setTimeout(go, 200);
  };
  setTimeout(go, 40000);
})();
EOF
export UI_DIR="$work/ui"

measure() {
  local label=$1 seconds=$2 run=$3 hz
  hz=$(getconf CLK_TCK)
  ticks >"$work/t0"
  sleep "$seconds"
  ticks >"$work/t1"
  awk -v hz="$hz" -v s="$seconds" -v l="$label" -v r="$run" '
    FNR == NR { a[$1] += $2; next } { b[$1] += $2 }
    END { for (n in b) { d = b[n] - a[n]; all += d; part = part sprintf(" %s %.1f%%", n, 100 * d / hz / s) }
          printf "desktop cpu %s (run %d): %.2f%% of one core over %d s (%s )\n", l, r, 100 * all / hz / s, s, part }' \
    "$work/t0" "$work/t1"
}

export QM_DESKTOP_TRACE=1
for ((r = 1; r <= runs; r++)); do
  "$(bin quillmere-desktop)" 2>"$work/app.err" &
  app_pid=$!
  for ((i = 0; i < 600; i++)); do grep -qF "first frame after" "$work/app.err" && break; sleep 0.1; done
  [ "$r" = 1 ] && { grep -F "software GL renderer" "$work/app.err" || echo "field cpu: hardware GL (web views accelerated)"; }
  sleep 12  # start-up settles: the first page paints and the engine's first scan ends
  measure "farm overview" 20 "$r"
  sleep 14  # the page presses 逐块 at 40 s
  measure "single field" 20 "$r"
  kill -TERM "$app_pid"
  wait "$app_pid" || true
  app_pid=""
done

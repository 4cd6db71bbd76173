#!/usr/bin/env bash
# Cold ingest through POST /api/ingest of the release engine beside a peer
# tool's read-only scan of the same home (`ccusage daily --json --offline`),
# run after run, then the no-change re-run. The home is a synthetic corpus
# made once with ingest_corpus_gen (kept between runs of this script).
#
#   bench/ingest_peer.sh [runs=5] [size-mb=500] [files=4000]
#
# QM_CCUSAGE names the peer's program (default: `ccusage` on PATH); without
# it the script says so and stops. QM_INGEST_CORPUS names the corpus folder
# (default: $TMPDIR/qm-ingest-peer-<size>m-<files>f).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
size_mb="${2:-500}"
files="${3:-4000}"

engine=build/release/bin/quillmere-engine
gen=build/release/bench/ingest_corpus/ingest_corpus_gen
[ -x "$engine" ] && [ -x "$gen" ] || { echo "build the release first (make bench)"; exit 1; }
peer="${QM_CCUSAGE:-$(command -v ccusage || true)}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "skipped: the peer ccusage is not installed (npm install ccusage in a folder outside the repository, then set QM_CCUSAGE to its node_modules/.bin/ccusage)"
  exit 0
fi

corpus="${QM_INGEST_CORPUS:-${TMPDIR:-/tmp}/qm-ingest-peer-${size_mb}m-${files}f}"
if [ ! -f "$corpus/complete" ]; then
  rm -rf "$corpus"
  mkdir -p "$corpus"
  "$gen" --size-mb "$size_mb" --files "$files" --seed 1 --out "$corpus/home"
  touch "$corpus/complete"
fi
home="$corpus/home"
# Both read from the page cache.
find "$home" -type f -exec cat {} + >/dev/null

work="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# Starts the engine on a fresh store with HOME at the corpus; sets pid, base, token.
start_engine() {
  local dir="$work/run$1" out
  mkdir -p "$dir"
  out="$dir/stdout"
  HOME="$home" "$engine" --port 0 --db "$dir/engine.sqlite3" >"$out" 2>"$dir/stderr" &
  pid=$!
  for _ in $(seq 600); do [ -s "$out" ] && break; sleep 0.05; done
  base="$(head -n1 "$out")"
  base="${base%/}"
  token="$(cat "$dir/live.token")"
}

stop_engine() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

ingest_ms() {
  curl -s -o "$work/report.json" -w '%{time_total}' -X POST -H "x-quillmere-token: $token" \
    -H 'Content-Type: application/json' -d '{}' "$base/api/ingest" | awk '{printf "%.0f", $1 * 1000}'
}

# Waits (up to 30 s) until the engine has used no CPU for 300 ms.
wait_idle() {
  local last now
  last="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  for _ in $(seq 100); do
    sleep 0.3
    now="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    [ "$now" = "$last" ] && return
    last="$now"
  done
}

ours=() theirs=() reruns=() rss=()
for i in $(seq "$runs"); do
  start_engine "$i"
  ours+=("$(ingest_ms)")
  grep -q '"files_parsed"' "$work/report.json" || { echo "ingest failed: $(cat "$work/report.json")"; exit 1; }
  cold_report="$(cat "$work/report.json")"
  # The cold run's log is copied into the database after the answer: the
  # re-runs are timed once the engine is idle again, as a user's next click.
  wait_idle
  for _ in 1 2 3; do reruns+=("$(ingest_ms)"); done
  rss+=("$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")")
  stop_engine
  t0=$(now_ns)
  HOME="$home" "$peer" daily --json --offline >/dev/null 2>&1
  theirs+=("$(( ($(now_ns) - t0) / 1000000 ))")
  echo "run $i: engine ${ours[-1]} ms, peer ${theirs[-1]} ms, no-change re-runs ${reruns[-3]} ${reruns[-2]} ${reruns[-1]} ms, engine peak RSS ${rss[-1]} MiB"
done

# What SQLite alone needs to store what the last run stored, with no parsing:
# the events copied into an empty table of the same definition, its indexes
# built, the commit (its log copied into the file later, as the engine's
# is). The stream and the index builds of an ingest are this work plus the
# parse.
floor_ms=""
if command -v sqlite3 >/dev/null; then
  store="$work/run$runs/engine.sqlite3"
  floor="$work/floor.sqlite3"
  sqlite3 "$floor" "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL;" >/dev/null
  sqlite3 "$store" "SELECT sql || ';' FROM sqlite_master WHERE tbl_name = 'events_core' AND type = 'table'" |
    sqlite3 "$floor"
  t0=$(now_ns)
  {
    echo "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 0;"
    echo "ATTACH '$store' AS src; BEGIN;"
    echo "INSERT INTO events_core SELECT * FROM src.events_core ORDER BY rowid;"
    sqlite3 "$store" "SELECT sql || ';' FROM sqlite_master WHERE tbl_name = 'events_core' AND type = 'index' AND sql IS NOT NULL"
    echo "COMMIT;"
  } | sqlite3 "$floor"
  floor_ms="$(( ($(now_ns) - t0) / 1000000 ))"
fi

stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %d ms (min %d, max %d)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "corpus: $home ($(du -sm "$home" | cut -f1) MiB, $(find "$home" -name '*.jsonl' | wc -l) JSON-lines files)"
echo "last cold report: $cold_report"
echo "engine cold ingest (POST /api/ingest): $(stats "${ours[@]}")"
echo "peer ccusage daily --json --offline:    $(stats "${theirs[@]}")"
echo "no-change re-run:                       $(stats "${reruns[@]}")"
echo "engine peak RSS:                        $(printf '%s\n' "${rss[@]}" | sort -n | tail -n1) MiB (highest of the runs)"
if [ -n "$floor_ms" ]; then
  awk -v a="$floor_ms" -v b="$(median "${theirs[@]}")" \
    'BEGIN {printf "storage floor (sqlite3: the stored events and their indexes, no parse): %d ms, %.2f x the peer\n", a, a / b}'
fi
awk -v a="$(median "${ours[@]}")" -v b="$(median "${theirs[@]}")" \
  'BEGIN {printf "ratio engine/peer (medians): %.2f (target <= 1.5)\n", a / b}'

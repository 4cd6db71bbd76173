#!/usr/bin/env bash
# Loopback HTTP load on the release engine with wrk over the 50,000-session
# store corpus (bench/store_corpus.hpp, built by store_bench): the read
# routes of the home, farm and task views (GET /api/tasks, /api/home,
# /api/overview, /api/farm, /api/today, /api/board), 16 connections each,
# and while each one runs, GET /api/health on two connections of its own, so
# that the figures show whether the heavy routes starve the engine's other
# requests. Each route's first request, which builds the view, is timed on
# its own. QM_BENCH_STORE names another store. The store is copied first,
# so the shared file is never opened by the engine. Usage:
#   bench/tasks_wrk.sh [connections=16] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/.."
conns="${1:-16}"
secs="${2:-10}"
corpus="${QM_BENCH_STORE:-${TMPDIR:-/tmp}/qm-bench-store-v1.sqlite3}"
[ -f "$corpus" ] || { echo "build the store corpus first (run build/release/bench/store_bench)"; exit 1; }
. bench/wrk_engine.sh
start_engine "$(copy_corpus "$corpus")"
threads=$(( conns < 4 ? conns : 4 ))

for path in /api/tasks /api/home /api/overview /api/farm /api/today /api/board; do
  # The first request builds the view (the engine keeps it while the store
  # is unchanged, for at most 20 s): its time is the cold figure.
  cold="$(curl -s -o /dev/null -w '%{time_total}' -H "x-quillmere-token: $token" "$base$path")"
  echo "== GET $path, $conns connections, ${secs}s (first request, cold: ${cold}s)"
  wrk -t1 -c2 -d"$(( secs + 1 ))s" --latency -H "x-quillmere-token: $token" "$base/api/health" >"$home/health" &
  health=$!
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base$path"
  wait "$health"
  echo "-- meanwhile GET /api/health, 2 connections"
  sed -n '/Latency Distribution/,/Requests\/sec/p' "$home/health"
done

#!/usr/bin/env bash
# Loopback HTTP load on the release engine with wrk: GET /api/health and, as
# a store-backed request, POST /api/ingest over an empty home (opens the
# database and runs a quiet incremental scan each time). Prints wrk's
# requests per second and latency percentiles. Usage:
#   bench/http_wrk.sh [connections=64] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/.."
conns="${1:-64}"
secs="${2:-10}"
. bench/wrk_engine.sh
start_engine "$home/data/engine.sqlite3"

lua="$home/post.lua"
printf 'wrk.method = "POST"\n' >"$lua"

echo "== GET /api/health, $conns connections, ${secs}s"
wrk -t4 -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base/api/health"
echo "== POST /api/ingest (store-backed), 4 connections, ${secs}s"
wrk -t2 -c4 -d"${secs}s" --latency -s "$lua" -H "x-quillmere-token: $token" "$base/api/ingest"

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
engine=build/release/quillmere-engine/quillmere-engine
[ -x "$engine" ] || { echo "build the release first (make bench)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap"; exit 1; }

home="$(mktemp -d)"
out="$home/stdout"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME="$home" "$engine" --port 0 --db "$home/data/engine.sqlite3" >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
base="$(head -n1 "$out")"
base="${base%/}"
token="$(cat "$home/data/live.token")"

lua="$home/post.lua"
printf 'wrk.method = "POST"\n' >"$lua"

echo "== GET /api/health, $conns connections, ${secs}s"
wrk -t4 -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base/api/health"
echo "== POST /api/ingest (store-backed), 4 connections, ${secs}s"
wrk -t2 -c4 -d"${secs}s" --latency -s "$lua" -H "x-quillmere-token: $token" "$base/api/ingest"

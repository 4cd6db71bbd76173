#!/usr/bin/env bash
# Loopback HTTP load on the release engine with wrk over the 50,000-session
# store corpus (bench/store_corpus.hpp, built by store_bench): GET
# /api/session (one session with its first events page) and POST
# /api/recall with the strict profile, 16 connections each. The corpus is
# copied first, so the shared file is never opened by the engine. Usage:
#   bench/api_wrk.sh [connections=16] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/.."
conns="${1:-16}"
secs="${2:-10}"
engine=build/release/quillmere-engine/quillmere-engine
corpus="${QM_BENCH_STORE:-${TMPDIR:-/tmp}/qm-bench-store-v1.sqlite3}"
[ -x "$engine" ] || { echo "build the release first (make bench)"; exit 1; }
[ -f "$corpus" ] || { echo "build the store corpus first (run build/release/bench/store_bench)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap"; exit 1; }

home="$(mktemp -d)"
out="$home/stdout"
mkdir -p "$home/data"
cp "$corpus" "$home/data/engine.sqlite3"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME="$home" "$engine" --port 0 --db "$home/data/engine.sqlite3" >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 600); do [ -s "$out" ] && break; sleep 0.1; done
base="$(head -n1 "$out")"
base="${base%/}"
token="$(cat "$home/data/live.token")"

lua="$home/recall.lua"
cat >"$lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"query":"fix the flaky migration test in the api","strict":true}'
LUA

echo "== GET /api/session (first events page), $conns connections, ${secs}s"
wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base/api/session?id=codex:bench-012345"
echo "== POST /api/recall strict, $conns connections, ${secs}s"
wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -s "$lua" -H "x-quillmere-token: $token" "$base/api/recall"

#!/usr/bin/env bash
# Loopback HTTP load on the release engine with wrk over the field-guide
# bench store (the 50,000-session store corpus with 2,000 encounters, built
# by build/release/bench/review_bench and kept at $QM_REVIEW_BENCH_STORE or
# engine.sqlite3 in the temporary folder's qm-bench-review-v1/): GET /api/review/daily
# and GET /api/fieldguide/atlas, 16 connections each. The file is the
# bench's own copy, so the engine serves it in place. Both views are kept
# answers: the first request of each builds it (its time is printed as the
# cold figure), then wrk measures the kept answer, once as a plain client
# and once sending "Accept-Encoding: gzip" as a browser does (the atlas is
# then sent gzip-encoded). Usage:
#   bench/review_wrk.sh [connections=16] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/.."
conns="${1:-16}"
secs="${2:-10}"
store="${QM_REVIEW_BENCH_STORE:-${TMPDIR:-/tmp}/qm-bench-review-v1/engine.sqlite3}"
[ -f "$store" ] || { echo "build the field-guide store first (run build/release/bench/review_bench)"; exit 1; }
. bench/wrk_engine.sh
start_engine "$store"

for path in /api/review/daily /api/fieldguide/atlas; do
  echo "== GET $path, cold (one request builds the answer)"
  python3 - "$base$path" "$token" <<'PY'
import sys, time, urllib.request
req = urllib.request.Request(sys.argv[1], headers={"x-quillmere-token": sys.argv[2]})
t0 = time.monotonic()
body = urllib.request.urlopen(req).read()
print("%.1f ms, %d bytes" % ((time.monotonic() - t0) * 1000, len(body)))
PY
  echo "== GET $path, $conns connections, ${secs}s, no Accept-Encoding"
  wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base$path"
  echo "== GET $path, $conns connections, ${secs}s, Accept-Encoding: gzip"
  wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" \
    -H "Accept-Encoding: gzip, deflate, br" "$base$path"
done

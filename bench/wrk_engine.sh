# Sourced by the wrk benchmarks (from the repository root): checks for the
# release engine and wrk, makes a fresh `home` that goes away on exit with
# the engine, and `start_engine DB` starts the engine on port 0 over DB and
# sets `pid`, `base` and `token`.
engine=build/release/bin/quillmere-engine
[ -x "$engine" ] || { echo "build the release first (make bench)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap"; exit 1; }

home="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$home"' EXIT

# The store corpus copied into `home`, so the shared file is never opened
# by the engine; prints the copy's path.
copy_corpus() {
  mkdir -p "$home/data"
  cp "$1" "$home/data/engine.sqlite3"
  echo "$home/data/engine.sqlite3"
}

start_engine() {
  local db="$1" out="$home/stdout"
  HOME="$home" "$engine" --port 0 --db "$db" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 600); do [ -s "$out" ] && break; sleep 0.1; done
  base="$(head -n1 "$out")"
  base="${base%/}"
  token="$(cat "$(dirname "$db")/live.token")"
}

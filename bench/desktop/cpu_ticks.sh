# Sourced by the desktop CPU benchmarks, with $build set: a work folder
# and HOME removed at the end with the app ($app_pid), `bin`, and `ticks`,
# which prints one "name ticks" line (user + system clock ticks) for the
# app and every process under it but the engine (and what it runs).
bin() { echo "$build/bin/$1"; }
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid"; wait "$app_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# The app and every process under it but the engine (and what it runs).
tree() {
  local p
  for p in $(pgrep -P "$1" || true); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "quillmere-engin" ] && continue
    echo "$p"
    tree "$p"
  done
}
# One "name ticks" line per process of the tree.
ticks() {
  local p
  for p in "$app_pid" $(tree "$app_pid"); do
    awk '{ sub(/^[^(]*\(/, ""); name = $0; sub(/\).*/, "", name); gsub(/ /, "_", name); sub(/^[^)]*\) /, "");
           print name, $12 + $13 }' "/proc/$p/stat" 2>/dev/null || true
  done
}

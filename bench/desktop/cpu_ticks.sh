# Sourced by the desktop CPU benchmarks: `ticks` prints one "name ticks"
# line (user + system clock ticks) for the app ($app_pid) and every process
# under it but the engine (and what it runs).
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

# Shared part of the fake agent tools: records argv, environment, working
# folder and standard input under $FAKE_LOG/runN, then applies $FAKE_MODE.
log="${FAKE_LOG:?}"
mkdir -p "$log"
n=0
while [ -e "$log/run$n" ]; do n=$((n + 1)); done
run="$log/run$n"
mkdir "$run"
for a in "$@"; do printf '%s\n' "$a"; done > "$run/argv"
pwd > "$run/cwd"
env > "$run/env"
echo $$ > "$run/pid"
case "${FAKE_MODE:-ok}" in
  sleep) cat > "$run/stdin"; sleep 30; exit 0 ;;
  exit:*) cat > "$run/stdin"; echo "fake failure line" >&2; exit "${FAKE_MODE#exit:}" ;;
esac
cat > "$run/stdin"
# refuse:OPT fails like a tool that does not know OPT, when OPT is passed.
case "${FAKE_MODE:-ok}" in
  refuse:*)
    opt="${FAKE_MODE#refuse:}"
    for a in "$@"; do
      if [ "$a" = "$opt" ]; then echo "error: unknown option '$opt'" >&2; exit 1; fi
    done ;;
esac

#!/bin/sh
# Builds the two line fuzz targets with clang's libFuzzer.
#
# The parsers' line handlers and the fuzz drivers are compiled by clang with
# coverage and AddressSanitizer; the rest of the libraries comes from an
# uninstrumented g++ Release build (clang 14 cannot compile <expected> with
# libstdc++ 12, which those libraries use).
#
#   core-ingest/fuzz/build.sh [release-build-dir] [output-dir]
#   build/fuzz/claude_line_fuzz core-ingest/fuzz/corpus/claude -max_total_time=60
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rel=${1:-$root/build/fuzz-rel}
out=${2:-$root/build/fuzz}
if [ ! -f "$rel/build.ninja" ]; then
  cmake -S "$root" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF
fi
cmake --build "$rel" --target core_ingest
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-14}
flags="-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I$root/core-ingest/include -I$root/core-ingest/src -I$root/core-model/include
  -I$root/core-store/include -I$rel/core-model/generated"
libs="$rel/core-ingest/libcore_ingest.a $rel/core-store/libcore_store.a $rel/core-model/libcore_model.a
  -lsimdjson -lpcre2-8 -lfmt -lsqlite3 -lcrypto -lzstd -lpthread"
for target in claude codex; do
  # shellcheck disable=SC2086
  $cxx $flags "$here/${target}_line_fuzz.cpp" "$root/core-ingest/src/parsers/${target}_lines.cpp" \
    $libs -o "$out/${target}_line_fuzz"
  echo "built $out/${target}_line_fuzz"
done

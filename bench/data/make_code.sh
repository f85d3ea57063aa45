#!/usr/bin/env bash
# Writes code.txt: a few hundred kilobytes of this repository's own source code (the C++,
# CMake and script files under version control), for the tokenizer benchmark.
# Usage: bench/data/make_code.sh [TARGET_BYTES]   (run from anywhere inside the repository)
set -euo pipefail
target=${1:-300000}
root=$(git rev-parse --show-toplevel)
out="$root/bench/data/code.txt"
: > "$out"
cd "$root"
git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'cmake/*' 'scripts/*' \
  'CMakeLists.txt' '*/CMakeLists.txt' | grep -v '^bench/data/' | while read -r f; do
  [ "$(stat -c %s "$out")" -ge "$target" ] && break
  cat "$f" >> "$out"
done

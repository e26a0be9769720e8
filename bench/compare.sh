#!/usr/bin/env bash
# Compares two builds case by case: builds each side's tilejoin, tilejoin2 and tilebatch in
# release mode, then runs build/bench/bench/compare_builds over random maps with both sets of programs
# and prints its differences (see docs/performance.md, "Comparing two builds").
#
#   bench/compare.sh OLD NEW [cases [seed [comparer options...]]]
#       OLD, NEW    a commit (anything git rev-parse takes) or a build folder holding
#                   tilejoin/tilejoin, tilejoin2/tilejoin2 and tilebatch/tilebatch
#       cases       8000 by default; seed 1 by default
#       --only K    only case K, its folders kept (the comparer prints where)
#
# A commit is exported with git archive into build/compare/src-<hash> and built in
# build/compare/<hash>, once: a later run reuses the build. The comparer is built from this
# checkout (preset bench).
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
# Build folders given by a relative path are taken from where the script was started.
side() {
  if [ -x "$1/tilejoin/tilejoin" ]; then (cd "$1" && pwd); else echo "$1"; fi
}
old_arg=$(side "$1")
new_arg=$(side "$2")
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"

# The build folder of one side: a folder as given, or a commit's release build.
build_side() {
  if [ -x "$1/tilejoin/tilejoin" ]; then
    echo "$1"
    return
  fi
  local hash
  hash=$(git rev-parse --verify --quiet "$1^{commit}") || { echo "compare.sh: $1 is neither a commit nor a build folder" >&2; exit 2; }
  hash=${hash:0:12}
  local src=$root/build/compare/src-$hash build=$root/build/compare/$hash
  if [ ! -f "$build/.built" ]; then
    echo "compare.sh: building $1 ($hash) in build/compare/$hash" >&2
    rm -rf "$src" "$build"
    mkdir -p "$src"
    git archive "$hash" | tar -x -C "$src"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTILEJOIN_TESTS=OFF >"$build.log" 2>&1 &&
      cmake --build "$build" --target tilejoin tilejoin2 tilebatch >>"$build.log" 2>&1 ||
      { echo "compare.sh: the build of $1 failed; see build/compare/$hash.log" >&2; exit 1; }
    touch "$build/.built"
  fi
  echo "build/compare/$hash"
}

old=$(build_side "$old_arg")
new=$(build_side "$new_arg")
cmake --preset bench >/dev/null
cmake --build build/bench --target compare_builds >/dev/null
exec build/bench/bench/compare_builds "$old" "$new" --cases "${3:-8000}" --seed "${4:-1}" \
  --scratch build/compare/scratch --jobs "$jobs" --names "$1" "$2" "${@:5}"

#!/usr/bin/env bash
# The benchmark in one command, from a fresh clone: builds the programs and the benchmark in
# release mode (preset bench), runs every case alternately with its write floor and prints the
# table, then tilebatch's batch cases beside their partners (where tilebatch is built), then the
# microbenchmarks when Google Benchmark was found.
#
#   bench/run.sh [repetitions [all|programs|batch|gallery]]
#       repetitions 5 by default; the programs' cases, tilebatch's batch cases, only its gallery
#       cases (e) or all (the default); inputs and pictures go to build/bench/scratch
#   taskset -c 0-7 bench/run.sh ...
#       pinned to processors 0 to 7: the benchmark and the programs count the processors of the
#       affinity mask, so the cases then run 8 jobs at most
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
cmake --workflow --preset bench >/dev/null
scratch=build/bench/scratch
build/bench/bench/bench_run "$scratch" "${1:-5}" "${2:-all}"
if [ "${2:-all}" != batch ] && [ "${2:-all}" != gallery ] && [ -x build/bench/bench/bench_micro ]; then
  echo
  mkdir -p "$scratch"
  (cd "$scratch" && ../bench/bench_micro)
fi

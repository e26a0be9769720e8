#!/usr/bin/env bash
# The benchmark in one command: builds the release programs and the benchmark (preset bench),
# then runs every case alternately with its write floor and prints the table, then the
# microbenchmarks when Google Benchmark was found.
#
#   bench/run.sh [repetitions]        default 5; scratch files go to build/bench/scratch
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
build/bench/bench/bench_run build/bench/scratch "${1:-5}"

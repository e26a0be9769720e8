#!/usr/bin/env bash
# Runs the fuzz targets built by `cmake --workflow --preset fuzz` (build/fuzz).
#
#   fuzz/fuzz.sh regress              every committed input once through its target
#   fuzz/fuzz.sh run <seconds> [t..]  fuzz each target (default: all) for <seconds>
#   fuzz/fuzz.sh merge [t..]          minimise what fuzzing found into fuzz/corpus/<t>
#
# Targets: bmp, tilejoin, tilejoin2, and where tilebatch is built png and tilebatch_text. `run`
# starts from the seeds (written by make_seeds), the committed corpus and, for bmp, the BMP
# conformance folder (TILEJOIN_BMPSUITE_DIR, by default ../shared/bmpsuite) when it is there; new
# inputs go to build/fuzz/corpus/<t>, crash inputs to build/fuzz/artifacts/. FUZZ_WORKERS=n fuzzes each target
# in n processes (libFuzzer's fork mode); FUZZ_FLAGS adds libFuzzer flags (for example
# -use_value_profile=1). Ends with non-zero status when a target crashes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
targets_all=(bmp tilejoin tilejoin2)
# tilebatch's targets, where the build has them (tilebatch needs CLI11 and nlohmann-json, the PNG
# target zlib).
for t in png tilebatch_text; do
  [ -x "$build/fuzz/fuzz_$t" ] && targets_all+=("$t")
done
# The BMP conformance folder the build was configured with (TILEJOIN_BMPSUITE_DIR).
bmpsuite="$(sed -n 's/^TILEJOIN_BMPSUITE_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
bmpsuite="${bmpsuite:-$root/../shared/bmpsuite}"

# Longest input per target. Small inputs fuzz faster and keep the committed corpus small; the
# pipeline inputs carry whole atlases, of 32-pixel tiles for tilejoin; a PNG input's pixel bytes
# repeat over its picture, and lists of names need no more than a few lines.
max_len() {
  case "$1" in
    bmp) echo 8192 ;;
    tilejoin) echo 16384 ;;
    tilejoin2) echo 12288 ;;
    png) echo 4096 ;;
    tilebatch_text) echo 2048 ;;
  esac
}

program() {
  local exe="$build/fuzz/fuzz_$1"
  [ -x "$exe" ] || { echo "fuzz.sh: $exe is missing; run: cmake --workflow --preset fuzz" >&2; exit 2; }
  echo "$exe"
}

# The committed inputs of a target: its corpus and its past crash inputs.
committed() {
  echo "$root/fuzz/corpus/$1"
  [ -d "$root/fuzz/regressions/$1" ] && echo "$root/fuzz/regressions/$1"
  return 0
}

# Writes the seeds unless they are newer than their generator (so that runs of several targets
# side by side share them).
seeds() {
  [ "$build/seeds/.written" -nt "$build/fuzz/make_seeds" ] && return 0
  rm -rf "$build/seeds"
  "$build/fuzz/make_seeds" "$build/seeds"
  touch "$build/seeds/.written"
}

common_flags() {
  echo "-max_len=$(max_len "$1") -timeout=10 -rss_limit_mb=2048 -print_final_stats=1"
}

regress() {
  for t in "${targets_all[@]}"; do
    echo "== regression inputs: $t"
    mapfile -t dirs < <(committed "$t")
    if [ "$t" = bmp ] && [ -d "$bmpsuite" ]; then dirs+=("$bmpsuite"); fi
    # shellcheck disable=SC2046
    "$(program "$t")" -runs=0 $(common_flags "$t") "${dirs[@]}" > "$build/regress-$t.log" 2>&1 || {
      tail -n 60 "$build/regress-$t.log"
      exit 1
    }
    grep -E '^(INFO: seed corpus|#[0-9]+.*DONE)' "$build/regress-$t.log"
  done
}

run() {
  local seconds="$1"
  shift
  local targets=("$@")
  [ "${#targets[@]}" -gt 0 ] || targets=("${targets_all[@]}")
  seeds
  mkdir -p "$build/artifacts"
  for t in "${targets[@]}"; do
    echo "== fuzzing $t for $seconds s"
    mkdir -p "$build/corpus/$t"
    mapfile -t dirs < <(committed "$t")
    [ -d "$build/seeds/$t" ] && dirs+=("$build/seeds/$t")
    if [ "$t" = bmp ] && [ -d "$bmpsuite" ]; then dirs+=("$bmpsuite"); fi
    local parallel=()
    if [ "${FUZZ_WORKERS:-1}" -gt 1 ]; then parallel=("-fork=$FUZZ_WORKERS"); fi
    # The first directory receives what fuzzing finds; the others are only read.
    # shellcheck disable=SC2046
    "$(program "$t")" $(common_flags "$t") -max_total_time="$seconds" "${parallel[@]}" ${FUZZ_FLAGS:-} \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "${dirs[@]}" \
      > "$build/fuzz-$t.log" 2>&1 || {
      tail -n 60 "$build/fuzz-$t.log"
      echo "fuzz.sh: $t failed; crash inputs:" >&2
      ls -1 "$build/artifacts/" | sed "s|^|  $build/artifacts/|" >&2
      exit 1
    }
    grep -E '^(#[0-9]+.*DONE|stat::|Done)' "$build/fuzz-$t.log" || tail -n 3 "$build/fuzz-$t.log"
  done
}

merge() {
  local targets=("$@")
  [ "${#targets[@]}" -gt 0 ] || targets=("${targets_all[@]}")
  seeds
  for t in "${targets[@]}"; do
    echo "== minimising the corpus of $t"
    local fresh="$build/merged/$t"
    rm -rf "$fresh"
    mkdir -p "$fresh" "$build/corpus/$t"
    # The conformance images are not the project's; inputs fuzzing derived from them may stay.
    local dirs=("$root/fuzz/corpus/$t" "$build/corpus/$t")
    [ -d "$build/seeds/$t" ] && dirs+=("$build/seeds/$t")
    # Edges only (no hit counts): the fewest inputs that reach every branch reached, a small corpus.
    # shellcheck disable=SC2046
    "$(program "$t")" -merge=1 -use_counters=0 $(common_flags "$t") "$fresh" "${dirs[@]}" \
      > "$build/merge-$t.log" 2>&1 || {
      tail -n 30 "$build/merge-$t.log"
      exit 1
    }
    grep -E 'MERGE-OUTER: [0-9]+ new files' "$build/merge-$t.log" || true
    rm -rf "$root/fuzz/corpus/$t"
    mv "$fresh" "$root/fuzz/corpus/$t"
    echo "$(ls "$root/fuzz/corpus/$t" | wc -l) inputs, $(cat "$root/fuzz/corpus/$t"/* | wc -c) bytes"
  done
}

case "${1:-}" in
  regress) regress ;;
  run)
    [ $# -ge 2 ] || { echo "usage: fuzz/fuzz.sh run <seconds> [target ...]" >&2; exit 2; }
    shift
    run "$@"
    ;;
  merge)
    shift
    merge "$@"
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Runs the commands of the README: every block fenced as ```sh, in order, each in a bash of its own
# started in one scratch folder that holds a copy of examples/ and the built programs, both under
# the paths the README gives them (build/tilebatch/tilebatch) and on PATH.
#
#   readme_commands.sh <source dir> <tilejoin> <tilejoin2> <tilebatch>
#
# Lines that install or build (sudo, apt-get, cmake, sbatch) are not run: this test's build
# stands for them, and CI runs the workflows; but "cmake --workflow --preset X" must name a
# workflow preset of the source tree. A block that is a job script (#!/bin/sh with
# "#SBATCH --array=A-B") is run once for each task of its array, with the variables Slurm sets.
# Every other command must exit with 0.
set -euo pipefail

source_dir=$1 tilejoin=$2 tilejoin2=$3 tilebatch=$4
readme=$source_dir/README.md

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work
mkdir -p "$work/build/tilejoin" "$work/build/tilejoin2" "$work/build/tilebatch" "$scratch/bin"
cp -R "$source_dir/examples" "$work/examples"
for program in "$tilejoin" "$tilejoin2" "$tilebatch"; do
  name=$(basename "$program")
  ln -s "$program" "$work/build/$name/$name"
  ln -s "$program" "$scratch/bin/$name"
done
export PATH="$scratch/bin:$PATH"

workflows=$(cd "$source_dir" && cmake --workflow --list-presets)

fail() { echo "FAIL: $*"; exit 1; }

# The blocks, each ended by a NUL byte; continuation lines joined to their first line.
blocks=$(awk '
  /^```sh[[:space:]]*$/ { inside = 1; next }
  inside && /^```/ { inside = 0; printf "%c", 0; next }
  inside { if (sub(/\\$/, "")) { pending = pending $0 } else { print pending $0; pending = "" } }' \
  "$readme" | tr '\0' '\036')
[ -n "$blocks" ] || fail "$readme has no block fenced as sh"

commands_run=0
IFS=$'\036' read -r -d '' -a block_list <<<"$blocks" || true
for block in "${block_list[@]}"; do
  block=${block#$'\n'}
  [ -n "${block//[$'\n ']/}" ] || continue
  if [[ $block == '#!'* ]] && grep -q '^#SBATCH --array=' <<<"$block"; then
    range=$(sed -n 's/^#SBATCH --array=\([0-9]*-[0-9]*\)[[:space:]]*$/\1/p' <<<"$block")
    [ -n "$range" ] || fail "job script with an array other than A-B: $block"
    cpus=$(sed -n 's/^#SBATCH --cpus-per-task=\([0-9]*\)[[:space:]]*$/\1/p' <<<"$block")
    low=${range%-*} high=${range#*-}
    printf '%s\n' "$block" >"$scratch/job.sh"
    for task in $(seq "$low" "$high"); do
      echo "+ job script, task $task of $range"
      (cd "$work" && SLURM_ARRAY_JOB_ID=1 SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_MIN=$low \
         SLURM_ARRAY_TASK_MAX=$high SLURM_ARRAY_TASK_COUNT=$((high - low + 1)) \
         SLURM_CPUS_PER_TASK=${cpus:-1} sh -e "$scratch/job.sh") ||
        fail "the job script failed for task $task: $block"
    done
    commands_run=$((commands_run + 1))
    continue
  fi
  script=
  while IFS= read -r line; do
    case $line in
      'cmake --workflow --preset '*)
        preset=${line#cmake --workflow --preset }
        preset=${preset%%[[:space:]]*}
        grep -q "^  \"$preset\"" <<<"$workflows" || fail "no workflow preset \"$preset\": $line"
        echo "+ (a workflow preset) $line" ;;
      sudo\ * | apt-get\ * | cmake\ * | sbatch\ *) echo "+ (not run here) $line" ;;
      *) script+=$line$'\n' ;;
    esac
  done <<<"$block"
  [ -n "${script//[$'\n ']/}" ] || continue
  echo "+ block:"
  printf '%s' "$script" | sed 's/^/    /'
  (cd "$work" && bash -euo pipefail -c "$script") || fail "a command of this block failed:"$'\n'"$script"
  commands_run=$((commands_run + 1))
done
[ "$commands_run" -gt 0 ] || fail "no command of $readme was run"
echo "README commands passed"

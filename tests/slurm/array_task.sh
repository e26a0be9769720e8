#!/bin/bash
# One task of the Slurm test's job array (sbatch --array=0-3, working directory: the run's folder):
# converts its share of the maps (--shard auto: from Slurm's array variables) with tilebatch,
# writing report-<task>.json.
#
#   array_task.sh <tilebatch> tilejoin|tilejoin2 <maps folder> <outputs>
#
# <outputs> holds the four tasks' -o folders, comma-separated; an empty one writes beside the
# maps (",,,out-3": task 3 under out-3, the others beside the maps). The test reads pid-<task>
# (tilebatch's process, so that it can tell when a cancelled task has ended) and status-<task>
# (its exit status, as the cluster keeps no accounting), each written whole by a rename.
tilebatch=$1 program=$2 maps=$3
task=${SLURM_ARRAY_TASK_ID:?not a task of a job array}
IFS=, read -r -a outputs <<<"$4,"

output=()
if [ -n "${outputs[$task]:-}" ]; then
  output=(-o "${outputs[$task]}")
fi

"$tilebatch" "$program" -r "$maps" --shard auto --report "report-$task.json" -q "${output[@]}" &
echo $! >"pid-$task.new" && mv "pid-$task.new" "pid-$task"
wait $!
status=$?
echo "$status" >"status-$task.new" && mv "status-$task.new" "status-$task"
exit "$status"

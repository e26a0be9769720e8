#!/bin/bash
# One task of the Slurm test's job array (sbatch --array=0-3, working directory: the run's folder):
# converts its share of the maps with tilebatch, writing report-<task>.json; task 3 writes its
# pictures under out-3, the others beside the maps.
#
#   array_task.sh <tilebatch> tilejoin|tilejoin2 <maps folder> auto|numbered
#
# "auto" takes the share from Slurm's array variables (--shard auto); "numbered" gives it as
# K/4 from the task's number. The test reads pid-<task> (tilebatch's process, so that it can tell
# when a cancelled task has ended) and status-<task> (its exit status, as the cluster keeps no
# accounting), each written whole by a rename.
tilebatch=$1 program=$2 maps=$3 shard_mode=$4
task=${SLURM_ARRAY_TASK_ID:?not a task of a job array}

if [ "$shard_mode" = auto ]; then
  shard=auto
else
  shard=$((task + 1))/4
fi
output=()
if [ "$task" = 3 ]; then
  output=(-o out-3)
fi

"$tilebatch" "$program" -r "$maps" --shard "$shard" --report "report-$task.json" -q "${output[@]}" &
echo $! >"pid-$task.new" && mv "pid-$task.new" "pid-$task"
wait $!
status=$?
echo "$status" >"status-$task.new" && mv "status-$task.new" "status-$task"
exit "$status"

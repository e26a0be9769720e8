#!/bin/bash
# tilebatch on a Slurm cluster of one node: munged, slurmctld and slurmd started here with every
# file in a private folder, on the loopback address only, and stopped by their process ids however
# the test ends.
#
#   slurm_test.sh <tilebatch>
#
# For tilejoin and tilejoin2, 2,000 maps each are converted by one job array of 4 tasks
# (array_task.sh, --shard auto): task 3 writes under -o out-3 and the others beside the maps.
# One task's share holds a map whose partner is a
# named pipe without a writer, so that task converts the rest of its share and then waits: it is
# cancelled there, the partner is put back and the task is requeued. Checked (check_run.py): the
# tasks' pictures are those of a run on one machine, byte for byte, each in one place, each map
# converted once over all runs. `tilebatch summary` of the reports fails naming the cancelled
# share, and passes once the requeued task has finished (telling where share 4 wrote).
#
# Exits 77 (skipped) where Slurm, munge or python3 is missing (a failure when CI=true) or when not
# run as root (slurmd starts the jobs, here as root).
set -uo pipefail

# The guardian (see start_guardian): once the test's process has gone, however it went, ends what
# is left of its cluster and removes its folder.
# Pass after pass, as a daemon killed in one may have just started a job step.
if [ "${1:-}" = --guard ]; then
  test_pid=$2 marker=$3 scratch=$4
  while kill -0 "$test_pid" 2>/dev/null; do sleep 1; done
  for pass in $(seq 50); do
    killed=false
    for environ in /proc/[0-9]*/environ; do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [ "$pid" = $$ ] && continue
      grep -qzxF "$marker" "$environ" 2>/dev/null && kill -KILL "$pid" 2>/dev/null && killed=true
    done
    $killed || break
    sleep 0.2
  done
  rm -rf "$scratch"
  exit 0
fi

tilebatch=${1:?usage: slurm_test.sh <tilebatch>}
here=$(cd "$(dirname "$0")" && pwd)
maps_per_program=2000

say() { echo "slurm_test: [$SECONDS s] $*"; }
fail() {
  say "FAIL: $*"
  exit 1
}
skip() {
  say "SKIP: $*"
  exit 77
}

# Missing tools skip the test, except in CI, which installs them.
missing=()
for tool in munged slurmctld slurmd sbatch squeue scontrol scancel sinfo python3; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  [ "${CI:-}" = true ] && fail "not installed: ${missing[*]} (.ci/run installs slurm-wlm and munge)"
  skip "not installed: ${missing[*]} (Debian: apt-get install slurm-wlm munge)"
fi
[ "$(id -u)" = 0 ] || skip "needs root: slurmd runs the jobs, and the cluster runs them as root"
[ -x "$tilebatch" ] || fail "no tilebatch at $tilebatch"
tilebatch=$(cd "$(dirname "$tilebatch")" && pwd)/$(basename "$tilebatch")

# Nothing from a cluster this test may run inside.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^SLURM_')

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tilebatch-slurm.XXXXXX") || fail "no temporary folder"
# munged refuses a socket in a folder that others cannot enter.
chmod 0755 "$scratch"
# Every process of the cluster (daemons, job steps, the jobs' programs) carries this in its
# environment, as slurmd and slurmstepd hand it on, so that whatever outlives its daemon (a job
# step outlives slurmd) can still be found by process id.
export SLURM_CONF="$scratch/slurm.conf"
marker="SLURM_CONF=$SLURM_CONF"
munged_pid= slurmctld_pid= slurmd_pid= guardian_pid=

# The processes whose environment holds the marker, but this script.
marked_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$guardian_pid" ] && continue
    grep -qzxF "$marker" "$environ" 2>/dev/null && echo "$pid"
  done
}

# stop <pid>: SIGTERM, then SIGKILL after 10 s; waits for it to end.
stop() {
  local pid=$1 tries=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  local status=$? pid tries=0
  trap '' INT TERM
  trap - EXIT
  # Jobs first (slurmd leaves its job steps running), then the daemons.
  if [ -n "$slurmctld_pid" ] && kill -0 "$slurmctld_pid" 2>/dev/null; then
    scancel --quiet --user=root 2>/dev/null
    while [ -n "$(squeue -h -o %i 2>/dev/null)" ] && [ "$tries" -lt 100 ]; do
      sleep 0.2
      tries=$((tries + 1))
    done
  fi
  stop "$slurmd_pid"
  stop "$slurmctld_pid"
  stop "$munged_pid"
  tries=0
  while pid=$(marked_processes) && [ -n "$pid" ] && [ "$tries" -lt 50 ]; do
    kill -KILL $pid 2>/dev/null
    sleep 0.2
    tries=$((tries + 1))
  done
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    # What the daemons wrote to their standard error (in the foreground, all that they log).
    for log in "$scratch"/log/*.out; do
      [ -f "$log" ] || continue
      say "--- last lines of ${log#"$scratch"/}"
      tail -n 30 "$log"
    done
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Kept out of the test's process group and session, so that a kill of the test's group leaves it.
start_guardian() {
  setsid bash "$0" --guard $$ "$marker" "$scratch" </dev/null >/dev/null 2>&1 &
  guardian_pid=$!
}

# Every wait ends by then, within the test's time limit (TIMEOUT in tests/CMakeLists.txt).
deadline=$((SECONDS + 240))

# wait_for <seconds> <what> <command...>: runs the command every 0.2 s until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  [ "$end" -le "$deadline" ] || end=$deadline
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "not within $limit s (or the test's 240 s): $what"
    sleep 0.2
  done
}

# free_ports <n>: n ports of the loopback address that nothing listens on now.
free_ports() {
  python3 -c '
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))' "$1"
}

# The daemons run in a session of their own, so that a Ctrl+C at the terminal reaches the test
# alone, which stops them in order (jobs first). A background process of a script leads no
# process group, so setsid runs the daemon itself: $! is its process id.
start_cluster() {
  local node ports cpus
  mkdir -p "$scratch"/{munge,state,spool,log}
  chmod 0755 "$scratch/munge"
  # munged: a key of its own, readable by root only.
  dd if=/dev/urandom of="$scratch/munge/munge.key" bs=1024 count=1 status=none || fail "no munge key"
  chmod 0400 "$scratch/munge/munge.key"
  start_guardian
  setsid munged --foreground --key-file="$scratch/munge/munge.key" --socket="$scratch/munge/socket" \
    --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/log/munged.log" \
    --seed-file="$scratch/munge/munged.seed" </dev/null >"$scratch/log/munged.out" 2>&1 &
  munged_pid=$!
  wait_for 20 "munged's socket" test -S "$scratch/munge/socket"

  node=$(hostname -s)
  ports=($(free_ports 2))
  # As many processors as the machine has, up to 2; memory is not a resource the jobs ask for.
  cpus=$(slurmd -C | sed -n 's/.*CPUs=\([0-9]*\).*/\1/p')
  [ -n "$cpus" ] || fail "slurmd -C tells no CPUs"
  [ "$cpus" -ge 2 ] || skip "one processor: the held task would keep the other tasks from running"
  [ "$cpus" -gt 2 ] && cpus=2
  cat >"$scratch/slurm.conf" <<EOF
ClusterName=tilebatch-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
# Batch jobs scheduled at once (default: within 3 s) and the main loop every 0.1 s (default: 2 s),
# so that the tasks start one after another quickly.
SchedulerParameters=batch_sched_delay=0,sched_min_interval=100000
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=100 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  setsid slurmctld -D -f "$SLURM_CONF" </dev/null >"$scratch/log/slurmctld.out" 2>&1 &
  slurmctld_pid=$!
  setsid slurmd -D -f "$SLURM_CONF" </dev/null >"$scratch/log/slurmd.out" 2>&1 &
  slurmd_pid=$!
  node_idle() { [ "$(sinfo -h -n "$node" -o %T 2>/dev/null)" = idle ]; }
  wait_for 60 "node $node idle" node_idle
  say "cluster up: node $node, $cpus CPUs, ports ${ports[*]}"
}

# report_maps <report>: the number of map lines of a report.
report_maps() { grep -c '"map":' "$1" 2>/dev/null; }

# job_state <job>: the job's state, as CANCELLED.
job_state() { scontrol -o show job "$1" 2>/dev/null | sed -n 's/.* JobState=\([A-Z_]*\) .*/\1/p'; }

# run_program tilejoin|tilejoin2 <outputs>: one job array over the program's maps, each task
# writing under its folder of <outputs> (array_task.sh).
run_program() {
  local program=$1 outputs=$2 dir=$scratch/$1
  local maps=$dir/maps reference=$dir/reference run=$dir/run
  mkdir -p "$dir" "$run"
  python3 "$here/make_maps.py" "$program" "$maps" "$maps_per_program" >"$dir/inputs" || fail "make_maps.py"
  cp -a "$maps" "$reference"
  "$tilebatch" "$program" -r "$reference" --report "$dir/reference.json" -q 2>"$dir/reference.err" ||
    fail "$program on one machine: $(cat "$dir/reference.err")"

  # Task 1 of 0-3 is share 2 of 4 (ID - MIN + 1 of MAX - MIN + 1).
  "$tilebatch" "$program" -r "$maps" --shard 2/4 --dry-run >"$dir/share-2" || fail "dry run of share 2"
  env SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=3 SLURM_ARRAY_TASK_COUNT=4 \
    "$tilebatch" "$program" -r "$maps" --shard auto --dry-run >"$dir/auto-2" || fail "dry run of --shard auto"
  cmp -s "$dir/auto-2" "$dir/share-2" || fail "--shard auto in task 1 of 0-3 is not share 2 of 4"

  # The held map: the first of share 2 (task 1), its first partner a named pipe without a writer.
  local share_size line held_map held_input
  share_size=$(wc -l <"$dir/share-2")
  line=$(head -n 1 "$dir/share-2")
  held_map=${line%%$'\t'*}
  held_input=${line#*$'\t'}
  held_input=${held_input%%$'\t'*}
  [ "$share_size" -gt 1 ] && [ -f "$held_input" ] || fail "share 2 of $program has no map to hold"
  mv "$held_input" "$dir/held-input"
  mkfifo "$held_input"

  local job
  job=$(sbatch --parsable --array=0-3 -J "$program" -D "$run" -o "$run/task-%a.out" \
    "$here/array_task.sh" "$tilebatch" "$program" "$maps" "$outputs") || fail "sbatch"
  job=${job%%;*}
  say "$program: job array $job, outputs '$outputs', task 1 held at ${held_map#"$maps"/}"

  local task
  for task in 0 2 3; do
    wait_for 120 "task $task of $program" test -f "$run/status-$task"
    [ "$(cat "$run/status-$task")" = 0 ] || fail "task $task of $program: status $(cat "$run/status-$task"), $(cat "$run/task-$task.out")"
  done
  held_reached() { [ "$(report_maps "$run/report-1.json")" = $((share_size - 1)) ]; }
  wait_for 120 "task 1 of $program converting all but its held map" held_reached
  wait_for 10 "the process id of task 1's tilebatch" test -f "$run/pid-1"
  [ ! -f "$run/status-1" ] && [ "$(job_state "${job}_1")" = RUNNING ] || fail "task 1 of $program is not held"

  # Cancelled while it runs: its report lacks a map, and the summary names its share.
  local pid
  pid=$(cat "$run/pid-1")
  scancel "${job}_1" || fail "scancel"
  tilebatch_ended() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 60 "tilebatch of the cancelled task to end" tilebatch_ended
  cancelled() { [ "$(job_state "${job}_1")" = CANCELLED ]; }
  wait_for 60 "task 1 of $program cancelled" cancelled
  grep -F "\"map\":\"$held_map\"" "$run/report-1.json" | grep -q '"status":"converted"' &&
    fail "the held map was converted"
  cp "$run/report-1.json" "$dir/report-1-cancelled.json"
  local status=0
  "$tilebatch" summary "$run"/report-*.json >"$dir/summary-cancelled" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "summary with a cancelled share: status $status, $(cat "$dir/summary-cancelled")"
  grep -q 'share 2 of 4 is incomplete' "$dir/summary-cancelled" ||
    fail "summary does not name share 2 of 4: $(cat "$dir/summary-cancelled")"

  # Requeued with its partner back, now and not after the requeue delay: it finishes.
  rm "$held_input"
  mv "$dir/held-input" "$held_input"
  rm -f "$run/status-1" "$run/pid-1"
  scontrol requeue "${job}_1" || fail "scontrol requeue"
  scontrol update JobId="${job}_1" StartTime=now || fail "scontrol update StartTime=now"
  wait_for 120 "requeued task 1 of $program" test -f "$run/status-1"
  [ "$(cat "$run/status-1")" = 0 ] || fail "requeued task 1 of $program: status $(cat "$run/status-1"), $(cat "$run/task-1.out")"
  completed() { [ "$(job_state "${job}_1")" = COMPLETED ]; }
  wait_for 60 "requeued task 1 of $program completed" completed

  python3 "$here/check_run.py" "$maps" "$dir/inputs" "$reference" "$dir/reference.json" "$run" "$outputs" \
    "$dir/report-1-cancelled.json" || fail "$program: the tasks' pictures"

  # Every share complete now, the requeued one's maps but the held one up to date; a line says
  # that task 3 wrote elsewhere.
  status=0
  "$tilebatch" summary "$run"/report-*.json >"$dir/summary" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "summary after the requeue: status $status, $(cat "$dir/summary")"
  local totals="$((maps_per_program - share_size + 1)) maps converted, $((share_size - 1)) up to date, 0 failed;"
  grep -q "^tilebatch: $totals" "$dir/summary" || fail "summary after the requeue, not '$totals': $(cat "$dir/summary")"
  grep -q 'different places: .*share 4 under out-3' "$dir/summary" ||
    fail "summary does not tell that share 4 wrote under out-3: $(cat "$dir/summary")"
}

start=$SECONDS
start_cluster
run_program tilejoin ,,,out-3
run_program tilejoin2 ,,,out-3
say "passed in $((SECONDS - start)) s"

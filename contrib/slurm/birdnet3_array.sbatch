#!/usr/bin/env bash
# One task of a Slurm job array over a season of recordings.
#
#   sbatch --array=0-(N-1) --cpus-per-task=C birdnet3_array.sbatch SHARES OUTPUT [birdnet3_analyze options]
#   sbatch --dependency=afterany:JOB birdnet3_array.sbatch --combine PATH SHARES OUTPUT
#
# SHARES is a folder of share lists written by submit.sh (share-0000.txt,
# share-0001.txt, ...); task K analyses share K into the output folder with
#
#   birdnet3_analyze --file_list SHARE -o OUTPUT --keep_folders --skip_existing_results -t $SLURM_CPUS_PER_TASK
#
# and ends with the runner's exit status (0 done, 1 analysis failed, 2 usage
# error, 130 cancelled), or with status 1 and a line counting them when
# recordings of the share are not found on this node (a site folder not
# mounted there, say), so that Slurm shows the task FAILED. Because recordings that already have a result table
# are skipped, running the same array again after a killed or failed task
# analyses exactly what is missing; a single task can be rerun on its own
# with --array=K. --keep_folders puts each table in OUTPUT's copy of its
# recording's folder (by its whole listed path), so recordings of different
# folders never share a table and a rerun skips only what was analysed.
# --combined_table is refused here: every task would rewrite the table with
# its own share. With --combine, the job (submitted by submit.sh
# --combined_table, after the array) rebuilds the combined table at PATH
# from the tables of every recording of SHARES/master.txt, analysing
# nothing.
#
# BIRDNET3_ANALYZE names the runner to start (default: birdnet3_analyze on
# PATH; sbatch hands the submitting shell's environment to the task).
#SBATCH --job-name=birdnet3
#SBATCH --cpus-per-task=4
set -euo pipefail
runner=${BIRDNET3_ANALYZE:-birdnet3_analyze}

if [[ ${1-} == --combine ]]; then
  if (($# != 4)); then
    echo "usage: sbatch birdnet3_array.sbatch --combine PATH SHARES OUTPUT" >&2
    exit 2
  fi
  echo "Combining the tables of the season on ${SLURMD_NODENAME:-?}: $2"
  exec "$runner" --file_list "$3/master.txt" -o "$4" --keep_folders --update_combined --combined_table "$2"
fi

if (($# < 2)); then
  echo "usage: sbatch --array=0-N birdnet3_array.sbatch SHARES OUTPUT [birdnet3_analyze options]" >&2
  exit 2
fi
shares=$1
output=$2
shift 2
for a in "$@"; do
  name=${a%%=*}
  if [[ ${#name} -ge 3 && --combined_table == "$name"* ]]; then
    echo "birdnet3_array: --combined_table is not a task option (each task would rewrite it with its own share): ask submit.sh for it, as in submit.sh --combined_table PATH -o OUTPUT ..." >&2
    exit 2
  fi
done

if [[ -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
  echo "birdnet3_array: not a task of a job array (submit with sbatch --array)" >&2
  exit 2
fi
share=$(printf '%s/share-%04d.txt' "$shares" "$SLURM_ARRAY_TASK_ID")
if [[ ! -f $share ]]; then
  echo "birdnet3_array: no share list $share" >&2
  exit 2
fi

echo "Task $SLURM_ARRAY_TASK_ID of array job ${SLURM_ARRAY_JOB_ID:-?} on ${SLURMD_NODENAME:-?}: $share"
# The share's recordings this node cannot find: the runner skips them
# ("Not found, skipped"), and the task must not look done.
total=0 missing=0
while IFS= read -r entry || [[ -n $entry ]]; do
  ((++total))
  [[ -f $entry ]] || ((++missing))
done <"$share"
# The runner is this script's child, not its replacement, so that the task
# can tell what it found missing. A cancel's SIGTERM is passed on to the
# runner and the script waits for it to stop its engine and say so: a
# script that ended first would leave Slurm to kill the runner mid-stop.
"$runner" --file_list "$share" -o "$output" --keep_folders \
  --skip_existing_results -t "${SLURM_CPUS_PER_TASK:-1}" "$@" &
runner_pid=$!
trap 'kill -TERM "$runner_pid" 2>/dev/null || true' TERM INT HUP
status=0
while :; do
  wait "$runner_pid" && status=0 || status=$?
  kill -0 "$runner_pid" 2>/dev/null || break
done
trap - TERM INT HUP
if ((status == 0 && missing > 0)); then
  echo "birdnet3_array: $missing of $total recordings of $share were not found on ${SLURMD_NODENAME:-this node} (see the \"Not found, skipped\" lines)" >&2
  status=1
fi
exit "$status"

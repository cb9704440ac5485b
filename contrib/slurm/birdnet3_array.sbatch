#!/usr/bin/env bash
# One task of a Slurm job array over a season of recordings.
#
#   sbatch --array=0-(N-1) --cpus-per-task=C birdnet3_array.sbatch SHARES OUTPUT [birdnet3_analyze options]
#
# SHARES is a folder of share lists written by submit.sh (share-0000.txt,
# share-0001.txt, ...); task K analyses share K into the output folder with
#
#   birdnet3_analyze --file_list SHARE -o OUTPUT --skip_existing_results -t $SLURM_CPUS_PER_TASK
#
# and ends with the runner's exit status (0 done, 1 analysis failed, 2 usage
# error, 130 cancelled). Because recordings that already have a result table
# are skipped, running the same array again after a killed or failed task
# analyses exactly what is missing; a single task can be rerun on its own
# with --array=K. Runner options such as --keep_folders (tables in OUTPUT's
# copy of each recording's folder, by its whole listed path) must be the same
# on every run of the array, so that a rerun finds the tables it skips.
#
# BIRDNET3_ANALYZE names the runner to start (default: birdnet3_analyze on
# PATH; sbatch hands the submitting shell's environment to the task).
#SBATCH --job-name=birdnet3
#SBATCH --cpus-per-task=4
set -euo pipefail

if (($# < 2)); then
  echo "usage: sbatch --array=0-N birdnet3_array.sbatch SHARES OUTPUT [birdnet3_analyze options]" >&2
  exit 2
fi
shares=$1
output=$2
shift 2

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
exec "${BIRDNET3_ANALYZE:-birdnet3_analyze}" --file_list "$share" -o "$output" \
  --skip_existing_results -t "${SLURM_CPUS_PER_TASK:-1}" "$@"

#!/usr/bin/env bash
# Splits a season of recordings into stable shares and submits them as one
# Slurm job array of birdnet3_array.sbatch.
#
#   submit.sh -o OUTPUT -n TASKS [-c CPUS] [-m MAX_RUNNING] [-s SHARES] [--split-only]
#             [--combined_table PATH] (FOLDER | --file_list LIST) [-- birdnet3_analyze options]
#
#   -o OUTPUT        folder for the result tables (on storage every node sees)
#   -n TASKS         number of array tasks (capped at the number of recordings)
#   -c CPUS          CPUs per task, passed to the runner as -t (default 4)
#   -m MAX_RUNNING   at most this many tasks at once (sbatch --array=...%MAX)
#   -s SHARES        folder for the master list, the shares and the task logs
#                    (default OUTPUT/slurm_shares)
#   --split-only     write the shares, submit nothing
#   --combined_table PATH
#                    one more job, once every task has ended, rebuilds the
#                    season's combined table at PATH from all its tables
#   FOLDER           searched recursively, once, for recordings, by the runner
#                    itself (its suffixes, "._" side files left out)
#   --file_list LIST a master list, one recording per line, in the order given,
#                    read by the runner itself (UTF-8 or UTF-16, quoted lines)
#
# Every task runs the runner with --keep_folders: each table lies in OUTPUT's
# copy of its recording's folder (the whole absolute path), so recordings of
# different folders never share a table, and a rerun skips only recordings
# whose own table is there. Recordings of one folder and stem (dawn.wav,
# dawn.flac) would still share one: submit.sh refuses such a season, as it
# refuses recordings whose names are not UTF-8 text (a share list cannot
# carry them: rename them, for example with convmv, and submit again).
#
# The first call lists the recordings once into SHARES/master.txt and splits
# that list by index modulo TASKS: share K holds lines K, K+TASKS, K+2*TASKS,
# ... The shares are written once and reused by every later call with the
# same SHARES folder, which does not list anything again: a rerun of the
# array gives each task the very recordings it had before, and with
# --skip_existing_results each task analyses only what is still missing.
# A later call refuses another -n (the split would change), and says so when
# given a FOLDER or list (it is not listed again). To take in new
# recordings, use a new SHARES folder (tables already in OUTPUT are still
# skipped). One array per OUTPUT at a time: a submission while a job over
# OUTPUT is pending or running is refused, naming it.
#
# The runner options after -- are the tasks' own: INPUT, -o, --file_list,
# --combined_table and the runner's other jobs are refused, the rest are
# checked by the runner once, here (--task_check), and handed to the tasks
# with every path made absolute. The array must fit the cluster's
# MaxArraySize.
#
# Nothing is created or submitted before the runner has been started, the
# options checked and the FOLDER or LIST found. Prints the array job id on
# standard output; messages go to standard error. A usage slip is one line
# and status 2; recordings that would share a table or whose names are not
# UTF-8, and an array of OUTPUT still running, status 1. Partition, time
# limit, account and the like go through sbatch's own environment variables
# (SBATCH_PARTITION, SBATCH_TIMELIMIT, SBATCH_ACCOUNT). BIRDNET3_ANALYZE
# names the runner (default: birdnet3_analyze on PATH), here and in the
# tasks; a relative path in it is taken from the folder submit.sh runs in.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=${BIRDNET3_ANALYZE:-birdnet3_analyze}
# The tasks start in OUTPUT: a runner named by a relative path is the one
# found from here.
[[ $runner != */* || $runner == /* ]] || runner=$PWD/$runner
export BIRDNET3_ANALYZE=$runner
usage() {
  sed -n '5,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 0
}
die() {
  echo "submit.sh: $1" >&2
  exit "${2:-2}"
}
# An option's value: present, not empty, and not the next option.
value_of() {
  (($2 >= 2)) && [[ -n $3 && $3 != -* ]] || die "$1 needs a value (see submit.sh -h)"
}

output="" tasks="" cpus=4 max_running="" shares="" split_only=0 folder="" list="" combined=""
while (($#)); do
  case $1 in
    -o | --output) value_of "$1" $# "${2-}"; output=$2; shift 2 ;;
    -n | --tasks) value_of "$1" $# "${2-}"; tasks=$2; shift 2 ;;
    -c | --cpus) value_of "$1" $# "${2-}"; cpus=$2; shift 2 ;;
    -m | --max_running) value_of "$1" $# "${2-}"; max_running=$2; shift 2 ;;
    -s | --shares) value_of "$1" $# "${2-}"; shares=$2; shift 2 ;;
    --file_list) value_of "$1" $# "${2-}"; list=$2; shift 2 ;;
    --combined_table) value_of "$1" $# "${2-}"; combined=$2; shift 2 ;;
    --split-only) split_only=1; shift ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see submit.sh -h)" ;;
    *) [[ -z $folder ]] || die "more than one FOLDER: $folder, $1"; folder=$1; shift ;;
  esac
done
[[ -n $output ]] || die "-o OUTPUT is needed (see submit.sh -h)"
[[ -z $folder || -z $list ]] || die "give a FOLDER or --file_list, not both"
for v in "$cpus" ${tasks:+"$tasks"} ${max_running:+"$max_running"}; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $v"
done
# The combined table is the submission's (one job after all tasks): a task
# given it would rewrite it with its own share only. Any unambiguous prefix
# counts, as the runner takes options.
for a in "$@"; do
  name=${a%%=*}
  [[ ${#name} -ge 3 && --combined_table == "$name"* ]] &&
    die "--combined_table is not a task option (each task would rewrite it with its own share): give it to submit.sh before --, as in submit.sh --combined_table PATH -o OUTPUT ..."
done
((!split_only)) || [[ -z $combined ]] || die "--combined_table needs a submission, not --split-only"
if [[ -n $combined && $combined != /* ]]; then
  combined=$PWD/$combined
fi

# The runner must start here (the tasks start the same program), and Slurm
# must be there to submit to.
command -v -- "$runner" >/dev/null ||
  die "cannot start the runner: $runner is not found (put birdnet3_analyze on PATH or name it in BIRDNET3_ANALYZE)"
probe=$("$runner" -h 2>&1 >/dev/null) || {
  status=$?
  die "cannot start the runner $runner (status $status): $(printf '%s\n' "$probe" | tail -n 1)"
}
((split_only)) || command -v sbatch >/dev/null || die "sbatch is not found (submit from a Slurm login node, or use --split-only)"

work=$(mktemp -d "${TMPDIR:-/tmp}/birdnet3-submit.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tasks' runner options, checked by the runner once, here, and handed
# on as it prints them back (paths made absolute).
task_opts=()
if (($#)); then
  status=0
  "$runner" --task_check "$@" >"$work/task" 2>"$work/said" || status=$?
  case $status in
    0) ;;
    2) die "$(grep -m 1 ': error: ' "$work/said" || tail -n 1 "$work/said")" ;;
    *) die "$(tail -n 1 "$work/said")" 1 ;;
  esac
  [[ ! -s $work/task || $(tail -c 1 "$work/task" | od -An -tx1) == " 00" ]] ||
    die "-h is not a task option (see birdnet3_analyze -h)"
  mapfile -d '' task_opts <"$work/task"
fi

# One array per OUTPUT at a time: two over one season analyse it twice.
if ((!split_only)) && [[ -d $output ]]; then
  busy=$(squeue -h -o '%F %Z' 2>/dev/null | awk -v d="$(cd "$output" && pwd)" \
    '{id = $1; sub(/^[^ ]* /, "")} $0 == d {print id; exit}')
  [[ -z $busy ]] || die "job $busy over $output is still pending or running: let it end (squeue -j $busy) or cancel it (scancel $busy) before submitting again" 1
fi

# The array's indices 0..TASKS-1 must be below the cluster's MaxArraySize.
check_array_size() {
  ((split_only)) && return
  local most
  most=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" {print $3}')
  [[ ! $most =~ ^[0-9]+$ ]] || (($1 <= most)) ||
    die "$1 tasks are more than this cluster takes in one array (MaxArraySize $most): give -n $most or fewer"
}

shares=${shares:-$output/slurm_shares}
count_shares() { find "$1" -maxdepth 1 -name 'share-*.txt' | wc -l; }

if [[ -f $shares/master.txt ]]; then
  # A rerun: the shares stay exactly as they were written.
  shares=$(cd "$shares" && pwd)
  have=$(count_shares "$shares")
  [[ -z $tasks || $tasks -eq $have ]] ||
    die "$shares holds $have shares, not $tasks: leave out -n to submit them again, or start over with a new -s folder (tables already in OUTPUT are skipped)"
  tasks=$have
  check_array_size "$tasks"
  if [[ -n $combined ]]; then
    # Checked as the first submission checks it, against the master list.
    status=0
    "$runner" --list_only --keep_folders -o "$output" --combined_table "$combined" \
      --file_list "$shares/master.txt" >/dev/null 2>"$work/said" || status=$?
    ((status == 0)) || die "$(grep -m 1 ': error: ' "$work/said" || tail -n 1 "$work/said")" "$((status == 2 ? 2 : 1))"
  fi
  recordings=$(wc -l <"$shares/master.txt")
  if [[ -n $folder || -n $list ]]; then
    echo "submit.sh: ${folder:-$list} is not listed again: the first master list ($recordings recordings) is reused; to add recordings, submit them with a new -s folder and the same -o (see docs/clusters.md)" >&2
  fi
  echo "Reusing $tasks shares of $recordings recordings in $shares" >&2
  mkdir -p "$output"
else
  [[ -n $folder || -n $list ]] || die "give a FOLDER or --file_list LIST (see submit.sh -h)"
  [[ -n $tasks ]] || die "-n TASKS is needed for a new split"
  if [[ -n $folder ]]; then
    [[ -e $folder ]] || die "no such folder: $folder"
    [[ -d $folder ]] || die "not a folder: $folder"
  else
    [[ -e $list ]] || die "no such file list: $list"
    [[ -f $list ]] || die "not a file: $list"
  fi

  # The runner lists the recordings exactly as an analysis would take them
  # (its walk; its list reader: encodings, quoted lines, missing entries),
  # made absolute, each ended by a NUL byte. With --keep_folders it refuses
  # (status 3) when recordings would still share a table, naming them, and
  # refuses a --combined_table PATH as an analysis would (status 2).
  status=0
  if [[ -n $folder ]]; then
    "$runner" --list_only --keep_folders -o "$output" ${combined:+--combined_table "$combined"} -- "$folder" >"$work/listed" 2>"$work/said" || status=$?
  else
    "$runner" --list_only --keep_folders -o "$output" ${combined:+--combined_table "$combined"} --file_list "$list" >"$work/listed" 2>"$work/said" || status=$?
  fi
  case $status in
    0) cat "$work/said" >&2 ;;
    3)
      cat "$work/said" >&2
      die "recordings of one folder share a file stem and so a result table (above): rename them or analyse them apart" 1
      ;;
    2) die "$(grep -m 1 ': error: ' "$work/said" || tail -n 1 "$work/said")" ;;
    *)
      # The runner's own line last (a list it cannot read: one line).
      sed '$d' "$work/said" >&2
      die "$(tail -n 1 "$work/said")" 1
      ;;
  esac
  # A share list is UTF-8 text: a name in another encoding cannot stand in it.
  mapfile -d '' unreadable < <(LC_ALL=C sort -z "$work/listed" | { LC_ALL=C.UTF-8 grep -z -a -v -x '.*' || true; })
  if ((${#unreadable[@]})); then
    named=$(
      LC_ALL=C.UTF-8
      for n in "${unreadable[@]}"; do printf '%q | ' "$n"; done
    )
    die "${#unreadable[@]} recording name(s) are not UTF-8 text, which a share list cannot carry: rename them to UTF-8 (for example with convmv) and submit again: ${named% | }" 1
  fi
  # A folder is listed sorted by byte value, a list in its own order. A path
  # holding a line break cannot stand in a list; such recordings are set
  # aside and named in unlisted.txt.
  sorted=("cat")
  [[ -z $folder ]] || sorted=(sort -z)
  LC_ALL=C "${sorted[@]}" "$work/listed" |
    LC_ALL=C awk -v RS='\0' -v bad="$work/unlisted.txt" '/[\n\r]/ {printf "%s%c", $0, 0 > bad; next} {print}' \
      >"$work/master.txt"
  rm -f "$work/listed" "$work/said"
  if [[ -s $work/unlisted.txt ]]; then
    echo "submit.sh: $(tr -cd '\0' <"$work/unlisted.txt" | wc -c) recording(s) with a line break in the path left out (see $shares/unlisted.txt)" >&2
  fi
  total=$(wc -l <"$work/master.txt")
  ((total > 0)) || die "no recordings found" 1
  ((tasks <= total)) || tasks=$total

  # Share K takes the lines K, K+TASKS, K+2*TASKS, ... of the master list.
  ((tasks <= 10000)) || die "at most 10000 tasks"
  check_array_size "$tasks"
  split -n "r/$tasks" -d -a 4 --additional-suffix=.txt "$work/master.txt" "$work/share-"

  mkdir -p "$output" "$(dirname "$shares")"
  tmp=$(mktemp -d "$shares.tmp.XXXXXX")
  trap 'rm -rf "$work" "$tmp"' EXIT
  chmod 755 "$tmp"
  cp -- "$work"/* "$tmp"/
  mkdir "$tmp/logs"
  mv -T "$tmp" "$shares" 2>/dev/null || die "$shares exists and is not empty (another split?)"
  trap 'rm -rf "$work"' EXIT
  shares=$(cd "$shares" && pwd)
  echo "Listed $total recordings into $tasks shares in $shares" >&2
fi
output=$(cd "$output" && pwd)

if ((split_only)); then
  exit 0
fi
array="0-$((tasks - 1))${max_running:+%$max_running}"
# Every path handed to the tasks is absolute; they work in the output folder,
# which every node sees.
jobid=$(sbatch --parsable --array="$array" --cpus-per-task="$cpus" --chdir="$output" \
  --output="$shares/logs/%A_%a.out" "$here/birdnet3_array.sbatch" "$shares" "$output" ${task_opts[@]+"${task_opts[@]}"})
jobid=${jobid%%;*}
echo "Submitted array job $jobid (tasks $array), logs in $shares/logs" >&2
if [[ -n $combined ]]; then
  # Runs once every task has ended, however it ended: the table holds what
  # the season's tables hold then.
  cjob=$(sbatch --parsable --dependency="afterany:$jobid" --cpus-per-task=1 --chdir="$output" \
    --job-name=birdnet3-combined --output="$shares/logs/combined_%j.out" \
    "$here/birdnet3_array.sbatch" --combine "$combined" "$shares" "$output")
  cjob=${cjob%%;*}
  echo "Submitted job $cjob, after the array: the combined table $combined (log combined_$cjob.out)" >&2
fi
echo "$jobid"

#!/usr/bin/env bash
# Splits a season of recordings into stable shares and submits them as one
# Slurm job array of birdnet3_array.sbatch.
#
#   submit.sh -o OUTPUT -n TASKS [-c CPUS] [-m MAX_RUNNING] [-s SHARES] [--split-only]
#             (FOLDER | --file_list LIST) [-- birdnet3_analyze options]
#
#   -o OUTPUT        folder for the result tables (on storage every node sees)
#   -n TASKS         number of array tasks (capped at the number of recordings)
#   -c CPUS          CPUs per task, passed to the runner as -t (default 4)
#   -m MAX_RUNNING   at most this many tasks at once (sbatch --array=...%MAX)
#   -s SHARES        folder for the master list, the shares and the task logs
#                    (default OUTPUT/slurm_shares)
#   --split-only     write the shares, submit nothing
#   FOLDER           searched recursively, once, for recordings (same suffixes
#                    as birdnet3_analyze: .aif .aiff .flac .mp3 .ogg .opus .wav,
#                    any letter case, "._" side files left out)
#   --file_list LIST a master list, one recording per line, in the order given
#
# The first call lists the recordings once into SHARES/master.txt and splits
# that list by index modulo TASKS: share K holds lines K, K+TASKS, K+2*TASKS,
# ... The shares are written once and reused by every later call with the
# same SHARES folder, which does not list anything again: a rerun of the
# array gives each task the very recordings it had before, and with
# --skip_existing_results each task analyses only what is still missing.
# To take in new recordings, use a new SHARES folder (tables already in
# OUTPUT are still skipped).
#
# Prints the array job id on standard output; messages go to standard error.
# Partition, time limit, account and the like go through sbatch's own
# environment variables (SBATCH_PARTITION, SBATCH_TIMELIMIT, SBATCH_ACCOUNT).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() {
  sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
die() {
  echo "submit.sh: $*" >&2
  exit 2
}

output="" tasks="" cpus=4 max_running="" shares="" split_only=0 folder="" list=""
while (($#)); do
  case $1 in
    -o | --output) output=${2:?}; shift 2 ;;
    -n | --tasks) tasks=${2:?}; shift 2 ;;
    -c | --cpus) cpus=${2:?}; shift 2 ;;
    -m | --max_running) max_running=${2:?}; shift 2 ;;
    -s | --shares) shares=${2:?}; shift 2 ;;
    --split-only) split_only=1; shift ;;
    --file_list) list=${2:?}; shift 2 ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) [[ -z $folder ]] || die "more than one FOLDER"; folder=$1; shift ;;
  esac
done
[[ -n $output ]] || usage
# The runner's --keep_folders (any unambiguous prefix, as the runner takes it).
keep_folders=0
for a in "$@"; do
  [[ ${#a} -ge 3 && --keep_folders == "$a"* ]] && keep_folders=1
done
[[ -z $folder || -z $list ]] || die "give a FOLDER or --file_list, not both"
for v in "$cpus" ${tasks:+"$tasks"} ${max_running:+"$max_running"}; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $v"
done

mkdir -p "$output"
output=$(cd "$output" && pwd)
shares=${shares:-$output/slurm_shares}

count_shares() { find "$1" -maxdepth 1 -name 'share-*.txt' | wc -l; }

if [[ -f $shares/master.txt ]]; then
  # A rerun: the shares stay exactly as they were written.
  shares=$(cd "$shares" && pwd)
  have=$(count_shares "$shares")
  [[ -z $tasks || $tasks -eq $have ]] ||
    echo "submit.sh: $shares holds $have shares, not $tasks: keeping them (use a new -s folder for a new split)" >&2
  tasks=$have
  echo "Reusing $tasks shares of $(wc -l <"$shares/master.txt") recordings in $shares" >&2
else
  [[ -n $folder || -n $list ]] || usage
  [[ -n $tasks ]] || die "-n TASKS is needed for a new split"
  mkdir -p "$(dirname "$shares")"
  tmp=$(mktemp -d "$shares.tmp.XXXXXX")
  chmod 755 "$tmp"
  trap 'rm -rf "$tmp"' EXIT
  if [[ -n $folder ]]; then
    [[ -d $folder ]] || die "not a folder: $folder"
    root=$(cd "$folder" && pwd)
    # A path holding a line break cannot stand in a list; such recordings are
    # set aside and named in unlisted.txt. Directory links are followed, as
    # the runner's own walk does; find reports loops and unreadable folders.
    find -L "$root" -type f ! -name '._*' \
      \( -iname '?*.wav' -o -iname '?*.flac' -o -iname '?*.mp3' -o -iname '?*.ogg' \
      -o -iname '?*.opus' -o -iname '?*.aif' -o -iname '?*.aiff' \) \
      \( \( -path $'*\n*' -o -path $'*\r*' \) -fprint0 "$tmp/unlisted.txt" -o -print \) \
      >"$tmp/found.txt" || echo "submit.sh: find reported problems (above); going on with what it listed" >&2
    LC_ALL=C sort "$tmp/found.txt" >"$tmp/master.txt"
    rm -f "$tmp/found.txt"
    if [[ -s $tmp/unlisted.txt ]]; then
      echo "submit.sh: $(tr -cd '\0' <"$tmp/unlisted.txt" | wc -c) recording(s) with a line break in the path left out (see $shares/unlisted.txt)" >&2
    else
      rm -f "$tmp/unlisted.txt"
    fi
  else
    [[ -f $list ]] || die "no such file list: $list"
    # The runner's list format: optional byte-order mark, LF / CR LF / CR line
    # ends, blank lines ignored, entries trimmed. Relative entries are made
    # absolute against the current folder, where the runner would resolve them.
    tr '\r' '\n' <"$list" | LC_ALL=C awk -v cwd="$PWD" '
      NR == 1 { sub(/^\357\273\277/, "") }
      { sub(/^[ \t\f\v]+/, ""); sub(/[ \t\f\v]+$/, "") }
      $0 == "" { next }
      { if (substr($0, 1, 1) != "/") $0 = cwd "/" $0; print }' >"$tmp/master.txt"
  fi
  total=$(wc -l <"$tmp/master.txt")
  ((total > 0)) || die "no recordings found"
  ((tasks <= total)) || tasks=$total

  # Share K takes the lines K, K+TASKS, K+2*TASKS, ... of the master list.
  ((tasks <= 10000)) || die "at most 10000 tasks"
  split -n "r/$tasks" -d -a 4 --additional-suffix=.txt "$tmp/master.txt" "$tmp/share-"

  # Recordings of one stem (dawn.wav, dawn.flac, other/dawn.wav) share one
  # result table name in OUTPUT, as in a single run: only one table is kept.
  # With the runner's --keep_folders each table lies in OUTPUT's copy of the
  # recording's folder (its whole absolute path, as listed), so only
  # recordings of one folder and stem (dawn.wav, dawn.flac) share one.
  if ((keep_folders)); then
    dup=$(sed -e 's/^\(.*\/[^/][^/]*\)\.[^./][^./]*$/\1/' "$tmp/master.txt" | LC_ALL=C sort | uniq -d | head -n 3 | paste -sd ' ' -)
    [[ -z $dup ]] || echo "submit.sh: warning: recordings of one folder that share a file stem share one result table (e.g. $dup)" >&2
  else
    dup=$(sed -e 's#.*/##' -e 's/^\(..*\)\.[^.][^.]*$/\1/' "$tmp/master.txt" | LC_ALL=C sort | uniq -d | head -n 3 | paste -sd ' ' -)
    [[ -z $dup ]] || echo "submit.sh: warning: recordings that share a file stem share one result table (e.g. $dup); pass -- --keep_folders to give each folder's recordings tables of their own" >&2
  fi

  mkdir "$tmp/logs"
  mv -T "$tmp" "$shares" 2>/dev/null || die "$shares exists and is not empty (another split?)"
  trap - EXIT
  shares=$(cd "$shares" && pwd)
  echo "Listed $total recordings into $tasks shares in $shares" >&2
fi

if ((split_only)); then
  exit 0
fi
array="0-$((tasks - 1))${max_running:+%$max_running}"
# Every path handed to the tasks is absolute; they work in the output folder,
# which every node sees.
jobid=$(sbatch --parsable --array="$array" --cpus-per-task="$cpus" --chdir="$output" \
  --output="$shares/logs/%A_%a.out" "$here/birdnet3_array.sbatch" "$shares" "$output" "$@")
jobid=${jobid%%;*}
echo "Submitted array job $jobid (tasks $array), logs in $shares/logs" >&2
echo "$jobid"

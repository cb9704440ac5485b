#!/usr/bin/env bash
# The demo: builds and installs the package, generates a few recordings and
# analyses them with birdnet3_analyze, then shows the result tables.
#
# It runs over the project's STAND-IN engine (tests/engines/birdnet), a small
# test double that labels tones and noise deterministically: it is NOT
# BirdNET and its detections mean nothing. With the real BirdNET V3.0
# library installed (pip install birdnet), leave tests/engines off
# PYTHONPATH and the same commands use it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++

demo=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale-demo.XXXXXX")
export PYTHONPATH="$PWD/tests/engines${PYTHONPATH:+:$PYTHONPATH}"
echo "== stand-in engine (not BirdNET): $PWD/tests/engines/birdnet"
python3 scripts/make_demo_recordings.py "$demo/recordings"

echo "== birdnet3_analyze \"$demo/recordings\" -o \"$demo/results\" -t 2"
status=0
birdnet3_analyze "$demo/recordings" -o "$demo/results" -t 2 || status=$?
echo "== exit status $status"

for table in "$demo"/results/*.csv; do
  echo "== $(basename "$table")"
  cat "$table"
done

echo "== birdnet3_analyze --species_list species.txt --lat 52.37 --lon 4.89 --week 20"
birdnet3_analyze --species_list "$demo/species.txt" --lat 52.37 --lon 4.89 --week 20
head -n 5 "$demo/species.txt"

echo "== birdnet3_analyze --taxonomy taxonomy.txt"
birdnet3_analyze --taxonomy "$demo/taxonomy.txt"
head -n 5 "$demo/taxonomy.txt"
echo "== results in $demo"

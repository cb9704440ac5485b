#!/usr/bin/env bash
# The demo: builds and installs the package, generates a few recordings and
# analyses them with birdnet3_analyze over the real BirdNET V3.0 library
# (`birdnet` from PyPI, installed here with pip), then shows the result
# tables, a species list and a taxonomy.
#
# The library's own models (about 557 MB) download at first use, which this
# demo avoids: it generates a tiny test model set (tests/realengine/model.py:
# an acoustic model that only measures the strength of six tones, and a
# geographic model with fixed scores) and points the library's model loading
# at it (tests/realengine/site). Everything else is the real library. The
# tiny models know nothing about birds: their detections MEAN NOTHING. The
# README says how to get real results.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "birdnet==1.3.1" "onnx>=1.16"

demo=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale-demo.XXXXXX")
python3 tests/realengine/model.py "$demo/models" >/dev/null
export BIRDNET_TEST_MODELS="$demo/models"
export PYTHONPATH="$PWD/tests/realengine/site${PYTHONPATH:+:$PYTHONPATH}"
version=$(python3 -c 'from importlib.metadata import version; print(version("birdnet"))')
echo "== real BirdNET V3.0 library (birdnet $version) with a TINY GENERATED TEST MODEL in $demo/models:"
echo "== its detections mean nothing about birds"
python3 scripts/make_demo_recordings.py "$demo/recordings" --tiny-model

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

#!/usr/bin/env bash
# Makes a virtual environment with the real BirdNET 2.4 analyzer and
# TensorFlow, for the tests that run birdnet24_analyze over it. An existing
# environment with the same requirements is kept. Prints the time taken and
# the size on disk.
#
#   scripts/analyzer_env.sh [FOLDER]      (default: build/analyzer-venv)
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${1:-build/analyzer-venv}
requirements=("birdnet-analyzer==2.4.0" "tensorflow>=2.20")
stamp="$venv/tarnvale-requirements.txt"

if [[ -f $stamp && "$(cat "$stamp")" == "${requirements[*]}" ]] &&
  "$venv/bin/python" -c "import importlib.util as u, birdnet_analyzer.cli; assert u.find_spec('tensorflow')" 2>/dev/null; then
  echo "analyzer environment: $venv kept"
  exit 0
fi

start=$SECONDS
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "${requirements[@]}"
# The audio library compiles native code at first use (about 30 s of CPU)
# and caches it in its package: once here, not in every analyzer process.
"$venv/bin/python" - <<'PY'
import os, tempfile, wave
from birdnet_analyzer import audio
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "warm.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(bytes(2 * 48000))
    audio.open_audio_file(path)
PY
echo "${requirements[*]}" >"$stamp"
echo "analyzer environment: $venv made in $((SECONDS - start)) s, $(du -sh "$venv" | cut -f1)"

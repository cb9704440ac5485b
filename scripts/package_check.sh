#!/usr/bin/env bash
# Packages the project as a user or an index would get it: builds the sdist,
# then the wheel from that sdist alone (python -m build does both, in
# isolated build environments), installs the wheel into a new virtual
# environment without the machine's packages, and runs the launchers there.
# Finally checks the type stubs against the built modules (mypy's stubtest).
#
#   scripts/package_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

WORK=build/package
rm -rf "$WORK" && mkdir -p "$WORK"
python3 -m build --outdir "$WORK/dist" . >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log"; exit 1; }
sdist=$(ls "$WORK"/dist/*.tar.gz)
wheel=$(ls "$WORK"/dist/*.whl)

python3 -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
cd "$WORK"  # away from the source tree, so only the installed package is seen
venv/bin/birdnet3_analyze -h | grep -q "BirdNET V3.0 for Tarnvale"
venv/bin/python - <<'PY'
import pathlib, sys
import tarnvale_core.bn3
# The version was written into the package by the build: no metadata read.
assert "importlib.metadata" not in sys.modules
import importlib.metadata as md
assert tarnvale_core.__version__ == md.version("tarnvale_core"), tarnvale_core.__version__
pkg = pathlib.Path(tarnvale_core.__file__).parent
missing = [n for n in ("_version.py", "bn3.pyi", "bn24.pyi", "py.typed") if not (pkg / n).is_file()]
assert not missing, missing
import os
guard = pkg / "bn3_guard"  # the runner's guard helper, started beside each analysis
assert guard.is_file() and os.access(guard, os.X_OK), guard
print(f"wheel from sdist installs and runs: tarnvale_core {tarnvale_core.__version__}")
PY
# The stubs must describe what the modules export (bn24 needs an analyzer
# to load: the stand-in serves).
venv/bin/python -m pip install -q --disable-pip-version-check mypy
PYTHONPATH="$OLDPWD/tests/engines" venv/bin/python -m mypy.stubtest tarnvale_core
echo "package check: $(basename "$sdist"), $(basename "$wheel")"

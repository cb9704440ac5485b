#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ unit tests (GoogleTest
# through CTest, natively and built for 64-bit Windows under Wine), a short
# fuzzing run of each native parser, the whole suite under the sanitizers,
# and the Python test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
# slurmctld, slurmd, slurm-client and munge: a single-node Slurm for the
# job-array test (tests/test_slurm.py), which starts and stops its own daemons.
# fuse3: the power-cut file system of tests/test_power_cut.py (with mfusepy).
bash scripts/setup.sh g++ libgtest-dev clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix googletest fuse3 \
  --no-recommends wine64 wine slurmctld slurmd slurm-client munge
# The real BirdNET V3.0 library for the end-to-end tests over it
# (tests/test_real_engine.py), and onnx to generate their tiny models;
# matplotlib for the benchmark chart that tests/test_doc_commands.py draws.
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "birdnet==1.3.1" "onnx>=1.16" \
  "mfusepy>=3.1" matplotlib

# The real BirdNET 2.4 analyzer with TensorFlow (about 3 GB) for the tests
# that run birdnet24_analyze over it (tests/test_bn24_real.py), installed in
# the background while the native checks run.
mkdir -p build
bash scripts/analyzer_env.sh build/analyzer-venv >build/analyzer_env.log 2>&1 &
analyzer_env=$!

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests
# A unit test that hangs fails after 5 minutes instead of holding the run.
ctest --test-dir build/tests --output-on-failure --timeout 300 -j"$(nproc)"

# The packaging check, the Windows compile check of core and bindings and
# the Windows build with its unit tests under Wine build on their own; they
# run beside the fuzzing, which keeps a single core busy per target.
bash scripts/package_check.sh >build/package_check.log 2>&1 &
package_check=$!
bash scripts/windows_check.sh >build/windows_check.log 2>&1 &
windows_check=$!
bash scripts/windows_test.sh >build/windows_test.log 2>&1 &
windows_test=$!

# Short fuzzing of the native parsers, then the whole suite once against an
# AddressSanitizer/UndefinedBehaviorSanitizer build.
FUZZ_SEED=1 bash scripts/fuzz.sh 30
bash scripts/sanitize.sh -x -n 4

wait "$package_check" || { cat build/package_check.log; exit 1; }
tail -n 1 build/package_check.log
wait "$windows_check" || { cat build/windows_check.log; exit 1; }
tail -n 1 build/windows_check.log
wait "$windows_test" || { cat build/windows_test.log; exit 1; }
grep -E "tests passed|tests failed" build/windows_test.log || true
tail -n 1 build/windows_test.log

# If the analyzer environment could not be made, its tests fail on the
# missing interpreter, with the log above.
wait "$analyzer_env" || true
{ grep -v "^WARNING: Location" build/analyzer_env.log || true; } | tail -n 5
export TARNVALE_ANALYZER_PYTHON="$PWD/build/analyzer-venv/bin/python"

# Launcher processes dominate the suite: four test processes side by side.
python3 -m pytest -n 4 "$@"

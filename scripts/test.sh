#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ unit tests (GoogleTest
# through CTest) and the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++ libgtest-dev

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j"$(nproc)"

python3 -m pytest "$@"

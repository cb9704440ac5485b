#!/usr/bin/env bash
# Builds the pure core and its GoogleTest suite for 64-bit Windows with the
# MinGW-w64 cross compiler (build/windows; GoogleTest from the source in
# /usr/src/googletest, everything linked statically) and runs the suite
# under Wine through CTest. A failing case fails the script.
#
# Wine runs in a fresh prefix of its own, created before the build: test
# discovery runs the test binary, and creating a prefix takes longer than the
# discovery waits. The prefix and its server are gone at the end.
#
#   scripts/windows_test.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale-wine.XXXXXX")
export WINEPREFIX
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

start=$SECONDS
wineboot -i >/dev/null 2>&1
wineserver -w
echo "wine prefix ready in $((SECONDS - start)) s"

# Unoptimised and without debug information: compiling is most of the cost.
BUILD=build/windows
cmake -S . -B "$BUILD" -G Ninja -Wno-deprecated -DCMAKE_BUILD_TYPE= \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTARNVALE_BUILD_PYTHON=OFF -DTARNVALE_GTEST_SOURCE=/usr/src/googletest >/dev/null
cmake --build "$BUILD"
# A case that hangs (a file call gone to a device, say) fails after a minute.
# A failed case runs once more before it counts: on a loaded machine a Wine
# process has been seen to end at start-up without output (once in about
# twenty runs); a real failure fails both times.
ctest --test-dir "$BUILD" --output-on-failure --timeout 60 --repeat until-pass:2 -j"$(nproc)" "$@"
echo "windows tests under $(wine --version) passed in $((SECONDS - start)) s"

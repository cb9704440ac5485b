#!/usr/bin/env bash
# Builds the core unit tests and the Python extension with AddressSanitizer
# and UndefinedBehaviorSanitizer (build/asan), runs CTest, then the whole
# pytest suite against the sanitized extension, launcher processes included.
# Every sanitizer report goes to a log file; the run fails if there is any.
#
#   scripts/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ \
  -DTARNVALE_SANITIZE=ON -DTARNVALE_BUILD_PYTHON=ON -DTARNVALE_BUILD_TESTS=ON \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD"

LOGS="$PWD/$BUILD/sanitizer-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
# CPython frees not everything at exit: leak checking is off. Any other
# finding stops the process and leaves a report in $LOGS.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:log_path=$LOGS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan"

status=0
ctest --test-dir "$BUILD" --output-on-failure --timeout 300 -j"$(nproc)" || status=1

# The interpreter is not built with the sanitizers, so their runtime has to
# be loaded first; the environment reaches every launcher the tests start.
# The C++ runtime is preloaded too: the interpreter does not link it, and the
# sanitizer's exception interceptor needs it at start-up.
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
LD_PRELOAD="$PRELOAD" TARNVALE_DEV_PKG="$PWD/$BUILD/pkg" python3 -m pytest -q -p no:cacheprovider "$@" || status=1

if compgen -G "$LOGS/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$LOGS"/*; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
else
  echo "no sanitizer reports"
fi
exit $status

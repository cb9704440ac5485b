#!/usr/bin/env bash
# Compiles the native core and the bindings for 64-bit Windows with the
# MinGW-w64 cross compiler (syntax and type check of the Windows branches,
# which the Linux build never sees). Warnings count as failures.
#
# The core is also built and unit-tested for Windows (windows_test.sh). The
# bindings cannot be built here: there are no Windows Python headers and
# libraries. They are checked against this machine's Python headers told
# that they are on Windows (MS_WINDOWS, which declares the host's Windows
# error functions): that catches faults in the bindings' Windows branches,
# not differences of the host's Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
export CXX=x86_64-w64-mingw32-g++-posix

py_include=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['include'])")
pybind11_include=$(python3 -c "import pybind11; print(pybind11.get_include())")
shim=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale-winpy.XXXXXX")
trap 'rm -rf "$shim"' EXIT
cp -r "$py_include" "$shim/python"
cat >"$shim/python/pyconfig.h" <<EOC
#include "$py_include/pyconfig.h"
#undef HAVE_SYS_SELECT_H
#undef HAVE_SYS_TIME_H
#undef HAVE_CLOCK_GETTIME
#define MS_WINDOWS
#define MS_WIN32
#define MS_WIN64
EOC
export INCLUDES="-Isrc -I$shim/python -I$pybind11_include"

core=(src/core/*/*.cpp)
bindings=(src/bindings/*.cpp src/bindings/*/*.cpp)
# One compiler per unit, side by side; each failure is named.
if printf '%s\n' "${core[@]}" "${bindings[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    '$CXX -std=c++20 -Wall -Wextra -Werror $INCLUDES -fsyntax-only "{}" || { echo "windows build check failed: {}" >&2; exit 1; }'; then
  echo "windows build check: ${#core[@]} core units and ${#bindings[@]} binding units compile for x86_64-w64-mingw32"
else
  exit 1
fi

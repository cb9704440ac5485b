#!/usr/bin/env bash
# Compiles the native core for 64-bit Windows with the MinGW-w64 cross
# compiler (syntax and type check of the Windows branches, which the Linux
# build never sees). Warnings count as failures.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
status=0
for src in src/core/*.cpp; do
  if ! "$CXX" -std=c++20 -Wall -Wextra -Werror -Isrc -fsyntax-only "$src"; then
    echo "windows build check failed: $src" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "windows build check: $(ls src/core/*.cpp | wc -l) core units compile for x86_64-w64-mingw32"
exit $status

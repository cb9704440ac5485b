#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, clang, build/fuzz) and runs
# each one for SECONDS (default 30) on a scratch copy of its seed corpus
# (fuzz/corpus/<target>/), printing the executions per target. Crash inputs
# are left in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-30}"
# FUZZ_SEED fixes libFuzzer's random seed (CI uses 1, so its runs repeat);
# unset or 0, every run explores afresh.
SEED="${FUZZ_SEED:-0}"

BUILD=build/fuzz
CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNVALE_BUILD_FUZZERS=ON -DTARNVALE_BUILD_PYTHON=OFF -DTARNVALE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD"

mkdir -p "$BUILD/artifacts"
# The targets run side by side, one core each.
run_target() {
  local t="$1" work="$BUILD/corpus/$1"
  mkdir -p "$work"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" \
    -max_len=4096 -timeout=10 -seed="$SEED" -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" \
    "$work" >"$BUILD/$t.log" 2>&1
}
targets=()
pids=()
for src in fuzz/*_fuzz.cpp; do
  t="$(basename "$src" .cpp)"
  run_target "$t" &
  targets+=("$t")
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  log="$BUILD/$t.log"
  if wait "${pids[$i]}"; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    printf '%-18s %12s executions in %ss\n' "$t" "$execs" "$SECONDS_PER_TARGET"
  else
    printf '%-18s FAILED, see %s\n' "$t" "$log"
    grep -m5 -E "ERROR|check failed|runtime error|Test unit written" "$log" || true
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Builds the program and passes every test: the unit and program tests in the
# release build, again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz target for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/deps.sh test
jobs=$(nproc)

for preset in release debug; do
  echo "=== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [ -f fuzz/CMakeLists.txt ]; then
  echo "=== fuzz targets (${BOOTLINE_FUZZ_SECONDS:=60} s each)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash tools/run_fuzzers.sh "$BOOTLINE_FUZZ_SECONDS"
fi
echo "=== all tests passed"

#!/usr/bin/env bash
# Runs every fuzz target built in build/fuzz for SECONDS seconds each, all at
# once. New inputs go to a temporary corpus folder (given first), the repo's
# seeds in fuzz/corpus/<target> are only read (given second), and artifacts go
# to a temporary folder. Exits non-zero, naming the target, on any finding;
# the folder with the logs and artifacts is then kept.
#
#   bash tools/run_fuzzers.sh SECONDS
set -uo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash tools/run_fuzzers.sh SECONDS" >&2
  exit 2
fi
seconds=$1
top=$(cd "$(dirname "$0")/.." && pwd)
bin_dir="$top/build/fuzz"
seed_root="$top/fuzz/corpus"

targets=()
for binary in "$bin_dir"/fuzz_*; do
  [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bin_dir: run 'cmake --preset fuzz && cmake --build --preset fuzz'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bootline-fuzz-run.XXXXXX")
# The image reader lays each input into a file in a temporary folder: in
# memory, where there is one, its runs go several times as fast as on a disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  seeds="$seed_root/$target"
  [ -d "$seeds" ] || seeds=""
  "$bin_dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
    "$work/$target/corpus" $seeds >"$work/$target/log" 2>&1 &
  pids[$target]=$!
done

failed=()
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then status=0; else status=$?; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
  found=$(find "$work/$target/artifacts" -type f | sort)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed+=("$target")
    echo "FAIL $target (exit status $status, ${runs:-?} runs)"
    grep -m 5 -E 'ERROR|broken property|runtime error|SUMMARY' "$work/$target/log" | sed 's/^/    /'
    for artifact in $found; do echo "    artifact: $artifact"; done
  else
    echo "ok   $target (${runs:-?} runs in ${seconds} s)"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]}; logs and artifacts kept in $work" >&2
  exit 1
fi
rm -rf "$work"

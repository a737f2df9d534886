#!/usr/bin/env bash
# Builds the program and runs it on a copy of the bundled example drive C:,
# so that the bundled files never change. Arguments go to the program
# (default: MYPROG.EXE).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/deps.sh" build
cmake -S "$top" -B "$top/build/example" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOOTLINE_TESTS=OFF >/dev/null
cmake --build "$top/build/example" --target bootline
drive=$(mktemp -d /tmp/bootline-example-XXXXXX)
cp -r "$top/example/drive_c/." "$drive/"
[ $# -gt 0 ] || set -- MYPROG.EXE
status=0
BOOTLINE_DRIVE_C="$drive" "$top/build/example/bootline" "$@" || status=$?
echo
echo "exit status $status; drive C: is $drive"
for f in "$drive"/AUTOEXEC.BAT "$drive"/AUTOEXEC.ZOR; do
  [ -f "$f" ] && { echo "--- $(basename "$f")"; tr -d '\r' < "$f"; }
done
exit $status

#!/usr/bin/env bash
# Builds permut and runs it on the bundled example (13 BCG vaccine trials,
# 12 information steps, 1000 permutation runs) the way the README shows: the
# table of trials through permut-prepare, permut with the clock at 12:00:00
# and a results file, then permut-plot draws the picture.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" >/dev/null

work=$(mktemp -d)
cd "$work"
"$top/build/permut-prepare" "$top/examples/bcg/trials.csv" >/dev/null
"$top/build/permut" --clock 12:00:00 --results results.csv < answers.txt > run.txt || true
grep -v '^ run=' run.txt | tr -d '\r'
if [ -f results.csv ]; then
  "$top/build/permut-plot" --results results.csv --steps steps.csv "$top/build/bcg.png" &&
    echo "Picture: $top/build/bcg.png"
fi
echo "Full transcript: $work/run.txt; results: $work/results.csv"

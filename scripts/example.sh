#!/usr/bin/env bash
# Builds permut and runs it on the bundled example (13 BCG vaccine trials,
# 12 information steps, 1000 permutation runs), then draws its picture.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" >/dev/null

work=$(mktemp -d)
cp "$top"/examples/bcg/{OR,VAR,NoSubjects,YearStep}.txt "$work"
(cd "$work" && "$top/build/permut" < "$top/examples/bcg/answers.txt" > run.txt) || true
grep -v '^ run=' "$work/run.txt" | tr -d '\r'
if [ -x "$top/build/permut-plot" ]; then
  "$top/build/permut-plot" "$work/run.txt" "$top/build/bcg.png" && echo "Picture: $top/build/bcg.png"
fi
echo "Full transcript: $work/run.txt"

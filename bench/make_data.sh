#!/usr/bin/env bash
# Writes a deterministic data set (OR.txt, VAR.txt, NoSubjects.txt,
# YearStep.txt, answers.txt) into DIR.
#   capacity: 100 studies, 100 steps of one study each.
#   uneven:   100 studies in the files, 97 answered, 40 steps of 1 to 3 studies (the last one bigger)
#             with a few fractional boundaries; the last boundary is 100, so the
#             last steps reach beyond the studies answered. Most studies agree
#             (steps pool with TAU2 = 0), every seventh is precise and far off
#             (TAU2 > 0).
# Usage: make_data.sh capacity|uneven DIR [RUNS]
set -euo pipefail
kind=$1 dir=$2 runs=${3:-300}
mkdir -p "$dir"
awk -v kind="$kind" -v dir="$dir" -v runs="$runs" '
  # Minimal standard generator in exact double arithmetic: reproducible with any awk.
  function uniform() { x = (16807 * x) % 2147483647; return x / 2147483647 }
  BEGIN {
    x = 20260101
    for (i = 1; i <= 100; ++i) {
      if (kind == "uneven" && i % 7 != 0) {
        or = 0.7 + 0.6 * uniform(); var = 0.2 + 1.3 * uniform()
      } else if (kind == "uneven") {
        or = 0.3 + 2.7 * uniform(); var = 0.01 + 0.04 * uniform()
      } else {
        or = 0.3 + 1.7 * uniform(); var = 0.01 + 0.49 * uniform()
      }
      printf "%.6f\n", or > (dir "/OR.txt")
      printf "%.6f\n", var > (dir "/VAR.txt")
      printf "%d\n", 50 + int(5000 * uniform()) > (dir "/NoSubjects.txt")
    }
    if (kind == "capacity") {
      for (j = 1; j <= 100; ++j) printf "%d\n", j > (dir "/YearStep.txt")
      printf "100\n100\n%d\n", runs > (dir "/answers.txt")
      exit
    }
    # 39 boundaries with steps of 1 to 3 studies, then the last one at 100.
    b = 0
    for (j = 1; j <= 39; ++j) {
      b += 1 + int(3 * uniform())
      printf (j % 9 == 4 ? "%d.5\n" : "%d\n"), b > (dir "/YearStep.txt")
    }
    printf "100\n" > (dir "/YearStep.txt")
    printf "97\n40\n%d\n", runs > (dir "/answers.txt")
  }'

#!/usr/bin/env bash
# The whole-program benchmark: a Release build in its own directory, then the
# program with standard output to /dev/null on a capacity data set (100
# studies, 100 steps, 20,000 runs) and on the bcg example (500,000 runs),
# printing runs per second and peak resident memory, and the CPU time of
# --results against a plain run (bench/results_ratio.py). Then the Google
# Benchmark timings of the parts (bench/permut_bench.cc).
#   bash scripts/bench.sh            # both, parts for a short time
#   CAPACITY_RUNS=... BCG_RUNS=... bash scripts/bench.sh
#   PERMUT_BIN=/path/to/permut bash scripts/bench.sh   # time another build
#                                                      # (the whole program only)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${PERMUT_BENCH_DIR:-$top/build-bench}
capacity_runs=${CAPACITY_RUNS:-20000}
bcg_runs=${BCG_RUNS:-500000}

program=${PERMUT_BIN:-}
if [ -z "$program" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPERMUT_TESTS=OFF -DPERMUT_BENCH=ON >/dev/null
  cmake --build "$build" >/dev/null
  program=$build/permut
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/bench/make_data.sh" capacity "$work/capacity" "$capacity_runs"
mkdir -p "$work/bcg"
cp "$top"/examples/bcg/{OR,VAR,NoSubjects,YearStep}.txt "$work/bcg/"
printf '13\n12\n%d\n' "$bcg_runs" > "$work/bcg/answers.txt"

# The program is single-threaded (one core); BENCH_CPU=n pins it to core n.
# Standard output goes to /dev/null; each set runs five times and the best
# time counts (other work on the machine only ever slows a run down).
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")
run() {
  local name=$1 runs=$2 best="" rss=0
  for _ in 1 2 3 4 5; do
    local start end seconds
    start=$(date +%s.%N)
    (cd "$work/$name" && TZ=UTC /usr/bin/time -v -o "$work/$name.time" "${pin[@]}" "$program" \
      < answers.txt > /dev/null)
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
    local peak
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/$name.time")
    [ "$peak" -gt "$rss" ] && rss=$peak
  done
  awk -v name="$name" -v runs="$runs" -v s="$best" -v rss="$rss" \
    'BEGIN { printf "%-9s %8d runs  %7.3f s  %9.0f runs/s  peak RSS %d kB\n", name, runs, s, runs / s, rss }'
}
run capacity "$capacity_runs"
run bcg "$bcg_runs"
# What the family-wise adjustment adds: --results against a plain run.
python3 "$top/bench/results_ratio.py" "$program" "$work/capacity" "$work/bcg"

[ -n "${PERMUT_BIN:-}" ] && exit 0
echo
"${pin[@]}" "$build/permut_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}"

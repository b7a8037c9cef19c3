#!/usr/bin/env bash
# Writes docs/speed.md from instruction counts: a Release build in its own
# directory, each data set run under callgrind with 0 runs and with many, so
# that the difference over the number of runs is what one run costs, plain and
# with --results; the phases of a run from the inclusive counts of their
# functions. Instruction counts do not depend on the machine's load, so the
# page is the same on every run of the script on the same build.
#   bash scripts/speed.sh                     # writes docs/speed.md
#   PERMUT_BEFORE=/path/to/permut bash scripts/speed.sh   # adds that build's
#                                             # per-run counts for comparison
#   SPEED_OUT=/tmp/speed.md bash scripts/speed.sh         # writes elsewhere
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${PERMUT_BENCH_DIR:-$top/build-bench}
out=${SPEED_OUT:-$top/docs/speed.md}
before=${PERMUT_BEFORE:-}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPERMUT_TESTS=OFF -DPERMUT_BENCH=ON >/dev/null
cmake --build "$build" --target permut >/dev/null
program=$build/permut

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/bench/make_data.sh" capacity "$work/capacity-data" 0 >/dev/null

# name, data folder, studies, steps, runs measured
sets=(
  "bcg|$top/examples/bcg|13|12|2000"
  "lau1992|$top/tests/data/lau1992|33|13|1000"
  "capacity|$work/capacity-data|100|100|300"
)

# callgrind BIN DATA STUDIES STEPS RUNS OUTFILE [ARGS...]: the total instruction count.
callgrind() {
  local bin=$1 data=$2 studies=$3 steps=$4 runs=$5 file=$6
  shift 6
  local dir="$work/run"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$data"/{OR,VAR,NoSubjects,YearStep}.txt "$dir/"
  printf '%s\n%s\n%s\n' "$studies" "$steps" "$runs" >"$dir/answers.txt"
  (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file="$file" "$bin" --seed 43202 "$@" \
    <answers.txt >/dev/null 2>&1)
  awk '/^summary:/ { print $2 }' "$file"
}

# inclusive FILE FUNCTION: the inclusive count of the functions whose name starts so.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk -v f="$2" '{ gsub(",", "", $1) } index($0, ":" f "(") { s += $1 } END { print s + 0 }'
}

per_run() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.0f", (b - a) / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }

totals="" phases="" comparison=""
for entry in "${sets[@]}"; do
  IFS='|' read -r name data studies steps runs <<<"$entry"
  zero=$(callgrind "$program" "$data" "$studies" "$steps" 0 "$work/zero.out")
  plain=$(callgrind "$program" "$data" "$studies" "$steps" "$runs" "$work/plain.out")
  zero_results=$(callgrind "$program" "$data" "$studies" "$steps" 0 "$work/zero-results.out" --results r.csv)
  results=$(callgrind "$program" "$data" "$studies" "$steps" "$runs" "$work/results.out" --results r.csv)
  plain_run=$(per_run "$zero" "$plain" "$runs")
  results_run=$(per_run "$zero_results" "$results" "$runs")
  totals+="| $name | $runs | $plain_run | $results_run | $(ratio "$plain_run" "$results_run") |"$'\n'

  draw=$(inclusive "$work/plain.out" "permut::permute_repeated")
  pool=$(inclusive "$work/plain.out" "permut::meta_gathered")
  zstat=$(inclusive "$work/plain.out" "permut::ZSTAT")
  record=$(inclusive "$work/plain.out" "permut::RunRecords::print")
  runs_total=$(inclusive "$work/plain.out" "permut::permutation_runs")
  # ZSTAT is called once on the observed order, outside the runs.
  rest=$((runs_total - draw - pool - zstat - record))
  family=$((results_run - plain_run))
  phases+="| $name | $((draw / runs)) | $((pool / runs)) | $((zstat / runs)) | $((record / runs)) | $((rest / runs)) | +$family |"$'\n'

  if [ -n "$before" ]; then
    b_zero=$(callgrind "$before" "$data" "$studies" "$steps" 0 "$work/b.out")
    b_plain=$(callgrind "$before" "$data" "$studies" "$steps" "$runs" "$work/b.out")
    b_zero_results=$(callgrind "$before" "$data" "$studies" "$steps" 0 "$work/b.out" --results r.csv)
    b_results=$(callgrind "$before" "$data" "$studies" "$steps" "$runs" "$work/b.out" --results r.csv)
    b_plain_run=$(per_run "$b_zero" "$b_plain" "$runs")
    b_results_run=$(per_run "$b_zero_results" "$b_results" "$runs")
    comparison+="| $name | $b_plain_run | $plain_run | $(ratio "$b_plain_run" "$plain_run") | $b_results_run | $results_run | $(ratio "$b_results_run" "$results_run") |"$'\n'
  fi
done

{
  cat <<'EOF'
# Speed

[Back to the README](../README.md)

## Speed

The figures on this page are instruction counts, written by
`bash scripts/speed.sh` (a Release build in `build-bench/`, the program
under `valgrind --tool=callgrind`, seed 43202). Counts do not change with the
machine's load, so the page is the same whenever the script runs on the same
build; they are not times (a division or a cache miss costs more than an
addition), so the ratios are a guide to the time, not the time itself.
`bash scripts/bench.sh` measures times: runs per second of the whole program
and the timings of its parts (`bench/README.md`).

One run's cost is the count with many runs less the count with none, over the
number of runs, so start-up, reading and the tables are left out.

## Instructions per run

| data set | runs | plain run | with `--results` | ratio |
|---|---:|---:|---:|---:|
EOF
  printf '%s' "$totals"
  cat <<'EOF'

`--results` adds the family-wise adjusted p-values: every run's statistic is
stored (L stores a run), and after the runs each step's values are sorted
once and swept once (`src/stability/family_wise.h`).

## Where a run's instructions go

Inclusive counts per run of the functions of each phase:

| data set | drawing | pooling | statistic | "run=" record | counting and the rest | family-wise (`--results`) |
|---|---:|---:|---:|---:|---:|---:|
EOF
  printf '%s' "$phases"
  cat <<'EOF'

- **Drawing** (`permute_repeated`, twice a run): the step sizes and the study
  order. Its floor is the second permutation of the tenth call of each: the
  first nine calls are one jump of the time-of-day stream, the discarded
  first permutation one jump of the library generator, and the N - 1
  uniforms of the one that is kept are each taken from the seed with one
  multiplication modulo 2^31 - 1 and an exchange.
- **Pooling** (`meta_gathered`): META on the gathered study terms. Its floor
  is the running sums that every step needs, each rounded to float after every
  term: one sum over the studies for the steps without between-study
  variance, and per step with one, a chain over its studies (12 steps side by
  side in vector lanes). The exponential back to the odds-ratio scale takes
  four steps at a time.
- **Statistic** (`ZSTAT`): one division, one square root and one rounding per
  step, the downward sum a dependent chain; this is its floor.
- **"run=" record**: the record is laid out once and its number counted up
  in place; its floor is the one write call per record, which stays by design
  (each record is written the moment it is complete; the system call itself
  is not counted here).
- **Counting and the rest**: the step sizes from the boundaries, the new
  boundaries, the subjects gathered in the new order, the count of
  exceedances, and the calls between them.
- **Family-wise**: per step one read of the column for its range, one pass
  that makes the entries and takes the radix counts, two or three radix
  passes (the span of the values' bits shared among passes of at most 11
  bits), one sweep for every row's count, then one count of the rows by their
  smallest p-value; linear in the runs. Its floor is the sort: each row's
  count needs its place among the step's values; the passes are the part
  that grows with the span of the values, not with their number.
EOF
  if [ -n "$before" ]; then
    cat <<'EOF'

## Against another build

Per run, the build named by `PERMUT_BEFORE` and this one:

| data set | plain, before | plain, now | ratio | `--results`, before | `--results`, now | ratio |
|---|---:|---:|---:|---:|---:|---:|
EOF
    printf '%s' "$comparison"
  fi
  cat <<'EOF'

## Guards

Every speed-up keeps every output byte: `tests/driver/golden_test.cc` holds
transcripts made with the plain code (capacity, an uneven set, degenerate sets
that stop at given runs), and the plain META, ZSTAT, PERMUTE, runs and
family-wise counts beside each module's tests are compared in process with
the fast code on real, random and degenerate sets. The float exponential is
compared with the library on every float of (-80, 80) by a test of the
Release build (`tests/meta/exp_float_test.cc`).
EOF
} >"$out"
echo "wrote $out"

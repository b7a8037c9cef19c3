#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, one core each.
#   bash scripts/fuzz.sh --ci        each target for FUZZ_CI_SECONDS (60) seconds; fails on any finding
#   bash scripts/fuzz.sh SECONDS     a long run of each target, in parallel (e.g. 1800)
# Inputs found interesting accumulate in build-fuzz/corpus/<target>/ (kept
# between runs); findings are saved as build-fuzz/findings/<target>/crash-*
# and the like. To keep a finding as a regression case, copy it into
# fuzz/corpus/<target>/ under a name that says what it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${PERMUT_FUZZ_BUILD_DIR:-$top/build-fuzz}

if [ "${1:-}" = "--ci" ]; then
  seconds=${FUZZ_CI_SECONDS:-60}
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
else
  echo "usage: $0 --ci | SECONDS" >&2
  exit 2
fi

"$top/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DPERMUT_FUZZ=ON -DPERMUT_SANITIZE=ON -DPERMUT_TESTS=OFF \
  -DPERMUT_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_list_reader fuzz_analysis fuzz_replay

targets=(list_reader analysis)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  dict=()
  [ -f "$top/fuzz/$t.dict" ] && dict=(-dict="$top/fuzz/$t.dict")
  # New inputs go to the first directory; the saved corpus is only read.
  "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" "$top/fuzz/corpus/$t" >"$build/findings/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: clean for ${seconds} s"
  else
    echo "fuzz_$t: FINDING (log: $build/findings/$t.log)"
    tail -n 40 "$build/findings/$t.log"
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/findings/$t.log" | sed "s/^/  /" || true
  grep -E '#[0-9]+.*(DONE|INITED)' "$build/findings/$t.log" | tail -n 1 | sed "s/^/  /" || true
done
exit $status

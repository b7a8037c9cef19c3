#!/usr/bin/env bash
# Writes docs/validation.md and docs/validation.png: the error rates and power
# of the classic and the recommended analysis, measured on simulated
# meta-analyses with fixed seeds. About an hour of CPU time (14-18 minutes with
# PERMUT_JOBS=8 on a busy 15-core machine); PERMUT_JOBS worker processes
# (default: all cores), which do not change the numbers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${PERMUT_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DPERMUT_WERROR=ON >/dev/null
cmake --build "$build" --target permut-validation
script=$(mktemp)
trap 'rm -f "$script"' EXIT
"$build/permut-validation" --source "$top" --jobs "${PERMUT_JOBS:-$(nproc)}" \
  --page "$top/docs/validation.md" --picture-script "$script"
gnuplot -e "output='$top/docs/validation.png'" "$script"
echo "wrote docs/validation.md and docs/validation.png"

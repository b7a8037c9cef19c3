#!/usr/bin/env bash
# Builds permut with warnings as errors and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${PERMUT_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DPERMUT_WERROR=ON -DPERMUT_BENCH=ON "$@" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

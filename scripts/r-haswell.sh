#!/usr/bin/env bash
# Installs the R package that scripts/r-package.sh built with the flags of a
# common ~/.R/Makevars (-march=haswell, which gives the compiler fused
# multiply-add), then shows that the engine keeps its numeric rule all the
# same: its shared library holds no fused multiply-add instruction, and (on a
# processor that has them) it gives the console's results file bit for bit,
# through the package's own comparison tests.
#
#   scripts/r-haswell.sh [BUILD_DIR]     default: $PERMUT_BUILD_DIR, else build/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${PERMUT_BUILD_DIR:-$top/build}}" && pwd)
shopt -s nullglob
tarballs=("$build"/r-package/permut_*.tar.gz)
if [ ${#tarballs[@]} -ne 1 ]; then
  echo "r-haswell.sh: found no package in $build/r-package: run scripts/r-package.sh $build first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# R reads this file in place of ~/.R/Makevars.
printf 'CXX20FLAGS = -O2 -march=haswell\n' >"$work/Makevars"
mkdir "$work/lib"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-test-load -l "$work/lib" \
  "${tarballs[0]}" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
if ! grep -q -- '-march=haswell' "$work/install.log"; then
  echo "r-haswell.sh: the package was not compiled with -march=haswell:" >&2
  cat "$work/install.log" >&2
  exit 1
fi

library=$work/lib/permut/libs/permut.so
fused=$(objdump -d --no-show-raw-insn "$library" | grep -cE '[[:space:]]vfn?m(add|sub)' || true)
if [ "$fused" -ne 0 ]; then
  echo "r-haswell.sh: $library holds $fused fused multiply-add instructions:" >&2
  objdump -d --no-show-raw-insn "$library" | grep -E '[[:space:]]vfn?m(add|sub)' | head -n 20 >&2
  exit 1
fi
echo "r-haswell.sh: no fused multiply-add in the package built with -march=haswell"

if ! grep -qw fma /proc/cpuinfo || ! grep -qw avx2 /proc/cpuinfo; then
  echo "r-haswell.sh: this processor cannot run -march=haswell code: the comparison with the console is left out"
  exit 0
fi
PERMUT_BUILD_DIR=$build R_LIBS="$work/lib" Rscript -e "
  stopifnot(startsWith(find.package('permut'), '$work/lib'))
  library(permut)
  testthat::test_dir('$build/r-package/permut/tests/testthat', filter = 'console', load_package = 'none',
                     stop_on_failure = TRUE, reporter = 'summary')
"

#!/usr/bin/env bash
# Stages the R package into the build folder, with the engine's and the table
# rules' sources copied in from src/ (the one copy of them lives there), then
# builds it, checks it as CRAN would (offline, without the PDF manual) and
# installs it into a library of the build folder.
#
#   scripts/r-package.sh [BUILD_DIR]     default: $PERMUT_BUILD_DIR, else build/
#
# The check runs the package's tests; those that compare with the console
# programs use BUILD_DIR/permut and BUILD_DIR/permut-prepare. Fails when the
# check ends with an ERROR or a WARNING; its NOTEs are listed (the package's
# README says why each is there).
# Leaves BUILD_DIR/r-package/permut_VERSION.tar.gz (the source package),
# BUILD_DIR/r-package/permut.Rcheck/ (the check's log) and
# BUILD_DIR/r-library/permut (the installed package).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-${PERMUT_BUILD_DIR:-$top/build}}" && cd "${1:-${PERMUT_BUILD_DIR:-$top/build}}" && pwd)
stage=$build/r-package
pkg=$stage/permut

version=$(sed -n 's/^project(permut VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
described=$(sed -n 's/^Version: //p' "$top/r/permut/DESCRIPTION")
if [ "$version" != "$described" ]; then
  echo "r-package.sh: r/permut/DESCRIPTION has Version $described, the project is $version: make them equal" >&2
  exit 1
fi
released=$(sed -n 's/^date-released: //p' "$top/CITATION.cff")
dated=$(sed -n 's/^Date: //p' "$top/r/permut/DESCRIPTION")
if [ "$released" != "$dated" ]; then
  echo "r-package.sh: r/permut/DESCRIPTION has Date $dated, CITATION.cff date-released $released: make them equal" >&2
  exit 1
fi

rm -rf "$stage"
mkdir -p "$stage"
cp -R "$top/r/permut" "$pkg"

# The sources, as the build lists them (r/CMakeLists.txt names the
# libraries), as paths under src/.
list=$build/r-package-sources.txt
if [ ! -f "$list" ]; then
  echo "r-package.sh: found no $list: configure the build first (cmake -S . -B $build)" >&2
  exit 1
fi
sources=()
while IFS=$'\t' read -r -a fields; do
  dir=${fields[0]}
  for f in "${fields[@]:1}"; do
    case $f in /*) path=$f ;; *) path=$dir/$f ;; esac
    if [ "${path#"$top/src/"}" = "$path" ]; then
      echo "r-package.sh: $path is not under $top/src: $build was configured from another source folder" >&2
      exit 1
    fi
    sources+=("${path#"$top/src/"}")
  done
done <"$list"

# Each source, and every header of ours that the sources include, directly
# or through other headers.
copy_into_package() {
  mkdir -p "$(dirname "$pkg/src/$1")"
  cp "$top/src/$1" "$pkg/src/$1"
}
pending=(permut_r.cpp)
for s in "${sources[@]}"; do
  copy_into_package "$s"
  pending+=("$s")
done
declare -A staged=()
while [ ${#pending[@]} -gt 0 ]; do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r header; do
    [ -n "${staged[$header]:-}" ] && continue
    if [ -f "$top/src/$header" ]; then
      staged[$header]=1
      copy_into_package "$header"
      pending+=("$header")
    elif [ -f "$build/generated/$header" ]; then
      # A header the build generates (the version and the citation).
      staged[$header]=1
      cp "$build/generated/$header" "$pkg/src/$header"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$pkg/src/$file")
done

# The bundled tables, for the examples and the tests.
mkdir -p "$pkg/inst/extdata"
cp "$top/examples/bcg/trials.csv" "$pkg/inst/extdata/bcg.csv"
cp "$top/tests/data/lau1992/trials.csv" "$pkg/inst/extdata/lau1992.csv"

# Every source compiles to its object; the include roots are the folders.
objects="RcppExports.o permut_r.o"
for s in "${sources[@]}"; do objects+=" ${s%.cc}.o"; done
cat >"$pkg/src/Makevars" <<MAKEVARS
# Written by scripts/r-package.sh.
CXX_STD = CXX20
PKG_CPPFLAGS = -I.
OBJECTS = $objects

# The installed library without the debugging information R's flags (-g) put
# in, as CRAN's packages ship: a twentieth of the size.
all: \$(SHLIB)
	@if command -v strip >/dev/null 2>&1; then strip -S \$(SHLIB); fi
MAKEVARS

Rscript -e "Rcpp::compileAttributes('$pkg')" >/dev/null

cd "$stage"
export MAKEFLAGS="-j$(nproc)"
R CMD build --no-manual permut >build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball=permut_$version.tar.gz

# Offline: nothing of the check may reach a network.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_CRAN_INCOMING_CHECK_URLS_=false
export _R_CHECK_URLS_SHOW_301_STATUS_=false _R_CHECK_RD_XREFS_=false
export PERMUT_BUILD_DIR=$build
status=0
R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || status=$?
log=permut.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  cat "$log" >&2
  for f in permut.Rcheck/tests/*.Rout.fail; do [ -f "$f" ] && tail -n 60 "$f" >&2; done
  echo "r-package.sh: R CMD check failed (log: $stage/$log)" >&2
  exit 1
fi
grep -B1 -A6 ' \.\.\. NOTE$' "$log" || true
grep '^Status:' "$log"

mkdir -p "$build/r-library"
R CMD INSTALL --no-test-load -l "$build/r-library" "$tarball" >install.log 2>&1 || { cat install.log >&2; exit 1; }
echo "r-package.sh: $stage/$tarball checked and installed into $build/r-library"

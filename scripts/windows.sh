#!/usr/bin/env bash
# Builds the 64-bit Windows programs with Debian's mingw-w64 into
# build-windows/ (permut.exe, statically linked) and runs the Windows tests
# under wine: the unit tests built for Windows, then the end-to-end tables of
# the Linux test suite against permut.exe.
#
#   bash scripts/windows.sh            build, then every Windows test
#   bash scripts/windows.sh --build    build only
#   bash scripts/windows.sh --tables   build, then the end-to-end tables only
#
# PERMUT_WINDOWS_BUILD_DIR (default build-windows) and PERMUT_BUILD_DIR (the
# Linux build whose test programs drive permut.exe, default build) may be set.
# Runs as root or as a user who may sudo, with or without standard input.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
case "$mode" in all | --build | --tables) ;; *) echo "usage: $0 [--build | --tables]" >&2; exit 2 ;; esac

"$top/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev

build=${PERMUT_WINDOWS_BUILD_DIR:-$top/build-windows}
linux_build=${PERMUT_BUILD_DIR:-$top/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# GoogleTest for the cross compiler, from Debian's source package.
gtest=$build/googletest
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$gtest/build" >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi

# CLI11 is headers only: Debian's copy, behind a package file of its own, so
# that the cross build sees none of the build machine's other headers.
cli11=$build/cli11
if [ ! -f "$cli11/CLI11Config.cmake" ]; then
  mkdir -p "$cli11/include"
  cp -r /usr/include/CLI "$cli11/include/"
  cat >"$cli11/CLI11Config.cmake" <<'EOF'
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include")
EOF
fi

echo "== permut.exe"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DPERMUT_WERROR=ON -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DCLI11_DIR="$cli11" >/dev/null
cmake --build "$build"
[ "$mode" = --build ] && exit 0

# wine: a prefix of its own inside the build folder, no dialogs, no display,
# and one wineserver for the whole suite (its first start creates the prefix).
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== wine prefix"
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver --wait  # the server wineboot started ends on its own
fi
# One server that stays (or the one left running by an earlier call, which the
# trap below ends).
wineserver --persistent || true
trap 'wineserver --kill || true' EXIT
# The first program started brings up wine's own services, which stay; started
# here they hold no test's output pipe open after the test program has ended.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

status=0
if [ "$mode" = all ]; then
  echo "== unit tests under wine"
  # A test program that wine ends at its very start (seen once, in a CI run,
  # and not again in many runs) gets one more try; a real failure fails twice.
  ctest --test-dir "$build" --output-on-failure -j 4 --repeat until-pass:2 </dev/null || status=1
fi

echo "== end-to-end tables against permut.exe"
[ -f "$linux_build/CMakeCache.txt" ] || cmake -S "$top" -B "$linux_build" -G Ninja -DPERMUT_WERROR=ON >/dev/null
# Each test program with the tests of it that run the program as a user does
# (the others need Linux itself: other users, resource limits, /proc).
tables=(end_to_end_test:* failure_test:* golden_test:* options_test:* report_test:*
        reliability_test:OutputFailure.*:Interrupt.*)
cmake --build "$linux_build" --target "${tables[@]%%:*}"
for t in "${tables[@]}"; do
  PERMUT_LAUNCHER=wine PERMUT_PROGRAM="$build/permut.exe" "$linux_build/tests/driver/${t%%:*}" \
    --gtest_filter="${t#*:}" --gtest_brief=1 </dev/null || status=1
done
exit $status

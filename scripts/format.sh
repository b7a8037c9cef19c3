#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format (the rules are in
# .clang-format), or checks them.
#   bash scripts/format.sh           rewrite every file that differs
#   bash scripts/format.sh --check   list the files that differ and fail (CI)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mode=${1:-fix}
case "$mode" in fix | --check) ;; *) echo "usage: $0 [--check]" >&2; exit 2 ;; esac
"$top/scripts/install-deps.sh"

# The project's own files only: what git tracks, without the fuzz corpus and
# the npm packages of the page.
mapfile -t files < <(git ls-files -- '*.cc' '*.h' '*.cpp' ':!:fuzz/corpus/**' ':!:web/node_modules/**')
if [ "$mode" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files as .clang-format lays them out"
else
  clang-format -i "${files[@]}"
fi

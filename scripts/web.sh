#!/usr/bin/env bash
# Builds the browser page: the engine and the table rules
# compiled to WebAssembly with emscripten, then one self-contained HTML file,
# build/web/permut.html (or $PERMUT_BUILD_DIR/web/permut.html).
#   bash scripts/web.sh           # the page
#   bash scripts/web.sh --test    # the page, then its tests in headless Chromium
#   bash scripts/web.sh --bench   # the page, then 10^5 runs on bcg in the page and in the console program
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# npm comes with some builds of nodejs; Debian's own nodejs has it apart.
command -v npm >/dev/null || "$top/scripts/install-deps.sh" npm
build=${PERMUT_BUILD_DIR:-$top/build}
out=$build/web
# Debian's emscripten runs its JavaScript tools with node, which finds their
# parser (node-acorn) only in Debian's own module folder.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# emscripten keeps its compiled system libraries in a cache; Debian's is
# read-only to users, so a user's build keeps one of its own.
[ -w /usr/share/emscripten/cache ] || export EM_CACHE=${EM_CACHE:-$build/emscripten-cache}

# The charting library and the tests' browser driver, at the versions of
# web/package-lock.json.
if [ ! -d "$top/web/node_modules" ] || [ "$top/web/package-lock.json" -nt "$top/web/node_modules/.package-lock.json" ]; then
  (cd "$top/web" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi

emcmake cmake -S "$top/web" -B "$out/module" -G Ninja >/dev/null
cmake --build "$out/module"
node "$top/web/build_page.js" "$out/module/permut_module.js" "$out/permut.html"
echo "Built $out/permut.html"

case "${1:-}" in
  --test) node --test "$top/tests/web/" ;;
  --bench) node "$top/tests/web/bench.js" "$out/permut.html" ;;
  "") ;;
  *) echo "web.sh: unknown option '$1' (expected --test or --bench)" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# The installed commands, their manual pages and the Debian package, used as a
# user would: installed into a temporary prefix and run from another folder.
#
#   install_test.sh BUILD SOURCE VERSION "TOOLS" "TOOLS WITH A PAGE"
set -euo pipefail
build=$1 source=$2 version=$3
read -ra tools <<< "$4"
read -ra paged <<< "$5"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
has_line() { grep -qxF -- "$2" "$1" || fail "$3"; }

# The option names of a list of options: "-h, --help  Print..." gives -h and --help.
option_names() { grep -oE -- '(^|[ ,[])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed 's/^[ ,[]//' | sort -u; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
doc=$prefix/share/doc/permut
for f in README.md LICENSE CITATION.cff docs/permut-plot-bcg.png examples/bcg/{OR,VAR,NoSubjects,YearStep,answers}.txt; do
  [ -f "$doc/$f" ] || fail "$doc/$f is not installed"
done
has_line "$source/CITATION.cff" "version: $version" "CITATION.cff does not cite version $version"

# The installed permut on the installed example, found on the PATH from a
# folder of the user's: the same bytes as the build's permut.
export PATH=$prefix/bin:$PATH
for tool in "${tools[@]}"; do
  [ "$(command -v "$tool")" = "$prefix/bin/$tool" ] || fail "$tool is not installed in $prefix/bin"
done
run_example() {  # FOLDER PROGRAM: runs the example copied into FOLDER
  (cd "$1" && "$2" --clock 12:00:00 < answers.txt > out.txt 2> err.txt) ||
    fail "$2 exits $? on the example: $(cat "$1/err.txt")"
}
mkdir "$work/user" "$work/built"
cp "$doc"/examples/bcg/*.txt "$work/user"
cp "$source"/examples/bcg/*.txt "$work/built"
run_example "$work/user" permut
run_example "$work/built" "$build/permut"
grep -q ' sig ' "$work/user/out.txt" || fail "the installed permut reports no step on the example"
cmp -s "$work/user/out.txt" "$work/built/out.txt" || fail "the installed permut prints other bytes than the build's"
# The installed permut-plot draws it with the gnuplot it finds on the PATH.
(cd "$work/user" && permut-plot out.txt run.png 2> plot.err) || fail "the installed permut-plot exits $?: $(cat "$work/user/plot.err")"
[ "$(head -c 4 "$work/user/run.png" 2>/dev/null | tail -c 3)" = PNG ] || fail "the installed permut-plot wrote no PNG picture"

# Each page renders without a warning, has the sections a user looks for and
# lists exactly the options that --help lists.
for tool in "${paged[@]}"; do
  [ "$("$tool" --version)" = "$tool $version" ] || fail "$tool --version does not say \"$tool $version\""
  page=$prefix/share/man/man1/$tool.1.gz
  [ -f "$page" ] || { fail "$page is not installed"; continue; }
  [ "$(env -u MANPATH man -w "$tool")" = "$page" ] || fail "man $tool does not find $page beside the command"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" > "$work/$tool.txt" 2> "$work/$tool.warnings" || fail "man -l $page exits $?"
  # man renders a page as one continuous page; tbl's check that a table cell
  # fits above the next page trap still runs there and warns when a cell ends
  # exactly on one of the traps that lengthen the page, where nothing is cut.
  # Any other warning is a fault of the page.
  grep -v 'table text block will not fit on one page$' "$work/$tool.warnings" > "$work/$tool.faults" || true
  [ -s "$work/$tool.faults" ] && fail "man -l $page warns: $(head -5 "$work/$tool.faults")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES 'SEE ALSO'; do
    has_line "$work/$tool.txt" "$section" "$tool(1) has no $section section"
  done
  "$tool" --help > "$work/$tool.help"
  awk 'tolower($0) ~ /^options:/ { on = 1; next }
       on && /^[[:space:]]+-/ { sub(/^[[:space:]]+/, ""); split($0, item, /  /); print item[1] }' \
    "$work/$tool.help" | option_names > "$work/$tool.help-options"
  zcat "$page" | awk '/^\.SH / { on = ($0 ~ /OPTIONS/); next } on && tag { print } { tag = ($0 == ".TP") }' |
    sed 's/\\f[BIRP]//g; s/\\f\[[A-Z]*\]//g; s/\\-/-/g' | option_names > "$work/$tool.page-options"
  grep -q -- --help "$work/$tool.help-options" || fail "$tool --help lists no --help option"
  diff "$work/$tool.help-options" "$work/$tool.page-options" > "$work/$tool.diff" ||
    fail "$tool(1) lists other options than $tool --help (<: only --help, >: only the page): $(cat "$work/$tool.diff")"
done

# The Debian package holds the commands, their pages, the documentation and
# the example, and declares what they need.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$work/deb/permut_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { fail "cpack made no $(basename "$deb"): $(ls "$work/deb")"; exit 1; }
dpkg-deb --contents "$deb" | awk '{ print $NF }' > "$work/contents"
for tool in "${tools[@]}"; do has_line "$work/contents" "./usr/bin/$tool" "the package has no $tool"; done
for tool in "${paged[@]}"; do
  has_line "$work/contents" "./usr/share/man/man1/$tool.1.gz" "the package has no $tool(1)"
done
for f in README.md LICENSE copyright examples/bcg/answers.txt examples/bcg/OR.txt; do
  has_line "$work/contents" "./usr/share/doc/permut/$f" "the package has no $f"
done
[ "$(dpkg-deb --field "$deb" Package)" = permut ] || fail "the package is not named permut"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "the package is not version $version"
depends=$(dpkg-deb --field "$deb" Depends)
tr ',|' '\n\n' <<< "$depends" | awk '{ print $1 }' > "$work/depends"
for need in gnuplot-nox libstdc++6 libc6; do
  has_line "$work/depends" "$need" "the package does not depend on $need: $depends"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed into a prefix and packaged: every check passed"

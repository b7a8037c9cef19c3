#!/usr/bin/env bash
# Makes a tool's manual page with help2man from its --help and --version,
# with the sections --help does not carry from a page source.
#
#   make_page.sh TOOL SUMMARY PAGE.md README.md OUT.1.gz
#
# PAGE.md holds those sections as help2man's include files lay them out, a
# "[SECTION]" line before each, in Markdown. A line "<!-- README: Heading -->"
# stands for the body of the README section with that "## " heading, and
# "<!-- docs/x.md: Heading -->" for a section of a page under docs/ (beside
# the README), so the manual pages, the README and its pages share one text.
# pandoc turns each block into roff.
set -euo pipefail
tool=$1 summary=$2 page=$3 readme=$4 out=$5

# The body of the section headed "## $2" in the Markdown file $1, down to the
# next "## " or "# ". A picture on a line of its own stays out: a manual page
# cannot show it.
file_section() {
  awk -v want="## $2" '
    /^```/ { fence = !fence }
    !fence && /^##? / { if (inside) exit; if ($0 == want) { inside = 1; found = 1; next } }
    !fence && /^!\[.*\]\(.*\)$/ { next }
    inside { print }
    END { exit !found }' "$1" ||
    { echo "$1 has no section \"## $2\" (named in $page)" >&2; return 1; }
}

# Markdown on standard input to roff. Inline code is set in bold, the usual
# face for literal text in manual pages. A table's last column takes the rest
# of the line (tbl's "x"), so that long explanations are not squeezed into a
# third of it. A line that starts with "[" would open a section for help2man,
# so it starts with a zero-width "\&".
to_roff() {
  pandoc --from=gfm+definition_lists --to=man --wrap=auto --columns=78 |
    sed 's/\\f\[V\]/\\f[B]/g; s/\\f\[VB\]/\\f[B]/g; s/^\[/\\\&[/' |
    awk 'format && /^[lcr]( [lcr])*\.$/ { sub(/\.$/, "x.") } { format = ($0 == "tab(@);"); print }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

section=''
flush() {
  [ -n "$section" ] || return 0
  printf '%s\n' "$section" >> "$tmp/include.h2m"
  to_roff < "$tmp/block" >> "$tmp/include.h2m"
}
: > "$tmp/include.h2m"
while IFS= read -r line || [ -n "$line" ]; do
  if [[ $line =~ ^\[[^]]+\]$ ]]; then
    flush
    section=$line
    : > "$tmp/block"
  elif [[ $line =~ ^\<!--\ README:\ (.*)\ --\>$ ]]; then
    file_section "$readme" "${BASH_REMATCH[1]}" >> "$tmp/block"
  elif [[ $line =~ ^\<!--\ (docs/[A-Za-z0-9_.-]+\.md):\ (.*)\ --\>$ ]]; then
    file_section "$(dirname "$readme")/${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >> "$tmp/block"
  elif [ -n "$section" ]; then
    printf '%s\n' "$line" >> "$tmp/block"
  fi
done < "$page"
flush

# help2man runs the tool with --help and --version only; no standard input.
help2man --no-info --section=1 --name="$summary" --include="$tmp/include.h2m" \
  --output="$tmp/page.1" "$tool" < /dev/null
# The tables need tbl: the first line tells man to run it.
{ printf "'\\\\\" t\n"; cat "$tmp/page.1"; } > "$tmp/page.t"
gzip -9n < "$tmp/page.t" > "$out"

#!/usr/bin/env bash
# Compares the table of libraries in the layout page (the rows after its
# header "| folder | library | links |") with the graph the build knows.
#   library_graph.sh PAGE GRAPH
set -euo pipefail
page=$1 graph=$2
stated=$(awk '/^\| folder \| library \| links \|$/ { on = 1; getline; next } on && /^\|/ { print; next } on { exit }' "$page")
if ! diff <(printf '%s\n' "$stated") "$graph"; then
  echo "library_graph.sh: the table in $page (lines marked <) differs from the build's libraries (lines marked >)" >&2
  exit 1
fi

#!/bin/sh
# Lists the symbols that the given static libraries refer to and fails when one
# of them is an entry point that ends the process, writes to a standard stream
# or draws system random numbers.
set -eu
forbidden='^(abort|exit|_exit|_Exit|quick_exit|__assert_fail|printf|vprintf|puts|putchar|stdout|stderr|rand|srand|random|srandom|_ZSt4cout|_ZSt4cerr|_ZSt4clog)$'
found=$(for library in "$@"; do nm -u "$library" | awk 'NF == 2 { print $2 }'; done | sort -u | grep -E "$forbidden" || true)
if [ -n "$found" ]; then
  echo "the engine refers to:" $found
  exit 1
fi

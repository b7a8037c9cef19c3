#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libboost-stacktrace-dev
          faketime gnuplot-nox util-linux time clang clang-format libclang-rt-14-dev
          help2man pandoc man-db groff-base dpkg-dev file libcli11-dev python3
          r-base-dev r-cran-rcpp r-cran-testthat r-cran-metafor r-cran-knitr r-cran-rmarkdown qpdf
          emscripten nodejs chromium "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
# Through env, so that sudo, which clears the environment, passes it on.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

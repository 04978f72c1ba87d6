#!/usr/bin/env bash
# Installs the system packages the build needs (Debian/Ubuntu), when missing.
# The tests also load the completion scripts in bash, zsh and fish, feed the
# DOT output to Graphviz, render the man pages, and build the .deb. The
# sanitize preset and the fuzz targets build with clang 19 (its libFuzzer and
# sanitizer runtimes are in libclang-rt-19-dev, its symbolizer in llvm-19).
# The PostgreSQL engine builds with libpq; its tests run a throwaway
# PostgreSQL 15 cluster and a PgBouncer in front of it. `vantry serve` is
# built on cpp-httplib (found through pkg-config), and its test drives
# headless Chromium through chromedriver with Debian's Selenium.
set -euo pipefail
packages=(g++ cmake ninja-build git sqlite3 libsqlite3-dev nlohmann-json3-dev libgtest-dev
          zsh fish graphviz man-db dpkg-dev clang-19 libclang-rt-19-dev llvm-19 ccache
          libpq-dev postgresql-15 pgbouncer
          pkg-config libcpp-httplib-dev chromium chromium-driver python3-selenium curl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

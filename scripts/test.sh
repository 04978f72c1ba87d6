#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, checks the .deb
# (built, unpacked into a scratch root, run from there), runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
bash scripts/check_package.sh build/ci
ctest --preset ci

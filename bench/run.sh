#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark: bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target inbox vantry >/dev/null
for script in bench/*_bench.sh; do
  bash "$script" "$PWD/build/bench"
done

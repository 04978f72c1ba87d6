#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark: bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target inbox vantry >/dev/null

# The programs as they were before the waits watched the database's log, so
# the wake and idle figures can be set against the timed poll alone. Built
# once from that revision (a copy of its files, not a checkout), when this
# clone has it.
poll_rev=eb8c31d
poll_bin=""
if git rev-parse -q --verify "$poll_rev^{commit}" >/dev/null 2>&1; then
  poll_dir=$PWD/build/bench-poll-only
  if [[ ! -x $poll_dir/build/inbox || ! -x $poll_dir/build/vantry ]]; then
    rm -rf "$poll_dir"
    mkdir -p "$poll_dir/src"
    git archive "$poll_rev" | tar -x -C "$poll_dir/src"
    cmake -S "$poll_dir/src" -B "$poll_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$poll_dir/build" --target inbox vantry >/dev/null
  fi
  poll_bin=$poll_dir/build
fi

for script in bench/*_bench.sh; do
  bash "$script" "$PWD/build/bench" $poll_bin
done

#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, checks the .deb
# (built, unpacked into a scratch root, run from there), runs every test,
# then the end-to-end tests on PostgreSQL, directly and through PgBouncer.
# Then builds the sanitize preset (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, every report fatal), runs the whole suite under
# it, and runs each fuzz target over its seed corpus for a fixed number of
# inputs. Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
stage() {
  echo "=== $1 took $((SECONDS - stage_start)) s (total $SECONDS s)"
  stage_start=$SECONDS
}

# Test jobs: one more than the cores, as the tests spend much of their time
# waiting on the processes they start. TEST_JOBS overrides.
test_jobs=${TEST_JOBS:-$(($(nproc 2>/dev/null || echo 2) + 1))}

# ctest starts the tests that took longest last time first, from the times it
# keeps in the build folder; a fresh clone has none and would start a long
# test last. The times are kept beside the compiler cache, per preset, so a
# second clone on the same machine orders its tests as well as the first.
costs_dir=${XDG_CACHE_HOME:-$HOME/.cache}/agentcoord
suite() {
  local preset=$1 rc=0
  shift
  local costs=build/$preset/Testing/Temporary/CTestCostData.txt
  mkdir -p "$(dirname "$costs")"
  [ -f "$costs" ] || cp "$costs_dir/ctest-costs-$preset.txt" "$costs" 2>/dev/null || true
  ctest --preset "$preset" -j "$test_jobs" "$@" || rc=$?
  mkdir -p "$costs_dir" && cp "$costs" "$costs_dir/ctest-costs-$preset.txt" 2>/dev/null || true
  return "$rc"
}

bash scripts/setup.sh
stage "setup"
cmake --preset ci
cmake --build --preset ci
bash scripts/check_package.sh build/ci
stage "normal build"
suite ci
stage "normal suite"

# The end-to-end tests again on PostgreSQL: a throwaway cluster on a Unix
# socket (stopped at the end, also on failure), reached directly and then
# through a PgBouncer in transaction mode, a database per test. The tests
# that restart the server run one at a time, after the others.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/coord-pg-XXXXXX")
trap 'bash scripts/pg_cluster.sh stop "$pg_dir"' EXIT
pg_vars=$(bash scripts/pg_cluster.sh start "$pg_dir")
pg_var() { sed -n "s/^$1=//p" <<< "$pg_vars"; }
export COORD_TEST_PG_HOST=$(pg_var COORD_TEST_PG_HOST)
server_port=$(pg_var COORD_TEST_PG_PORT) bouncer_port=$(pg_var COORD_TEST_PG_BOUNCER_PORT)
COORD_TEST_PG_PORT=$server_port suite ci -L e2e -E 'FaultInjection|PostgresOutage'
COORD_TEST_PG_PORT=$server_port COORD_TEST_PG_CLUSTER=$pg_dir ctest --preset ci -j 1 -R PostgresOutage
stage "postgres suite"
COORD_TEST_PG_PORT=$bouncer_port COORD_TEST_PG_ADMIN_PORT=$server_port suite ci -L e2e -E 'FaultInjection|PostgresOutage'
stage "pgbouncer suite"
bash scripts/pg_cluster.sh stop "$pg_dir"
trap - EXIT
unset COORD_TEST_PG_HOST

cmake --preset sanitize
cmake --build --preset sanitize
stage "sanitize build"
suite sanitize
stage "sanitizer suite"
bash scripts/fuzz.sh --runs "${FUZZ_RUNS:-50000}"
stage "fuzzing"

#!/usr/bin/env bash
# Runs every libFuzzer target of the sanitize build (cmake --preset sanitize
# && cmake --build --preset sanitize) over its seed corpus.
#
#   scripts/fuzz.sh [SECONDS]     each target for SECONDS (default 60); new
#                                 inputs go to build/sanitize/fuzz/corpus/<target>
#   scripts/fuzz.sh --runs N      each target for N inputs from a fixed seed
#                                 (what CI runs; FUZZ_SEED picks another)
#   scripts/fuzz.sh ... --merge   afterwards, merges the inputs that add
#                                 coverage into the checked-in tests/fuzz/corpus
#
# A crash, a failed property, a leak, an input slower than the timeout or
# more memory than the limit fails the run; the input is saved under
# build/sanitize/fuzz/findings and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
merge=0
while [ $# -gt 0 ]; do
  case "$1" in
    # A fixed seed, so that a count of inputs is the same inputs on every
    # machine: what passed here passes in CI.
    --runs) limit=(-runs="$2" -seed="${FUZZ_SEED:-1}"); shift 2 ;;
    --merge) merge=1; shift ;;
    *) limit=(-max_total_time="$1"); shift ;;
  esac
done

build=build/sanitize
# Longest first, so that the others run beside it.
targets=(json_writer_fuzz cli_args_fuzz stored_json_fuzz time_fuzz)
findings=$build/fuzz/findings
mkdir -p "$findings"
# The sanitizer options of the test preset, when not set already.
symbolizer=external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:detect_leaks=1:$symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=0:print_stacktrace=1:$symbolizer}

# One target, its log in $build/fuzz/<target>.log; prints one line.
fuzz_one() {
  local t=$1 seeds=tests/fuzz/corpus/$1 scratch=$build/fuzz/corpus/$1 start=$SECONDS dict=()
  mkdir -p "$scratch"
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # New inputs go to the first directory only; the seeds are read.
  # -timeout: seconds one input may take; -rss_limit_mb: memory of the run.
  "$build/$t" "${limit[@]}" "${dict[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" "$scratch" "$seeds" 2>"$build/fuzz/$t.log" || {
    tail -n 60 "$build/fuzz/$t.log"
    echo "fuzz target $t failed; the input is under $findings" >&2
    return 1
  }
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz/$t.log" | grep -o '[0-9]*$' || true)
  echo "fuzz $t: ${runs:-?} inputs in $((SECONDS - start)) s, no finding"
  if [ "$merge" = 1 ]; then
    "$build/$t" -merge=1 -max_len=4096 -timeout=10 "$seeds" "$scratch" 2>>"$build/fuzz/$t.log"
  fi
}

# The targets run side by side, as many at a time as there are cores; each
# one is a single process. FUZZ_JOBS overrides.
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"

# Shared helpers for the benchmark scripts. Each script defines shell
# functions for the two sides and calls `compare`; times are only ever
# reported as ratios measured in the same run.

# Nanoseconds spent running function $2, $1 times.
time_runs() {
  local n=$1 fn=$2 i start
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$fn" >/dev/null 2>&1; done
  echo $(($(date +%s%N) - start))
}

# compare LABEL N OURS THEIRS [ROUNDS]: runs both sides in alternating rounds
# (so drift on the machine hits both) and prints the ratio ours/theirs.
compare() {
  local label=$1 n=$2 ours=$3 theirs=$4 rounds=${5:-5} r a=0 b=0
  "$ours" >/dev/null 2>&1; "$theirs" >/dev/null 2>&1  # warm the page cache
  for ((r = 0; r < rounds; r++)); do
    a=$((a + $(time_runs "$n" "$ours")))
    b=$((b + $(time_runs "$n" "$theirs")))
  done
  awk -v l="$label" -v a="$a" -v b="$b" -v n="$((n * rounds))" \
    'BEGIN { printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per run)\n", l, a / b, a / n / 1e6, b / n / 1e6 }'
}

# hold_open DB: a process in the background that keeps the SQLite file open,
# as other agents' processes would (otherwise each command, the last to close
# the file, also copies the log back); $! is its pid.
hold_open() {
  python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1]); c.execute("SELECT count(*) FROM threads").fetchall(); time.sleep(3600)' "$1" &
}

# ratio_of LABEL N A B: like compare, for two of our own commands (A/B).
ratio_of() { compare "$@"; }

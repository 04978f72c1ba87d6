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
# With budget=R set for the call, a ratio over R is marked OVER BUDGET.
compare() {
  local label=$1 n=$2 ours=$3 theirs=$4 rounds=${5:-5} r a=0 b=0
  "$ours" >/dev/null 2>&1; "$theirs" >/dev/null 2>&1  # warm the page cache
  for ((r = 0; r < rounds; r++)); do
    a=$((a + $(time_runs "$n" "$ours")))
    b=$((b + $(time_runs "$n" "$theirs")))
  done
  awk -v l="$label" -v a="$a" -v b="$b" -v n="$((n * rounds))" -v budget="${budget:-}" \
    'BEGIN { over = budget != "" && a / b > budget ? sprintf(" OVER BUDGET (%.2f)", budget) : ""
             printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per run)%s\n", l, a / b, a / n / 1e6, b / n / 1e6, over }'
}

# hold_open DB: a process in the background that keeps the SQLite file open,
# as other agents' processes would (otherwise each command, the last to close
# the file, also copies the log back); $! is its pid.
hold_open() {
  python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1]); c.execute("SELECT count(*) FROM threads").fetchall(); time.sleep(3600)' "$1" &
}

# shell_send DB: the sqlite3 shell doing what `inbox send` does to DB (a
# thread, its message and its event in one IMMEDIATE transaction, after the
# same three settings), the floor a send is set against. IDs are unique
# without a child process (time_runs runs each side in a subshell, so a
# counter would not survive between rounds).
shell_send() {
  local db=$1 id=${EPOCHREALTIME/./}$RANDOM
  sqlite3 "$db" "PRAGMA foreign_keys = ON;" "PRAGMA journal_mode = WAL;" "PRAGMA busy_timeout = 5000;" \
    "BEGIN IMMEDIATE;
     INSERT INTO threads VALUES ('thr_$id', 'run_$id', 'task_$id', 'Fix login', 'alice', 'bob', 'pending',
       'normal', 'msg_$id', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
     INSERT INTO messages VALUES ('msg_$id', 'thr_$id', 'alice', 'bob', 'task', 'Fix login', '', '{}',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
     INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json,
       created_at) VALUES ('run_$id', 'task_$id', 'thr_$id', 'inbox', 'thread_created', 'msg_$id',
       'Fix login', '{}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
     COMMIT;"
}

# ratio_of LABEL N A B: like compare, for two of our own commands (A/B).
ratio_of() { compare "$@"; }

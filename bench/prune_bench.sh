#!/usr/bin/env bash
# `vantry prune --run` of one finished run of 50 tasks from a database that
# holds 1,000 other such runs, against the same prune from one that holds
# 10 (budget: 1.5). Each task has one attempt on a thread of four messages,
# one artifact, two read cursors, a released lease and six events, as a
# finished run leaves them. The deletes are set-based and keyed by the run;
# what the ratio exceeds 1 by is what a statement pays for every row of the
# database: a table it scans because no index leads to the rows.
#
# The schema indexes threads(run_id), artifacts(message_id) and
# thread_reads(last_read_message_id); the last two are the child keys of
# foreign keys on messages, so without them deleting a message scans both
# tables once per message, whatever the statement says. The second figure
# is the same prune with those three indexes dropped in both databases.
set -euo pipefail
export TZ=UTC
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prunes=2 rounds=3
# Runs to prune per database: a warm-up and the timed ones, for each figure.
per_side=$((2 * (prunes * rounds + 1)))
tasks=50

# make_runs DB PREFIX COUNT: COUNT finished runs PREFIX0, PREFIX1, ... of
# $tasks tasks each, every task depending on the one before it.
make_runs() {
  local db=$1 prefix=$2 count=$3 t='2026-01-01T00:00:00Z'
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE r(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM r WHERE j < $count - 1)
INSERT INTO runs SELECT '$prefix' || j, 'bench', '', 'done', '$t', '$t' FROM r;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $tasks - 1)
INSERT INTO tasks SELECT run_id, 't' || i, 'Task ' || i, '', 'done', 'w', 'normal', '[]', 1, '$t', '$t'
  FROM k, runs WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO task_dependencies SELECT run_id, task_id, 't' || (CAST(substr(task_id, 2) AS INTEGER) - 1)
  FROM tasks WHERE run_id GLOB '$prefix[0-9]*' AND task_id <> 't0';
INSERT INTO threads SELECT 'thr_' || run_id || '_' || task_id, run_id, task_id, title, 'vantry', 'w', 'done',
  'normal', 'msg_' || run_id || '_' || task_id || '_3', '$t', '$t' FROM tasks WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO task_attempts SELECT run_id, task_id, 1, 'w', thread_id, NULL, NULL, NULL, NULL, 'completed', NULL,
  'done', '$t', '$t' FROM threads WHERE run_id GLOB '$prefix[0-9]*';
WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM m WHERE n < 3)
INSERT INTO messages SELECT 'msg_' || run_id || '_' || task_id || '_' || n, thread_id, 'w', 'vantry',
  CASE n WHEN 0 THEN 'task' WHEN 3 THEN 'result' ELSE 'progress' END, 'step ' || n, 'body', '{}', '$t'
  FROM m, threads WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO artifacts SELECT 'art_' || thread_id, latest_message_id, '/tmp/notes.md', 'file', '{}', '$t'
  FROM threads WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO thread_reads SELECT thread_id, agent, latest_message_id, '$t'
  FROM threads, (SELECT 'w' AS agent UNION ALL SELECT 'vantry') WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) SELECT thread_id, 'w', 'lease_' || thread_id, '$t', '$t', '$t'
  FROM threads WHERE run_id GLOB '$prefix[0-9]*';
WITH RECURSIVE e(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM e WHERE n < 5)
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  SELECT run_id, task_id, thread_id, 'inbox', 'thread_done', '', 'done', '{}', '$t'
  FROM e, threads WHERE run_id GLOB '$prefix[0-9]*';
COMMIT;
SQL
}

big=$work/big.db small=$work/small.db
for db in "$big" "$small"; do "$bin/vantry" --db "$db" run init --run warmup --goal g >/dev/null; done
make_runs "$big" other 1000
make_runs "$small" other 10
make_runs "$big" p "$per_side"
make_runs "$small" p "$per_side"

# time_runs (lib.sh) runs each side in a subshell, so the number of the next
# run to prune is kept in a file; bash builtins only, the same on both sides.
echo 0 >"$work/big.next"
echo 0 >"$work/small.next"
prune_from() {
  local n
  read -r n <"$work/$1.next"
  echo $((n + 1)) >"$work/$1.next"
  "$bin/vantry" --db "$2" prune --run "p$n"
}
prune_big() { prune_from big "$big"; }
prune_small() { prune_from small "$small"; }
compare "vantry prune --run: a run of $tasks tasks among 1,000 runs vs among 10" "$prunes" prune_big prune_small \
  "$rounds"
for db in "$big" "$small"; do
  sqlite3 "$db" "DROP INDEX idx_threads_run; DROP INDEX idx_artifacts_message; DROP INDEX idx_thread_reads_message;"
done
compare "  the same without those three indexes" "$prunes" prune_big prune_small "$rounds"
left() { sqlite3 "$1" "SELECT count(*) FROM runs WHERE run_id GLOB 'p*'; SELECT count(*) FROM threads"; }
test "$(left "$big" | paste -sd/)" = "0/50000" && test "$(left "$small" | paste -sd/)" = "0/500" &&
  echo "prune: every timed run gone, the others whole                 ok" ||
  { echo "prune: every timed run gone, the others whole                 FAILED"; exit 1; }

#!/usr/bin/env bash
# Scheduler costs: reconcile and `ready` on a run of 2,000 tasks against a
# run of 20 (both with one changed thread per call), dispatch of a task that
# needs no worktree against the sqlite3 shell writing the same rows, how soon
# `vantry wait` wakes after a worker finishes, the CPU share of an idle
# `vantry wait` (alone and beside a second waiting leader), and the query
# plans of the hot queries. With a second directory of programs (the timed
# poll only, built by bench/run.sh), the wake and idle figures are given for
# both.
set -euo pipefail
export TZ=UTC
bin=$1
poll_bin=${2:-}
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- reconcile and ready: 2,000 tasks against 20 ----------------------------
db=$work/runs.db
"$bin/vantry" --db "$db" run init --run warmup --goal g >/dev/null

# make_run RUN N: half the tasks running (attempt and thread in progress), a
# quarter planned behind a running task, a quarter ready; priorities mixed.
# A trigger flips the first task's thread between "in_progress" and "done"
# whenever the run's status is written, so every reconcile meets exactly one
# changed thread.
make_run() {
  local run=$1 n=$2
  sqlite3 "$db" <<SQL
INSERT INTO runs VALUES ('$run', 'bench', '', 'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO tasks SELECT '$run', 't' || i, 'Task ' || i, '',
  CASE WHEN i < $n / 2 THEN 'running' WHEN i < $n * 3 / 4 THEN 'planned' ELSE 'ready' END,
  'w', CASE i % 3 WHEN 0 THEN 'high' WHEN 1 THEN 'normal' ELSE 'low' END, '[]',
  CASE WHEN i < $n / 2 THEN 1 END,
  printf('2026-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60),
  printf('2026-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60) FROM k;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $n / 2 - 1)
INSERT INTO threads SELECT 'thr_${run}_' || i, '$run', 't' || i, 'Task ' || i, 'vantry', 'w', 'in_progress',
  'normal', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $n / 2 - 1)
INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name, worktree_path, workspace_status, result_commit, status, created_at, updated_at) SELECT '$run', 't' || i, 1, 'w', 'thr_${run}_' || i, NULL, NULL, NULL, NULL, 'active',
  NULL, 'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
WITH RECURSIVE k(i) AS (SELECT $n / 2 UNION ALL SELECT i + 1 FROM k WHERE i < $n * 3 / 4 - 1)
INSERT INTO task_dependencies SELECT '$run', 't' || i, 't' || (i - $n / 2) FROM k;
CREATE TRIGGER flip_$run AFTER UPDATE OF status ON runs WHEN NEW.run_id = '$run' BEGIN
  UPDATE threads SET status = CASE status WHEN 'done' THEN 'in_progress' ELSE 'done' END
  WHERE thread_id = 'thr_${run}_0';
END;
SQL
}
make_run big 2000
make_run small 20
"$bin/vantry" --db "$db" reconcile --run big >/dev/null
"$bin/vantry" --db "$db" reconcile --run small >/dev/null

reconcile_big() { "$bin/vantry" --db "$db" reconcile --run big; }
reconcile_small() { "$bin/vantry" --db "$db" reconcile --run small; }
ready_big() { "$bin/vantry" --db "$db" ready --run big; }
ready_small() { "$bin/vantry" --db "$db" ready --run small; }
changed=$("$bin/vantry" --db "$db" reconcile --run big)
echo "reconcile of the big run per call: $changed"
compare "vantry reconcile: 2,000-task run vs 20-task run" 30 reconcile_big reconcile_small
compare "vantry ready: 2,000-task run vs 20-task run" 30 ready_big ready_small

# --- dispatch against the sqlite3 shell ----------------------------------------
ddb=$work/dispatch.db
"$bin/vantry" --db "$ddb" run init --run warmup --goal g >/dev/null
# One run per dispatch, each with one ready task that is not code work.
for side in d s; do
  sqlite3 "$ddb" <<SQL
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 999)
INSERT INTO runs SELECT '$side' || i, 'bench', '', 'ready', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 999)
INSERT INTO tasks SELECT '$side' || i, 'a', 'Write the release notes', '', 'ready', 'writer', 'normal', '[]', NULL,
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
SQL
done
# Each side takes its next run from a counter file: the timed calls run in
# subshells, where a shell variable would start again every round.
echo 0 >"$work/next_d"
echo 0 >"$work/next_s"
next() { local n; n=$(<"$work/next_$1"); echo $((n + 1)) >"$work/next_$1"; echo "$n"; }
dispatch_ours() {
  local d
  d=$(next d)
  "$bin/vantry" --db "$ddb" dispatch --run "d$d" --task a --body "please"
}
dispatch_theirs() {
  local now payload s
  s=$(next s)
  # The time without a child process, so that only sqlite3 is measured.
  printf -v now '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "${EPOCHREALTIME%.*}" "${EPOCHREALTIME#*.}"
  payload='{"acceptance":[],"attempt_no":1,"priority":"normal","run_id":"s'$s'","summary":"","task_id":"a","title":"Write the release notes"}'
  sqlite3 "$ddb" "PRAGMA foreign_keys = ON;" "PRAGMA busy_timeout = 5000;" "BEGIN IMMEDIATE;
INSERT INTO threads VALUES ('thr_s$s', 's$s', 'a', 'Write the release notes', 'vantry', 'writer', 'pending', 'normal',
  'msg_s$s', '$now', '$now');
INSERT INTO messages VALUES ('msg_s$s', 'thr_s$s', 'vantry', 'writer', 'task', 'Write the release notes', 'please',
  '$payload', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('s$s', 'a', 'thr_s$s', 'inbox', 'thread_created', 'msg_s$s', 'Write the release notes', '$payload', '$now');
INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name, worktree_path, workspace_status, result_commit, status, created_at, updated_at) VALUES ('s$s', 'a', 1, 'writer', 'thr_s$s', NULL, NULL, NULL, NULL, NULL, NULL,
  'dispatched', '$now', '$now');
UPDATE tasks SET status = 'dispatched', latest_attempt_no = 1, updated_at = '$now' WHERE run_id = 's$s' AND task_id = 'a';
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('s$s', 'a', 'thr_s$s', 'vantry', 'task_dispatched', 'msg_s$s', 'Write the release notes', '$payload', '$now');
UPDATE runs SET status = 'running', updated_at = '$now' WHERE run_id = 's$s';
COMMIT;"
}
compare "vantry dispatch (no worktree) vs sqlite3 shell, same rows" 40 dispatch_ours dispatch_theirs
echo "dispatched: $(sqlite3 "$ddb" "SELECT count(*) FROM task_attempts WHERE run_id LIKE 'd%'") by vantry," \
  "$(sqlite3 "$ddb" "SELECT count(*) FROM task_attempts WHERE run_id LIKE 's%'") by sqlite3"

# --- wake after a worker's commit ----------------------------------------------
# From the worker's `inbox done` exiting to `vantry wait --for task_done`
# exiting: the wait must notice the thread, reconcile it into task_done and
# find that event. 20 wakes at random points of the poll; a second connection
# stays open, as in the inbox figures, so no exit copies the log back.
vantry_wake() {
  local b=$1 label=$2 wdb total=0 worst=0 rounds=20 i thread cursor waiter holder written latency
  wdb=$work/wake-$RANDOM.db
  "$b/vantry" --db "$wdb" run init --run w --goal g >/dev/null
  "$b/inbox" --db "$wdb" watch --agent nobody --timeout-seconds 300 >/dev/null 2>&1 &
  holder=$!
  for ((i = 0; i < rounds; i++)); do
    "$b/vantry" --db "$wdb" task add --run w --task "t$i" --title "Task $i" --default-to worker >/dev/null
    thread=$("$b/vantry" --db "$wdb" dispatch --run w --task "t$i" --json |
      sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
    "$b/inbox" --db "$wdb" claim --agent worker --thread "$thread" >/dev/null
    "$b/vantry" --db "$wdb" reconcile --run w >/dev/null
    cursor=$(sqlite3 "$wdb" "SELECT max(event_id) FROM events")
    "$b/vantry" --db "$wdb" wait --run w --for task_done --after-event "$cursor" --timeout-seconds 10 >/dev/null &
    waiter=$!
    sleep "0.$((300 + RANDOM % 200))"
    "$b/inbox" --db "$wdb" done --agent worker --thread "$thread" --summary done >/dev/null
    written=$(date +%s%N)
    wait "$waiter"
    latency=$((($(date +%s%N) - written) / 100000))
    total=$((total + latency))
    if ((latency > worst)); then worst=$latency; fi
  done
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  awk -v l="vantry wait wake after a worker's done, $label" -v t="$total" -v w="$worst" -v n="$rounds" \
    'BEGIN { printf "%-60s mean %.1f ms, worst %.1f ms over %d wakes\n", l, t / n / 10, w / 10, n }'
}
vantry_wake "$bin" "log notifications"
if [[ -n $poll_bin ]]; then vantry_wake "$poll_bin" "timed poll only"; fi

# --- idle wait ---------------------------------------------------------------
# Alone, and beside a second leader waiting on the same run: every cycle of a
# wait writes its reconcile, which notifies the other; a wait woken that way
# reconciles only when a task would change, so the two do not drive each
# other.
cursor=$(sqlite3 "$db" "SELECT max(event_id) FROM events")
TIMEFORMAT='%U %S %R'
# CPU seconds and wall seconds of one idle wait of 4 s, optionally beside a
# second one.
idle_once() {
  local b=$1 beside=$2 other="" t
  if [[ $beside == yes ]]; then
    "$b/vantry" --db "$db" wait --run warmup --after-event "$cursor" --timeout-seconds 5 >/dev/null &
    other=$!
  fi
  t=$({ time "$b/vantry" --db "$db" wait --run warmup --after-event "$cursor" --timeout-seconds 4 >/dev/null; } 2>&1)
  if [[ -n $other ]]; then wait "$other"; fi
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.3f %.3f\n", a[1] + a[2], a[3] }'
}
# Three rounds, the builds taking turns so that the machine's drift hits all.
idle_wait() {
  local beside=$1 label=$2 r cpu_ours=0 wall_ours=0 cpu_poll=0 wall_poll=0 x
  for ((r = 0; r < 3; r++)); do
    x=$(idle_once "$bin" "$beside")
    cpu_ours=$(awk -v a="$cpu_ours" -v b="${x% *}" 'BEGIN { print a + b }')
    wall_ours=$(awk -v a="$wall_ours" -v b="${x#* }" 'BEGIN { print a + b }')
    if [[ -n $poll_bin ]]; then
      x=$(idle_once "$poll_bin" "$beside")
      cpu_poll=$(awk -v a="$cpu_poll" -v b="${x% *}" 'BEGIN { print a + b }')
      wall_poll=$(awk -v a="$wall_poll" -v b="${x#* }" 'BEGIN { print a + b }')
    fi
  done
  awk -v l="$label, log notifications" -v c="$cpu_ours" -v w="$wall_ours" \
    'BEGIN { printf "%-60s %.2f%% of one core (%.3f s CPU over %.2f s)\n", l, c / w * 100, c, w }'
  if [[ -n $poll_bin ]]; then
    awk -v l="$label, timed poll only" -v c="$cpu_poll" -v w="$wall_poll" \
      'BEGIN { printf "%-60s %.2f%% of one core (%.3f s CPU over %.2f s)\n", l, c / w * 100, c, w }'
  fi
}
idle_wait no "idle vantry wait"
idle_wait yes "idle vantry wait beside another"

# --- query plans ---------------------------------------------------------------
plan() {
  local label=$1 sql=$2
  printf '%-60s %s\n' "plan: $label" "$(sqlite3 "$db" "EXPLAIN QUERY PLAN $sql" | tr '\n' ' ' | tr -s ' ')"
}
plan "readiness refresh" "SELECT t.task_id FROM tasks t WHERE t.run_id = 'big' AND t.status IN ('planned', 'ready')
  AND EXISTS (SELECT 1 FROM task_dependencies d JOIN tasks dt ON dt.run_id = d.run_id
  AND dt.task_id = d.depends_on_task_id WHERE d.run_id = t.run_id AND d.task_id = t.task_id AND dt.status <> 'done')"
plan "task counts" "SELECT status, count(*) FROM tasks WHERE run_id = 'big' GROUP BY status"
plan "ready list" "SELECT task_id FROM tasks WHERE run_id = 'big' AND status = 'ready'
  ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'normal' THEN 1 ELSE 2 END, created_at LIMIT 20"
plan "reconcile candidates" "SELECT t.task_id FROM tasks t JOIN task_attempts a ON a.run_id = t.run_id
  AND a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no JOIN threads th ON th.thread_id = a.thread_id
  WHERE t.run_id = 'big' AND t.latest_attempt_no IS NOT NULL"
plan "wait event lookup" "SELECT event_id FROM events WHERE run_id = 'big' AND event_id > 5
  AND event_type IN ('task_done', 'task_failed') ORDER BY event_id ASC LIMIT 1"

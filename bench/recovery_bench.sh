#!/usr/bin/env bash
# Costs of the recovery commands: `vantry cancel` of a whole run of 2,000
# tasks against a run of 20, `vantry retry` of a task without a worktree
# against the sqlite3 shell running the same statements, and `vantry cleanup
# --all-completed` of 50 worktrees against a shell loop running the same
# `git worktree remove` commands.
set -euo pipefail
export TZ=UTC
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# time_runs (lib.sh) runs each side inside $(...), a subshell, so a counter
# in a shell variable would start again every round and the later rounds
# would meet runs that are already cancelled or retried. Each side keeps the
# number of its next run in a file instead; bash builtins only, the same cost
# on both sides.
next_id() {
  local n
  read -r n <"$work/$1.next"
  echo $((n + 1)) >"$work/$1.next"
  REPLY=$n
}

# --- cancel: a run of 2,000 tasks against a run of 20 -------------------------
db=$work/cancel.db
"$bin/vantry" --db "$db" run init --run warmup --goal g >/dev/null
cancels=4 rounds=5
per_side=$((cancels * rounds + 1)) # one more for the warm-up call

# make_runs PREFIX TASKS: runs PREFIX0, PREFIX1, ... of TASKS tasks each. Half
# the tasks are running, each on a thread a worker holds a lease on; a quarter
# is ready and a quarter planned behind a running task. Cancel must close
# every open thread (message, thread update, lease release, event) and write
# an event per task: the writes that have to happen.
make_runs() {
  local prefix=$1 n=$2
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE r(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM r WHERE j < $per_side - 1)
INSERT INTO runs SELECT '$prefix' || j, 'bench', '', 'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM r;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO tasks SELECT run_id, 't' || i, 'Task ' || i, '',
  CASE WHEN i < $n / 2 THEN 'running' WHEN i < $n * 3 / 4 THEN 'planned' ELSE 'ready' END,
  'w', 'normal', '[]', CASE WHEN i < $n / 2 THEN 1 END,
  printf('2026-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60),
  printf('2026-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60)
FROM k, runs WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO threads SELECT 'thr_' || run_id || '_' || task_id, run_id, task_id, title, 'vantry', 'w', 'in_progress',
  'normal', NULL, created_at, created_at FROM tasks WHERE run_id GLOB '$prefix[0-9]*' AND status = 'running';
INSERT INTO task_attempts SELECT run_id, task_id, 1, 'w', 'thr_' || run_id || '_' || task_id, NULL, NULL, NULL, NULL,
  'active', NULL, 'running', created_at, created_at FROM tasks WHERE run_id GLOB '$prefix[0-9]*' AND status = 'running';
INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) SELECT thread_id, 'w', 'lease_' || thread_id, created_at, '2999-01-01T00:00:00Z', NULL
  FROM threads WHERE run_id GLOB '$prefix[0-9]*';
INSERT INTO task_dependencies SELECT run_id, task_id, 't' || (CAST(substr(task_id, 2) AS INTEGER) - $n / 2)
  FROM tasks WHERE run_id GLOB '$prefix[0-9]*' AND status = 'planned';
COMMIT;
SQL
}
make_runs big 2000
make_runs small 20
echo 0 >"$work/big.next"
echo 0 >"$work/small.next"
cancel_big() {
  next_id big
  "$bin/vantry" --db "$db" cancel --run "big$REPLY" --reason "scope cut"
}
cancel_small() {
  next_id small
  "$bin/vantry" --db "$db" cancel --run "small$REPLY" --reason "scope cut"
}
compare "vantry cancel: whole run of 2,000 tasks vs 20 tasks" "$cancels" cancel_big cancel_small "$rounds"

# For scale: the same writes as set-based statements from the sqlite3 shell,
# on runs of the same two sizes. What this ratio exceeds 1 by is the cost of
# the writes themselves on this machine.
make_runs sbig 2000
make_runs ssmall 20
echo 0 >"$work/sbig.next"
echo 0 >"$work/ssmall.next"
shell_cancel() {
  local run=$1 now
  printf -v now '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "${EPOCHREALTIME%.*}" "${EPOCHREALTIME#*.}"
  sqlite3 "$db" "PRAGMA foreign_keys = ON;" "PRAGMA busy_timeout = 5000;" "BEGIN IMMEDIATE;
CREATE TEMP TABLE open AS SELECT th.* FROM tasks t JOIN task_attempts a ON a.run_id = t.run_id
  AND a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no JOIN threads th ON th.thread_id = a.thread_id
  WHERE t.run_id = '$run' AND t.status <> 'cancelled' AND th.status NOT IN ('done', 'failed', 'cancelled');
INSERT INTO messages SELECT 'msg_c_' || thread_id, thread_id, 'vantry', assigned_to, 'control', 'scope cut',
  'scope cut', '{}', '$now' FROM open;
UPDATE threads SET status = 'cancelled', latest_message_id = 'msg_c_' || thread_id, updated_at = '$now'
  WHERE thread_id IN (SELECT thread_id FROM open);
UPDATE leases SET released_at = '$now' WHERE released_at IS NULL AND thread_id IN (SELECT thread_id FROM open);
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  SELECT run_id, task_id, thread_id, 'inbox', 'thread_cancelled', 'msg_c_' || thread_id, 'scope cut', '{}', '$now'
  FROM open;
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  SELECT run_id, task_id, '', 'vantry', 'task_cancelled', '', 'scope cut', '{\"reason\":\"scope cut\"}', '$now'
  FROM tasks WHERE run_id = '$run' AND status <> 'cancelled' ORDER BY created_at;
UPDATE task_attempts SET
  status = CASE WHEN status IN ('done', 'failed', 'cancelled') THEN status ELSE 'cancelled' END,
  workspace_status = CASE WHEN workspace_status = 'cleaned' THEN 'cleaned' ELSE 'abandoned' END, updated_at = '$now'
  WHERE (run_id, task_id, attempt_no) IN
  (SELECT run_id, task_id, latest_attempt_no FROM tasks WHERE run_id = '$run' AND status <> 'cancelled');
UPDATE tasks SET status = 'cancelled', updated_at = '$now' WHERE run_id = '$run' AND status <> 'cancelled';
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$run', '', '', 'vantry', 'run_cancelled', '', 'scope cut', '{\"reason\":\"scope cut\",\"task_id\":\"\"}', '$now');
SELECT status, count(*) FROM tasks WHERE run_id = '$run' GROUP BY status;
UPDATE runs SET status = 'cancelled', updated_at = '$now' WHERE run_id = '$run';
COMMIT;"
}
shell_cancel_big() {
  next_id sbig
  shell_cancel "sbig$REPLY"
}
shell_cancel_small() {
  next_id ssmall
  shell_cancel "ssmall$REPLY"
}
compare "  for scale, sqlite3 shell set-based: 2,000 tasks vs 20 tasks" "$cancels" shell_cancel_big \
  shell_cancel_small "$rounds"
echo "cancelled: $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE status = 'cancelled' AND run_id GLOB 'big*'") of" \
  "$per_side big runs and $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE status = 'cancelled' AND run_id GLOB \
'small*'") of $per_side small runs by vantry, $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE status = 'cancelled' \
AND run_id GLOB 's[bs]*'") of $((2 * per_side)) by sqlite3; $(sqlite3 "$db" "SELECT count(*) FROM leases WHERE \
released_at IS NULL") leases still held"

# --- retry against the sqlite3 shell --------------------------------------------
rdb=$work/retry.db
"$bin/vantry" --db "$rdb" run init --run warmup --goal g >/dev/null
retries=40
# One failed run per retry and side (o: ours, s: the shell): one task whose
# first attempt failed on its thread, as reconcile leaves it.
for side in o s; do
  sqlite3 "$rdb" <<SQL
BEGIN;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $retries * $rounds)
INSERT INTO runs SELECT '$side' || i, 'bench', '', 'failed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
INSERT INTO tasks SELECT run_id, 'a', 'Write the release notes', '', 'failed', 'writer', 'normal', '[]', 1,
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM runs WHERE run_id GLOB '$side[0-9]*';
INSERT INTO threads SELECT 'thr_' || run_id, run_id, 'a', 'Write the release notes', 'vantry', 'writer', 'failed',
  'normal', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM runs WHERE run_id GLOB '$side[0-9]*';
INSERT INTO task_attempts SELECT run_id, 'a', 1, 'writer', 'thr_' || run_id, 'main', NULL, NULL, NULL, 'completed',
  NULL, 'failed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM runs WHERE run_id GLOB '$side[0-9]*';
COMMIT;
SQL
done
echo 0 >"$work/o.next"
echo 0 >"$work/s.next"
retry_ours() {
  next_id o
  "$bin/vantry" --db "$rdb" retry --run "o$REPLY" --task a --body "Check the dates first."
}
# The same statements as the command: the task and its latest attempt read
# before the transaction, then run, task and attempt read again inside it;
# the new thread, its message and event, the attempt, the task, the dispatch
# event, the previous attempt, the retry event, the task counts and the run.
retry_theirs() {
  next_id s
  local run="s$REPLY" now payload
  printf -v now '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "${EPOCHREALTIME%.*}" "${EPOCHREALTIME#*.}"
  payload='{"acceptance":[],"attempt_no":2,"base_ref":"main","priority":"normal","run_id":"'$run'","summary":"",'
  payload+='"task_id":"a","title":"Write the release notes"}'
  sqlite3 "$rdb" "PRAGMA foreign_keys = ON;" "PRAGMA busy_timeout = 5000;" "
SELECT run_id, task_id, title, summary, status, default_to, priority, acceptance_json, latest_attempt_no, created_at,
  updated_at FROM tasks WHERE run_id = '$run' AND task_id = 'a';
SELECT * FROM task_attempts WHERE run_id = '$run' AND task_id = 'a' AND attempt_no = 1;
BEGIN IMMEDIATE;
SELECT run_id, goal, summary, status, created_at, updated_at FROM runs WHERE run_id = '$run';
SELECT run_id, task_id, title, summary, status, default_to, priority, acceptance_json, latest_attempt_no, created_at,
  updated_at FROM tasks WHERE run_id = '$run' AND task_id = 'a';
SELECT * FROM task_attempts WHERE run_id = '$run' AND task_id = 'a' AND attempt_no = 1;
INSERT INTO threads VALUES ('thr2_$run', '$run', 'a', 'Write the release notes', 'vantry', 'writer', 'pending',
  'normal', 'msg2_$run', '$now', '$now');
INSERT INTO messages VALUES ('msg2_$run', 'thr2_$run', 'vantry', 'writer', 'task', 'Write the release notes',
  'Check the dates first.', '$payload', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$run', 'a', 'thr2_$run', 'inbox', 'thread_created', 'msg2_$run', 'Write the release notes', '$payload',
  '$now');
INSERT INTO task_attempts VALUES ('$run', 'a', 2, 'writer', 'thr2_$run', 'main', NULL, NULL, NULL, NULL, NULL,
  'dispatched', '$now', '$now');
UPDATE tasks SET status = 'dispatched', latest_attempt_no = 2, updated_at = '$now' WHERE run_id = '$run' AND task_id = 'a';
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$run', 'a', 'thr2_$run', 'vantry', 'task_dispatched', 'msg2_$run', 'Write the release notes', '$payload',
  '$now');
UPDATE task_attempts SET status = 'failed', workspace_status = 'abandoned', updated_at = '$now'
  WHERE run_id = '$run' AND task_id = 'a' AND attempt_no = 1;
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$run', 'a', 'thr2_$run', 'vantry', 'task_retried', 'msg2_$run', 'Write the release notes',
  '{\"attempt_no\":2,\"previous_attempt_no\":1,\"previous_thread_id\":\"thr_$run\",\"thread_id\":\"thr2_$run\"}',
  '$now');
SELECT status, count(*) FROM tasks WHERE run_id = '$run' GROUP BY status;
UPDATE runs SET status = 'running', updated_at = '$now' WHERE run_id = '$run';
COMMIT;"
}
compare "vantry retry (no worktree) vs sqlite3 shell, same statements" "$retries" retry_ours retry_theirs "$rounds"
echo "retried: $(sqlite3 "$rdb" "SELECT count(*) FROM task_attempts WHERE attempt_no = 2 AND run_id GLOB 'o*'") by" \
  "vantry, $(sqlite3 "$rdb" "SELECT count(*) FROM task_attempts WHERE attempt_no = 2 AND run_id GLOB 's*'") by sqlite3"

# --- cleanup of 50 worktrees against git from a shell ----------------------------
repo=$work/repo
git init -q "$repo"
for ((i = 0; i < 40; i++)); do echo "file $i" >"$repo/f$i.txt"; done
git -C "$repo" add .
git -C "$repo" -c user.name=b -c user.email=b@b -c commit.gpgsign=false commit -qm first
echo ".vantry/worktrees/" >>"$repo/.git/info/exclude"
root=$repo/.vantry/worktrees
cdb=$work/cleanup.db
"$bin/vantry" --db "$cdb" run init --run warmup --goal g >/dev/null
worktrees=50

# add_worktrees RUN: 50 finished attempts of the run, each with its branch
# and worktree in the attempt layout; the run's rows say so.
add_worktrees() {
  local run=$1 i
  for ((i = 0; i < worktrees; i++)); do
    git -C "$repo" worktree add -q -b "vantry/$run/t$i/attempt-1" "$root/$run/t$i/attempt-1" HEAD
  done
  sqlite3 "$cdb" <<SQL
BEGIN;
INSERT INTO runs VALUES ('$run', 'bench', '', 'done', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $worktrees - 1)
INSERT INTO tasks SELECT '$run', 't' || i, 'Task ' || i, '', 'done', 'w', 'normal', '[]', 1,
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
INSERT INTO task_attempts SELECT run_id, task_id, 1, 'w', 'thr_' || run_id || '_' || task_id, 'HEAD', NULL,
  'vantry/' || run_id || '/' || task_id || '/attempt-1', '$root/' || run_id || '/' || task_id || '/attempt-1',
  'completed', NULL, 'done', created_at, created_at FROM tasks WHERE run_id = '$run';
COMMIT;
SQL
}
cleanup_ours() { "$bin/vantry" --db "$cdb" cleanup --run "$1" --all-completed; }
cleanup_theirs() {
  local i
  for ((i = 0; i < worktrees; i++)); do git -C "$repo" worktree remove "$root/$1/t$i/attempt-1"; done
}
# Each round needs fresh worktrees, made outside the timing, so this
# comparison times one call per side and round itself.
ours_ns=0 theirs_ns=0
for ((round = 0; round <= rounds; round++)); do
  add_worktrees "c$round"
  start=${EPOCHREALTIME/./}
  cleanup_ours "c$round" >/dev/null
  ours=$((${EPOCHREALTIME/./} - start))
  add_worktrees "s$round"
  start=${EPOCHREALTIME/./}
  cleanup_theirs "s$round" >/dev/null
  theirs=$((${EPOCHREALTIME/./} - start))
  if ((round > 0)); then # round 0 warms the caches
    ours_ns=$((ours_ns + ours * 1000))
    theirs_ns=$((theirs_ns + theirs * 1000))
  fi
done
awk -v l="vantry cleanup --all-completed of 50 worktrees vs git worktree remove loop" -v a="$ours_ns" \
  -v b="$theirs_ns" -v n="$rounds" \
  'BEGIN { printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per run)\n", l, a / b, a / n / 1e6, b / n / 1e6 }'
echo "cleaned: $(sqlite3 "$cdb" "SELECT count(*) FROM task_attempts WHERE workspace_status = 'cleaned'") attempts," \
  "$(git -C "$repo" worktree list | wc -l) worktree(s) left, $(git -C "$repo" branch --list 'vantry/*' | wc -l)" \
  "branches kept"

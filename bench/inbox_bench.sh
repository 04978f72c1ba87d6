#!/usr/bin/env bash
# Inbox sending, reading and waiting:
#   - `fetch --agent A` and `list --agent A` on 100,000 threads against the
#     same on 100 threads (the index must serve them, so the ratios stay
#     near 1);
#   - `send` against the sqlite3 shell inserting the same thread, message and
#     event in one transaction;
#   - how soon a wait wakes after another process's commit, over 20 wakes;
#   - the CPU an idle wait of 10 seconds uses.
# The wake and idle figures are given for these programs and, when a second
# directory with the programs of the revision before waits watched the
# database's log is passed (bench/run.sh builds it), for that timed poll.
set -euo pipefail
bin=$1
poll_bin=${2:-}
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inbox=$bin/inbox

# populate DB THREADS AGENTS: THREADS threads spread over AGENTS agents, each
# agent with a quarter of its threads pending, every thread with its first
# message and its thread_created event. Built in one statement set, not by
# running the program THREADS times.
populate() {
  local db=$1 n=$2 agents=$3
  "$inbox" --db "$db" init >/dev/null
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < $n - 1)
INSERT INTO threads SELECT printf('thr_%032x', i), 'run_b', printf('task_%d', i), 'subject ' || i, 'lead',
  'agent-' || (i % $agents),
  CASE (i / $agents) % 4 WHEN 0 THEN 'pending' WHEN 1 THEN 'done' WHEN 2 THEN 'in_progress' ELSE 'blocked' END,
  'normal', printf('msg_%032x', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch'),
  strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch') FROM c;
INSERT INTO messages SELECT latest_message_id, thread_id, 'lead', assigned_to, 'task', subject, '', '{}', created_at
  FROM threads;
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  SELECT run_id, task_id, thread_id, 'inbox', 'thread_created', latest_message_id, subject, '{}', created_at
  FROM threads ORDER BY created_at;
COMMIT;
SQL
}

small=$work/small.db
big=$work/big.db
populate "$small" 100 1
populate "$big" 100000 100
echo "fetch plan on 100,000 threads:" \
  "$(sqlite3 "$big" "EXPLAIN QUERY PLAN SELECT thread_id FROM threads t WHERE t.assigned_to = 'agent-0' AND
     t.status = 'pending' ORDER BY t.updated_at DESC LIMIT 20" | tail -n +1 | tr '\n' ' ')"

fetch_big() { "$inbox" --db "$big" fetch --agent agent-0; }
fetch_small() { "$inbox" --db "$small" fetch --agent agent-0; }
ratio_of "fetch --agent (100,000 threads vs 100 threads)" 100 fetch_big fetch_small
unread_big() { "$inbox" --db "$big" fetch --agent agent-0 --unread; }
unread_small() { "$inbox" --db "$small" fetch --agent agent-0 --unread; }
ratio_of "fetch --agent --unread (100,000 threads vs 100 threads)" 100 unread_big unread_small
list_big() { "$inbox" --db "$big" list --agent agent-0; }
list_small() { "$inbox" --db "$small" list --agent agent-0; }
ratio_of "list --agent, no status filter (100,000 threads vs 100 threads)" 100 list_big list_small

# Sending: a new thread with its message and event, against the shell doing
# the same three inserts in one IMMEDIATE transaction on the same file.
sends=$work/send.db
"$inbox" --db "$sends" init >/dev/null
ours() { "$inbox" --db "$sends" send --from alice --to bob --subject "Fix login"; }
# Unique IDs without a child process (time_runs runs each side in a
# subshell, so a counter would not survive between rounds).
theirs() {
  local id=${EPOCHREALTIME/./}$RANDOM
  sqlite3 "$sends" "PRAGMA foreign_keys = ON;" "PRAGMA journal_mode = WAL;" "PRAGMA busy_timeout = 5000;" \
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
ours >/dev/null && theirs >/dev/null  # both sides must work: compare hides their output
compare "send (new thread) vs sqlite3 shell, same three inserts" 100 ours theirs

# Wake-up latency: from the writer's exit (its commit is done) to the
# waiter's exit, over 20 wakes at random points of the poll. Another
# connection stays open meanwhile, as other agents' processes would keep one:
# otherwise the waiter is the last connection and its exit includes copying
# the log back into the database, which has nothing to do with waking.
wake_latency() {
  local b=$1 label=$2 db total=0 worst=0 rounds=20 i after waiter holder written latency thread
  db=$work/wake-$RANDOM.db
  thread=$("$b/inbox" --db "$db" send --from alice --to bob --subject job --json |
    sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
  "$b/inbox" --db "$db" watch --agent nobody --timeout-seconds 300 >/dev/null 2>&1 &
  holder=$!
  for ((i = 0; i < rounds; i++)); do
    after=$(sqlite3 "$db" "SELECT max(event_id) FROM events")
    "$b/inbox" --db "$db" wait-reply --thread "$thread" --after-event "$after" --timeout-seconds 10 >/dev/null &
    waiter=$!
    sleep "0.$((300 + RANDOM % 200))"
    "$b/inbox" --db "$db" send --from alice --thread "$thread" --to bob --kind answer >/dev/null
    written=$(date +%s%N)
    wait "$waiter"
    latency=$((($(date +%s%N) - written) / 100000))  # tenths of a millisecond
    total=$((total + latency))
    if ((latency > worst)); then worst=$latency; fi
  done
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  awk -v l="wait-reply wake after a commit, $label" -v t="$total" -v w="$worst" -v n="$rounds" \
    'BEGIN { printf "%-60s mean %.1f ms, worst %.1f ms over %d wakes\n", l, t / n / 10, w / 10, n }'
}
wake_latency "$bin" "log notifications"
if [[ -n $poll_bin ]]; then wake_latency "$poll_bin" "timed poll only"; fi

# Idle CPU: a wait-reply and a watch that time out after 10 seconds; `times`
# in each subshell reports the CPU time of its one child.
waits=$work/wait.db
thread=$("$inbox" --db "$waits" send --from alice --to bob --subject job --json |
  sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
idle_cpu() {
  local b=$1 label=$2
  shift 2
  (
    "$b/inbox" --db "$waits" "$@" --timeout-seconds 10 >/dev/null 2>&1 || true
    times  # not in a pipeline: a forked shell would report no children
  ) | awk -v what="idle $1 (10 s), $label" '{ last = $0 } END {
      split(last, f, " "); split(f[1], u, /[ms]/); split(f[2], s, /[ms]/); cpu = u[1] * 60 + u[2] + s[1] * 60 + s[2]
      printf "%-60s %.3f s CPU in 10 s = %.2f%% of one core\n", what, cpu, cpu * 10 }'
}
idle_cpu "$bin" "log notifications" wait-reply --thread "$thread" &
idle_cpu "$bin" "log notifications" watch --agent nobody &
if [[ -n $poll_bin ]]; then
  idle_cpu "$poll_bin" "timed poll only" wait-reply --thread "$thread" &
  idle_cpu "$poll_bin" "timed poll only" watch --agent nobody &
fi
wait

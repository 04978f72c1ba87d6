#!/usr/bin/env bash
# Inbox sending, reading and waiting:
#   - `fetch --agent A`, `list --agent A` and `list` on 100,000 threads
#     against the same on 100 threads (the indexes must serve them, so the
#     ratios stay near 1);
#   - `show` of one thread with 200,000 artifacts in the database against
#     none (target: within 1.5x);
#   - how soon a wait wakes after another process's commit, over 20 wakes
#     (budget: 500 ms at worst);
#   - how late a wait with nothing to wake it ends after its timeout (budget:
#     0.6 s at worst);
#   - the CPU an idle wait of 10 seconds uses (budget: 5% of one core).
# A figure over its budget is marked OVER BUDGET. The e2e tests bound the
# same figures only loosely, so that they hold on a loaded machine and under
# the sanitizers.
# The wake and idle figures are given for these programs and, when a second
# directory with the programs of the revision before waits watched the
# database's log is passed (bench/run.sh builds it), for that timed poll.
set -euo pipefail
bin=$1
poll_bin=${2:-}
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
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
newest_big() { "$inbox" --db "$big" list; }
newest_small() { "$inbox" --db "$small" list; }
ratio_of "list, no filter (100,000 threads vs 100 threads)" 100 newest_big newest_small

# show of one thread with 200,000 artifacts on the other threads' messages
# against the same thread with no artifact in the database: its messages'
# artifacts are found through their index, so the ratio stays near 1.
bare=$work/bare.db
filed=$work/filed.db
populate "$bare" 100 1
populate "$filed" 100 1
sqlite3 "$filed" <<SQL
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 200000 - 1)
INSERT INTO artifacts SELECT printf('art_%032x', i), printf('msg_%032x', 1 + i % 99), 'notes/' || i || '.md',
  'file', '{}', strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch') FROM c;
COMMIT;
SQL
shown=$(printf 'thr_%032x' 0)
echo "show's artifact plan with 200,000 artifacts:" \
  "$(sqlite3 "$filed" "EXPLAIN QUERY PLAN SELECT artifact_id FROM artifacts WHERE message_id IN ('m')
     ORDER BY created_at ASC, rowid ASC" | tail -n +2 | tr '\n' ' ')"
show_filed() { "$inbox" --db "$filed" show --thread "$shown"; }
show_bare() { "$inbox" --db "$bare" show --thread "$shown"; }
show_filed >/dev/null && show_bare >/dev/null  # both sides must work: compare hides their output
ratio_of "show (200,000 artifacts in the database vs none)" 100 show_filed show_bare

# (`send` against the sqlite3 shell doing the same three inserts is in
# startup_bench.sh, beside the other floors.)
sends=$work/send.db
"$inbox" --db "$sends" init >/dev/null

# The same send as the only process with the file open, against the send
# while another process holds it open, as other agents' processes would
# (target 1.2): the last connection to close copies the log into the file
# and deletes it, three more syncs of the disk than a command in company.
held=$work/held.db
"$inbox" --db "$held" init >/dev/null
hold_open "$held"
holder=$!
alone() { "$inbox" --db "$sends" send --from alice --to bob --subject "Fix login"; }
accompanied() { "$inbox" --db "$held" send --from alice --to bob --subject "Fix login"; }
accompanied >/dev/null
compare "send as the only opener vs with another process holding the file" 100 alone accompanied
kill "$holder"
wait "$holder" 2>/dev/null || true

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
    'BEGIN { printf "%-60s mean %.1f ms, worst %.1f ms over %d wakes%s\n", l, t / n / 10, w / 10, n,
             (w > 5000 ? " OVER BUDGET (500 ms)" : "") }'
}
wake_latency "$bin" "log notifications"
if [[ -n $poll_bin ]]; then wake_latency "$poll_bin" "timed poll only"; fi

# Ending on time: a wait-reply and a watch with nothing to wake them and a
# timeout of 1 second, 5 times each; how long after the timeout they end.
late_end() {
  local b=$1 label=$2 db worst=0 i start late thread
  db=$work/late-$RANDOM.db
  thread=$("$b/inbox" --db "$db" send --from alice --to bob --subject job --json |
    sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
  for ((i = 0; i < 5; i++)); do
    for args in "wait-reply --thread $thread" "watch --agent nobody"; do
      start=$(date +%s%N)
      # shellcheck disable=SC2086 # the words of $args are the arguments
      "$b/inbox" --db "$db" $args --timeout-seconds 1 >/dev/null 2>&1 || true
      late=$((($(date +%s%N) - start) / 1000000 - 1000))  # milliseconds
      if ((late > worst)); then worst=$late; fi
    done
  done
  awk -v l="end after a 1 s timeout, $label" -v w="$worst" \
    'BEGIN { printf "%-60s worst %d ms late over 10 waits%s\n", l, w, (w > 600 ? " OVER BUDGET (600 ms)" : "") }'
}
late_end "$bin" "log notifications"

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
      printf "%-60s %.3f s CPU in 10 s = %.2f%% of one core%s\n", what, cpu, cpu * 10,
             (cpu * 10 > 5 ? " OVER BUDGET (5%)" : "") }'
}
idle_cpu "$bin" "log notifications" wait-reply --thread "$thread" &
idle_cpu "$bin" "log notifications" watch --agent nobody &
if [[ -n $poll_bin ]]; then
  idle_cpu "$poll_bin" "timed poll only" wait-reply --thread "$thread" &
  idle_cpu "$poll_bin" "timed poll only" watch --agent nobody &
fi
wait

#!/usr/bin/env bash
# The programs on PostgreSQL, on a throwaway cluster this script starts (and
# a PgBouncer in front of it) and stops on exit:
#   - each main command against psql running the same statements in one
#     transaction, as one whole process too (target 1.2; over it is marked
#     OVER), and the same command on SQLite (no target);
#   - 16 concurrent `inbox next` claimers on a pool of pending threads, on
#     both engines: claims per second, and every thread claimed exactly once;
#   - how soon `inbox wait-reply` wakes after another process's commit, over
#     20 wakes: PostgreSQL directly (LISTEN/NOTIFY, target: mean under 20 ms),
#     through PgBouncer (no LISTEN there: the timed poll), and SQLite;
#   - what a new process with one insert transaction costs over the Unix
#     socket, through PgBouncer and on SQLite;
#   - for each command, the server's time per process and the statement that
#     took most of it (from the server's log of every statement).
# Every pair is run interleaved (one run of each side in turn), and the
# figures are medians of single runs, so load on the machine hits all sides
# alike (lib.sh's compare gives means over rounds; medians shrug off the
# odd run stalled by another build). Runs as root (the servers then run as the postgres user) or as a
# user who may run them.
#   bash bench/postgres_bench.sh BUILD_DIR      (PG_BENCH_RUNS: runs per side, 30)
set -euo pipefail
export TZ=UTC
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
inbox=$bin/inbox
vantry=$bin/vantry
runs=${PG_BENCH_RUNS:-30}

if ! ls -d /usr/lib/postgresql/*/bin >/dev/null 2>&1 || ! command -v psql >/dev/null ||
  ! command -v pgbouncer >/dev/null; then
  echo "postgres bench: skipped (no PostgreSQL server, psql or pgbouncer installed; scripts/setup.sh installs them)"
  exit 0
fi

# The client itself: /usr/bin/psql is a Perl wrapper that picks a version,
# and starting Perl would triple psql's cost.
psql_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql
[[ -x $psql_bin ]] || psql_bin=$(command -v psql)
psql() { "$psql_bin" "$@"; }

work=$(mktemp -d)
# The cluster's folder must be reachable by the server's user, so not inside
# the private $work.
pgdir=$(mktemp -d /tmp/coord-pg-bench.XXXXXX)
cleanup() {
  # shellcheck disable=SC2046 # one pid a word
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  bash "$here/../scripts/pg_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! bash "$here/../scripts/pg_cluster.sh" start "$pgdir" >"$work/cluster.log" 2>&1; then
  echo "postgres bench: skipped, the test cluster did not start: $(tail -n 3 "$work/cluster.log" | tr '\n' ' ')"
  exit 0
fi
server_port=54329
bouncer_port=64329

# new_pg NAME: a database with the C collation the programs ask for; prints
# its URI on the server's socket.
new_pg() {
  psql -X -q -h "$pgdir" -p "$server_port" -d postgres \
    -c "CREATE DATABASE $1 TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'" >/dev/null
  echo "postgresql:///$1?host=$pgdir&port=$server_port"
}

# q DB SQL: rows of a query on either engine, fields split by "|".
q() {
  if [[ $1 == postgres* ]]; then psql -X -qAt "$1" -c "$2"; else sqlite3 "$1" "$2"; fi
}

load() { awk '{ printf "load average %s %s %s", $1, $2, $3 }' /proc/loadavg; }
echo "postgres bench: $(nproc) cores, $(load) at the start, $runs runs per side"

# --- interleaved medians ------------------------------------------------------
# interleave N FN...: runs each FN once (warm-up), then N rounds of one run of
# each in turn; leaves the median wall time of each FN's runs, in
# microseconds, in MED[i] and its failed runs in FAILS[i]. The functions run
# in this shell (not in subshells), so their counters carry over.
MED=()
FAILS=()
interleave() {
  local n=$1 i j k t0 t1
  shift
  local -a fns=("$@")
  local -a times
  for ((j = 0; j < ${#fns[@]}; j++)); do
    "${fns[j]}" >/dev/null 2>&1 || true
    FAILS[j]=0
    times[j]=""
  done
  for ((i = 0; i < n; i++)); do
    for ((j = 0; j < ${#fns[@]}; j++)); do
      t0=$EPOCHREALTIME
      if ! "${fns[j]}" >/dev/null 2>&1; then FAILS[j]=$((FAILS[j] + 1)); fi
      t1=$EPOCHREALTIME
      times[j]+="$((${t1/./} - ${t0/./})) "
    done
  done
  for ((j = 0; j < ${#fns[@]}; j++)); do
    # shellcheck disable=SC2086 # one word per run
    MED[j]=$(printf '%s\n' ${times[j]} | sort -n | awk '{ v[NR] = $1 } END {
      print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  done
  for ((k = 0; k < ${#fns[@]}; k++)); do
    if ((FAILS[k] > 0)); then echo "postgres bench: ${fns[k]} failed ${FAILS[k]} of $n runs" >&2; fi
  done
}

# ratio_line LABEL A_US B_US [TARGET]: one figure, marked OVER past its target.
ratio_line() {
  awk -v l="$1" -v a="$2" -v b="$3" -v t="${4:-}" 'BEGIN {
    r = sprintf("%.2f", a / b) + 0  # marked as shown
    printf "%-62s ratio %.2f  (median %.2f ms vs %.2f ms)%s\n", l, r, a / 1000, b / 1000,
           (t != "" ? (r > t ? "  OVER (target " t ")" : "  (target " t ")") : "") }'
}

# --- the databases ------------------------------------------------------------
pg=$(new_pg b1)
pg_main=$pg
sq=$work/coord.db
"$inbox" --db "$pg" init >/dev/null
"$inbox" --db "$sq" init >/dev/null
# A SQLite database stays open in some process while agents work, as the
# server stays up: otherwise every command, being the last to close the file,
# would also copy its log back.
hold_open "$sq"
sq_holder=$!

# What the reads read, once in each database: 20 pending threads for bob,
# the first with three messages; a run "rd" of 20 tasks, the second half each
# behind one of the first; a run "rc" of 20 tasks, ten of them dispatched.
prep_reads() {
  local db=$1 i thread
  seq 20 | xargs -P 4 -I{} "$inbox" --db "$db" send --from alice --to bob --subject "Job {}" >/dev/null
  thread=$(q "$db" "SELECT thread_id FROM threads WHERE assigned_to = 'bob' ORDER BY thread_id LIMIT 1")
  "$inbox" --db "$db" send --from alice --thread "$thread" --to bob --kind question --body "which?" >/dev/null
  "$inbox" --db "$db" send --from alice --thread "$thread" --to bob --kind answer --body "that one" >/dev/null
  for run in rd rc; do
    "$vantry" --db "$db" run init --run "$run" --goal "bench" >/dev/null
    seq 0 9 | xargs -P 4 -I{} "$vantry" --db "$db" task add --run "$run" --task "t{}" --title "Task {}" \
      --default-to writer >/dev/null
  done
  for ((i = 10; i < 20; i++)); do
    "$vantry" --db "$db" task add --run rd --task "t$i" --title "Task $i" --default-to writer \
      --depends-on "t$((i - 10))" >/dev/null
    "$vantry" --db "$db" task add --run rc --task "t$i" --title "Task $i" --default-to writer >/dev/null
  done
  seq 0 9 | xargs -P 4 -I{} "$vantry" --db "$db" dispatch --run rc --task "t{}" --body "please" >/dev/null
}

# What the writes use up, for one side (a name) in one database: N (RUNS + 1)
# pending threads for the claims (agent dave_SIDE), as many claimed by
# erin_SIDE for the dones, and a run dp_SIDE with as many ready tasks for the
# dispatches; a run ta_SIDE takes the added tasks.
prep_writes() {
  local db=$1 side=$2 n=${3:-$((runs + 1))}
  seq "$n" | xargs -P 4 -I{} "$inbox" --db "$db" send --from lead --to "dave_$side" --subject "Claim {}" >/dev/null
  seq "$n" | xargs -P 4 -I{} "$inbox" --db "$db" send --from lead --to "erin_$side" --subject "Finish {}" >/dev/null
  q "$db" "SELECT thread_id FROM threads WHERE assigned_to = 'erin_$side'" |
    xargs -P 4 -I{} "$inbox" --db "$db" claim --agent "erin_$side" --thread {} >/dev/null
  "$vantry" --db "$db" run init --run "dp_$side" --goal "bench" >/dev/null
  "$vantry" --db "$db" run init --run "ta_$side" --goal "bench" >/dev/null
  seq 0 "$((n - 1))" | xargs -P 4 -I{} "$vantry" --db "$db" task add --run "dp_$side" --task "t{}" --title "Task {}" \
    --default-to writer >/dev/null
}

prep_reads "$pg"
prep_reads "$sq"
prep_writes "$pg" pg
prep_writes "$pg" psql
prep_writes "$sq" sq

# The pools, one list per side, taken from the front by a counter.
mapfile -t claim_pg < <(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'dave_pg' ORDER BY thread_id")
mapfile -t claim_psql < <(q "$pg" "SELECT thread_id || '|' || run_id || '|' || task_id FROM threads
  WHERE assigned_to = 'dave_psql' ORDER BY thread_id")
mapfile -t claim_sq < <(q "$sq" "SELECT thread_id FROM threads WHERE assigned_to = 'dave_sq' ORDER BY thread_id")
mapfile -t done_pg < <(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'erin_pg' ORDER BY thread_id")
mapfile -t done_psql < <(q "$pg" "SELECT thread_id || '|' || run_id || '|' || task_id FROM threads
  WHERE assigned_to = 'erin_psql' ORDER BY thread_id")
mapfile -t done_sq < <(q "$sq" "SELECT thread_id FROM threads WHERE assigned_to = 'erin_sq' ORDER BY thread_id")
shown_pg=$(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'bob' ORDER BY thread_id LIMIT 1")
shown_sq=$(q "$sq" "SELECT thread_id FROM threads WHERE assigned_to = 'bob' ORDER BY thread_id LIMIT 1")
shown_messages=$(q "$pg" "SELECT string_agg(quote_literal(message_id), ', ' ORDER BY created_at, rowid)
  FROM messages WHERE thread_id = '$shown_pg'")
for pool in "${#claim_pg[@]}" "${#claim_psql[@]}" "${#claim_sq[@]}" "${#done_pg[@]}" "${#done_psql[@]}" \
  "${#done_sq[@]}"; do
  if ((pool != runs + 1)); then echo "postgres bench: a pool has $pool threads, not $((runs + 1))" >&2; exit 1; fi
done

# --- psql's side: the statements the commands send ------------------------------
# Every writer's transaction begins as the programs begin theirs (limits that
# end with it, the writers' lock) and ends with their NOTIFY; a reading
# transaction is a snapshot, read only. The texts are the prepared ones (see
# COORD_SQL_TRACE) with their parameters written in.
limits="SET LOCAL lock_timeout = '5s'; SET LOCAL statement_timeout = '120s';
  SET LOCAL idle_in_transaction_session_timeout = '60s';"
write_begin="BEGIN ISOLATION LEVEL READ COMMITTED; $limits SELECT pg_advisory_xact_lock(7306086969835447296);"
write_end="NOTIFY coord_changes; COMMIT;"
read_begin="BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; $limits"
thread_columns="thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority, latest_message_id,
  created_at, updated_at"
task_columns="run_id, task_id, title, summary, status, default_to, priority, acceptance_json, latest_attempt_no,
  created_at, updated_at"
message_insert="INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json,
  created_at) VALUES"
event_insert="INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json,
  created_at) VALUES"
readiness="SELECT task_id, title, wanted FROM ( SELECT t.task_id, t.title, t.status, t.created_at,
  CASE WHEN EXISTS (SELECT 1 FROM task_dependencies d JOIN tasks dt ON dt.run_id = d.run_id
  AND dt.task_id = d.depends_on_task_id WHERE d.run_id = t.run_id AND d.task_id = t.task_id AND (dt.status <> 'done'
  OR EXISTS (SELECT 1 FROM run_landings rl JOIN task_attempts da ON da.run_id = dt.run_id AND da.task_id = dt.task_id
  AND da.attempt_no = dt.latest_attempt_no WHERE rl.run_id = dt.run_id AND COALESCE(da.result_commit, '') <> ''
  AND NOT EXISTS (SELECT 1 FROM attempt_landings al WHERE al.run_id = da.run_id AND al.task_id = da.task_id
  AND al.attempt_no = da.attempt_no AND al.state = 'landed')))) THEN 'planned' ELSE 'ready' END AS wanted
  FROM tasks t WHERE t.run_id = '@RUN@' AND t.status IN ('planned', 'ready')) AS candidates WHERE wanted <> status
  ORDER BY created_at, task_id;"
blockers="SELECT dt.task_id, CASE dt.status WHEN 'done' THEN 'done, not landed' ELSE dt.status END
  FROM task_dependencies d JOIN tasks dt ON dt.run_id = d.run_id AND dt.task_id = d.depends_on_task_id
  WHERE d.run_id = '@RUN@' AND d.task_id = '@TASK@' AND (dt.status <> 'done' OR EXISTS (SELECT 1 FROM run_landings rl
  JOIN task_attempts da ON da.run_id = dt.run_id AND da.task_id = dt.task_id AND da.attempt_no = dt.latest_attempt_no
  WHERE rl.run_id = dt.run_id AND COALESCE(da.result_commit, '') <> '' AND NOT EXISTS (SELECT 1 FROM attempt_landings al
  WHERE al.run_id = da.run_id AND al.task_id = da.task_id AND al.attempt_no = da.attempt_no AND al.state = 'landed')))
  ORDER BY dt.created_at, dt.task_id;"
reconcile_candidates="SELECT task_id, task_status, attempt_no, attempt_status, thread_id, thread_status, mapped,
  worktree_path, branch_name, base_commit FROM ( SELECT t.task_id, t.status AS task_status, a.attempt_no,
  a.status AS attempt_status, th.thread_id, th.status AS thread_status, a.worktree_path, a.branch_name, a.base_commit,
  CASE th.status WHEN 'pending' THEN 'dispatched' WHEN 'claimed' THEN 'running' WHEN 'in_progress' THEN 'running'
  WHEN 'blocked' THEN 'blocked' WHEN 'done' THEN 'done' WHEN 'failed' THEN 'failed' WHEN 'cancelled' THEN 'cancelled'
  END AS mapped, t.created_at FROM tasks t JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id
  AND a.attempt_no = t.latest_attempt_no JOIN threads th ON th.thread_id = a.thread_id WHERE t.run_id = '@RUN@'
  AND t.latest_attempt_no IS NOT NULL) AS candidates WHERE mapped IS NOT NULL
  AND (task_status <> mapped OR attempt_status <> mapped) ORDER BY created_at, task_id;"
counts="SELECT status, count(*) FROM tasks WHERE run_id = '@RUN@' GROUP BY status;"
run_row="SELECT run_id, goal, summary, status, created_at, updated_at FROM runs WHERE run_id = '@RUN@';"
# The canonical time the lease checks compare.
canon() { echo "(substr($1, 1, 19) || substr(rtrim(substr($1, 21), 'Z') || '000000000', 1, 9))"; }
live_lease="SELECT agent_id, expires_at FROM leases WHERE thread_id = '@THREAD@' AND released_at IS NULL
  AND $(canon expires_at) > (SELECT $(canon n) FROM (SELECT '@NOW@' AS n) AS given);"
lease_upsert="INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at)
  VALUES ('@THREAD@', '@AGENT@', '@TOKEN@', '@NOW@', '@EXPIRES@', NULL) ON CONFLICT(thread_id) DO UPDATE
  SET agent_id = excluded.agent_id, lease_token = excluded.lease_token, claimed_at = excluded.claimed_at,
  expires_at = excluded.expires_at, released_at = NULL WHERE leases.released_at IS NOT NULL
  OR $(canon leases.expires_at) <= $(canon excluded.claimed_at);"

# The time now as the store writes it, and a fresh hex id, without a child
# process, so that only psql is measured on its side.
stamp() { printf -v NOW '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "${EPOCHREALTIME%.*}" "${EPOCHREALTIME#*.}"; }
fresh_id() { printf -v ID '%08x%08x%016x' "$RANDOM$RANDOM" "$$" "${EPOCHREALTIME/./}"; }
# thread_range T: the prefix lookup of T (a hex id), between T and T with its
# last character one higher.
declare -A one_higher=([0]=1 [1]=2 [2]=3 [3]=4 [4]=5 [5]=6 [6]=7 [7]=8 [8]=9 [9]=: [a]=b [b]=c [c]=d [d]=e [e]=f
  [f]=g)
thread_range() {
  local t=$1
  RANGE="SELECT thread_id FROM threads WHERE thread_id >= '$t' AND thread_id < '${t%?}${one_higher[${t: -1}]}'
    ORDER BY thread_id LIMIT 6;"
}
psql_do() { psql -X -q "$pg" -c "$1"; }

# --- the commands -------------------------------------------------------------
# Each command has three sides: ours on PostgreSQL (pg), psql doing its
# statements (psql), and ours on SQLite (sq).

send_pg() { "$inbox" --db "$pg" send --from alice --to carol --subject "Fix login"; }
send_sq() { "$inbox" --db "$sq" send --from alice --to carol --subject "Fix login"; }
send_psql() {
  stamp
  fresh_id
  psql_do "$write_begin
    INSERT INTO threads ($thread_columns) VALUES ('thr_$ID', 'run_$ID', 'task_$ID', 'Fix login', 'alice', 'carol',
      'pending', 'normal', 'msg_$ID', '$NOW', '$NOW');
    $message_insert ('msg_$ID', 'thr_$ID', 'alice', 'carol', 'task', 'Fix login', '', '{}', '$NOW');
    $event_insert ('run_$ID', 'task_$ID', 'thr_$ID', 'inbox', 'thread_created', 'msg_$ID', 'Fix login', '{}', '$NOW');
    $write_end"
}

fetch_pg() { "$inbox" --db "$pg" fetch --agent bob; }
fetch_sq() { "$inbox" --db "$sq" fetch --agent bob; }
fetch_psql() {
  psql_do "BEGIN; SELECT t.thread_id, t.run_id, t.task_id, t.subject, t.created_by, t.assigned_to, t.status,
    t.priority, t.latest_message_id, t.created_at, t.updated_at FROM threads t WHERE t.assigned_to = 'bob'
    AND t.status = 'pending' ORDER BY t.updated_at DESC LIMIT 20; COMMIT;"
}

show_pg() { "$inbox" --db "$pg" show --thread "$shown_pg"; }
show_sq() { "$inbox" --db "$sq" show --thread "$shown_sq"; }
show_psql() {
  thread_range "$shown_pg"
  psql_do "BEGIN; $RANGE SELECT $thread_columns FROM threads WHERE thread_id = '$shown_pg';
    SELECT message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, created_at FROM messages
      WHERE thread_id = '$shown_pg' ORDER BY created_at ASC, rowid ASC;
    SELECT artifact_id, message_id, path, kind, metadata_json, created_at FROM artifacts
      WHERE message_id IN ($shown_messages) ORDER BY created_at ASC, rowid ASC; COMMIT;"
}

next_claim_pg=0 next_claim_psql=0 next_claim_sq=0
claim_pg() { "$inbox" --db "$pg" claim --agent dave_pg --thread "${claim_pg[next_claim_pg++]}"; }
claim_sq() { "$inbox" --db "$sq" claim --agent dave_sq --thread "${claim_sq[next_claim_sq++]}"; }
claim_psql() {
  local t r k expires sql payload
  IFS='|' read -r t r k <<<"${claim_psql[next_claim_psql++]}"
  stamp
  fresh_id
  printf -v expires '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "$((${EPOCHREALTIME%.*} + 900))" "${NOW:20:6}"
  thread_range "$t"
  payload="{\"lease_seconds\":900,\"lease_token\":\"lease_$ID\"}"
  sql=${live_lease//@THREAD@/$t}
  sql=${sql//@NOW@/$NOW}
  sql+=${lease_upsert//@THREAD@/$t}
  sql=${sql//@AGENT@/dave_psql}
  sql=${sql//@TOKEN@/lease_$ID}
  sql=${sql//@NOW@/$NOW}
  sql=${sql//@EXPIRES@/$expires}
  psql_do "$write_begin $RANGE SELECT $thread_columns FROM threads WHERE thread_id = '$t'; $sql
    UPDATE threads SET status = 'claimed', assigned_to = 'dave_psql', latest_message_id = 'msg_$ID', updated_at = '$NOW'
      WHERE thread_id = '$t' AND status = 'pending';
    $message_insert ('msg_$ID', '$t', 'dave_psql', 'dave_psql', 'event', 'thread claimed', '', '$payload', '$NOW');
    $event_insert ('$r', '$k', '$t', 'inbox', 'thread_claimed', 'msg_$ID', 'thread claimed', '$payload', '$NOW');
    $write_end"
}

next_done_pg=0 next_done_psql=0 next_done_sq=0
done_pg() { "$inbox" --db "$pg" "done" --agent erin_pg --thread "${done_pg[next_done_pg++]}" --summary ok; }
done_sq() { "$inbox" --db "$sq" "done" --agent erin_sq --thread "${done_sq[next_done_sq++]}" --summary ok; }
done_psql() {
  local row=${done_psql[next_done_psql++]} t r k
  IFS='|' read -r t r k <<<"$row"
  stamp
  fresh_id
  thread_range "$t"
  psql_do "$write_begin $RANGE SELECT $thread_columns FROM threads WHERE thread_id = '$t';
    SELECT agent_id, lease_token, claimed_at, expires_at, released_at FROM leases WHERE thread_id = '$t';
    $message_insert ('msg_$ID', '$t', 'erin_psql', 'lead', 'result', 'ok', '', '{}', '$NOW');
    UPDATE threads SET status = 'done', assigned_to = 'lead', latest_message_id = 'msg_$ID', updated_at = '$NOW'
      WHERE thread_id = '$t';
    $event_insert ('$r', '$k', '$t', 'inbox', 'thread_done', 'msg_$ID', 'ok', '{}', '$NOW');
    UPDATE leases SET released_at = '$NOW' WHERE thread_id = '$t' AND released_at IS NULL;
    $write_end"
}

next_init=0
init_pg() { "$vantry" --db "$pg" run init --run "ri_pg_$((next_init++))" --goal g; }
init_sq() { "$vantry" --db "$sq" run init --run "ri_sq_$((next_init++))" --goal g; }
init_psql() {
  local run="ri_psql_$((next_init++))"
  stamp
  psql_do "$write_begin
    INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES ('$run', 'g', '', 'active', '$NOW',
      '$NOW');
    $event_insert ('$run', '', '', 'vantry', 'run_initialized', '', 'g', '{\"goal\":\"g\",\"summary\":\"\"}', '$NOW');
    $write_end"
}

next_add=0
add_pg() { "$vantry" --db "$pg" task add --run ta_pg --task "t$((next_add++))" --title "Task" --default-to writer; }
add_sq() { "$vantry" --db "$sq" task add --run ta_sq --task "t$((next_add++))" --title "Task" --default-to writer; }
add_psql() {
  local task="t$((next_add++))" run=ta_psql
  stamp
  psql_do "$write_begin ${run_row//@RUN@/$run}
    INSERT INTO tasks ($task_columns) VALUES ('$run', '$task', 'Task', '', 'planned', 'writer', 'normal', '[]', NULL,
      '$NOW', '$NOW');
    $event_insert ('$run', '$task', '', 'vantry', 'task_added', '', 'Task', '{\"priority\":\"normal\",\"title\":\"Task\"}',
      '$NOW');
    ${readiness//@RUN@/$run}
    UPDATE tasks SET status = 'ready', updated_at = '$NOW' WHERE run_id = '$run' AND task_id = '$task';
    $event_insert ('$run', '$task', '', 'vantry', 'task_ready', '', 'Task', '{\"task_id\":\"$task\"}', '$NOW');
    ${counts//@RUN@/$run}
    UPDATE runs SET status = 'ready', updated_at = '$NOW' WHERE run_id = '$run' AND status <> 'cancelled';
    SELECT $task_columns FROM tasks WHERE run_id = '$run' AND task_id = '$task';
    $write_end"
}

ready_pg() { "$vantry" --db "$pg" ready --run rd; }
ready_sq() { "$vantry" --db "$sq" ready --run rd; }
ready_psql() {
  psql_do "$read_begin ${readiness//@RUN@/rd} SELECT status FROM runs WHERE run_id = 'rd'; ${counts//@RUN@/rd}
    ${run_row//@RUN@/rd}
    SELECT $task_columns FROM tasks WHERE run_id = 'rd' AND status = 'ready'
      ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'normal' THEN 1 ELSE 2 END, created_at ASC LIMIT 20;
    COMMIT;"
}

status_pg() { "$vantry" --db "$pg" status --run rd; }
status_sq() { "$vantry" --db "$sq" status --run rd; }
status_psql() {
  psql_do "$read_begin ${readiness//@RUN@/rd} SELECT status FROM runs WHERE run_id = 'rd'; ${counts//@RUN@/rd}
    ${run_row//@RUN@/rd} ${counts//@RUN@/rd}
    SELECT $task_columns FROM tasks WHERE run_id = 'rd' ORDER BY created_at ASC;
    COMMIT;"
}

next_dispatch_pg=0 next_dispatch_psql=0 next_dispatch_sq=0
dispatch_pg() { "$vantry" --db "$pg" dispatch --run dp_pg --task "t$((next_dispatch_pg++))" --body please; }
dispatch_sq() { "$vantry" --db "$sq" dispatch --run dp_sq --task "t$((next_dispatch_sq++))" --body please; }
dispatch_psql() {
  local task="t$((next_dispatch_psql++))" run=dp_psql payload
  stamp
  fresh_id
  payload="{\"acceptance\":[],\"attempt_no\":1,\"coord_db\":\"${pg//&/\\u0026}\",\"priority\":\"normal\",\"run_id\":\"$run\",\"summary\":\"\",\"task_id\":\"$task\",\"title\":\"Task $task\"}"
  local blocked=${blockers//@RUN@/$run}
  psql_do "$write_begin ${run_row//@RUN@/$run} SELECT landing_branch FROM run_landings WHERE run_id = '$run';
    SELECT $task_columns FROM tasks WHERE run_id = '$run' AND task_id = '$task'; ${blocked//@TASK@/$task}
    ${run_row//@RUN@/$run} ${readiness//@RUN@/$run}
    SELECT $task_columns FROM tasks WHERE run_id = '$run' AND task_id = '$task';
    INSERT INTO threads ($thread_columns) VALUES ('thr_$ID', '$run', '$task', 'Task $task', 'vantry', 'writer',
      'pending', 'normal', 'msg_$ID', '$NOW', '$NOW');
    $message_insert ('msg_$ID', 'thr_$ID', 'vantry', 'writer', 'task', 'Task $task', 'please', '$payload', '$NOW');
    $event_insert ('$run', '$task', 'thr_$ID', 'inbox', 'thread_created', 'msg_$ID', 'Task $task', '$payload', '$NOW');
    INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name,
      worktree_path, workspace_status, result_commit, status, created_at, updated_at) VALUES ('$run', '$task', 1,
      'writer', 'thr_$ID', NULL, NULL, NULL, NULL, NULL, NULL, 'dispatched', '$NOW', '$NOW');
    UPDATE tasks SET status = 'dispatched', latest_attempt_no = 1, updated_at = '$NOW'
      WHERE run_id = '$run' AND task_id = '$task';
    $event_insert ('$run', '$task', 'thr_$ID', 'vantry', 'task_dispatched', 'msg_$ID', 'Task $task', '$payload', '$NOW');
    ${counts//@RUN@/$run}
    UPDATE runs SET status = 'running', updated_at = '$NOW' WHERE run_id = '$run' AND status <> 'cancelled';
    $write_end"
}

reconcile_pg() { "$vantry" --db "$pg" reconcile --run rc; }
reconcile_sq() { "$vantry" --db "$sq" reconcile --run rc; }
reconcile_psql() {
  stamp
  psql_do "$write_begin ${reconcile_candidates//@RUN@/rc} ${run_row//@RUN@/rc} ${reconcile_candidates//@RUN@/rc}
    ${readiness//@RUN@/rc} ${counts//@RUN@/rc}
    UPDATE runs SET status = 'running', updated_at = '$NOW' WHERE run_id = 'rc' AND status <> 'cancelled';
    ${run_row//@RUN@/rc} ${counts//@RUN@/rc}
    $write_end"
}

# A wait that finds its event at once: the run's first task_ready.
wait_pg() { "$vantry" --db "$pg" wait --run rc --after-event 0 --timeout-seconds 5; }
wait_sq() { "$vantry" --db "$sq" wait --run rc --after-event 0 --timeout-seconds 5; }
wait_psql() {
  psql_do "BEGIN; ${run_row//@RUN@/rc} LISTEN coord_changes;
    SELECT event_id, event_type, run_id, task_id, thread_id, summary, payload_json, created_at FROM events
      WHERE run_id = 'rc' AND event_id > 0 AND event_type IN ('task_ready', 'task_blocked', 'task_done', 'task_failed')
      ORDER BY event_id ASC LIMIT 1; COMMIT;"
}

# Every side must work before it is timed: the timing hides their output.
send_pg >/dev/null && send_sq >/dev/null && send_psql >/dev/null
fetch_pg >/dev/null && fetch_sq >/dev/null && fetch_psql >/dev/null
show_pg >/dev/null && show_sq >/dev/null && show_psql >/dev/null
ready_pg >/dev/null && ready_sq >/dev/null && ready_psql >/dev/null
status_pg >/dev/null && status_sq >/dev/null && status_psql >/dev/null
reconcile_pg >/dev/null && reconcile_sq >/dev/null && reconcile_psql >/dev/null
wait_pg >/dev/null && wait_sq >/dev/null && wait_psql >/dev/null

echo
echo "Each command on PostgreSQL against psql doing its statements in one transaction (target 1.2),"
echo "and against the same command on SQLite:"
commands=(send fetch show claim "done" init add ready status dispatch reconcile wait)
declare -A shown_as=([send]="inbox send" [fetch]="inbox fetch" [show]="inbox show" [claim]="inbox claim"
  [done]="inbox done" [init]="vantry run init" [add]="vantry task add" [ready]="vantry ready"
  [status]="vantry status" [dispatch]="vantry dispatch (no worktree)" [reconcile]="vantry reconcile"
  [wait]="vantry wait (an event waiting)")
for c in "${commands[@]}"; do
  interleave "$runs" "${c}_pg" "${c}_psql" "${c}_sq"
  ratio_line "${shown_as[$c]}: PostgreSQL vs psql" "${MED[0]}" "${MED[1]}" 1.2
  ratio_line "${shown_as[$c]}: PostgreSQL vs SQLite" "${MED[0]}" "${MED[2]}"
done
# What the programs send before their transaction, once per process: the
# check that the schema is complete (and the database's collation), and the
# server's clock. psql's send with that added, against psql's send alone.
schema_check="SELECT (SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'i') AND c.relname IN ('threads', 'messages', 'leases',
  'artifacts', 'idx_threads_status_assigned', 'idx_messages_thread_created', 'runs', 'tasks', 'task_dependencies',
  'task_attempts', 'idx_tasks_run_status', 'events', 'idx_events_run_event', 'idx_events_thread_event', 'council_runs',
  'council_reviewers', 'council_findings', 'council_groups', 'thread_reads', 'idx_thread_reads_agent', 'council_inputs',
  'council_reports', 'run_landings', 'attempt_landings', 'idx_artifacts_message', 'idx_threads_updated',
  'idx_threads_created_by', 'idx_task_attempts_worktree', 'idx_task_attempts_branch', 'idx_threads_run',
  'idx_thread_reads_message', 'idx_threads_status_updated')),
  (SELECT datcollate FROM pg_catalog.pg_database WHERE datname = current_database());
  SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint;"
send_psql_checked() {
  stamp
  fresh_id
  psql_do "$schema_check $write_begin
    INSERT INTO threads ($thread_columns) VALUES ('thr_$ID', 'run_$ID', 'task_$ID', 'Fix login', 'alice', 'carol',
      'pending', 'normal', 'msg_$ID', '$NOW', '$NOW');
    $message_insert ('msg_$ID', 'thr_$ID', 'alice', 'carol', 'task', 'Fix login', '', '{}', '$NOW');
    $event_insert ('run_$ID', 'task_$ID', 'thr_$ID', 'inbox', 'thread_created', 'msg_$ID', 'Fix login', '{}', '$NOW');
    $write_end"
}
send_psql_checked >/dev/null
interleave "$runs" send_psql_checked send_psql
ratio_line "psql send + the programs' schema check and clock read vs send" "${MED[0]}" "${MED[1]}"

# Each side did the writes it was timed for.
check_count() {
  local what=$1 got=$2 want=$3
  if [[ $got != "$want" ]]; then echo "postgres bench: $what: $got, expected $want" >&2; exit 1; fi
}
check_count "threads claimed by psql" "$(q "$pg" "SELECT count(*) FROM threads WHERE assigned_to = 'dave_psql'
  AND status = 'claimed'")" "$((runs + 1))"
check_count "threads claimed by inbox" "$(q "$pg" "SELECT count(*) FROM threads WHERE assigned_to = 'dave_pg'
  AND status = 'claimed'")" "$((runs + 1))"
check_count "tasks dispatched by psql" "$(q "$pg" "SELECT count(*) FROM task_attempts WHERE run_id = 'dp_psql'")" \
  "$((runs + 1))"
check_count "tasks dispatched by vantry" "$(q "$pg" "SELECT count(*) FROM task_attempts WHERE run_id = 'dp_pg'")" \
  "$((runs + 1))"
check_count "threads done by psql" "$(q "$pg" "SELECT count(*) FROM threads t JOIN leases l USING (thread_id)
  WHERE t.status = 'done' AND l.agent_id = 'erin_psql' AND l.released_at IS NOT NULL")" "$((runs + 1))"
kill "$sq_holder" 2>/dev/null || true
wait "$sq_holder" 2>/dev/null || true

# --- where the server's time goes -----------------------------------------------
# The same commands, 5 processes each, on a database whose every statement the
# server logs with its time (parse, bind and execute alike): the server's time
# per process, and the statement that took most of it. Not timed against
# anything: the logging costs the server time of its own.
stmt_runs=5
pg=$(new_pg stmts)
"$inbox" --db "$pg" init >/dev/null
prep_reads "$pg"
prep_writes "$pg" pg "$stmt_runs"
mapfile -t claim_pg < <(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'dave_pg' ORDER BY thread_id")
mapfile -t done_pg < <(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'erin_pg' ORDER BY thread_id")
shown_pg=$(q "$pg" "SELECT thread_id FROM threads WHERE assigned_to = 'bob' ORDER BY thread_id LIMIT 1")
next_claim_pg=0 next_done_pg=0 next_dispatch_pg=0
psql -X -q -h "$pgdir" -p "$server_port" -d postgres -c "ALTER DATABASE stmts SET log_min_duration_statement = 0"
echo
echo "Server time per process on PostgreSQL (every statement logged; the mean of $stmt_runs processes):"
for c in "${commands[@]}"; do
  from=$(wc -l <"$pgdir/server.log")
  for ((i = 0; i < stmt_runs; i++)); do "${c}_pg" >/dev/null 2>&1 || echo "postgres bench: ${c}_pg failed" >&2; done
  sleep 0.2  # the server's log is written by its logger, a moment later
  tail -n +"$((from + 1))" "$pgdir/server.log" | awk -v l="${shown_as[$c]}" -v n="$stmt_runs" '
    / duration: [0-9.]+ ms/ {
      match($0, /duration: [0-9.]+ ms/)
      d = substr($0, RSTART + 10, RLENGTH - 13) + 0
      rest = substr($0, RSTART + RLENGTH)
      sub(/^ +(parse|bind|execute) [^:]*: /, "", rest)
      sub(/^ +statement: /, "", rest)
      key = substr(rest, 1, 56)
      total += d
      by[key] += d
    }
    END {
      for (k in by) if (by[k] > most) { most = by[k]; top = k }
      printf "%-32s %.2f ms per process, of which %.2f ms: %s...\n", l, total / n, most / n, top
    }'
done
pg=$pg_main

# --- 16 concurrent claimers ------------------------------------------------------
# A pool of pending threads for the role "worker"; 16 processes each run
# `inbox next --agent worker` until nothing is left (exit 10), writing down
# what they got. Throughput is the pool over the wall time; every thread
# must have been claimed by exactly one claimer, once, in the database too.
claimers=16 pool=320
claim_race() {
  local db=$1 label=$2 tag=$3 k start end got
  seq "$pool" | xargs -P 8 -I{} "$inbox" --db "$db" send --from lead --to worker --subject "Pool {}" >/dev/null
  local -a pids=()
  start=$EPOCHREALTIME
  for ((k = 0; k < claimers; k++)); do
    (
      local rc=0 t errors=0
      while :; do
        t=$("$inbox" --db "$db" next --agent worker --print thread 2>/dev/null) && rc=0 || rc=$?
        if ((rc == 10)); then break; fi  # nothing left
        if ((rc != 0)); then
          echo "exit $rc" >>"$work/race.$tag.err"
          errors=$((errors + 1))
          if ((errors > 50)); then break; fi
          continue
        fi
        echo "$k $t"
      done
    ) >"$work/race.$tag.$k" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$EPOCHREALTIME
  got=$(cat "$work"/race."$tag".[0-9]* | wc -l)
  local distinct twice db_claimed db_events db_leases errs
  distinct=$(cat "$work"/race."$tag".[0-9]* | awk '{ print $2 }' | sort -u | wc -l)
  db_claimed=$(q "$db" "SELECT count(*) FROM threads WHERE assigned_to = 'worker' AND status = 'claimed'")
  twice=$(q "$db" "SELECT count(*) FROM (SELECT e.thread_id FROM events e JOIN threads t ON t.thread_id = e.thread_id
    WHERE t.assigned_to = 'worker' AND e.event_type = 'thread_claimed' GROUP BY e.thread_id HAVING count(*) <> 1) AS x")
  db_events=$(q "$db" "SELECT count(DISTINCT e.thread_id) FROM events e JOIN threads t ON t.thread_id = e.thread_id
    WHERE t.assigned_to = 'worker' AND e.event_type = 'thread_claimed'")
  db_leases=$(q "$db" "SELECT count(*) FROM leases WHERE agent_id = 'worker' AND released_at IS NULL")
  errs=$(grep -c . "$work/race.$tag.err" 2>/dev/null || true)
  local verdict="exactly once"
  if [[ $got != "$pool" || $distinct != "$pool" || $db_claimed != "$pool" || $twice != 0 || $db_events != "$pool" ||
    $db_leases != "$pool" ]]; then
    verdict="NOT EXACTLY ONCE"
  fi
  awk -v l="$label" -v p="$pool" -v s="$start" -v e="$end" -v g="$got" -v d="$distinct" -v c="$db_claimed" \
    -v tw="$twice" -v le="$db_leases" -v v="$verdict" -v er="${errs:-0}" 'BEGIN {
      printf "%-62s %.0f claims/s (%d threads in %.2f s); %s: %d claimed by the claimers (%d distinct),\n", l,
             p / (e - s), p, e - s, v, g, d
      printf "%-62s %d claimed in the database, %d leases, %d threads with other than one claim event, %d errors\n",
             "", c, le, tw, er }'
  RATE=$(awk -v p="$pool" -v s="$start" -v e="$end" 'BEGIN { print p / (e - s) }')
}
echo
echo "$claimers concurrent claimers (inbox next) on a pool of $pool pending threads ($(load)):"
race_pg1=$(new_pg race1)
race_pg2=$(new_pg race2)
"$inbox" --db "$race_pg1" init >/dev/null
"$inbox" --db "$race_pg2" init >/dev/null
"$inbox" --db "$work/race1.db" init >/dev/null
"$inbox" --db "$work/race2.db" init >/dev/null
claim_race "$race_pg1" "PostgreSQL, round 1" pg1
pg_rate1=$RATE
claim_race "$work/race1.db" "SQLite, round 1" sq1
sq_rate1=$RATE
claim_race "$race_pg2" "PostgreSQL, round 2" pg2
pg_rate2=$RATE
claim_race "$work/race2.db" "SQLite, round 2" sq2
sq_rate2=$RATE
awk -v a="$pg_rate1" -v b="$pg_rate2" -v c="$sq_rate1" -v d="$sq_rate2" 'BEGIN {
  printf "%-62s ratio %.2f  (%.0f vs %.0f claims/s, both rounds)\n", "claim throughput: PostgreSQL vs SQLite",
         (a + b) / (c + d), (a + b) / 2, (c + d) / 2 }'

# --- wake latency -------------------------------------------------------------
# From the writer's exit (its commit is done) to the waiter's exit, over 20
# wakes at random points of the timed poll, the three ways taking turns
# wake by wake. A SQLite database is kept open by another process, as in the
# inbox bench.
echo
echo "inbox wait-reply wake after another process's commit, 20 wakes each ($(load)):"
new_pg wakeb >/dev/null
declare -A wake_db=([pg]=$(new_pg wake) [bouncer]="postgresql:///wakeb?host=$pgdir&port=$bouncer_port"
  [sq]=$work/wake.db)
bouncer_log_start=$(wc -l <"$pgdir/pgbouncer.log")
declare -A wake_thread wake_total wake_worst
for way in pg bouncer sq; do
  wake_thread[$way]=$("$inbox" --db "${wake_db[$way]}" send --from alice --to bob --subject job --json |
    sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
  wake_total[$way]=0
  wake_worst[$way]=0
done
"$inbox" --db "${wake_db[sq]}" watch --agent nobody --timeout-seconds 300 >/dev/null 2>&1 &
wake_holder=$!
wakes=20
wake_timeouts=0
for ((i = 0; i < wakes; i++)); do
  for way in pg bouncer sq; do
    wdb=${wake_db[$way]}
    after=$(q "$wdb" "SELECT max(event_id) FROM events")
    "$inbox" --db "$wdb" wait-reply --thread "${wake_thread[$way]}" --after-event "$after" --timeout-seconds 10 \
      >/dev/null &
    waiter=$!
    sleep "0.$((200 + RANDOM % 200))"
    "$inbox" --db "$wdb" send --from alice --thread "${wake_thread[$way]}" --to bob --kind answer >/dev/null
    written=${EPOCHREALTIME/./}
    wait "$waiter" || wake_timeouts=$((wake_timeouts + 1))
    latency=$((${EPOCHREALTIME/./} - written))  # microseconds
    wake_total[$way]=$((wake_total[$way] + latency))
    if ((latency > wake_worst[$way])); then wake_worst[$way]=$latency; fi
  done
done
kill "$wake_holder" 2>/dev/null || true
wait "$wake_holder" 2>/dev/null || true
declare -A wake_label=([pg]="PostgreSQL, Unix socket (LISTEN/NOTIFY)" [bouncer]="PostgreSQL through PgBouncer (timed poll)"
  [sq]="SQLite")
for way in pg bouncer sq; do
  awk -v l="${wake_label[$way]}" -v t="${wake_total[$way]}" -v w="${wake_worst[$way]}" -v n="$wakes" -v way="$way" '
    BEGIN { m = t / n / 1000
            printf "%-62s mean %.1f ms, worst %.1f ms%s\n", l, m, w / 1000,
                   (way == "pg" ? (m > 20 ? "  OVER (target: mean under 20 ms)" : "  (target: mean under 20 ms)") : "") }'
done
if ((wake_timeouts > 0)); then echo "postgres bench: $wake_timeouts waits ended without their reply" >&2; fi
# A LISTEN sent through PgBouncer in transaction mode stays on the pooled
# server connection it ran on after the wait has gone; PgBouncer then warns
# of every notification that connection gets while idle.
bouncer_warnings() {
  tail -n +"$((bouncer_log_start + 1))" "$pgdir/pgbouncer.log" | grep -c "got packet 'A' from server when not linked" || true
}
during=$(bouncer_warnings)
# A notification from outside the pool after the wakes reaches every idle
# server connection still listening.
psql -X -q -h "$pgdir" -p "$server_port" -d wakeb -c "NOTIFY coord_changes"
sleep 0.5
echo "PgBouncer warnings of a notification on an idle server connection: $during during the wakes;" \
  "$(($(bouncer_warnings) - during)) idle pooled connections still listening after them"

# --- connect cost ---------------------------------------------------------------
# A new process that writes one transaction: `inbox send` (three inserts) and
# the client shells with one insert, over the server's Unix socket, through
# PgBouncer, and on SQLite (a file some other process holds open).
conn_pg=$(new_pg conn)
conn_bouncer="postgresql:///conn?host=$pgdir&port=$bouncer_port"
conn_sq=$work/conn.db
"$inbox" --db "$conn_pg" init >/dev/null
"$inbox" --db "$conn_sq" init >/dev/null
hold_open "$conn_sq"
conn_holder=$!
c_send_pg() { "$inbox" --db "$conn_pg" send --from alice --to bob --subject "Fix login"; }
c_send_bouncer() { "$inbox" --db "$conn_bouncer" send --from alice --to bob --subject "Fix login"; }
c_send_sq() { "$inbox" --db "$conn_sq" send --from alice --to bob --subject "Fix login"; }
one_insert() {
  stamp
  fresh_id
  REPLY="INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at)
    VALUES ('r_$ID', 'g', '', 'active', '$NOW', '$NOW');"
}
c_psql_pg() { one_insert; psql -X -q "$conn_pg" -c "BEGIN; $REPLY COMMIT;"; }
c_psql_bouncer() { one_insert; psql -X -q "$conn_bouncer" -c "BEGIN; $REPLY COMMIT;"; }
c_sqlite3() { one_insert; sqlite3 "$conn_sq" "PRAGMA busy_timeout = 5000;" "BEGIN IMMEDIATE; $REPLY COMMIT;"; }
c_send_bouncer >/dev/null && c_psql_bouncer >/dev/null && c_sqlite3 >/dev/null
echo
echo "A new process with one insert transaction ($(load)):"
interleave "$runs" c_send_pg c_send_bouncer c_send_sq c_psql_pg c_psql_bouncer c_sqlite3
ratio_line "inbox send: through PgBouncer vs Unix socket" "${MED[1]}" "${MED[0]}"
ratio_line "inbox send: Unix socket vs SQLite" "${MED[0]}" "${MED[2]}"
ratio_line "inbox send: through PgBouncer vs SQLite" "${MED[1]}" "${MED[2]}"
ratio_line "psql one insert: through PgBouncer vs Unix socket" "${MED[4]}" "${MED[3]}"
ratio_line "psql one insert (socket) vs sqlite3 shell one insert" "${MED[3]}" "${MED[5]}"
ratio_line "psql one insert (PgBouncer) vs sqlite3 shell one insert" "${MED[4]}" "${MED[5]}"
kill "$conn_holder" 2>/dev/null || true
wait "$conn_holder" 2>/dev/null || true
echo "postgres bench: $(load) at the end"

#!/usr/bin/env bash
# `inbox claim` of a fresh pending thread against the sqlite3 shell running
# the same statements in one transaction (thread read, active-lease check,
# lease upsert, thread update, message insert, event insert). Both sides get
# their own database with the same pre-created pending threads and claim them
# one by one.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs=100 rounds=5
threads=$((runs * rounds + 1))  # one more for the warm-up call of each side

# seed DB: N pending threads, each with its first message and event.
seed() {
  "$bin/inbox" --db "$1" init >/dev/null
  sqlite3 "$1" "
    BEGIN IMMEDIATE;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $threads)
    INSERT INTO threads (thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority,
                         latest_message_id, created_at, updated_at)
    SELECT 'thr_' || i, 'run_bench', 'task_' || i, 'bench', 'lead', 'worker', 'pending', 'normal', 'msg_' || i,
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n;
    INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, created_at)
    SELECT latest_message_id, thread_id, created_by, assigned_to, 'task', subject, '', '{}', created_at FROM threads;
    INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
    SELECT run_id, task_id, thread_id, 'inbox', 'thread_created', latest_message_id, subject, '{}', created_at
    FROM threads;
    COMMIT;"
}
seed "$work/ours.db"
seed "$work/theirs.db"

# The runs happen in subshells (lib.sh times them inside $(...)), so each
# side keeps the number of its next thread in a file; bash builtins only, the
# same cost on both sides.
echo 0 >"$work/ours.next"
echo 0 >"$work/theirs.next"
next_thread() {
  local n
  read -r n <"$work/$1.next"
  n=$((n + 1))
  echo "$n" >"$work/$1.next"
  REPLY=$n
}

ours() {
  next_thread ours
  "$bin/inbox" --db "$work/ours.db" claim --agent worker --thread "thr_$REPLY" --lease-seconds 900
}

theirs() {
  next_thread theirs
  local t="thr_$REPLY" theirs_next=$REPLY
  sqlite3 "$work/theirs.db" "
    PRAGMA busy_timeout = 5000;
    PRAGMA foreign_keys = ON;
    BEGIN IMMEDIATE;
    SELECT thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority, latest_message_id,
           created_at, updated_at FROM threads WHERE thread_id = '$t';
    SELECT agent_id FROM leases WHERE thread_id = '$t' AND released_at IS NULL
      AND expires_at > strftime('%Y-%m-%dT%H:%M:%fZ', 'now');
    INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at)
    VALUES ('$t', 'worker', 'lease_' || lower(hex(randomblob(16))), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
            strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+900 seconds'), NULL)
    ON CONFLICT(thread_id) DO UPDATE SET agent_id = excluded.agent_id, lease_token = excluded.lease_token,
      claimed_at = excluded.claimed_at, expires_at = excluded.expires_at, released_at = NULL
    WHERE leases.released_at IS NOT NULL OR leases.expires_at <= excluded.claimed_at;
    UPDATE threads SET status = 'claimed', assigned_to = 'worker', latest_message_id = 'msg_c_$theirs_next',
      updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE thread_id = '$t' AND status = 'pending';
    INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, created_at)
    VALUES ('msg_c_$theirs_next', '$t', 'worker', 'worker', 'event', 'thread claimed', '',
            '{\"lease_seconds\":900,\"lease_token\":\"lease_x\"}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
    INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
    SELECT run_id, task_id, thread_id, 'inbox', 'thread_claimed', 'msg_c_$theirs_next', 'thread claimed',
           '{\"lease_seconds\":900,\"lease_token\":\"lease_x\"}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
    FROM threads WHERE thread_id = '$t';
    COMMIT;"
}

compare "inbox claim (fresh pending thread) vs sqlite3 shell, one transaction" "$runs" ours theirs "$rounds"

# Both sides must have claimed every thread they were given, and only once.
for side in ours theirs; do
  claimed=$(sqlite3 "$work/$side.db" "SELECT count(*) FROM threads WHERE status = 'claimed'")
  leases=$(sqlite3 "$work/$side.db" "SELECT count(*) FROM leases WHERE released_at IS NULL")
  if [[ $claimed != "$threads" || $leases != "$threads" ]]; then
    echo "inbox claim bench: $side claimed $claimed threads with $leases leases, expected $threads" >&2
    exit 1
  fi
done

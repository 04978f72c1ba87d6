#!/usr/bin/env bash
# Council costs:
#   - `council tally` of three reviewers with 200 findings each against three
#     reviewers with 2 findings each (the tally's own work must stay small
#     next to the process around it: target ratio at most 3);
#   - `council start` against the sqlite3 shell writing the same rows and
#     events in one IMMEDIATE transaction (target ratio at most 1.5).
set -euo pipefail
export TZ=UTC
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vantry=$bin/vantry
inbox=$bin/inbox

# --- tally: 3 x 200 findings against 3 x 2 ------------------------------------
db=$work/tally.db
roles=(architecture-reviewer implementation-reviewer risk-reviewer)

# findings ROLE_INDEX N: N findings whose proposals overlap with the other
# reviewers' (every third shared by all, every third by two), with tags and
# target references so that every check and the grouping do real work.
findings() {
  local r=$1 n=$2 i k out=""
  for ((i = 0; i < n; i++)); do
    case $((i % 3)) in
      0) k="shared$i" ;;
      1) if ((r < 2)); then k="pair$i"; else k="own${r}x$i"; fi ;;
      *) k="own${r}x$i" ;;
    esac
    out+="${out:+,}{\"title\":\"Finding $i\",\"summary\":\"About area $i\",\"proposal\":\"Add caching to the"
    out+=" module $k layer\",\"rationale\":\"Measured in review $r\",\"confidence\":\"medium\","
    out+="\"tags\":[\"perf\",\"area-$((i % 7))\"],\"target_refs\":{\"file\":\"src/m$i.cc\",\"line\":$i}}"
  done
  printf '%s' "$out"
}

# council RUN N: a council whose three reviewers finished with N findings each.
council() {
  local run=$1 n=$2 r thread
  "$vantry" --db "$db" council start --run "$run" --target "Review the caching plan" >/dev/null
  for r in 0 1 2; do
    thread=$("$inbox" --db "$db" fetch --agent "${roles[r]}" --json |
      sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
    "$inbox" --db "$db" claim --agent "${roles[r]}" --thread "$thread" >/dev/null
    "$inbox" --db "$db" done --agent "${roles[r]}" --thread "$thread" --summary "reviewed" \
      --body "{\"reviewer_role\":\"${roles[r]}\",\"findings\":[$(findings "$r" "$n")]}" >/dev/null
  done
}
council big 200
council small 2
echo "tally of the big council: $("$vantry" --db "$db" council tally --run big)"
echo "tally of the small council: $("$vantry" --db "$db" council tally --run small)"

tally_big() { "$vantry" --db "$db" council tally --run big; }
tally_small() { "$vantry" --db "$db" council tally --run small; }
compare "council tally: 3 x 200 findings vs 3 x 2 findings" 20 tally_big tally_small

# --- start against the sqlite3 shell ----------------------------------------------
sdb=$work/start.db
"$vantry" --db "$sdb" council start --run warmup --target t >/dev/null

# The texts a start writes, built once: the acceptance of each reviewer, the
# dispatch payload around it and the reviewer's body.
acceptance() {
  printf '%s' "{\"council\":{\"council_mode\":\"brainstorm\",\"only_unanimous\":false,\"output_mode\":\"both\","
  printf '%s' "\"response_format\":{\"findings\":[{\"confidence\":\"low|medium|high\",\"proposal\":\"string\","
  printf '%s' "\"rationale\":\"string\",\"summary\":\"string\",\"tags\":[],\"target_refs\":{},\"title\":\"string\"}],"
  printf '%s' "\"reviewer_role\":\"$1\"},\"reviewer_role\":\"$1\",\"target\":{\"prompt\":\"Review the caching plan\","
  printf '%s' "\"repo_path\":\"\",\"target_file\":\"\",\"task_id\":\"\"},\"target_type\":\"mixed\"},\"mode\":\"analysis\"}"
}
titles=("Council architecture review" "Council implementation review" "Council risk review")
summaries=("Review the target for architecture, boundaries, and interfaces"
  "Review the target for simplicity, maintainability, and practicality"
  "Review the target for regressions, correctness, and operability risks")

start_ours() {
  local id=o${EPOCHREALTIME/./}$RANDOM
  "$vantry" --db "$sdb" council start --run "$id" --target "Review the caching plan"
}
start_theirs() {
  local id=s${EPOCHREALTIME/./}$RANDOM now r task acc payload body sql
  printf -v now '%(%Y-%m-%dT%H:%M:%S)T.%sZ' "${EPOCHREALTIME%.*}" "${EPOCHREALTIME#*.}"
  sql="BEGIN IMMEDIATE;
SELECT run_id FROM runs WHERE run_id = '$id';
INSERT INTO runs VALUES ('$id', 'Council review: Review the caching plan', 'brainstorm council (mixed)', 'active',
  '$now', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '', '', 'vantry', 'run_initialized', '', 'brainstorm council (mixed)',
  '{\"goal\":\"Council review: Review the caching plan\",\"summary\":\"brainstorm council (mixed)\"}', '$now');
INSERT INTO council_runs VALUES ('$id', 'brainstorm', 'mixed', 'both', 0, '$now', '$now');
INSERT INTO council_inputs VALUES ('$id', 'Review the caching plan', '', '', '', '$now', '$now');"
  for r in 0 1 2; do
    task=CR$((r + 1))
    acc=$(acceptance "${roles[r]}")
    payload="{\"acceptance\":$acc,\"attempt_no\":1,\"priority\":\"normal\",\"run_id\":\"$id\",\"summary\":\"${summaries[r]}\",\"task_id\":\"$task\",\"title\":\"${titles[r]}\"}"
    body="Reviewer role: ${roles[r]}
Council mode: brainstorm
Target type: mixed
Analyze the target from your assigned reviewer perspective.
Return structured findings with title, summary, proposal, rationale, confidence, tags, and optional target references.

Prompt:
Review the caching plan"
    sql+="
INSERT INTO tasks VALUES ('$id', '$task', '${titles[r]}', '${summaries[r]}', 'ready', '${roles[r]}', 'normal', '$acc',
  NULL, '$now', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '$task', '', 'vantry', 'task_added', '', '${titles[r]}',
  '{\"priority\":\"normal\",\"title\":\"${titles[r]}\"}', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '$task', '', 'vantry', 'task_ready', '', '${titles[r]}', '{\"task_id\":\"$task\"}', '$now');
INSERT INTO threads VALUES ('thr_$id$r', '$id', '$task', '${titles[r]}', 'vantry', '${roles[r]}', 'pending', 'normal',
  'msg_$id$r', '$now', '$now');
INSERT INTO messages VALUES ('msg_$id$r', 'thr_$id$r', 'vantry', '${roles[r]}', 'task', '${summaries[r]}', '$body',
  '$payload', '$now');
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '$task', 'thr_$id$r', 'inbox', 'thread_created', 'msg_$id$r', '${summaries[r]}', '$payload', '$now');
INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name, worktree_path, workspace_status, result_commit, status, created_at, updated_at) VALUES ('$id', '$task', 1, '${roles[r]}', 'thr_$id$r', NULL, NULL, NULL, NULL, NULL, NULL,
  'dispatched', '$now', '$now');
UPDATE tasks SET status = 'dispatched', latest_attempt_no = 1, updated_at = '$now' WHERE run_id = '$id' AND task_id = '$task';
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '$task', 'thr_$id$r', 'vantry', 'task_dispatched', 'msg_$id$r', '${summaries[r]}', '$payload', '$now');
INSERT INTO council_reviewers VALUES ('$id', '${roles[r]}', '$task', 'dispatched');"
  done
  sql+="
INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at)
  VALUES ('$id', '', '', 'vantry', 'council_started', '', 'council reviewers dispatched',
  '{\"mode\":\"brainstorm\",\"only_unanimous\":false,\"output_mode\":\"both\",\"reviewers\":[],\"target_type\":\"mixed\"}',
  '$now');
SELECT status, count(*) FROM tasks WHERE run_id = '$id' GROUP BY status;
UPDATE runs SET status = 'running', updated_at = '$now' WHERE run_id = '$id';
COMMIT;"
  sqlite3 "$sdb" "PRAGMA foreign_keys = ON;" "PRAGMA busy_timeout = 5000;" "$sql"
}
start_ours >/dev/null && start_theirs >/dev/null  # both sides must work: compare hides their output
compare "council start vs sqlite3 shell, same rows and events" 30 start_ours start_theirs
echo "councils started: $(sqlite3 "$sdb" "SELECT count(*) FROM council_runs WHERE run_id LIKE 'o%'") by vantry," \
  "$(sqlite3 "$sdb" "SELECT count(*) FROM council_runs WHERE run_id LIKE 's%'") by sqlite3," \
  "$(sqlite3 "$sdb" "SELECT count(*) FROM task_attempts WHERE run_id LIKE 's%'") attempts by sqlite3"

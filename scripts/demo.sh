#!/usr/bin/env bash
# Installs what is missing, builds, and shows the programs at work on a
# scratch database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
bin=$PWD/build/dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/coord.db
run() { echo "\$ $*"; "$@"; echo; }

inbox() { run "$bin/inbox" --db "$db" "$@"; }

echo "== the whole team at work: a plan of a dozen tasks driven to the end by vantry drive"
# A small real project, its plan (a diamond of dependencies, two results that
# conflict, a worker that fails once, a question), four stand-in agents and
# the board, all in a scratch repository.
export GIT_AUTHOR_NAME=demo GIT_AUTHOR_EMAIL=demo@example.invalid GIT_COMMITTER_NAME=demo \
  GIT_COMMITTER_EMAIL=demo@example.invalid
proj=$work/calc
mkdir -p "$proj/lib"
git -C "$proj" init -q
printf 'calc\n' > "$proj/README.md"
: > "$proj/lib/.keep"
printf 'VERSION=1.0\n' > "$proj/VERSION"
git -C "$proj" add -A && git -C "$proj" commit -q -m "An empty calculator"
cp scripts/demo/plan.json "$work/plan.json"
demo_agent=$PWD/scripts/demo/agent.sh
calc_db=$proj/.agents/coord.db
(
  cd "$proj"
  export PATH="$bin:$PATH"
  run vantry --db "$calc_db" run init --run calc --goal "A calculator in shell functions" --plan "$work/plan.json"
  vantry --db "$calc_db" serve --listen 127.0.0.1:0 >"$work/calc-board.url" &
  calc_board=$!
  for _ in $(seq 100); do [[ -s $work/calc-board.url ]] && break; sleep 0.05; done
  echo "(the board of this run: $(head -1 "$work/calc-board.url")runs/calc)"
  run vantry --db "$calc_db" drive --run calc --workers 4 --lease-seconds 10 \
    --exec "$demo_agent" \
    --check 'for f in lib/*.sh; do sh -n "$f"; done' \
    --answer-exec 'echo "No: as in the shell, the sign follows the dividend."'
  kill -TERM "$calc_board" && wait "$calc_board" || true
  run git log --oneline --first-parent vantry/calc/landed
  git worktree add -q "$work/calc-landed" vantry/calc/landed
  (cd "$work/calc-landed" && run sh test.sh)
)

echo "== a thread's whole life through inbox"
inbox init
inbox send --agent alice --to bob --subject "Fix the login form" --body "The submit button does nothing."
thread=$("$bin/inbox" --db "$db" fetch --agent bob --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox fetch --agent bob
inbox claim --agent bob --thread "$thread" --lease-seconds 600
inbox update --agent bob --thread "$thread" --status in_progress --summary "Reproduced the bug"
inbox reply --agent alice --thread "$thread" --to bob --summary "Check the form's onSubmit handler"
inbox done --agent bob --thread "$thread" --summary "Fixed: handler was not bound" --payload-json '{"commit":"abc123"}'
inbox show --thread "$thread"

echo "== the leader's loop through vantry"
vantry() { run "$bin/vantry" --db "$db" "$@"; }
vantry run init --run demo --goal "Ship the release notes"
vantry task add --run demo --task draft --title "Draft the notes" --default-to writer
vantry task add --run demo --task review --title "Review the notes" --default-to reviewer --priority high
vantry dep add --run demo --task review --depends-on draft
vantry ready --run demo
vantry dispatch --run demo --task draft --body "Summarise the merged changes."
draft_thread=$("$bin/inbox" --db "$db" fetch --agent writer --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox claim --agent writer --thread "$draft_thread"
inbox update --agent writer --thread "$draft_thread" --status blocked --summary "Which version number?"
vantry reconcile --run demo
vantry blocked --run demo
vantry answer --run demo --task draft --body "Use 2.4.0"
inbox update --agent writer --thread "$draft_thread" --status in_progress --summary "Writing"
inbox done --agent writer --thread "$draft_thread" --summary "Draft ready"
vantry wait --run demo --for task_done --timeout-seconds 5
vantry ready --run demo

echo "== a failed attempt retried on a fresh worktree, then cleanup"
repo=$work/repo
git init -q "$repo"
echo "# Release notes" >"$repo/NOTES.md"
git -C "$repo" add NOTES.md
git -C "$repo" -c user.name=demo -c user.email=demo@example.com -c commit.gpgsign=false commit -qm "First notes"
vantry dispatch --run demo --task review --repo-path "$repo" --strict-worktree
review_thread=$("$bin/inbox" --db "$db" fetch --agent reviewer --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox claim --agent reviewer --thread "$review_thread"
inbox fail --agent reviewer --thread "$review_thread" --summary "Two links are broken"
vantry reconcile --run demo
vantry retry --run demo --task review --body "Fix the links first, then review."
review_thread=$("$bin/inbox" --db "$db" fetch --agent reviewer --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox claim --agent reviewer --thread "$review_thread"
inbox done --agent reviewer --thread "$review_thread" --summary "Links fixed, notes approved"
vantry reconcile --run demo
vantry status --run demo
run git -C "$repo" worktree list
vantry cleanup --run demo --all-completed
run git -C "$repo" worktree list
run git -C "$repo" branch --list "vantry/*"

echo "== a council review: three reviewers, tallied and reported"
vantry council start --run review --target "Make the API faster without breaking clients" --mode review
for role in architecture-reviewer implementation-reviewer risk-reviewer; do
  thread=$("$bin/inbox" --db "$db" fetch --agent "$role" --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
  case $role in
    risk-reviewer) extra='{"proposal":"Version the response format first","confidence":"medium","rationale":"Clients parse it"}' ;;
    *) extra='{"proposal":"Version the response format","confidence":"low"}' ;;
  esac
  inbox claim --agent "$role" --thread "$thread"
  inbox done --agent "$role" --thread "$thread" --summary "Review finished" --body "{\"reviewer_role\":\"$role\",
    \"findings\":[{\"title\":\"Caching\",\"summary\":\"Hot reads repeat\",\"proposal\":\"Add caching to the API layer\",
    \"rationale\":\"Most requests read the same rows\",\"confidence\":\"high\",\"tags\":[\"perf\"]},$extra]}"
done
vantry council wait --run review --timeout-seconds 10
vantry council tally --run review
vantry council report --run review --show all   # prints the Markdown it writes beside the database
run ls "$work/.vantry/reports"

echo "== a worker that disappears: its lease runs out, the leader rescues the task"
vantry run init --run rescue --goal "Keep work moving when a worker dies"
vantry task add --run rescue --task fix --title "Fix the flaky test" --default-to w1
vantry task add --run rescue --task ship --title "Ship the fix" --default-to w2 --depends-on fix
vantry dispatch --run rescue --task fix
fix_thread=$("$bin/inbox" --db "$db" fetch --agent w1 --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox claim --agent w1 --thread "$fix_thread" --lease-seconds 1   # then w1 goes silent
sleep 1.5
vantry stalled --run rescue
vantry rescue --run rescue --to w2
inbox done --agent w1 --thread "$fix_thread" --summary "Too late" || true   # w1 comes back: told its task moved on
rescued_thread=$("$bin/inbox" --db "$db" fetch --agent w2 --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
inbox claim --agent w2 --thread "$rescued_thread"
inbox done --agent w2 --thread "$rescued_thread" --summary "Fixed"
vantry reconcile --run rescue
vantry status --run rescue

echo "== landing finished work: one result said done without a commit and went back; two merge, one after its conflict"
g() { git -C "$1" -c user.name=demo -c user.email=demo@example.com -c commit.gpgsign=false "${@:2}"; }
worktree() { echo "$repo/.vantry/worktrees/ship/$1/attempt-$2"; }
finish() {  # task agent: the worker reports done on the thread it was sent
  local thread
  thread=$("$bin/inbox" --db "$db" fetch --agent "$2" --json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
  inbox claim --agent "$2" --thread "$thread"
  inbox done --agent "$2" --thread "$thread" --summary "Committed"
}
vantry run init --run ship --goal "Ship the API and its notes"
vantry task add --run ship --task api --title "Add the endpoint" --default-to api-dev
vantry task add --run ship --task notes --title "Note the endpoint" --default-to notes-dev
vantry task add --run ship --task announce --title "Announce it" --default-to api-dev --depends-on notes
vantry dispatch --run ship --task api --repo-path "$repo" --strict-worktree
vantry dispatch --run ship --task notes --repo-path "$repo" --strict-worktree
finish api api-dev   # api-dev says done, but committed nothing
vantry reconcile --run ship
vantry why --run ship --task api   # done, no result: its dependents would wait; the next step is a retry
vantry retry --run ship --task api --body "Commit your change on your branch, then report done."
printf '# Release notes\n\n- New endpoint /v2/items\n' >"$(worktree api 2)/NOTES.md"
g "$(worktree api 2)" commit -qam "Add /v2/items"
printf '# Release notes\n\n- Documented /v2/items\n' >"$(worktree notes 1)/NOTES.md"
g "$(worktree notes 1)" commit -qam "Document /v2/items"
finish api api-dev
finish notes notes-dev
vantry land --run ship   # api lands; notes clashes in NOTES.md and goes back to notes-dev as attempt 2
vantry why --run ship --task announce
g "$(worktree notes 2)" merge -q vantry/ship/notes/attempt-1 >/dev/null 2>&1 || true
printf '# Release notes\n\n- New endpoint /v2/items, documented\n' >"$(worktree notes 2)/NOTES.md"
g "$(worktree notes 2)" commit -qam "Document /v2/items on top of the landed work"
finish notes notes-dev
vantry land --run ship --check 'grep -q documented NOTES.md'
run git -C "$repo" log --oneline --graph vantry/ship/landed
vantry status --run ship
vantry cleanup --run ship --landed
echo "== the same runs as a live board in the browser"
echo "(\$ vantry serve  serves it at http://127.0.0.1:7878/ until Ctrl-C; here on a free port, for one look)"
"$bin/vantry" --db "$db" serve --listen 127.0.0.1:0 >"$work/board.url" &
board=$!
for _ in $(seq 100); do [[ -s $work/board.url ]] && break; sleep 0.05; done
url=$(head -1 "$work/board.url")
run curl -s "${url}api/runs/ship/graph" -o /dev/null -w "GET ${url}api/runs/ship/graph -> %{http_code}, %{size_download} bytes\n"
kill -TERM "$board" && wait "$board"

echo "== the same programs on PostgreSQL, for a team on several machines"
pg=$(mktemp -d "${TMPDIR:-/tmp}/coord-pg-demo-XXXXXX")
trap 'bash scripts/pg_cluster.sh stop "$pg" >/dev/null 2>&1; rm -rf "$work"' EXIT
pg_port=$(bash scripts/pg_cluster.sh start "$pg" | sed -n 's/^COORD_TEST_PG_PORT=//p')
psql_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql
"$psql_bin" -X -q -h "$pg" -p "$pg_port" -d postgres -c "CREATE DATABASE team TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"
uri="postgresql:///team?host=$pg&port=$pg_port"
echo "(a throwaway server on a Unix socket; a team's URI names its server: postgresql://team@db.example/coord)"
pgrun() { echo "\$ $1 --db '$uri' ${*:2}"; "$bin/$1" --db "$uri" "${@:2}"; echo; }
pgrun vantry run init --run team --goal "Ship it from several machines"
pgrun vantry task add --run team --task api --title "Add the endpoint" --default-to bob
pgrun vantry dispatch --run team --task api
pg_thread=$("$bin/inbox" --db "$uri" next --agent bob --print json | sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -1)
pgrun inbox done --agent bob --thread "$pg_thread" --summary "Done on another machine"
pgrun vantry reconcile --run team
pgrun vantry status --run team

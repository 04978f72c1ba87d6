#!/usr/bin/env bash
# Dispatch of a code task, whose attempt gets its own worktree:
# 1. `vantry dispatch` against a shell running the same five git commands
#    directly. The difference is what dispatch adds around git: process
#    start, database work and bookkeeping.
# 2. Another process's `inbox update` while a dispatch is checking out (a
#    post-checkout hook holds git for as long as the updates take) against
#    the same updates with no dispatch running. git runs with no database
#    lock held, so the ratio should be 1 within noise.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
db=$work/coord.db
git init -q "$repo"
echo hello >"$repo/README"
git -C "$repo" add README
git -C "$repo" -c user.name=b -c user.email=b@b -c commit.gpgsign=false commit -qm first

n=20 rounds=5
# One ready code task per timed dispatch, the warm-up and the probe; one per
# round of the second figure and its warm-up; and a task that is not code,
# whose thread the worker updates.
prepare_tasks() {
  "$bin/vantry" --db "$db" run init --run bench --goal "measure dispatch" &&
    for ((i = 0; i <= n * rounds + 1; i++)); do
      "$bin/vantry" --db "$db" task add --run bench --task "T$i" --title "task $i" --default-to backend \
        --acceptance-json '{"writes_code":true}' || return 1
    done &&
    for ((i = 0; i <= rounds; i++)); do
      "$bin/vantry" --db "$db" task add --run bench --task "S$i" --title "slow $i" --default-to backend \
        --acceptance-json '{"writes_code":true}' || return 1
    done &&
    "$bin/vantry" --db "$db" task add --run bench --task notes --title notes --default-to writer &&
    "$bin/vantry" --db "$db" dispatch --run bench --task T0 --repo-path "$repo"
}
if ! prepare_tasks >/dev/null 2>&1; then
  echo "workspace: skipped, vantry run init / task add / dispatch are not available in this build"
  exit 0
fi

next=1
ours() {
  "$bin/vantry" --db "$db" dispatch --run bench --task "T$next" --repo-path "$repo"
  next=$((next + 1))
}
plain=0
theirs() {
  plain=$((plain + 1))
  local branch="plain/$plain" head
  git -C "$repo" rev-parse --path-format=absolute --show-toplevel --git-dir --git-common-dir --git-path info/exclude
  git -C "$repo" for-each-ref --format='%(refname)' 'refs/heads/plai[n]' "refs/heads/$branch"
  git -C "$repo" status --porcelain -z
  head=$(git -C "$repo" rev-parse --verify 'HEAD^{commit}')
  git -C "$repo" worktree add -b "$branch" "$repo/.vantry/worktrees/plain/$plain" "$head"
}
compare "vantry dispatch with worktree vs the same git commands from a shell" "$n" ours theirs "$rounds"

# --- an update during a slow checkout ----------------------------------------
# A leader waiting on the run keeps the database open throughout, as in a
# working team; otherwise every update, as the last process to close the
# database, would pay for a checkpoint that the dispatch's open connection
# spares it, and the comparison would measure that instead.
"$bin/vantry" --db "$db" wait --run bench --after-event 1000000000 --for never_written \
  --timeout-seconds 600 >/dev/null 2>&1 &
waiter_pid=$!
trap 'kill "$waiter_pid" 2>/dev/null; rm -rf "$work"' EXIT
thread=$("$bin/vantry" --db "$db" --json dispatch --run bench --task notes |
  sed -n 's/.*"thread_id": "\(thr_[0-9a-f]*\)".*/\1/p' | head -n 1)
"$bin/inbox" --db "$db" --agent writer claim --thread "$thread" >/dev/null
update() {
  "$bin/inbox" --db "$db" --agent writer update --thread "$thread" --status in_progress --summary working
}
# The hook reports that git is busy and keeps it so until told to finish.
cat >"$repo/.git/hooks/post-checkout" <<HOOK
#!/bin/sh
touch "$work/checking-out"
while [ ! -e "$work/finish" ]; do sleep 0.01; done
HOOK
chmod +x "$repo/.git/hooks/post-checkout"

slow=0
# Starts the dispatch of the next slow task and returns once git is busy.
start_slow_dispatch() {
  rm -f "$work/checking-out" "$work/finish"
  "$bin/vantry" --db "$db" dispatch --run bench --task "S$slow" --repo-path "$repo" >/dev/null 2>&1 &
  dispatch_pid=$!
  slow=$((slow + 1))
  while [ ! -e "$work/checking-out" ]; do sleep 0.01; done
}
finish_slow_dispatch() {
  touch "$work/finish"
  wait "$dispatch_pid" || { echo "workspace: the slow dispatch failed" >&2; exit 1; }
}

updates=20 failed=0
# Nanoseconds for $updates updates, counting the ones that fail.
time_updates() {
  local t i
  t=$(date +%s%N)
  for ((i = 0; i < updates; i++)); do update >/dev/null 2>&1 || failed=$((failed + 1)); done
  elapsed=$(($(date +%s%N) - t))
}
start_slow_dispatch; update >/dev/null; finish_slow_dispatch  # warm-up
during=0 idle=0
for ((r = 0; r < rounds; r++)); do
  time_updates
  idle=$((idle + elapsed))
  start_slow_dispatch
  time_updates
  during=$((during + elapsed))
  finish_slow_dispatch
done
awk -v l="inbox update during a dispatch's checkout vs with no dispatch" -v a="$during" -v b="$idle" \
  -v n="$((updates * rounds))" -v f="$failed" \
  'BEGIN { printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per run, %d failed)\n", l, a / b, a / n / 1e6, b / n / 1e6, f }'

#!/usr/bin/env bash
# `vantry land` of a run of 50 finished code tasks, each with one new file
# committed on its attempt's branch:
# 1. the land against a shell that makes a branch at the same base, adds a
#    worktree for it and runs `git merge --no-ff` of the same 50 branches
#    there. The run is reconciled first, as the leader's wait leaves it, so
#    the difference is what land adds around the merges: the landing
#    bookkeeping, one transaction per batch and reading the new tip (budget:
#    1.3). Both sides must end with the same tree.
# 2. A worker's inbox commands (send, fetch, update on threads of its own)
#    while a land of 50 runs in the background, against the same commands
#    with no land running. Every one must succeed; the longest one during the
#    land is set against the longest one without. Land merges with no
#    transaction open and records each batch in one transaction, so
#    what is left is sharing two cores with git.
# Both figures start from the same state: the repository, its worktrees and
# the database are built once and restored from an archive before each land,
# at the same paths, so every land and every merge loop merges the same work.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

state=$work/state  # what is restored before each land
repo=$state/repo
db=$state/coord.db
run=bench tasks=50
failures=0

# check WHAT OK [DETAIL]: one ok/FAILED line, counting the failures.
check() {
  if [[ $2 == 1 ]]; then
    printf '%-60s ok\n' "land: $1"
  else
    printf '%-60s FAILED%s\n' "land: $1" "${3:+ ($3)}"
    failures=$((failures + 1))
  fi
}

# --- the run: 50 tasks, each done with one new file on its branch -------------
mkdir -p "$state"
git init -q "$repo"
git -C "$repo" config user.name bench
git -C "$repo" config user.email bench@example.com
git -C "$repo" config commit.gpgsign false
git -C "$repo" config gc.auto 0  # no background repack in the middle of a timing
for ((i = 0; i < 40; i++)); do echo "file $i" >"$repo/f$i.txt"; done
git -C "$repo" add .
git -C "$repo" commit -qm first
base=$(git -C "$repo" rev-parse HEAD)

setup_start=${EPOCHREALTIME/./}
"$bin/vantry" --db "$db" run init --run "$run" --goal "measure land" >/dev/null
for ((i = 1; i <= tasks; i++)); do
  printf -v t 't%02d' "$i"  # the land's order (by id) is the loop's order
  "$bin/vantry" --db "$db" task add --run "$run" --task "$t" --title "task $i" --default-to backend \
    --acceptance-json '{"writes_code":true}' >/dev/null
  thread=$("$bin/vantry" --db "$db" dispatch -q --run "$run" --task "$t" --repo-path "$repo" --strict-worktree)
  wt=$repo/.vantry/worktrees/$run/$t/attempt-1
  printf 'result of task %d\n' "$i" >"$wt/result-$t.txt"
  git -C "$wt" add "result-$t.txt"
  git -C "$wt" commit -qm "add the result of $t"
  "$bin/inbox" --db "$db" claim --agent backend --thread "$thread" >/dev/null
  "$bin/inbox" --db "$db" "done" --agent backend --thread "$thread" --summary ok >/dev/null
done
# The leader's wait has reconciled the run (and read the results) by the time
# it lands; the land's own reconcile then finds nothing to do.
"$bin/vantry" --db "$db" reconcile --run "$run" >/dev/null
mapfile -t branches < <(git -C "$repo" for-each-ref --sort=refname --format='%(refname:short)' \
  "refs/heads/vantry/$run/")
tar -C "$work" -cf "$work/state.tar" state
echo "land: set up $tasks done tasks in $(((${EPOCHREALTIME/./} - setup_start) / 1000)) ms," \
  "${#branches[@]} attempt branches"

restore() {
  rm -rf "$state"
  tar -C "$work" -xf "$work/state.tar"
}
land() { "$bin/vantry" --db "$db" land --run "$run"; }
merge_loop() {
  local b plain=$repo/.vantry/worktrees/plain/.landing
  git -C "$repo" branch plain/landed "$base"
  git -C "$repo" worktree add -q "$plain" plain/landed
  for b in "${branches[@]}"; do git -C "$plain" merge --no-ff -q -m "Land $b" "$b"; done
}
# merges_on BRANCH: how many merges the branch has over the base, and its tree.
merges_on() {
  echo "$(git -C "$repo" rev-list --count --merges "$base..refs/heads/$1") $(git -C "$repo" rev-parse "$1^{tree}")"
}

# --- land against the merge loop ------------------------------------------------
# One land or loop per restore, so each side times one call per round itself.
# The setup has just run every program involved, so no round is spent on
# warming the caches.
rounds=3
ours_ns=0 theirs_ns=0 land_ok=1 loop_ok=1 land_result="" loop_result=""
for ((round = 0; round < rounds; round++)); do
  restore
  start=${EPOCHREALTIME/./}
  land >/dev/null 2>"$work/land.err" || land_ok=0
  ours=$((${EPOCHREALTIME/./} - start))
  land_result=$(merges_on "vantry/$run/landed")
  restore
  start=${EPOCHREALTIME/./}
  merge_loop >/dev/null 2>"$work/loop.err" || loop_ok=0
  theirs=$((${EPOCHREALTIME/./} - start))
  loop_result=$(merges_on plain/landed)
  ours_ns=$((ours_ns + ours * 1000))
  theirs_ns=$((theirs_ns + theirs * 1000))
done
awk -v l="vantry land of $tasks results vs git merge --no-ff loop" -v a="$ours_ns" -v b="$theirs_ns" -v n="$rounds" \
  'BEGIN { printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per run)%s\n", l, a / b, a / n / 1e6, b / n / 1e6,
           (a > 1.3 * b ? " OVER BUDGET (1.30)" : "") }'
check "vantry land succeeded" "$land_ok" "$(tail -n 1 "$work/land.err")"
check "the merge loop succeeded" "$loop_ok" "$(tail -n 1 "$work/loop.err")"
check "land made $tasks merges" "$([[ ${land_result%% *} == "$tasks" ]] && echo 1)" "${land_result%% *} merges"
check "land's tree is the merge loop's" "$([[ ${land_result#* } == "${loop_result#* }" ]] && echo 1)" \
  "${land_result#* } vs ${loop_result#* }"

# --- a worker's commands while a land runs -------------------------------------
# A leader waiting on the run keeps the database open throughout, as in a
# working team; otherwise each worker command, as the last process to close
# the database, would pay for a checkpoint only when no land is running.
worker() { "$bin/inbox" --db "$db" --agent writer "$@"; }
sent=0
# One cycle: a note sent, a fetch and an update on the worker's own thread,
# each timed alone. Keeps the longest in $worst (microseconds), adds to $total
# and counts $commands and $failed; the first failure's error is kept.
cycle() {
  local start took args
  for args in send fetch update; do
    case $args in
      send) sent=$((sent + 1)); set -- send --from writer --to lead --subject "note $sent" --body "progress" -q ;;
      fetch) set -- fetch --status pending,claimed,in_progress ;;
      update) set -- update --thread "$thread" --status in_progress --summary "step $sent" ;;
    esac
    start=${EPOCHREALTIME/./}
    if ! worker "$@" >/dev/null 2>"$work/worker.err"; then
      failed=$((failed + 1))
      [[ -n $first_error ]] || first_error="$1: $(tail -n 1 "$work/worker.err")"
    fi
    took=$((${EPOCHREALTIME/./} - start))
    total=$((total + took))
    commands=$((commands + 1))
    ((took <= worst)) || worst=$took
  done
}

# One land: it lasts long enough for hundreds of worker commands.
restore
"$bin/vantry" --db "$db" wait --run "$run" --after-event 1000000000 --for never_written \
  --timeout-seconds 600 >/dev/null 2>&1 &
waiter_pid=$!
trap 'kill "$waiter_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
thread=$("$bin/inbox" --db "$db" send --from lead --to writer --subject notes -q)
worker claim --thread "$thread" >/dev/null
failed=0 first_error="" bg_land_ok=1
worst=0 total=0 commands=0
cycle; cycle  # warm-up

worst=0 total=0 commands=0
land >/dev/null 2>"$work/bg-land.err" &
land_pid=$!
cycles=0
while kill -0 "$land_pid" 2>/dev/null; do
  cycle
  cycles=$((cycles + 1))
done
wait "$land_pid" || bg_land_ok=0
bg_result=$(merges_on "vantry/$run/landed")
during_worst=$worst during_total=$total during_n=$commands

# As many cycles again with the land over.
worst=0 total=0 commands=0
for ((c = 0; c < cycles; c++)); do cycle; done
idle_worst=$worst idle_total=$total idle_n=$commands
kill "$waiter_pid" 2>/dev/null || true
wait "$waiter_pid" 2>/dev/null || true

awk -v l="longest worker inbox command during a land vs with none" -v a="$during_worst" -v b="$idle_worst" \
  -v ta="$during_total" -v tb="$idle_total" -v na="$during_n" -v nb="$idle_n" \
  'BEGIN { if (na == 0 || nb == 0 || b == 0) { printf "%-60s no commands to compare\n", l; exit }
           printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms longest; mean %.2f ms vs %.2f ms over %d commands)\n",
             l, a / b, a / 1e3, b / 1e3, ta / na / 1e3, tb / nb / 1e3, na }'
check "the land beside the worker succeeded" "$bg_land_ok" "$(tail -n 1 "$work/bg-land.err")"
check "the land beside the worker made $tasks merges" "$([[ ${bg_result%% *} == "$tasks" ]] && echo 1)" \
  "${bg_result%% *} merges"
check "worker commands ran while the land did ($during_n)" "$((during_n > 0 ? 1 : 0))" "the land ended first"
check "every worker command succeeded" "$((failed == 0 ? 1 : 0))" "$failed failed, first: $first_error"
((failures == 0)) || exit 1

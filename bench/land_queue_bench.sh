#!/usr/bin/env bash
# `vantry land` as a merge queue against landing one result at a time
# (`--batch 1`, which is what land did before it batched), side by side in
# one run, on 50 done tasks with one new file each and a check that sleeps
# (LAND_CHECK_SECONDS, 2 by default):
# 1. all green: checks run (target: at most 2) and wall time (target: within
#    0.1 of one at a time);
# 2. two results that break the check: checks run (target: at most
#    2 * ceil(log2 50) + 2 = 14) and wall time (target: within 0.35);
# 3. a dispatch into the same repository while a land's check runs, against
#    the same dispatch with no land running (target: no difference; the land
#    holds the repository lock only while it moves refs).
# Every side starts from the same state, restored from an archive at the
# same paths.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sleep_s=${LAND_CHECK_SECONDS:-2}
state=$work/state
repo=$state/repo
db=$state/coord.db
run=bench tasks=50
failures=0

check() {
  if [[ $2 == 1 ]]; then
    printf '%-60s ok\n' "land queue: $1"
  else
    printf '%-60s FAILED%s\n' "land queue: $1" "${3:+ ($3)}"
    failures=$((failures + 1))
  fi
}

# --- the run: 50 tasks, each done with one new file; t07 and t33 write a file
# the check refuses (bad-*.txt), which only the second figure's check looks at.
mkdir -p "$state"
git init -q "$repo"
git -C "$repo" config user.name bench
git -C "$repo" config user.email bench@example.com
git -C "$repo" config commit.gpgsign false
git -C "$repo" config gc.auto 0
echo base >"$repo/README"
git -C "$repo" add .
git -C "$repo" commit -qm first
"$bin/vantry" --db "$db" run init --run "$run" --goal "measure the queue" >/dev/null
# t51..t55 stay undispatched, for the dispatches of the third figure.
for ((i = 1; i <= tasks + 5; i++)); do
  printf -v t 't%02d' "$i"
  "$bin/vantry" --db "$db" task add --run "$run" --task "$t" --title "task $i" --default-to backend >/dev/null
done
for ((i = 1; i <= tasks; i++)); do
  printf -v t 't%02d' "$i"
  thread=$("$bin/vantry" --db "$db" dispatch -q --run "$run" --task "$t" --repo-path "$repo" --strict-worktree)
  wt=$repo/.vantry/worktrees/$run/$t/attempt-1
  file="result-$t.txt"
  [[ $t == t07 || $t == t33 ]] && file="bad-$t.txt"
  printf 'result of task %d\n' "$i" >"$wt/$file"
  git -C "$wt" add "$file"
  git -C "$wt" commit -qm "add the result of $t"
  "$bin/inbox" --db "$db" claim --agent backend --thread "$thread" >/dev/null
  "$bin/inbox" --db "$db" "done" --agent backend --thread "$thread" --summary ok >/dev/null
done
"$bin/vantry" --db "$db" reconcile --run "$run" >/dev/null
tar -C "$work" -cf "$work/state.tar" state
restore() {
  rm -rf "$state"
  tar -C "$work" -xf "$work/state.tar"
}

green="sleep $sleep_s"
two_bad="sleep $sleep_s; if ls bad-*.txt >/dev/null 2>&1; then echo broken; exit 1; fi"

# land_once CHECK BATCH: wall microseconds, checks run, landed and failed
# counts, in one line.
land_once() {
  restore
  local start end out
  start=${EPOCHREALTIME/./}
  out=$("$bin/vantry" --db "$db" land --run "$run" --check "$1" --batch "$2" --on-failure report --json)
  end=${EPOCHREALTIME/./}
  python3 -c 'import json, sys
d = json.loads(sys.argv[1])["data"]
print(sys.argv[2], d["checks_run"], len(d["landed"]), len(d["failed"]))' "$out" "$((end - start))"
}

figure() {
  local label=$1 cmd=$2 max_checks=$3 budget=$4 want_landed=$5 want_failed=$6
  read -r q_us q_checks q_landed q_failed < <(land_once "$cmd" 50)
  read -r o_us o_checks o_landed o_failed < <(land_once "$cmd" 1)
  awk -v l="$label: queue vs one at a time" -v a="$q_us" -v b="$o_us" -v qc="$q_checks" -v oc="$o_checks" \
    -v budget="$budget" \
    'BEGIN { printf "%-60s ratio %.3f  (%.1f s vs %.1f s; %d checks vs %d)%s\n", l, a / b, a / 1e6, b / 1e6, qc, oc,
             (a > budget * b ? sprintf(" OVER BUDGET (%.2f)", budget) : "") }'
  check "$label: checks run by the queue ($q_checks) at most $max_checks" "$((q_checks <= max_checks ? 1 : 0))"
  check "$label: the queue landed $want_landed, failed $want_failed" \
    "$([[ $q_landed == "$want_landed" && $q_failed == "$want_failed" ]] && echo 1)" "$q_landed landed, $q_failed failed"
  check "$label: one at a time landed the same" \
    "$([[ $o_landed == "$q_landed" && $o_failed == "$q_failed" ]] && echo 1)" "$o_landed landed, $o_failed failed"
}

figure "all green" "$green" 2 0.1 50 0
figure "two results break the check" "$two_bad" 14 0.35 48 2

# --- dispatches during a check ------------------------------------------------
# Five dispatches while a land's check sleeps, against five with no land.
long=$(awk -v s="$sleep_s" "BEGIN { print s * 5 }")
dispatch_five() {
  local i t start took worst=0 total=0
  for ((i = tasks + 1; i <= tasks + 5; i++)); do
    printf -v t 't%02d' "$i"
    start=${EPOCHREALTIME/./}
    "$bin/vantry" --db "$db" dispatch -q --run "$run" --task "$t" --repo-path "$repo" --strict-worktree >/dev/null
    took=$((${EPOCHREALTIME/./} - start))
    total=$((total + took))
    ((took <= worst)) || worst=$took
  done
  echo "$total $worst"
}
restore
rm -f "$work/started"
"$bin/vantry" --db "$db" land --run "$run" --check "touch '$work/started'; sleep $long" >/dev/null 2>"$work/bg.err" &
land_pid=$!
while [[ ! -e $work/started ]] && kill -0 "$land_pid" 2>/dev/null; do sleep 0.05; done
read -r during_total during_worst < <(dispatch_five)
still_checking=0
kill -0 "$land_pid" 2>/dev/null && still_checking=1
bg_ok=1
wait "$land_pid" || bg_ok=0
restore
read -r idle_total idle_worst < <(dispatch_five)
awk -v l="dispatch during a land's check vs with no land" -v a="$during_total" -v b="$idle_total" \
  -v wa="$during_worst" -v wb="$idle_worst" \
  'BEGIN { printf "%-60s ratio %.2f  (%.1f ms vs %.1f ms per dispatch; longest %.1f ms vs %.1f ms)\n",
           l, a / b, a / 5e3, b / 5e3, wa / 1e3, wb / 1e3 }'
check "the five dispatches ended while the check still ran" "$still_checking"
check "the land beside them succeeded" "$bg_ok" "$(tail -n 1 "$work/bg.err")"
((failures == 0)) || exit 1

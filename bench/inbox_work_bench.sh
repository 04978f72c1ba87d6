#!/usr/bin/env bash
# inbox work, the runner:
# 1. its own cost per task (claim, prompt, start message, renewals, finish)
#    against the same stand-in run by hand with `inbox next` and `inbox done`,
#    on the same kind of thread (no code work), measured in one run;
# 2. the share of a core an idle runner uses (IDLE_SECONDS, 60 by default);
# 3. 20 runners on one SQLite file with 2-second tasks: no exit 50 and no
#    renewal lost (every thread done, each claimed once, none stopped).
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
inbox=$bin/inbox

tasks=${TASKS:-40}
seed() {  # seed DB N: N pending threads for bob, each an empty task
  "$inbox" --db "$1" init >/dev/null
  for ((i = 0; i < $2; i++)); do
    "$inbox" --db "$1" send --from lead --to bob --subject "t$i" --summary "t$i" >/dev/null
  done
}

# 1. Per-task cost.
seed "$work/runner.db" "$tasks"
seed "$work/hand.db" "$tasks"
start=$(date +%s%N)
"$inbox" --db "$work/runner.db" work --agent bob --exec true --max-tasks "$tasks" >/dev/null
runner_ns=$(($(date +%s%N) - start))
start=$(date +%s%N)
for ((i = 0; i < tasks; i++)); do
  t=$("$inbox" --db "$work/hand.db" next --agent bob)
  sh -c true </dev/null >>"$work/hand.log" 2>&1
  "$inbox" --db "$work/hand.db" done --agent bob --thread "$t" --summary "agent finished" >/dev/null
done
hand_ns=$(($(date +%s%N) - start))
awk -v a="$runner_ns" -v b="$hand_ns" -v n="$tasks" 'BEGIN {
  printf "%-60s ratio %.2f  (%.2f ms vs %.2f ms per task; the runner %+.2f ms)\n",
    "inbox work per task vs next + sh + done by hand", a / b, a / n / 1e6, b / n / 1e6, (a - b) / n / 1e6 }'

# 2. An idle runner's share of a core.
idle=${IDLE_SECONDS:-60}
"$inbox" --db "$work/idle.db" init >/dev/null
"$inbox" --db "$work/idle.db" work --agent nobody --exec true --idle-exit "$idle" >/dev/null 2>&1 &
pid=$!
sleep 1
ticks_before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep $((idle - 2))
ticks_after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
wait "$pid" || true
awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" -v s="$((idle - 2))" 'BEGIN {
  printf "%-60s %.3f%% of a core over %d s\n", "idle inbox work", 100 * t / hz / s, s }'

# 3. Twenty runners, 2-second tasks, 3-second leases (a renewal a second).
runners=20 each=3
"$inbox" --db "$work/many.db" init >/dev/null
for ((i = 0; i < runners * each; i++)); do
  "$inbox" --db "$work/many.db" send --from lead --to bob --subject "s$i" --summary "s$i" >/dev/null
done
pids=()
for ((r = 0; r < runners; r++)); do
  "$inbox" --db "$work/many.db" work --agent bob --exec 'sleep 2' --lease-seconds 3 --idle-exit 5 \
    >"$work/run$r.out" 2>"$work/run$r.err" &
  pids+=($!)
done
codes=()
for p in "${pids[@]}"; do
  code=0
  wait "$p" || code=$?
  codes+=("$code")
done
fifty=$(printf '%s\n' "${codes[@]}" | grep -c '^50$' || true)
stopped=$(cat "$work"/run*.out | grep -c '^stopped' || true)
done_count=$(sqlite3 "$work/many.db" "SELECT count(*) FROM threads WHERE status = 'done'")
twice=$(sqlite3 "$work/many.db" "SELECT count(*) FROM (SELECT thread_id FROM events WHERE event_type = 'thread_claimed'
  GROUP BY thread_id HAVING count(*) > 1)")
printf '%-60s %d/%d done, exit 50: %d, stopped: %d, claimed twice: %d\n' \
  "$runners runners, $((runners * each)) two-second tasks, one SQLite file" "$done_count" "$((runners * each))" \
  "$fifty" "$stopped" "$twice"

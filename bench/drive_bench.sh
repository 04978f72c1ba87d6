#!/usr/bin/env bash
# vantry drive with 20 local runners on 200 tasks of two seconds each: 20
# chains of 10 tasks, so that an ideal schedule of 20 workers takes 10
# levels of 2 s. Reports the leader's own CPU time per task (the drive
# process, not its runners or the commands it starts), the time from a
# task's last dependency landing to its dispatch, and the run's wall time
# against the ideal (budgets: 20 ms, 1 s median, 1.3).
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench \
  GIT_COMMITTER_EMAIL=bench@example.invalid
repo=$work/repo
git init -q "$repo" && git -C "$repo" commit -q --allow-empty -m start
chains=20 length=10 seconds=2
{
  echo '{"tasks": ['
  sep=""
  for ((c = 1; c <= chains; c++)); do
    for ((i = 1; i <= length; i++)); do
      dep=""
      ((i > 1)) && dep=", \"depends_on\": [\"c$c-$((i - 1))\"]"
      printf '%s  {"id": "c%d-%d", "title": "step %d of chain %d", "role": "dev", "code_work": "always"%s}\n' \
        "$sep" "$c" "$i" "$i" "$c" "$dep"
      sep=","
    done
  done
  echo ']}'
} > "$work/plan.json"
cat > "$work/agent.sh" <<A
#!/bin/sh
sleep $seconds
echo "\$INBOX_TASK" > "\$INBOX_TASK.txt"
A
chmod +x "$work/agent.sh"
db=$work/coord.db
"$bin/vantry" --db "$db" run init --run bench --goal "a big run" --plan "$work/plan.json" >/dev/null
cd "$repo"
start=$(date +%s%N)
"$bin/vantry" --db "$db" drive --run bench --workers 20 --exec "$work/agent.sh" --lease-seconds 30 >"$work/drive.log" &
pid=$!
ticks=0
while kill -0 "$pid" 2>/dev/null; do
  stat=$(cat "/proc/$pid/stat" 2>/dev/null || true)
  [[ -n $stat ]] && ticks=$(sed 's/^.*) //' <<< "$stat" | awk '{print $12 + $13}')
  sleep 0.2
done
wait "$pid"
end=$(date +%s%N)
hz=$(getconf CLK_TCK)
tasks=$((chains * length))
landed=$(sqlite3 "$db" "SELECT count(*) FROM attempt_landings WHERE state = 'landed'")
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
ideal=$((length * seconds))
awk -v t="$ticks" -v hz="$hz" -v n="$tasks" 'BEGIN { printf "drive: leader CPU per task %.1f ms (budget 20)\n", t / hz * 1000 / n }'
awk -v w="$wall" -v i="$ideal" 'BEGIN { printf "drive: wall %.1f s against an ideal %d s: ratio %.2f (budget 1.3)\n", w, i, w / i }'
sqlite3 "$db" "SELECT (julianday(d.created_at) - julianday(l.created_at)) * 86400000 FROM events d
  JOIN task_dependencies td ON td.run_id = d.run_id AND td.task_id = d.task_id
  JOIN events l ON l.run_id = d.run_id AND l.task_id = td.depends_on_task_id AND l.event_type = 'task_landed'
  WHERE d.event_type = 'task_dispatched' AND d.run_id = 'bench'" | sort -n |
  awk '{ v[NR] = $1 } END { if (NR) printf "drive: landed dependency to dispatch, median %.0f ms, worst %.0f ms (budget: median 1000)\n", v[int((NR + 1) / 2)], v[NR] }'
test "$landed" = "$tasks" && echo "drive: every one of the $tasks results landed once                ok" ||
  { echo "drive: $landed of $tasks results landed                FAILED"; exit 1; }

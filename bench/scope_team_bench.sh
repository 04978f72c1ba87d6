#!/usr/bin/env bash
# Write scopes in a team run: the same plan of 40 tasks driven by 8 local
# runners twice, once without declared paths and once with them. A fifth of
# the tasks come in pairs that change the same line of a shared file. Reports
# the results sent back for conflicts (budget with paths: none) and the wall
# time of the run with paths against the one without (budget 1.2).
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench \
  GIT_COMMITTER_EMAIL=bench@example.invalid
cat > "$work/agent.sh" <<'A'
#!/bin/sh
# A pair's two tasks write the same line of their shared file; every other
# task writes a file of its own.
sleep 1
case "$INBOX_TASK" in
  pair*) f="shared/${INBOX_TASK%-*}.txt" ;;
  *) f="own/$INBOX_TASK.txt" ;;
esac
mkdir -p "$(dirname "$f")"
echo "$INBOX_TASK" > "$f"
A
chmod +x "$work/agent.sh"

plan() {  # plan FILE WITH_PATHS
  {
    echo '{"tasks": ['
    sep=""
    for ((i = 1; i <= 4; i++)); do
      for side in a b; do
        paths=""
        [[ $2 == yes ]] && paths=", \"paths\": [\"shared/pair$i.txt\"]"
        printf '%s  {"id": "pair%d-%s", "title": "pair %d %s", "role": "dev", "code_work": "always"%s}\n' \
          "$sep" "$i" "$side" "$i" "$side" "$paths"
        sep=","
      done
    done
    for ((i = 1; i <= 32; i++)); do
      paths=""
      [[ $2 == yes ]] && paths=", \"paths\": [\"own/t$i.txt\"]"
      printf '%s  {"id": "t%d", "title": "task %d", "role": "dev", "code_work": "always"%s}\n' "$sep" "$i" "$i" "$paths"
    done
    echo ']}'
  } > "$1"
}

drive_once() {  # drive_once NAME WITH_PATHS: prints "conflicts seconds"
  local repo=$work/$1 db=$work/$1.db
  git init -q "$repo"
  mkdir -p "$repo/shared"
  for ((i = 1; i <= 4; i++)); do echo start > "$repo/shared/pair$i.txt"; done
  git -C "$repo" add -A && git -C "$repo" commit -q -m start
  plan "$work/$1.json" "$2"
  "$bin/vantry" --db "$db" run init --run team --goal "a team run" --plan "$work/$1.json" >/dev/null
  local start end
  start=$(date +%s%N)
  (cd "$repo" && "$bin/vantry" --db "$db" drive --run team --workers 8 --exec "$work/agent.sh" --lease-seconds 30 \
    --max-attempts 5 >"$work/$1.log")
  end=$(date +%s%N)
  echo "$(sqlite3 "$db" "SELECT count(*) FROM events WHERE event_type = 'task_land_failed'") $(((end - start) / 1000000))"
}

read -r without_conflicts without_ms < <(drive_once without no)
read -r with_conflicts with_ms < <(drive_once with yes)
echo "team run, 40 tasks, 8 runners: results sent back for conflicts: $without_conflicts without paths, $with_conflicts with them (budget with: 0)"
awk -v a="$with_ms" -v b="$without_ms" \
  'BEGIN { printf "team run: wall with paths %.1f s, without %.1f s: ratio %.2f (budget 1.2)\n", a / 1000, b / 1000, a / b }'
test "$with_conflicts" = 0 && echo "team run: no conflict when the paths are right                ok" ||
  { echo "team run: conflicts with declared paths                FAILED"; exit 1; }

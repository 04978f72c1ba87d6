#!/usr/bin/env bash
# A leader with 100 ready tasks: `vantry dispatch --ready` sending them all
# in one process, against 100 `vantry dispatch --task` commands, each side
# on a fresh copy of the same database (budget: 0.3). Plain tasks: the
# worktree side of a dispatch is measured in workspace_bench.sh.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tasks=100
template=$work/template.db
"$bin/vantry" --db "$template" run init --run r --goal "keep up" >/dev/null
for ((i = 1; i <= tasks; i++)); do
  "$bin/vantry" --db "$template" task add --run r --task "t$i" --title "task $i" --default-to w -q >/dev/null
done
db=$work/coord.db

fresh() { rm -f "$db" "$db-wal" "$db-shm"; cp "$template" "$db"; }
ours() {
  fresh
  "$bin/vantry" --db "$db" dispatch --run r --ready -q >/dev/null
}
theirs() {
  fresh
  for ((i = 1; i <= tasks; i++)); do "$bin/vantry" --db "$db" dispatch --run r --task "t$i" -q >/dev/null; done
}
compare "vantry dispatch --ready of $tasks tasks vs $tasks dispatch commands" 1 ours theirs 3
test "$(sqlite3 "$db" "SELECT count(*) FROM tasks WHERE status = 'dispatched'")" = "$tasks" &&
  echo "dispatch --ready: every task dispatched                     ok" ||
  { echo "dispatch --ready: every task dispatched                     FAILED"; exit 1; }

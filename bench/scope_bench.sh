#!/usr/bin/env bash
# Write scopes on a big run: `vantry ready` on a run of 2,000 ready tasks
# that all declare paths (a fifth of them one shared folder, 100 of them at
# work), against the same run without paths (budget: 1.5). The holds are
# decided when work is listed, from the globs; the readiness refresh itself
# does not change, so the list is what pays for them.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
tasks=2000
db=$work/coord.db
for run in plain scoped; do "$bin/vantry" --db "$db" run init --run "$run" --goal "a big run" >/dev/null; done
sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
INSERT INTO tasks (run_id, task_id, title, status, priority, created_at, updated_at)
SELECT r.run_id, 't' || i, 'task ' || i, CASE WHEN i <= 100 THEN 'dispatched' ELSE 'ready' END, 'normal',
       '2027-01-01T00:00:00Z', '2027-01-01T00:00:00Z'
FROM n, (SELECT 'plain' AS run_id UNION ALL SELECT 'scoped') AS r;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
INSERT INTO task_paths (run_id, task_id, glob, position, created_at)
SELECT 'scoped', 't' || i, CASE WHEN i % 5 = 0 THEN 'src/shared/**' ELSE 'src/mod' || i || '/**' END, 0,
       '2027-01-01T00:00:00Z' FROM n;
SQL
hold_open "$db"
holder=$!
ours() { "$bin/vantry" --db "$db" ready --run scoped >/dev/null; }
theirs() { "$bin/vantry" --db "$db" ready --run plain >/dev/null; }
compare "vantry ready, $tasks tasks with paths vs without" 20 ours theirs
held=$("$bin/vantry" --db "$db" ready --run scoped --limit 2000 | wc -l)
test "$held" -lt $((tasks - 100)) &&
  echo "vantry ready: tasks overlapping work in progress held back ($held listed)        ok" ||
  { echo "vantry ready: tasks overlapping work in progress held back    FAILED"; exit 1; }

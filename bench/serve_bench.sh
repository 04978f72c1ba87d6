#!/usr/bin/env bash
# The board (`vantry serve`): how long the page of a run of 2,000 tasks takes
# (target: under 100 ms), how soon an open page hears of another process's
# commit (target: within a second), the board's CPU share while idle with
# a page open (target: under 1% of a core), and agents' commands with the
# board open against the same commands without it (target: ratio ~1.00).
set -euo pipefail
export TZ=UTC
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
python=/usr/bin/python3
[[ -x $python ]] || python=python3

# A run of N tasks: a tree of dependencies (task i waits for task i/2), a
# third done, a third running with a claimed thread and an open lease, the
# rest planned or ready.
make_board_run() {
  local db=$1 n=$2
  "$bin/vantry" --db "$db" run init --run big --goal "A run of $n tasks" >/dev/null
  sqlite3 "$db" <<SQL
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO tasks SELECT 'big', 't' || i, 'Task number ' || i || ' <of the big run>', '',
  CASE i % 3 WHEN 0 THEN 'done' WHEN 1 THEN 'running' ELSE (CASE WHEN i % 2 = 0 THEN 'ready' ELSE 'planned' END) END,
  'w' || (i % 8), 'normal', '[]', CASE WHEN i % 3 < 2 THEN 1 END,
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO task_dependencies SELECT 'big', 't' || i, 't' || (i / 2) FROM k;
INSERT INTO threads SELECT 'thr_' || task_id, 'big', task_id, title, 'vantry', default_to,
  CASE status WHEN 'done' THEN 'done' ELSE 'in_progress' END, 'normal', NULL,
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM tasks WHERE run_id = 'big' AND latest_attempt_no = 1;
INSERT INTO task_attempts SELECT 'big', task_id, 1, default_to, 'thr_' || task_id, NULL, NULL, NULL, NULL, NULL,
  NULL, status, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM tasks WHERE run_id = 'big' AND latest_attempt_no = 1;
INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) SELECT 'thr_' || task_id, default_to, 'tok', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL
  FROM tasks WHERE run_id = 'big' AND status = 'running';
SQL
}

# start_board DB: the board on a free port, its URL in $url.
start_board() {
  "$bin/vantry" --db "$1" serve --listen 127.0.0.1:0 >"$work/board.out" 2>"$work/board.err" &
  board_pid=$!
  pids+=("$board_pid")
  for _ in $(seq 200); do
    url=$(head -1 "$work/board.out" 2>/dev/null || true)
    [[ $url == http* ]] && return 0
    sleep 0.05
  done
  echo "the board did not start: $(cat "$work/board.err")" >&2
  exit 1
}

# --- the page of a run of 2,000 tasks ----------------------------------------
db=$work/board.db
make_board_run "$db" 2000
start_board "$db"
curl -sf -o /dev/null "${url}runs/big"  # warm: the pool's first connection
times=()
for _ in $(seq 30); do times+=("$(curl -sf -o /dev/null -w '%{time_total}' "${url}runs/big")"); done
size=$(curl -sf "${url}runs/big" | wc -c)
printf '%s\n' "${times[@]}" | sort -n | awk -v size="$size" '
  { t[NR] = $1 * 1000 }
  END { printf "%-60s median %.1f ms, slowest %.1f ms (%d KiB; target < 100 ms)\n",
        "page of a run of 2,000 tasks", t[int((NR + 1) / 2)], t[NR], size / 1024 }'

# --- how soon an open page hears of a commit -----------------------------------
"$python" - "$url" "$bin/inbox" "$db" <<'PY'
import subprocess, sys, threading, time, urllib.request
url, inbox, db = sys.argv[1:4]
stream = urllib.request.urlopen(url + "events", timeout=30)
seen, lock = [], threading.Condition()
def read():
    for line in stream:
        if line.startswith(b"data: "):
            with lock:
                seen.append(time.monotonic()); lock.notify_all()
threading.Thread(target=read, daemon=True).start()
with lock:
    lock.wait_for(lambda: seen, timeout=30)
delays = []
for i in range(10):
    with lock:
        before = len(seen)
    start = time.monotonic()
    subprocess.run([inbox, "--db", db, "send", "--from", "lead", "--to", "w", "--subject", f"note {i}"],
                   check=True, stdout=subprocess.DEVNULL)
    with lock:
        lock.wait_for(lambda: len(seen) > before, timeout=30)
        delays.append((seen[before] - start) * 1000 if len(seen) > before else float("inf"))
    time.sleep(0.2)
delays.sort()
print("%-60s median %.0f ms, slowest %.0f ms (target < 1000 ms)" %
      ("event after another process's commit (incl. the command)", delays[len(delays) // 2], delays[-1]))
PY

# --- the board's CPU while idle with a page open -------------------------------
curl -sN "${url}events" >/dev/null &
pids+=($!)
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$board_pid/stat"; }
t0=$(ticks)
sleep 20
t1=$(ticks)
awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%-60s %.2f%% of a core (target < 1%%)\n", "board idle for 20 s with a page open", t / hz / 20 * 100 }'

# --- agents' commands with the board open ---------------------------------------
# Two copies of one database: the board (with a page open, refreshing on
# every commit) follows one; the other has no board.
mkdir -p "$work/with" "$work/without"
make_board_run "$work/with/coord.db" 2000
cp "$work/with/coord.db" "$work/without/coord.db"
start_board "$work/with/coord.db"
"$python" - "$url" <<'PY' &
import sys, urllib.request
url = sys.argv[1]
for line in urllib.request.urlopen(url + "events", timeout=3600):
    if line.startswith(b"data: "):
        urllib.request.urlopen(url + "runs/big", timeout=60).read()
PY
pids+=($!)
sleep 1
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
sent=0
agent_with() {
  sent=$((sent + 1))
  "$bin/inbox" --db "$work/with/coord.db" send --from lead --to w --subject "s$sent" >/dev/null
  "$bin/vantry" --db "$work/with/coord.db" status --run big >/dev/null
}
agent_without() {
  sent=$((sent + 1))
  "$bin/inbox" --db "$work/without/coord.db" send --from lead --to w --subject "s$sent" >/dev/null
  "$bin/vantry" --db "$work/without/coord.db" status --run big >/dev/null
}
compare "send + status, board open (refreshing) / no board" 10 agent_with agent_without 3
# Memory of the board once warm, and after 200 more commits that an open
# page follows: it must not grow with the changes a page sees.
rss_warm=$(rss "$board_pid")
for i in $(seq 200); do
  "$bin/inbox" --db "$work/with/coord.db" send --from lead --to w --subject "m$i" >/dev/null
done
sleep 2
printf '%-60s %d KiB warm, %d KiB after 200 more commits\n' \
  "board's memory with a page open, refreshing on each commit" "$rss_warm" "$(rss "$board_pid")"

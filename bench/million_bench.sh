#!/usr/bin/env bash
# Every command's cost against how much history the database holds: each
# command on a database filled by million_fill.py (1,000,000 messages over
# 100,000 threads, 200,000 artifacts, 1,000 finished runs of 50 tasks and
# their events) against the same command on an empty one (target: within
# 1.5). Both databases get the same small live state to work on: a run
# "probe" of three tasks and one open thread. MILLION_SCALE divides the
# history (default 1: the full million).
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
scale=${MILLION_SCALE:-1}

big=$work/big.db
empty=$work/empty.db
"$bin/inbox" --db "$big" init >/dev/null
"$bin/inbox" --db "$empty" init >/dev/null
python3 "$(dirname "$0")/million_fill.py" "$big" "$scale" | sed 's/^/history: /'

# The live state both databases share.
probe() {
  local db=$1
  "$bin/vantry" --db "$db" run init --run probe --goal "Probe" -q >/dev/null
  "$bin/vantry" --db "$db" task add --run probe --task p1 --title "First" --default-to pw -q >/dev/null
  "$bin/vantry" --db "$db" task add --run probe --task p2 --title "Second" --default-to pw --depends-on p1 -q >/dev/null
  "$bin/vantry" --db "$db" task add --run probe --task p3 --title "Third" --default-to pw -q >/dev/null
  "$bin/vantry" --db "$db" dispatch --run probe --task p1 -q >/dev/null
  "$bin/inbox" --db "$db" send --agent a0 --to b0 --subject "Open question" --body "What now?" -q
}
probe "$empty" >"$work/empty.thread"
probe "$big" >"$work/big.thread"

fresh_name=0
# run_on DB ARGS...: the command with the database's own open thread in place
# of THREAD, and a fresh name in place of NEW.
run_on() {
  local db=$1 thread
  shift
  thread=$(<"$work/$(basename "$db" .db).thread")
  fresh_name=$((fresh_name + 1))
  local args=("${@//THREAD/$thread}")
  args=("${args[@]//NEW/new$fresh_name}")
  "${args[0]}" --db "$db" "${args[@]:1}"
}

failed=0
measure() {
  local label=$1
  shift
  local cmd=("$@")
  # Exit 10 (nothing to report) counts as done, as the check below allows.
  ours() { run_on "$big" "${cmd[@]}" || true; }
  theirs() { run_on "$empty" "${cmd[@]}" || true; }
  local code
  for db in "$big" "$empty"; do
    code=0
    run_on "$db" "${cmd[@]}" >/dev/null 2>&1 || code=$?
    if [ "$code" -ne 0 ] && [ "$code" -ne 10 ]; then
      echo "million: $label fails on $(basename "$db") (exit $code)   FAILED"
      failed=1
      return
    fi
  done
  compare "$label at a million vs empty" 20 ours theirs 3
}

i=$bin/inbox
v=$bin/vantry
measure "inbox send" "$i" send --agent a1 --to b1 --subject NEW --body text -q
measure "inbox show" "$i" show --thread THREAD
measure "inbox fetch" "$i" fetch --agent b0
measure "inbox list --agent b1 --limit 20" "$i" list --agent b1 --limit 20
measure "inbox list --status done --limit 20" "$i" list --status done --limit 20
measure "inbox list --created-by a1 --limit 20" "$i" list --created-by a1 --limit 20
measure "inbox next" "$i" next --agent b0
measure "inbox reply" "$i" reply --agent a0 --to b0 --thread THREAD --summary more --body more
measure "inbox wait-reply (an answer waiting)" "$i" wait-reply --agent b0 --thread THREAD --timeout-seconds 5
measure "vantry run init" "$v" run init --run NEW --goal g -q
measure "vantry task add" "$v" task add --run probe --task NEW --title t --default-to pw -q
measure "vantry ready" "$v" ready --run probe
measure "vantry status" "$v" status --run probe
measure "vantry graph" "$v" graph --run probe
measure "vantry why" "$v" why --run probe --task p2
measure "vantry reconcile" "$v" reconcile --run probe
measure "vantry stalled" "$v" stalled --run probe
measure "vantry run show" "$v" run show --run probe
measure "vantry wait (an event waiting)" "$v" wait --run probe --after-event 0 --timeout-seconds 5
exit "$failed"

#!/usr/bin/env bash
# The board (`vantry serve`) on PostgreSQL while its server is down: the
# board's CPU share over 10 s of the outage with four pages open (target:
# under 5% of a core; it spun a whole core before it learnt to pause), and
# that once the server is back the pages are told so and a request is
# answered again (200) without restarting the board. Starts a throwaway
# cluster (scripts/pg_cluster.sh) and stops it on exit.
#   bash bench/serve_outage_bench.sh BUILD_DIR
set -euo pipefail
export TZ=UTC
bin=$1
here=$(cd "$(dirname "$0")" && pwd)

if ! ls -d /usr/lib/postgresql/*/bin >/dev/null 2>&1 || ! command -v curl >/dev/null; then
  echo "serve outage bench: skipped (no PostgreSQL server or curl installed; scripts/setup.sh installs them)"
  exit 0
fi
psql_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql

work=$(mktemp -d)
# The cluster's folder must be reachable by the server's user, so not inside
# the private $work.
pgdir=$(mktemp -d /tmp/coord-pg-outage.XXXXXX)
cleanup() {
  # shellcheck disable=SC2046 # one pid a word
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  bash "$here/../scripts/pg_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! bash "$here/../scripts/pg_cluster.sh" start "$pgdir" >"$work/cluster.log" 2>&1; then
  echo "serve outage bench: skipped, the test cluster did not start: $(tail -n 3 "$work/cluster.log" | tr '\n' ' ')"
  exit 0
fi
port=$(sed -n 's/^COORD_TEST_PG_PORT=//p' "$work/cluster.log")
"$psql_bin" -X -q -h "$pgdir" -p "$port" -d postgres \
  -c "CREATE DATABASE outage TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'" >/dev/null
db="postgresql:///outage?host=$pgdir&port=$port"
"$bin/vantry" --db "$db" run init --run r --goal "through an outage" >/dev/null
"$bin/vantry" --db "$db" task add --run r --task a --title A --default-to w >/dev/null

"$bin/vantry" --db "$db" serve --listen 127.0.0.1:0 >"$work/board.out" 2>"$work/board.err" &
board_pid=$!
url=""
for _ in $(seq 200); do
  url=$(head -1 "$work/board.out" 2>/dev/null || true)
  [[ $url == http* ]] && break
  sleep 0.05
done
[[ $url == http* ]] || { echo "the board did not start: $(cat "$work/board.err")" >&2; exit 1; }
for i in 1 2 3 4; do
  curl -sN "${url}events?since=0" >"$work/page$i" &
done
status() { curl -s -o /dev/null -w '%{http_code}' "${url}api/runs/r"; }
before=$(status)

bash "$here/../scripts/pg_cluster.sh" stop-server "$pgdir"
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$board_pid/stat"; }
t0=$(ticks)
sleep 10
t1=$(ticks)
during=$(status)
awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%-60s %.2f%% of a core (target < 5%%)\n", "board for 10 s while its server is down, 4 pages open", t / hz / 10 * 100 }'

bash "$here/../scripts/pg_cluster.sh" start-server "$pgdir"
for _ in $(seq 200); do
  grep -q "data: live" "$work/page1" && break
  sleep 0.05
done
after=$(status)
told=$(grep -l "data: reconnecting" "$work"/page* | wc -l || true)
back=$(grep -l "data: live" "$work"/page* | wc -l || true)
echo "requests before / during / after the outage: $before / $during / $after (want 200 / 503 / 200)"
echo "pages told it was reconnecting: $told of 4; told it was live again: $back of 4"

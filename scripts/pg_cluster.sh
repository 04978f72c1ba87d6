#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, and a PgBouncer in front of
# it in transaction mode, both on Unix sockets in one temporary folder (no
# TCP), run as an unprivileged user.
#
#   scripts/pg_cluster.sh start DIR   prints the variables the tests read:
#                                     COORD_TEST_PG_HOST, COORD_TEST_PG_PORT (the server),
#                                     COORD_TEST_PG_BOUNCER_PORT
#   scripts/pg_cluster.sh stop DIR    stops both and removes DIR
#   scripts/pg_cluster.sh stop-server DIR / start-server DIR
#                                     an outage of the server alone, for the test
#                                     that restarts it in the middle of a run
#
# The server keeps no data across a power cut (fsync off): the tests kill
# clients, never the machine.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "no PostgreSQL server installed (scripts/setup.sh installs it)" >&2; exit 1; }
port=54329
bouncer_port=64329
server_options="-k $dir -c listen_addresses= -p $port -c fsync=off -c full_page_writes=off -c max_connections=600"

# Run as the folder's owner: PostgreSQL and PgBouncer refuse to run as root.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    user=$(id -un)
    as_owner "$bin/initdb" -D "$dir/data" -U "$user" --auth=trust --encoding=UTF8 --locale=C --no-sync \
      > "$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "$server_options" \
      start > /dev/null || { cat "$dir/server.log" >&2; exit 1; }
    cat > "$dir/pgbouncer.ini" <<EOF
[databases]
* = host=$dir port=$port
[pgbouncer]
listen_addr =
listen_port = $bouncer_port
unix_socket_dir = $dir
pool_mode = transaction
auth_type = trust
auth_file = $dir/users.txt
max_client_conn = 2000
default_pool_size = 40
max_db_connections = 40
; every test has a database of its own: its server connections go soon
server_idle_timeout = 5
ignore_startup_parameters = extra_float_digits
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
    echo "\"$user\" \"\"" > "$dir/users.txt"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pgbouncer.ini" "$dir/users.txt"
    as_owner pgbouncer -d -q "$dir/pgbouncer.ini" || { cat "$dir/pgbouncer.log" >&2; exit 1; }
    for _ in $(seq 100); do [ -S "$dir/.s.PGSQL.$bouncer_port" ] && break; sleep 0.1; done
    echo "COORD_TEST_PG_HOST=$dir"
    echo "COORD_TEST_PG_PORT=$port"
    echo "COORD_TEST_PG_BOUNCER_PORT=$bouncer_port"
    ;;
  stop-server)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop > /dev/null
    ;;
  start-server)
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "$server_options" \
      start > /dev/null
    ;;
  stop)
    if [ -f "$dir/pgbouncer.pid" ]; then kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true; fi
    if [ -d "$dir/data" ]; then as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop > /dev/null 2>&1 || true; fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

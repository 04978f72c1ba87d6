#!/usr/bin/env bash
# What a short command costs before it does anything, against floors that do
# the least a command can do:
#   - `inbox --version` and `vantry --version` against a C++ program linked
#     with SQLite alone that prints SQLite's version (target 1.30 for inbox);
#   - `inbox send` against the sqlite3 shell doing the same three inserts in
#     one IMMEDIATE transaction (target 1.10);
#   - `inbox init` on an existing database against the shell opening it with
#     the same three settings (target 1.30).
# A ratio over its target is marked OVER BUDGET. The libraries each program
# loads at start-up are listed first: a command on a SQLite file must not
# load libpq (or the TLS and Kerberos libraries it brings).
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/floor.cc" <<'CC'
#include <sqlite3.h>
#include <iostream>
int main() { std::cout << "floor version " << sqlite3_libversion() << "\n"; }
CC
c++ -O2 -o "$work/floor" "$work/floor.cc" -lsqlite3

loaded() { LD_DEBUG=libs "$@" 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | xargs -n1 basename | sort | tr '\n' ' '; }
echo "loaded by inbox --version:  $(loaded "$bin/inbox" --version)"
echo "loaded by vantry --version: $(loaded "$bin/vantry" --version)"
echo "loaded by the floor:        $(loaded "$work/floor")"

inbox_version() { "$bin/inbox" --version; }
vantry_version() { "$bin/vantry" --version; }
floor() { "$work/floor"; }
budget=1.30 compare "inbox --version vs C++ program linked with SQLite alone" 300 inbox_version floor
compare "vantry --version vs C++ program linked with SQLite alone" 300 vantry_version floor

db=$work/coord.db
"$bin/inbox" --db "$db" init >/dev/null
send() { "$bin/inbox" --db "$db" send --from alice --to bob --subject "Fix login"; }
theirs_send() { shell_send "$db"; }
send >/dev/null && theirs_send >/dev/null  # both sides must work: compare hides their output
budget=1.10 compare "inbox send vs sqlite3 shell, same three inserts" 100 send theirs_send

init() { "$bin/inbox" --db "$db" init; }
shell_open() { sqlite3 "$db" "PRAGMA foreign_keys = ON;" "PRAGMA journal_mode = WAL;" "PRAGMA busy_timeout = 5000;"; }
budget=1.30 compare "inbox init (existing db) vs sqlite3 shell with the pragmas" 200 init shell_open

#!/usr/bin/env bash
# `inbox init` on an existing database against the sqlite3 shell opening the
# same file with the same three settings.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/coord.db
"$bin/inbox" --db "$db" init >/dev/null

ours() { "$bin/inbox" --db "$db" init; }
theirs() { sqlite3 "$db" "PRAGMA foreign_keys = ON;" "PRAGMA journal_mode = WAL;" "PRAGMA busy_timeout = 5000;"; }
compare "inbox init (existing db) vs sqlite3 shell with the pragmas" 200 ours theirs

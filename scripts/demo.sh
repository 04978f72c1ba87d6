#!/usr/bin/env bash
# Installs what is missing, builds, and shows the programs at work on a
# scratch database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
bin=$PWD/build/dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/coord.db
run() { echo "\$ $*"; "$@"; echo; }

run "$bin/inbox" --db "$db" init
run "$bin/inbox" --help
run "$bin/vantry" --help

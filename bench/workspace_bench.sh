#!/usr/bin/env bash
# `vantry dispatch` of a code task (the attempt gets its own worktree) against
# a shell running the same five git commands directly. The difference is what
# dispatch adds around git: process start, database work and bookkeeping.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
db=$work/coord.db
git init -q "$repo"
echo hello >"$repo/README"
git -C "$repo" add README
git -C "$repo" -c user.name=b -c user.email=b@b -c commit.gpgsign=false commit -qm first

n=20 rounds=5
# One ready code task per timed dispatch, the warm-up and the probe.
prepare_tasks() {
  "$bin/vantry" --db "$db" run init --run bench --goal "measure dispatch" &&
    for ((i = 0; i <= n * rounds + 1; i++)); do
      "$bin/vantry" --db "$db" task add --run bench --task "T$i" --title "task $i" --default-to backend \
        --acceptance-json '{"writes_code":true}' || return 1
    done &&
    "$bin/vantry" --db "$db" dispatch --run bench --task T0 --repo-path "$repo"
}
if ! prepare_tasks >/dev/null 2>&1; then
  echo "workspace: skipped, vantry run init / task add / dispatch are not available in this build"
  exit 0
fi

next=1
ours() {
  "$bin/vantry" --db "$db" dispatch --run bench --task "T$next" --repo-path "$repo"
  next=$((next + 1))
}
plain=0
theirs() {
  plain=$((plain + 1))
  git -C "$repo" rev-parse --show-toplevel
  git -C "$repo" rev-parse --path-format=absolute --git-common-dir
  git -C "$repo" status --porcelain
  local head
  head=$(git -C "$repo" rev-parse --verify 'HEAD^{commit}')
  git -C "$repo" worktree add -b "plain/$plain" "$repo/.vantry/worktrees/plain/$plain" "$head"
}
compare "vantry dispatch with worktree vs the same git commands from a shell" "$n" ours theirs "$rounds"

#!/bin/sh
# The demo's stand-in for a coding agent, run by `inbox work` in each task's
# worktree: it writes the piece of the small calculator its task names and
# leaves the commit to the runner. One task fails its first attempt, one
# asks a question and waits for the answer.
set -eu
case "$INBOX_TASK" in
  add|sub|mul|div)
    op=$(printf '%s' "$INBOX_TASK")
    case "$op" in add) sym='+' ;; sub) sym='-' ;; mul) sym='*' ;; div) sym='/' ;; esac
    printf '%s() { echo $(( $1 %s $2 )); }\n' "$op" "$sym" > "lib/$op.sh" ;;
  pow)
    # The first try crashes; the runner reports it and the leader retries.
    if [ "$INBOX_ATTEMPT" = 1 ]; then echo "pow: segmentation fault (pretend)"; exit 1; fi
    printf 'pow() { r=1; i=0; while [ $i -lt $2 ]; do r=$((r * $1)); i=$((i + 1)); done; echo $r; }\n' > lib/pow.sh ;;
  mod)
    inbox update --thread "$INBOX_THREAD" --status blocked --summary "Should mod of a negative number be negative?" >/dev/null
    inbox wait-reply --thread "$INBOX_THREAD" --keep-lease --timeout-seconds 120 >/dev/null
    printf 'mod() { echo $(( $1 %% $2 )); }\n' > lib/mod.sh ;;
  version-a|version-b)
    # Both change the same line: the second to land conflicts, goes back,
    # and its next attempt starts from the landed work.
    printf 'VERSION=1.1 # %s\n' "$INBOX_TASK" > VERSION ;;
  tests)
    cat > test.sh <<'T'
#!/bin/sh
set -e
for f in lib/*.sh; do . "./$f"; done
[ "$(add 2 3)" = 5 ] && [ "$(sub 5 3)" = 2 ] && [ "$(mul 4 3)" = 12 ] && [ "$(div 9 3)" = 3 ]
[ "$(pow 2 10)" = 1024 ] && [ "$(mod 7 3)" = 1 ]
echo "all tests pass"
T
    chmod +x test.sh ;;
  readme) printf '# calc\n\nA calculator in shell functions: add, sub, mul, div, pow, mod.\n' > README.md ;;
  gitignore) printf '*~\n*.swp\n' > .gitignore ;;
  license) printf 'Public domain.\n' > LICENSE ;;
  *) echo "demo agent: nothing to do for $INBOX_TASK" ;;
esac

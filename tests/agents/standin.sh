#!/bin/sh
# A stand-in for a coding agent, for the tests and the demo of `inbox work`.
# It reads the prompt file the runner wrote ($INBOX_PROMPT_FILE) and follows
# the lines of its "## Instructions" section, one instruction a line:
#   write FILE TEXT   write TEXT (and a line break) to FILE in the working directory
#   commit            commit everything with the message "standin: <task>"
#   ask QUESTION      mark the thread blocked with the question, wait for the answer,
#                     and write the answer's summary to ANSWER.txt
#   progress TEXT     report progress
#   sleep N           sleep N seconds
#   hang              sleep until killed (in a child, as real agents run tools)
#   fail N            exit with status N
# Anything else is ignored. It prints what it does, so its log shows it.
set -eu
: "${INBOX_PROMPT_FILE:?INBOX_PROMPT_FILE is not set}"
inbox_bin=${INBOX_BIN:-inbox}

sed -n '/^## Instructions$/,/^## /p' "$INBOX_PROMPT_FILE" | sed '1d;/^## /d' > .standin-steps.$$ 2>/dev/null || true
steps=$(cat .standin-steps.$$); rm -f .standin-steps.$$

printf '%s\n' "$steps" | while IFS= read -r line; do
  verb=${line%% *}
  rest=${line#"$verb"}; rest=${rest# }
  case "$verb" in
    write)
      file=${rest%% *}; text=${rest#"$file"}; text=${text# }
      mkdir -p "$(dirname "$file")"
      printf '%s\n' "$text" > "$file"
      echo "standin: wrote $file" ;;
    commit)
      git add -A
      git -c user.name=standin -c user.email=standin@example.invalid commit -q -m "standin: ${INBOX_TASK:-work}"
      echo "standin: committed" ;;
    ask)
      "$inbox_bin" update --thread "$INBOX_THREAD" --status blocked --summary "$rest" >/dev/null
      echo "standin: asked $rest"
      "$inbox_bin" wait-reply --thread "$INBOX_THREAD" --keep-lease --json > .standin-answer.json
      sed -n 's/^ *"summary": "\(.*\)",\{0,1\}$/\1/p' .standin-answer.json | tail -n 1 > ANSWER.txt
      rm -f .standin-answer.json
      echo "standin: answered $(cat ANSWER.txt)" ;;
    progress)
      "$inbox_bin" update --thread "$INBOX_THREAD" --status in_progress --summary "$rest" >/dev/null
      echo "standin: progress $rest" ;;
    sleep)
      sleep "$rest" ;;
    hang)
      echo "standin: hanging"
      sleep 100000 &
      wait ;;
    fail)
      echo "standin: failing with $rest"
      exit "$rest" ;;
  esac
done

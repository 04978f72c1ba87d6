// drive: the leader's loop as one command. It starts the local runners the
// run needs, dispatches ready work to them, lands results in batches beside
// the loop, retries, rescues and answers, and tells a person what only a
// person can move.
#include "cli/vantry/commands.h"
#include "cli/vantry/drive_loop.h"
#include "store/vantry/vantry_store.h"
#include "workspace/git.h"

namespace cli::vantry {

// Declares the flags and checks them; the loop itself is in Drive. The flag checks come before the
// database is opened, so a bad flag is refused before any runner, dispatch or land starts.
std::unique_ptr<Command> NewDriveCommand() {
  auto cmd = std::make_unique<Command>("drive", "Run a run to its end: runners, dispatch, landing, retries, a person when needed");
  // Its steps are commands of their own, each declared; a drive started
  // again picks up from the database.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID")
      .String("workers",
              "Local inbox work runners: a number for runners that take every task, or ROLE=N,... for runners of "
              "the tasks' --default-to roles; 0 starts none (runners elsewhere take the work)",
              "1")
      .Text("exec", "The agent command each runner runs on a task (inbox work --exec)")
      .Text("check", "The land's check, run on each batch of results (vantry land --check)")
      .Int("batch", "At most this many results in one landing batch (vantry land --batch)")
      .Int("max-attempts", "Attempts of a task in all, the first included, before a person is asked", 3)
      .Text("notify", "A command told of everything that waits for a person, one JSON object on its standard input")
      .Text("answer-exec", "A command that answers a worker's question: the question as JSON on standard input, the "
                           "answer on standard output")
      .String("until", "Stop when every task has landed, or as soon as nothing can move without a person", "landed")
      .Choices("until", {"landed", "idle"}, ChoiceRule::One)
      .Int("lease-seconds", "The runners' lease (inbox work --lease-seconds)")
      .Examples(
          "# three local agents on every task, the test suite as the landing check\n"
          "vantry drive --run R1 --workers 3 --exec 'my-agent --non-interactive --prompt-file \"$INBOX_PROMPT_FILE\"' \\\n"
          "  --check 'make test' --notify 'notify-send \"vantry\" \"$(cat)\"'\n"
          "# runners per role, stopping when a person is needed\n"
          "vantry drive --run R1 --workers backend=3,frontend=2 --exec ./agent.sh --until idle");
  cmd->action = [](Invocation& inv) -> Status {
    DriveOptions o;
    // Trimmed before the test, so an id of blanks alone is refused too, and the later steps use
    // the trimmed form.
    o.run_id = std::string(TrimSpace(inv.String("run")));
    if (o.run_id.empty()) return Fail(InvalidInputError("run id is required"));
    TRY_ASSIGN(o.pools, ParseWorkers(inv.String("workers"), o.run_id));
    o.exec = inv.String("exec");
    // The agent command is needed only when this drive starts runners, so it can be left out when
    // there are no pools.
    if (!o.pools.empty() && IsBlank(o.exec))
      return Fail(InvalidInputError("--exec is required: the agent command the runners run (or --workers 0)"));
    o.check = inv.String("check");
    // Changed separates a flag given blank from one left out: a blank --check is refused, while
    // without the flag the land is started with no --check at all.
    if (inv.Changed("check") && IsBlank(o.check)) return Fail(InvalidInputError("--check needs a command"));
    // Zero passes and means no limit is handed on: the land gets --batch only when the value is
    // above zero.
    if (inv.Int("batch") < 0) return Fail(InvalidInputError("--batch must be a positive number"));
    o.batch = inv.Int("batch");
    // The first attempt counts, so 1 means no retries; with 3, a task whose third attempt fails
    // goes to a person.
    if (inv.Int("max-attempts") < 1) return Fail(InvalidInputError("--max-attempts must be 1 or more"));
    o.max_attempts = inv.Int("max-attempts");
    o.notify = inv.String("notify");
    o.answer_exec = inv.String("answer-exec");
    if (inv.Changed("notify") && IsBlank(o.notify)) return Fail(InvalidInputError("--notify needs a command"));
    if (inv.Changed("answer-exec") && IsBlank(o.answer_exec))
      return Fail(InvalidInputError("--answer-exec needs a command"));
    // Choices has already limited the value to landed or idle, so one comparison settles it.
    o.until_idle = inv.String("until") == "idle";
    // A lease left out must pass, so small values are refused only when typed: 2 fails, 3 is
    // accepted, and a negative number always fails.
    if (inv.Int("lease-seconds") < 0 || (inv.Changed("lease-seconds") && inv.Int("lease-seconds") < 3))
      return Fail(InvalidInputError("--lease-seconds must be at least 3"));
    o.lease_seconds = inv.Int("lease-seconds");
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    // The loop passes this on as --db to the vantry and inbox commands it starts, so they work on
    // the same database as the drive.
    o.db_target = inv.db_target();
    TRY_ASSIGN(const int code, Drive(inv, db, o));
    // Drive returns 10 when it stops idle, which becomes an error here so that a script notices.
    // It returns 0 both when every task has landed and when a signal stopped it, so success alone
    // does not prove the run is finished.
    if (code == 10) return Fail(NoMatchingWorkError("run " + o.run_id + " waits for a person"));
    return {};
  };
  return cmd;
}

}  // namespace cli::vantry

// `vantry notify`: runs a command of the user's once for each thing of a
// run that needs a person (a question, a failure, a result that could not
// land, stalled work, the run done), with the thing as one JSON object on
// the command's standard input.
#include "base/poll.h"
#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "report/notifier.h"
#include "store/vantry/notify.h"

namespace cli::vantry {

// The flags are declared here, and the action works in a fixed order: check the input, fill the
// notifier's options, open the database, run, then report the totals. A bad flag therefore fails
// before the database is opened.
std::unique_ptr<Command> NewNotifyCommand() {
  auto cmd = std::make_unique<Command>("notify", "Run a command for each thing of a run that needs a person");
  // Its cursor and outbox are in the database: a run again goes on from them.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("run", "Run ID (without it, --follow follows every run from now on)")
      .String("exec", "Command run with sh -c once per thing, the thing as one JSON object on its standard input")
      .String("kinds", "Comma-separated kinds to tell of", "question,failed,land_failed,stalled,done")
      .Choices("kinds", store::kNotifyKinds, ChoiceRule::List)
      .String("board-url", "The board's address (vantry serve): each thing then links to its run's page")
      .String("name", "The notifier's name: a restart under the same name resumes where it stopped (default: the command)")
      .Bool("follow", "Keep going after the run is done (and, without --run, for every run)")
      .Int("exec-timeout-seconds", "Time limit of one run of the command", 60)
      .Examples(
          "# tell a chat channel of every question, failure and stall of run R1, until R1 is done\n"
          "vantry notify --run R1 --exec 'curl -sf -d @- https://chat.example/hook' --board-url http://127.0.0.1:7878/\n"
          "# only questions, for every run, for good\n"
          "vantry notify --follow --kinds question --exec 'notify-send \"$(jq -r .text)\"'");
  cmd->action = [](Invocation& inv) -> Status {
    const std::string run(TrimSpace(inv.String("run")));
    const std::string command(TrimSpace(inv.String("exec")));
    if (command.empty()) return Fail(InvalidInputError("--exec is required: the command that is told of each thing"));
    // The run was trimmed first, so `--run ' '` counts as no run and is refused unless --follow is
    // given.
    if (run.empty() && !inv.Bool("follow"))
      return Fail(InvalidInputError("--run is required unless --follow follows every run"));
    if (inv.Int("exec-timeout-seconds") < 1)
      return Fail(InvalidInputError("exec-timeout-seconds must be a positive number"));
    report::NotifierOptions options;
    options.run_id = run;
    options.command = command;
    options.board_url = std::string(TrimSpace(inv.String("board-url")));
    options.follow = inv.Bool("follow");
    options.command_limit = std::chrono::seconds(inv.Int("exec-timeout-seconds"));
    const std::string name(TrimSpace(inv.String("name")));
    // The name is what a restart resumes under. Without --name it is the command's own text, so
    // after an edit to that text the notifier no longer goes by the name it had; a fixed --name
    // lets the command change and still resume.
    options.name = name.empty() ? command : name;
    for (auto& kind : SplitCommaList(inv.String("kinds"))) options.kinds.insert(std::move(kind));
    // With no kind left there would be nothing to tell of, so this is an input error, still ahead
    // of the database.
    if (options.kinds.empty()) return Fail(InvalidInputError("--kinds names no kind"));

    TRY_ASSIGN(auto db, inv.OpenDatabase());
    report::Notifier notifier(db, options, inv.err());
    // The background context sets no deadline here, so this call lasts until the notifier itself
    // returns. On an error TRY leaves at once and no totals are emitted.
    TRY(notifier.Run(Context::Background()));
    const auto& totals = notifier.totals();
    protocol::Data data;
    data.SetString("run_id", run);
    data.SetInt("sent", totals.sent);
    data.SetInt("failed_tries", totals.failed_tries);
    data.SetInt("given_up", totals.given_up);
    data.SetInt("cursor", totals.cursor);
    // For run R1 with 3 sent and 1 given up, the text is "run R1 is finished: sent 3, gave up on
    // 1". Failed tries and the cursor are in the data only.
    return inv.Emit(data, "run " + run + " is finished: sent " + std::to_string(totals.sent) + ", gave up on " +
                              std::to_string(totals.given_up) + "\n");
  };
  return cmd;
}

}  // namespace cli::vantry

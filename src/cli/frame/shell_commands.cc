/*
 * Builds the commands a shell calls and hangs them on the given root. The script and manual page
 * actions walk up to the root when they run, so their output follows the tree as it stands then,
 * including commands added after these. The value lister works through the callback handed in, and
 * answers with empty success when it has nothing to offer, since its output feeds a Tab press.
 */
#include "cli/frame/shell_commands.h"

#include <unistd.h>

#include "cli/frame/completion.h"
#include "cli/frame/manpage.h"
#include "cli/frame/version.h"

namespace cli {
namespace {

// The strings come by value because the name is used three times here, while the examples are
// moved into the command.
std::unique_ptr<Command> NewScriptCommand(std::string shell_name, Shell shell, std::string examples) {
  auto cmd = std::make_unique<Command>(shell_name, "Print the " + shell_name + " completion script");
  cmd->lost_connection = LostConnection::RunAgain;  // prints a script; no database
  cmd->Examples(std::move(examples));
  // The shell is captured by value, as the action runs long after this function has returned.
  cmd->action = [shell](Invocation& inv) -> Status {
    return inv.Print(CompletionScript(*inv.command().Root(), shell));
  };
  return cmd;
}

}  // namespace

void AddShellCommands(Command& root, LiveCompleter live) {
  // This reference is only read while the example texts are built; no action captures it, so
  // nothing here depends on its lifetime later.
  const std::string& prog = root.name;
  auto completion = std::make_unique<Command>("completion", "Print a shell completion script");
  completion->lost_connection = LostConnection::RunAgain;
  completion->Add(NewScriptCommand("bash", Shell::Bash,
                                   "# this shell only\nsource <(" + prog + " completion bash)\n# every new shell\n" +
                                       prog + " completion bash > ~/.local/share/bash-completion/completions/" + prog));
  completion->Add(NewScriptCommand("zsh", Shell::Zsh,
                                   "# a directory of $fpath, before compinit runs\n" + prog +
                                       " completion zsh > \"${fpath[1]}/_" + prog + "\""));
  completion->Add(NewScriptCommand("fish", Shell::Fish,
                                   prog + " completion fish > ~/.config/fish/completions/" + prog + ".fish"));
  root.Add(std::move(completion));

  // Completion must stay quiet and must not create a database where the
  // person merely pressed Tab: no file, no values; no error is ever printed.
  auto complete = std::make_unique<Command>("__complete", "List live values for shell completion");
  complete->lost_connection = LostConnection::RunAgain;  // reads only
  complete->hidden = true;
  complete->String("values", "threads, runs or tasks").String("run", "Run of the tasks");
  // The callback is copied into the action, which outlives the parameter.
  complete->action = [live](Invocation& inv) -> Status {
    std::string kind = inv.String("values");
    // An unknown or missing kind becomes None instead of an error, so a mistyped request ends
    // quietly below.
    LiveValues which = kind == "threads" ? LiveValues::Threads
                       : kind == "runs"  ? LiveValues::Runs
                       : kind == "tasks" ? LiveValues::Tasks
                                         : LiveValues::None;
    // The file test comes before the callback runs, so a database that does not exist yet is never
    // opened from here. An empty callback is caught too; calling it would throw.
    if (which == LiveValues::None || !live || access(inv.db_target().c_str(), F_OK) != 0) return {};
    auto values = live(inv, which);
    if (!values) return {};
    std::string text;
    for (const auto& v : *values) {
      std::string description = TerminalSafe(v.description);
      // One line per value, with a tab before the description. TerminalSafe turns tabs and
      // newlines inside either part into spaces, so the only tab and line break are the ones added
      // here: "a\tb" with description "x" gives "a b", tab, "x".
      text += TerminalSafe(v.value) + "\t" + description + "\n";
    }
    return inv.Print(text);
  };
  root.Add(std::move(complete));

  auto manpage = std::make_unique<Command>("__manpage", "Print the manual page");
  manpage->lost_connection = LostConnection::RunAgain;
  manpage->hidden = true;
  manpage->action = [](Invocation& inv) -> Status {
    return inv.Print(ManPage(*inv.command().Root(), ProgramVersion()));
  };
  root.Add(std::move(manpage));
}

}  // namespace cli

/*
 * Assembles the inbox command tree and wraps its factory in a Program. NewRootCommand puts the
 * shared flags on the root, adds the commands, and then walks the finished tree to mark flags by
 * name with their environment variable, live values or file paths. For the live values the shell
 * commands are given LiveInboxValues, which asks the store for threads.
 */
#include "base/strings.h"
#include "cli/frame/shell_commands.h"
#include "cli/frame/where.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/guide.h"
#include "report/error_code.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {
namespace {

// Live values and file paths for the shells and the agent's variable, by flag name (each
// command declares its own fixed vocabularies).
void DescribeFlagValues(Command& root) {
  // Both lists are walked because `agent` is a persistent flag of the root and also an own flag of
  // commands such as `renew`. The match is by name alone, so a new command's `thread` flag is
  // covered without further code, whatever it means there.
  ForEachCommand(root, [](Command& c) {
    for (auto* list : {&c.flags, &c.persistent_flags})
      for (auto& f : *list) {
        if (f.name == "agent") f.env = kAgentEnv;
        if (f.name == "thread") f.live = LiveValues::Threads;
        if (f.name == "body-file" || f.name == "artifact") f.file_path = true;
      }
  });
}

// Recent threads first, with their status and subject as the description.
Result<std::vector<LiveValue>> LiveInboxValues(Invocation& inv, LiveValues kind) {
  std::vector<LiveValue> out;
  // A kind with no values here gives an empty list, not an error, and the database is not opened
  // for it.
  if (kind != LiveValues::Threads) return out;
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::InboxStore inbox(db);
  store::ListInput input;
  // Only the limit is set, so neither agent nor status narrows the threads that are offered.
  input.limit = 200;
  TRY_ASSIGN(auto threads, inbox.ListThreads(input));
  for (const auto& t : threads) out.push_back({t.thread_id, t.status + ": " + t.subject});
  return out;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("inbox", "Worker-facing durable coordination bus");
  root->long_help =
      "inbox is the workers' side of a team of agents sharing one SQLite file: threads of directed "
      "messages, per-agent read cursors, time-limited leases on pending work, progress, questions, "
      "answers and results, file attachments, and blocking waits. vantry(1), the leader's scheduler, "
      "writes its task dispatches into the same threads.";
  AddDatabaseFlags(*root);
  FlagSpec agent;
  agent.name = "agent";
  agent.help = "Agent identity";
  // `send`, `reply`, `show` and `wait-reply` declare no `agent` flag of their own and read this
  // one.
  root->persistent_flags.push_back(agent);
  AddTerminalFlags(*root);
  root->Add(NewInitCommand());
  root->Add(NewSendCommand());
  root->Add(NewFetchCommand());
  root->Add(NewClaimCommand());
  root->Add(NewRenewCommand());
  root->Add(NewNextCommand());
  root->Add(NewUpdateCommand());
  root->Add(NewReplyCommand());
  root->Add(NewCompleteCommand("done"));
  root->Add(NewCompleteCommand("fail"));
  root->Add(NewCancelCommand());
  root->Add(NewListCommand());
  root->Add(NewWatchCommand());
  root->Add(NewWaitReplyCommand());
  root->Add(NewShowCommand());
  root->Add(NewPruneCommand());
  root->Add(NewWorkspaceCommand());
  root->Add(NewScopeCommand());
  root->Add(NewWorkCommand());
  root->Add(NewGuideCommand());
  root->Add(NewWhereCommand(root->name));
  AddShellCommands(*root, LiveInboxValues);
  // This has to follow the last Add: the flags of a command added later would miss the walk and
  // get no marks.
  DescribeFlagValues(*root);
  return root;
}

const Program& InboxProgram() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. It holds the factory's address, not a built tree.
  static const Program program{&NewRootCommand, std::string(report::kInboxLeaseConflictCode)};
  return program;
}

}  // namespace cli::inbox

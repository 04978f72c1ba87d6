#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/frame/database_location.h"
#include "cli/frame/shell_commands.h"
#include "cli/frame/where.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/guide.h"
#include "report/error_code.h"
#include "store/inbox/inbox_store.h"
#include "store/vantry/records.h"

namespace cli::inbox {
namespace {

// Inside a dispatched attempt's worktree (or below its top), the thread of
// that attempt; empty anywhere else, or when no database records it.
std::string ThreadOfWorktreeHere(const FlagValues& flags) {
  auto cwd = CurrentDirectory();
  if (!cwd) return "";
  // A linked worktree's top holds a .git file; the main one a directory.
  std::string top = CleanPath(*cwd);
  for (struct stat st {};; top = ParentDir(top)) {
    if (::lstat((top + "/.git").c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return "";
      break;
    }
    if (top == "/") return "";
  }
  const DatabaseLocation location = LocateDatabase(flags);
  if (!location.exists) return "";
  auto db = db::OpenDatabase(location.target, "inbox");
  if (!db) return "";
  auto attempt = store::FindAttemptHolding(*db, top, "");
  return attempt && *attempt ? (*attempt)->thread_id : "";
}

// Live values and file paths for the shells and the agent's variable, by flag name (each
// command declares its own fixed vocabularies).
void DescribeFlagValues(Command& root) {
  ForEachCommand(root, [](Command& c) {
    for (auto* list : {&c.flags, &c.persistent_flags})
      for (auto& f : *list) {
        if (f.name == "agent") f.env = kAgentEnv;
        if (f.name == "thread") f.live = LiveValues::Threads;
        // A worker's commands on its own thread (never send, which starts
        // a thread without one).
        if (f.name == "thread" && (c.acts_on_existing || c.name == "show")) {
          f.fallback = ThreadOfWorktreeHere;
          f.help += " (default inside an attempt's worktree: that attempt's thread)";
        }
        if (f.name == "body-file" || f.name == "artifact") f.file_path = true;
      }
  });
}

// Recent threads first, with their status and subject as the description.
Result<std::vector<LiveValue>> LiveInboxValues(Invocation& inv, LiveValues kind) {
  std::vector<LiveValue> out;
  if (kind != LiveValues::Threads) return out;
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::InboxStore inbox(db);
  store::ListInput input;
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
  // A worker's commands act on work that exists already: only `init` and
  // `send` (which create work) may make a new database.
  for (auto& c : root->children) {
    static const std::vector<std::string> kOnExistingWork = {"next",  "claim", "renew", "update",     "done", "fail",
                                                             "reply", "cancel", "fetch", "wait-reply", "workspace"};
    if (std::find(kOnExistingWork.begin(), kOnExistingWork.end(), c->name) != kOnExistingWork.end())
      c->acts_on_existing = true;
  }
  AddShellCommands(*root, LiveInboxValues);
  DescribeFlagValues(*root);
  return root;
}

const Program& InboxProgram() {
  static const Program program{&NewRootCommand, std::string(report::kInboxLeaseConflictCode)};
  return program;
}

}  // namespace cli::inbox

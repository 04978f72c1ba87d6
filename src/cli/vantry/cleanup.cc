// cleanup: removes the worktrees of finished attempts (or, forced, of any
// attempt, after keeping their uncommitted work in a ref). One worktree that
// holds changes does not stop the others: it is skipped and named.
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_workspace.h"
#include "workspace/git.h"

namespace cli::vantry {
namespace {

// An attempt whose worktree was removed, and the ref that keeps what its
// worktree held beyond its commit, when anything did.
struct CleanedAttempt {
  store::TaskAttempt attempt;
  std::string saved_ref;
};

// An attempt whose worktree holds changes and was left as it is.
struct SkippedAttempt {
  store::TaskAttempt attempt;
  std::string first_change;
};

void WriteJson(protocol::JsonWriter& w, const CleanedAttempt& c) {
  w.BeginObject();
  store::WriteAttemptMembers(w, c.attempt);
  w.FieldOmitEmpty("saved_ref", c.saved_ref);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const SkippedAttempt& s) {
  w.BeginObject();
  store::WriteAttemptMembers(w, s.attempt);
  w.Field("first_change", s.first_change);
  w.EndObject();
}

std::string SkippedLine(const SkippedAttempt& s) {
  return "skipped " + store::AttemptLabel(s.attempt) + ": " + s.attempt.worktree_path +
         " holds changes (first: " + s.first_change +
         "); commit or remove them, or use --force to save them in a ref and remove the worktree";
}

// A forced removal may delete a directory tree outright, so every path must
// be an attempt directory of its own run and task before any is touched.
Status CheckForcedPaths(const std::vector<store::TaskAttempt>& candidates) {
  for (const auto& attempt : candidates) {
    if (!workspace::FollowsAttemptLayout(attempt)) {
      return Fail(InvalidInputError("worktree path " + attempt.worktree_path + " of " + store::AttemptLabel(attempt) +
                                    " is not an attempt worktree directory; remove it by hand"));
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> NewCleanupCommand() {
  auto cmd = std::make_unique<Command>("cleanup", "Remove completed or abandoned attempt worktrees");
  cmd->Required("run", "Run ID")
      .String("task", "Optional task ID")
      .Int("attempt", "Specific attempt number")
      .Bool("all-completed", "Clean all completed or abandoned worktrees in the run")
      .Bool("force",
            "Also remove worktrees of unfinished attempts and worktrees with changes, keeping the changes in "
            "refs/vantry/saved/<run>/<task>/attempt-<n> first");
  cmd->action = [](Invocation& inv) -> Status {
    // Bad input must not touch the database.
    if (inv.Changed("attempt") && inv.Int("attempt") < 1) {
      return Fail(KindError(ErrorKind::InvalidInput, "attempt must be a positive number"));
    }
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    const bool force = inv.Bool("force");
    store::CleanupInput input;
    input.run_id = inv.String("run");
    input.task_id = inv.String("task");
    input.attempt_no = inv.Int("attempt");
    input.selection = inv.Bool("all-completed") ? store::CleanupSelection::AllFinished : store::CleanupSelection::Named;
    input.removal = force ? store::CleanupRemoval::Any : store::CleanupRemoval::Finished;
    TRY_ASSIGN(auto candidates, vs.ListCleanupCandidates(input));
    if (force) TRY(CheckForcedPaths(candidates));

    const auto removal = force ? workspace::Removal::Force : workspace::Removal::Normal;
    std::vector<store::TaskAttempt> removed;
    std::vector<std::string> saved_refs;
    std::vector<SkippedAttempt> skipped;
    Status failure;
    for (const auto& attempt : candidates) {
      auto outcome = workspace::CleanupAttemptWorktree(attempt, removal, RepoLockWaitLine(inv));
      if (!outcome) {
        failure = Fail(outcome.error());
        break;
      }
      if (outcome->removed) {
        removed.push_back(attempt);
        saved_refs.push_back(outcome->saved_ref);
      } else {
        skipped.push_back({attempt, outcome->first_change});
      }
    }
    // What was removed is marked, even when a later removal failed: the
    // records must not claim a worktree that is gone.
    TRY_ASSIGN(auto marked, vs.MarkAttemptsCleaned(std::move(removed)));
    if (!failure) return failure;
    if (marked.empty() && !skipped.empty()) {
      std::string message = "nothing was cleaned:";
      for (const auto& s : skipped) message.append("\n").append(SkippedLine(s));
      return Fail(KindError(ErrorKind::InvalidState, message));
    }

    std::vector<CleanedAttempt> cleaned;
    std::string text = "cleaned " + std::to_string(marked.size()) + " worktrees\n";
    for (size_t i = 0; i < marked.size(); ++i) {
      cleaned.push_back({marked[i], saved_refs[i]});
      if (!saved_refs[i].empty()) {
        text += "saved the uncommitted work of " + store::AttemptLabel(marked[i]) + " in " + saved_refs[i] +
                " (get it back: git checkout -b rescue " + saved_refs[i] + ")\n";
      }
    }
    for (const auto& s : skipped) text += SkippedLine(s) + "\n";
    protocol::Data data;
    data.SetJson("cleaned", protocol::ToJson(cleaned));
    if (!skipped.empty()) data.SetJson("skipped", protocol::ToJson(skipped));
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry

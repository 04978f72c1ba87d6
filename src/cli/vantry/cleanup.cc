// cleanup: removes the worktrees of finished attempts (or, forced, of any
// attempt, after keeping their uncommitted work in a ref; or, --landed, with
// the branches whose work has landed). One worktree that holds changes does
// not stop the others: it is skipped and named. The worktrees go between
// two transactions: a connection to the server that breaks meanwhile is
// made again for the second, which marks what went (as right twice as
// once), so nothing removed is left unrecorded.
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/reconnect.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_workspace.h"
#include "workspace/git.h"
#include "workspace/attempt_remote.h"
#include "workspace/landing_worktree.h"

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

// An attempt branch that cleanup --landed deleted, or kept, and why.
struct BranchOutcome {
  store::TaskAttempt attempt;
  std::string reason;  // deleted: "landed" or "empty"; kept: what holds it
  std::string remote;  // the branch on this remote, not the local one
};

void WriteJson(protocol::JsonWriter& w, const BranchOutcome& b) {
  w.BeginObject()
      .Field("task_id", b.attempt.task_id)
      .FieldInt("attempt_no", b.attempt.attempt_no)
      .Field("branch_name", b.attempt.branch_name);
  if (!b.remote.empty()) w.Field("remote", b.remote);
  w.Field("reason", b.reason).EndObject();
}

std::string BranchName(const BranchOutcome& b) {
  return b.attempt.branch_name + (b.remote.empty() ? "" : " on " + b.remote);
}

// cleanup --landed: the worktrees and branches of finished attempts whose
// work is on the landing branch (checked with git, not taken from the
// records), and of those that committed nothing; for a pushed attempt its
// branch on the remote too, judged as it is there and deleted only while
// it is still at the tip judged. A branch with a commit the landing branch
// lacks is kept, and so is its worktree. On a finished run the landing
// worktree goes as well (the landing branch stays).
// A read, or the marking of what was removed, run again on a new
// connection when the connection broke.
template <class Step>
auto Reconnecting(db::Db& db, Step step) {
  return store::RunReconnecting(db, store::StepRerun::AlsoIfSaved, step);
}

Status CleanupLanded(Invocation& inv, db::Db& db, store::VantryStore& vs) {
  const std::string run_id = inv.String("run");
  TRY_ASSIGN(auto state, Reconnecting(db, [&] { return vs.ReadLandingState(run_id); }));
  const std::string& landing_branch = state.landing_branch;
  if (landing_branch.empty()) {
    return Fail(KindError(ErrorKind::InvalidState, "run " + run_id + " has no landing branch yet; land its work first "
                                                                     "(vantry land --run " + run_id + ")"));
  }
  store::CleanupInput input;
  input.run_id = run_id;
  input.task_id = inv.String("task");
  input.selection = store::CleanupSelection::Landed;
  TRY_ASSIGN(auto candidates, Reconnecting(db, [&] { return vs.ListCleanupCandidates(input); }));

  std::vector<store::TaskAttempt> removed;
  std::vector<BranchOutcome> deleted, kept;
  std::vector<SkippedAttempt> skipped;
  Status failure;
  for (const auto& attempt : candidates) {
    auto judged = workspace::JudgeAttemptBranch(attempt, landing_branch);
    if (!judged) {
      failure = Fail(judged.error());
      break;
    }
    if (judged->fate == workspace::BranchFate::NotLanded) {
      kept.push_back({attempt, "holds commits that " + landing_branch + " lacks", ""});
      continue;
    }
    const std::string* remote = &attempt.remote;
    std::optional<workspace::AttemptBranchFate> pushed;
    if (!remote->empty()) {
      auto there = workspace::JudgeRemoteAttemptBranch(attempt, judged->repo_root, *remote, landing_branch);
      if (!there) {
        kept.push_back({attempt, there.error().message, *remote});
        continue;
      }
      if (there->fate == workspace::BranchFate::NotLanded) {
        kept.push_back({attempt, "holds commits that " + landing_branch + " lacks", *remote});
        continue;
      }
      if (there->fate != workspace::BranchFate::Gone) pushed = *there;
    }
    if (attempt.workspace_status != "cleaned") {
      auto outcome = workspace::CleanupAttemptWorktree(attempt, workspace::Removal::Normal, RepoLockWaitLine(inv));
      if (!outcome) {
        failure = Fail(outcome.error());
        break;
      }
      if (!outcome->removed) {
        skipped.push_back({attempt, outcome->first_change});
        continue;
      }
      removed.push_back(attempt);
    }
    if (pushed) {
      if (auto gone = workspace::DeleteRemoteAttemptBranch(judged->repo_root, *remote, attempt.branch_name,
                                                           pushed->tip);
          !gone) {
        kept.push_back({attempt, gone.error().message, *remote});
      } else {
        deleted.push_back({attempt, pushed->fate == workspace::BranchFate::Landed ? "landed" : "empty", *remote});
      }
    }
    if (judged->fate == workspace::BranchFate::Gone) continue;
    if (auto gone = workspace::DeleteAttemptBranch(attempt, *judged); !gone) {
      kept.push_back({attempt, gone.error().message, ""});
      continue;
    }
    deleted.push_back({attempt, judged->fate == workspace::BranchFate::Landed ? "landed" : "empty", ""});
  }
  TRY_ASSIGN(auto marked, Reconnecting(db, [&] { return vs.MarkAttemptsCleaned(removed); }));
  if (!failure) return failure;
  std::string landing_removed;
  const bool finished = state.run.status == "done" || state.run.status == "cancelled";
  if (finished && input.task_id.empty() && state.first_code_attempt) {
    TRY_ASSIGN(landing_removed, workspace::RemoveLandingWorktree(*state.first_code_attempt));
  }
  if (marked.empty() && deleted.empty() && landing_removed.empty()) {
    std::string message = "nothing of run " + run_id + " is left to clean up";
    for (const auto& b : kept) message.append("\nkept ").append(BranchName(b)).append(": ").append(b.reason);
    for (const auto& s : skipped) message.append("\n").append(SkippedLine(s));
    return Fail(NoMatchingWorkError(message));
  }

  std::string text = "cleaned " + std::to_string(marked.size()) + " worktrees, deleted " +
                     std::to_string(deleted.size()) + " branches\n";
  for (const auto& b : deleted) {
    text += "deleted " + BranchName(b) + (b.reason == "landed" ? " (landed)" : " (no commits)") + "\n";
  }
  for (const auto& b : kept) text += "kept " + BranchName(b) + ": " + b.reason + "\n";
  if (!landing_removed.empty()) text += "removed the landing worktree " + landing_removed + "\n";
  for (const auto& s : skipped) text += SkippedLine(s) + "\n";
  protocol::Data data;
  data.SetJson("cleaned", protocol::ToJson(marked));
  data.SetJson("deleted_branches", protocol::ToJson(deleted));
  data.SetJson("kept_branches", protocol::ToJson(kept));
  data.SetString("landing_worktree_removed", landing_removed);
  if (!skipped.empty()) data.SetJson("skipped", protocol::ToJson(skipped));
  return inv.Emit(data, text);
}

}  // namespace

std::unique_ptr<Command> NewCleanupCommand() {
  auto cmd = std::make_unique<Command>("cleanup", "Remove completed or abandoned attempt worktrees");
  // Worktrees go before the one transaction that marks them; it reconnects for that.
  cmd->lost_connection = LostConnection::Report;
  cmd->Required("run", "Run ID")
      .String("task", "Optional task ID")
      .Int("attempt", "Specific attempt number")
      .Bool("all-completed", "Clean all completed or abandoned worktrees in the run")
      .Bool("force",
            "Also remove worktrees of unfinished attempts and worktrees with changes, keeping the changes in "
            "refs/vantry/saved/<run>/<task>/attempt-<n> first")
      .Bool("landed",
            "Remove the worktrees and branches of finished attempts whose work is on the landing branch, and of "
            "those that committed nothing; never a branch with a commit the landing branch lacks");
  cmd->action = [](Invocation& inv) -> Status {
    // Bad input must not touch the database.
    if (inv.Changed("attempt") && inv.Int("attempt") < 1) {
      return Fail(KindError(ErrorKind::InvalidInput, "attempt must be a positive number"));
    }
    if (inv.Bool("landed") && (inv.Changed("attempt") || inv.Bool("all-completed") || inv.Bool("force"))) {
      return Fail(InvalidInputError("--landed cannot be combined with --attempt, --all-completed or --force"));
    }
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    if (inv.Bool("landed")) return CleanupLanded(inv, db, vs);
    const bool force = inv.Bool("force");
    store::CleanupInput input;
    input.run_id = inv.String("run");
    input.task_id = inv.String("task");
    input.attempt_no = inv.Int("attempt");
    input.selection = inv.Bool("all-completed") ? store::CleanupSelection::AllFinished : store::CleanupSelection::Named;
    input.removal = force ? store::CleanupRemoval::Any : store::CleanupRemoval::Finished;
    TRY_ASSIGN(auto candidates, Reconnecting(db, [&] { return vs.ListCleanupCandidates(input); }));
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
    TRY_ASSIGN(auto marked, Reconnecting(db, [&] { return vs.MarkAttemptsCleaned(removed); }));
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

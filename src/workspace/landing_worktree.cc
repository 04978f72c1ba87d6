#include "workspace/landing_worktree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/attempt_branch.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_workspace.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// How much of a failed check's output a land keeps.
constexpr size_t kOutputTailLines = 20;
constexpr size_t kOutputTailBytes = 4000;

// The path with its symbolic links resolved as far as it exists: git lists
// worktrees that way.
std::string RealPath(const std::string& path) {
  // The path need not exist yet: with /w a link to /data/w, /w/r1/.landing becomes
  // /data/w/r1/.landing. If resolving fails, the path is only cleaned.
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? CleanPath(path) : CleanPath(real.string());
}

struct ListedWorktree {
  std::string path, branch;  // branch: "refs/heads/x", or empty when detached
};

// With -z every line ends in a NUL, so a path holding a newline stays whole. "worktree /r", "HEAD
// ...", "branch refs/heads/main" and an empty line give one entry, {"/r", "refs/heads/main"}. A
// branch line belongs to the worktree line before it, and lines of other kinds are passed over.
Result<std::vector<ListedWorktree>> ListWorktrees(const std::string& repo_root) {
  TRY_ASSIGN(auto text, RunGit(repo_root, {"worktree", "list", "--porcelain", "-z"}));
  std::vector<ListedWorktree> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("worktree ")) out.push_back({std::string(line.substr(9)), ""});
    if (line.starts_with("branch ") && !out.empty()) out.back().branch = std::string(line.substr(7));
    start = end + 1;
  }
  return out;
}

// lstat does not follow links, so a dangling symbolic link counts as something in the way.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A landing worktree that git lost track of: an add killed after git made
// the directory and before it registered it (it is empty), or one whose
// entry went while its .git file still points into the repository's entries.
// It is vantry's own and brought back to the branch whenever it is opened,
// so it can be made anew; any other directory there is somebody's.
bool LostLandingWorktree(const std::string& path, const std::string& common_git_dir) {
  std::error_code ec;
  if (std::filesystem::is_empty(path, ec) && !ec) return true;
  return PointsIntoWorktreeEntries(path, common_git_dir);
}

// Back to the branch's tip with nothing else in the worktree: a merge left
// half done is undone, and so is whatever a check wrote. Ignored files (a
// check's build output) stay, for the next check to reuse.
Status ResetLandingWorktree(const std::string& path) {
  // MERGE_HEAD exists only while a merge is unfinished. A failed abort is ignored because the hard
  // reset below ends the merge as well.
  if (Exists(path + "/.git")) {
    auto merge_head = RunGit(path, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    if (merge_head) (void)RunGit(path, {"merge", "--abort"});
  }
  // This is needed even after a clean abort, since a check may have changed tracked files. It
  // discards work for good, so the path must be known to be the landing worktree.
  TRY(RunGit(path, {"reset", "-q", "--hard", "HEAD"}));
  TRY(RunGit(path, {"clean", "-fdq"}));
  return {};
}

// The last lines of a check's output, then how it ended.
std::string OutputTail(std::string_view output, std::string_view failure) {
  std::string_view text = TrimSpace(output);
  size_t from = 0;
  for (size_t lines = 0, cut = text.size(); lines < kOutputTailLines && cut > 0; ++lines) {
    size_t nl = text.rfind('\n', cut - 1);
    if (nl == std::string_view::npos) break;
    from = lines + 1 == kOutputTailLines ? nl + 1 : 0;
    cut = nl;
  }
  std::string tail(text.substr(from));
  // The byte limit comes second, for output with very long lines: of 4100 bytes the last 4000
  // stay, behind "...".
  if (tail.size() > kOutputTailBytes) tail = "..." + tail.substr(tail.size() - kOutputTailBytes);
  if (!tail.empty()) tail += "\n";
  // A check that printed nothing leaves just its ending, such as "(exit status 2)".
  return tail + "(" + std::string(failure) + ")";
}

// Guards the ids that are put into git's arguments: a ref name like "HEAD", upper-case digits or
// text starting with a dash does not pass.
bool IsCommitId(std::string_view id) {
  return id.size() >= 7 && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The worktree's tip, and the identity its merges are made under.
Result<LandingWorktree> Ready(LandingWorktree landing) {
  TRY_ASSIGN(auto tip, RunGit(landing.path, {"rev-parse", "HEAD"}), "read landing branch tip");
  landing.tip = std::string(TrimSpace(tip));
  // This git call fails when no usable identity is configured, and merging would then fail too.
  // Otherwise `identity` stays empty and the commits are made under the user's own name.
  if (!RunGit(landing.path, {"var", "GIT_COMMITTER_IDENT"})) {
    landing.identity.env = {"GIT_AUTHOR_NAME=vantry", "GIT_AUTHOR_EMAIL=vantry@localhost",
                            "GIT_COMMITTER_NAME=vantry", "GIT_COMMITTER_EMAIL=vantry@localhost"};
  }
  return landing;
}

Error CheckedOutError(const std::string& branch, const std::string& where) {
  return KindError(ErrorKind::InvalidState, "landing branch " + branch + " is checked out in " + where +
                                                "; a land merges only in its own worktree, so switch that checkout "
                                                "to another branch and land again");
}

}  // namespace

Result<LandingWorktree> OpenLandingWorktree(const store::TaskAttempt& first, const std::string& branch,
                                            const LockWaitNotice& lock_wait) {
  auto repo_path = RepoPathOfAttempt(first);
  if (!repo_path) {
    return Fail(KindError(ErrorKind::InvalidState, "cannot find the repository of " + store::AttemptLabel(first) +
                                                       ": its worktree " + first.worktree_path +
                                                       " is gone and nothing above it holds its base commit"));
  }
  TRY_ASSIGN(auto repo, ResolveRepository(*repo_path));
  auto recorded = RecordedLayoutOf(first.run_id, first.task_id, first.worktree_path);
  const std::string root = recorded ? recorded->workspace_root : ResolveWorkspaceRoot(repo.root, "");
  const std::string run_segment = recorded ? recorded->layout.run_segment : AttemptSegment(first.run_id);

  LandingWorktree landing;
  landing.repo_root = repo.root;
  landing.common_git_dir = repo.common_git_dir;
  landing.branch = branch;
  landing.path = CleanPath(root + "/" + run_segment + "/.landing");
  TRY_ASSIGN(landing.land_lock, LandLock::Take(repo.common_git_dir, first.run_id));
  TRY_ASSIGN(auto lock, RepoLock::Acquire(repo.common_git_dir, lock_wait));

  // Under both locks nothing else moves the landing branch or works in the
  // landing worktree: git's lock files on them are a killed land's.
  TRY(ClearStaleBranchLock(repo.common_git_dir, branch));
  if (!ResolveCommit(repo.root, "refs/heads/" + branch)) {
    TRY(RunGit(repo.root, {"branch", branch, first.base_commit}), "create landing branch " + branch);
  }
  TRY(ClearHalfAddedWorktreeEntries(repo.common_git_dir, root));
  TRY_ASSIGN(auto worktrees, ListWorktrees(repo.root));
  const std::string real_path = RealPath(landing.path);
  bool registered = false;
  for (const auto& w : worktrees) {
    const bool ours = RealPath(w.path) == real_path;
    registered = registered || ours;
    if (!ours && w.branch == "refs/heads/" + branch) return Fail(CheckedOutError(branch, w.path));
  }

  if (!registered && Exists(landing.path) && LostLandingWorktree(landing.path, repo.common_git_dir)) {
    TRY(DeleteWorktreeLeftover(repo.common_git_dir, landing.path));
  }
  if (!Exists(landing.path)) {
    if (registered) TRY(RunGit(repo.root, {"worktree", "prune"}));
    TRY(MakeDirs(ParentDir(landing.path), 0755), "create landing worktree parent dir");
    TRY(RunGit(repo.root, {"worktree", "add", "-q", "--detach", landing.path, "refs/heads/" + branch}),
        "add landing worktree");
    return Ready(std::move(landing));
  }
  // Never reset a directory git does not list as this worktree: inside the
  // repository, git would take it for the user's own checkout.
  if (!registered) {
    return Fail(KindError(ErrorKind::InvalidState, "landing worktree path " + landing.path +
                                                       " is in the way: git does not know it as a worktree; "
                                                       "remove it and land again"));
  }
  TRY(ClearStaleWorktreeLocks(repo.common_git_dir, landing.path));
  TRY(ResetLandingWorktree(landing.path), "reset landing worktree");
  // Detached at the branch's tip: a candidate a killed land left goes, and
  // a worktree that had the branch checked out lets go of it.
  TRY(RunGit(landing.path, {"checkout", "-q", "-f", "--detach", "refs/heads/" + branch}),
      "check out landing branch");
  return Ready(std::move(landing));
}

Result<std::map<std::string, std::string>> LandedMerges(const LandingWorktree& landing,
                                                        const std::string& base_commit) {
  // Every commit is printed as its hash, \x1f, its trailer values separated by \x1d, then \x1e.
  // --first-parent keeps to commits made on the landing branch itself, so a trailer inside merged
  // work is not mistaken for a landing.
  std::vector<std::string> args{"log", "--first-parent",
                                "--format=%H%x1f%(trailers:key=Vantry-Task,valueonly,separator=%x1d)%x1e"};
  // Without a usable base commit the whole first-parent history is searched: slower, but nothing
  // is missed.
  args.push_back(IsCommitId(base_commit) ? base_commit + "..refs/heads/" + landing.branch
                                         : "refs/heads/" + landing.branch);
  TRY_ASSIGN(auto text, RunGit(landing.path, args), "read landing branch history");
  std::map<std::string, std::string> merges;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\x1e', start);
    if (end == std::string::npos) end = text.size();
    // Trimming removes the newline git log puts between records. After the last record that leaves
    // an empty piece, which has no separator and is skipped.
    std::string_view record = TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    size_t sep = record.find('\x1f');
    if (sep == std::string_view::npos) continue;
    std::string commit(record.substr(0, sep));
    std::string_view values = record.substr(sep + 1);
    while (!values.empty()) {
      size_t cut = values.find('\x1d');
      std::string_view value = TrimSpace(values.substr(0, cut));
      // The log lists newest commits first, and emplace does not replace an entry that is there.
      if (!value.empty()) merges.emplace(std::string(value), commit);  // the newest merge wins
      values = cut == std::string_view::npos ? std::string_view() : values.substr(cut + 1);
    }
  }
  return merges;
}

namespace {

// The paths a failed merge left unmerged, empty when it failed otherwise.
std::vector<std::string> UnmergedPaths(const std::string& path) {
  // Has to run before any reset, which clears the unmerged entries from the index. When the diff
  // itself fails the list is empty, and MergeResult then reports the merge's own error.
  std::vector<std::string> out;
  auto unmerged = RunGit(path, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!unmerged) return out;
  for (size_t start = 0; start < unmerged->size();) {
    size_t end = unmerged->find('\0', start);
    if (end == std::string::npos) end = unmerged->size();
    if (end > start) out.push_back(unmerged->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::string> Head(const std::string& path) {
  TRY_ASSIGN(auto head, RunGit(path, {"rev-parse", "HEAD"}), "read landing candidate");
  return std::string(TrimSpace(head));
}

}  // namespace

Result<std::optional<std::string>> CheckedOutElsewhere(const std::string& repo_root, const std::string& branch,
                                                       const std::string& own) {
  TRY_ASSIGN(auto worktrees, ListWorktrees(repo_root));
  const std::string real_own = RealPath(own);
  for (const auto& w : worktrees) {
    if (w.branch == "refs/heads/" + branch && RealPath(w.path) != real_own) return std::optional<std::string>(w.path);
  }
  return std::optional<std::string>();
}

Status StartCandidate(const LandingWorktree& landing, const std::string& at) {
  TRY(RunGit(landing.path, {"reset", "-q", "--hard", at.empty() ? landing.tip : at}), "reset landing worktree");
  TRY(RunGit(landing.path, {"clean", "-fdq"}), "reset landing worktree");
  return {};
}

Result<MergeOutcome> MergeIntoCandidate(const LandingWorktree& landing, const std::string& result_commit,
                                        const std::vector<std::string>& message) {
  if (!IsCommitId(result_commit)) {
    return Fail(KindError(ErrorKind::InvalidState, "result commit " + Quote(result_commit) + " is not a commit id"));
  }
  std::vector<std::string> merge{"merge", "--no-ff", "-q", "--cleanup=verbatim"};
  for (const auto& paragraph : message) {
    merge.push_back("-m");
    merge.push_back(paragraph);
  }
  merge.push_back(result_commit);
  MergeOutcome out;
  if (auto merged = RunGit(landing.path, merge, landing.identity); !merged) {
    out.paths = UnmergedPaths(landing.path);
    (void)ResetLandingWorktree(landing.path);  // back to the candidate before this merge
    if (out.paths.empty()) return Fail(merged.error());
    out.kind = MergeOutcome::Kind::Conflict;
    return out;
  }
  TRY_ASSIGN(out.commit, Head(landing.path));
  return out;
}

Result<CandidateCheck> CheckCandidate(const LandingWorktree& landing, const std::string& command) {
  auto ran = RunShellCommand(landing.path, command);
  // What the command wrote goes, whatever it did; the candidate stays.
  auto reset = ResetLandingWorktree(landing.path);
  if (!ran) return Fail(ran.error());
  TRY(reset, "reset landing worktree");
  CandidateCheck out;
  if (!ran->failure.empty()) out.failure = OutputTail(ran->output, ran->failure);
  return out;
}

Status AdvanceLandingBranch(LandingWorktree& landing, const std::string& commit) {
  if (commit == landing.tip) return {};
  TRY_ASSIGN(auto lock, RepoLock::Acquire(landing.common_git_dir));
  TRY_ASSIGN(auto elsewhere, CheckedOutElsewhere(landing.repo_root, landing.branch, landing.path));
  if (elsewhere) return Fail(CheckedOutError(landing.branch, *elsewhere));
  // Compare and swap: a branch moved by anything but this land is not ours
  // to overwrite.
  auto moved = RunGit(landing.repo_root, {"update-ref", "-m", "vantry land", "refs/heads/" + landing.branch, commit,
                                          landing.tip});
  if (!moved) {
    return Fail(KindError(ErrorKind::InvalidState, "landing branch " + landing.branch +
                                                       " moved away from " + landing.tip.substr(0, 12) +
                                                       " while this land ran; nothing of it landed, land again"));
  }
  landing.tip = commit;
  return {};
}

namespace {

// True when every commit of `commit` is reachable from `from`.
Result<bool> Contains(const std::string& repo_root, const std::string& from, const std::string& commit) {
  // Asks for one commit reachable from `commit` but not from `from`; no answer means all are
  // contained. In a history A-B-C, from C and commit B print nothing, so true, while from B and
  // commit C print C, so false.
  TRY_ASSIGN(auto missing, RunGit(repo_root, {"rev-list", "-n", "1", commit, "^" + from}));
  return TrimSpace(missing).empty();
}

}  // namespace

namespace {

// Where `out.tip` stands against the attempt's base and the landing branch.
Result<AttemptBranchFate> Judged(AttemptBranchFate out, const store::TaskAttempt& attempt,
                                 const std::string& landing_branch) {
  TRY_ASSIGN(auto landing_tip, ResolveCommit(out.repo_root, "refs/heads/" + landing_branch),
             "landing branch " + landing_branch);
  if (IsCommitId(attempt.base_commit)) {
    TRY_ASSIGN(bool empty, Contains(out.repo_root, attempt.base_commit, out.tip));
    if (empty) {
      out.fate = BranchFate::Empty;
      return out;
    }
  }
  TRY_ASSIGN(bool landed, Contains(out.repo_root, landing_tip, out.tip));
  out.fate = landed ? BranchFate::Landed : BranchFate::NotLanded;
  return out;
}

}  // namespace

Result<AttemptBranchFate> JudgeAttemptBranch(const store::TaskAttempt& attempt, const std::string& landing_branch) {
  auto repo_path = RepoPathOfAttempt(attempt);
  if (!repo_path) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "cannot find the repository of " + store::AttemptLabel(attempt) + " from " +
                              attempt.worktree_path + "; its branch " + attempt.branch_name + " is left as it is"));
  }
  AttemptBranchFate out;
  TRY_ASSIGN(out.repo_root, ResolveRepoRoot(*repo_path));
  auto tip = ResolveCommit(out.repo_root, "refs/heads/" + attempt.branch_name);
  if (!tip) return out;  // gone
  out.tip = *tip;
  return Judged(std::move(out), attempt, landing_branch);
}

Result<AttemptBranchFate> JudgeRemoteAttemptBranch(const store::TaskAttempt& attempt, const std::string& repo_root,
                                                   const std::string& remote, const std::string& landing_branch) {
  AttemptBranchFate out;
  out.repo_root = repo_root;
  TRY_ASSIGN(out.tip, FetchAttemptBranch(repo_root, remote, attempt.branch_name));
  if (out.tip.empty()) return out;  // gone there
  return Judged(std::move(out), attempt, landing_branch);
}

Result<std::string> RemoveLandingWorktree(const store::TaskAttempt& first_code_attempt) {
  auto repo_path = RepoPathOfAttempt(first_code_attempt);
  if (!repo_path) return std::string();
  TRY_ASSIGN(auto repo, ResolveRepository(*repo_path));
  auto recorded = RecordedLayoutOf(first_code_attempt.run_id, first_code_attempt.task_id,
                                   first_code_attempt.worktree_path);
  const std::string root = recorded ? recorded->workspace_root : ResolveWorkspaceRoot(repo.root, "");
  const std::string run_segment =
      recorded ? recorded->layout.run_segment : AttemptSegment(first_code_attempt.run_id);
  const std::string path = CleanPath(root + "/" + run_segment + "/.landing");
  TRY_ASSIGN(auto land_lock, LandLock::Take(repo.common_git_dir, first_code_attempt.run_id));
  TRY_ASSIGN(auto lock, RepoLock::Acquire(repo.common_git_dir));
  TRY_ASSIGN(auto worktrees, ListWorktrees(repo.root));
  const std::string real_path = RealPath(path);
  const bool registered = std::any_of(worktrees.begin(), worktrees.end(),
                                      [&](const auto& w) { return RealPath(w.path) == real_path; });
  if (!registered) return std::string();
  // Vantry's own worktree: what a check left in it is nobody's work.
  TRY(RunGit(repo.root, {"worktree", "remove", "--force", "--force", path}), "remove landing worktree");
  std::error_code ec;
  std::filesystem::remove(ParentDir(path), ec);  // the run's folder, when nothing else is left in it
  return path;
}

Status DeleteAttemptBranch(const store::TaskAttempt& attempt, const AttemptBranchFate& judged) {
  if (judged.fate != BranchFate::Empty && judged.fate != BranchFate::Landed) {
    return Fail(KindError(ErrorKind::InvalidState, "branch " + attempt.branch_name + " holds unlanded work"));
  }
  const std::string ref = "refs/heads/" + attempt.branch_name;
  TRY_ASSIGN(auto worktrees, ListWorktrees(judged.repo_root));
  for (const auto& w : worktrees) {
    if (w.branch != ref) continue;
    // A cleanup killed inside git's removal, after the directory went,
    // leaves the attempt's own worktree registered; checked out there, the
    // branch is checked out nowhere.
    if (RealPath(w.path) == RealPath(std::string(TrimSpace(attempt.worktree_path))) && !Exists(w.path)) {
      TRY_ASSIGN(auto common, ResolveCommonGitDir(judged.repo_root));
      TRY_ASSIGN(auto lock, RepoLock::Acquire(common));
      TRY_ASSIGN(auto dropped, DropEntryOfMissingWorktree(common, w.path));
      if (dropped) continue;
    }
    return Fail(KindError(ErrorKind::InvalidState,
                          "branch " + attempt.branch_name + " is checked out in " + w.path + "; it is left as it is"));
  }
  // Compare and delete: a commit made since the judgement keeps the branch.
  TRY(RunGit(judged.repo_root, {"update-ref", "-d", ref, judged.tip}), "delete branch " + attempt.branch_name);
  return {};
}

}  // namespace workspace

#include "workspace/attempt_remote.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "store/inbox/inbox_store.h"
#include "workspace/git.h"
#include "workspace/names.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// Every "scheme://user:secret@" in `text` loses its user information: a URL,
// and git's own messages, which may repeat a URL as it was configured.
std::string WithoutUserInfo(std::string text) {
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string::npos) {
    const size_t start = at + 3;
    const size_t end = text.find_first_of("/ \t\n'\"", start);
    const size_t user_end = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (user_end != std::string::npos && user_end >= start) text.erase(start, user_end + 1 - start);
    at = start;
  }
  return text;
}

Error Scrubbed(Error e) {
  e.message = WithoutUserInfo(std::move(e.message));
  return e;
}

std::string Heads(const std::string& branch) { return "refs/heads/" + branch; }

// Refspecs and lease options, put together by appending: gcc 12 at -O3 warns
// of a bogus overlap in `"+" + std::string` chains.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Whether `remote` has the branch, asked of the remote itself.
Result<bool> RemoteHasBranch(const std::string& dir, const std::string& remote, const std::string& branch) {
  auto listed = RunGit(dir, {"ls-remote", "--heads", remote, Heads(branch)});
  if (!listed) return Fail(Wrap("look for branch " + branch + " on remote " + remote, Scrubbed(listed.error())));
  return !TrimSpace(*listed).empty();
}

// The remote's URL without credentials; a remote the repository lacks is
// invalid input saying how to add it (with `suggested`, when known).
Result<std::string> RemoteUrl(const std::string& dir, const std::string& remote, const std::string& suggested = "") {
  auto url = RunGit(dir, {"config", "--get", "remote." + remote + ".url"});
  if (!url || TrimSpace(*url).empty()) {
    return Fail(KindError(ErrorKind::InvalidInput, "no remote named " + Quote(remote) + " in the repository at " +
                                                       dir + ": add it (git remote add " + remote + " " +
                                                       (suggested.empty() ? "URL" : suggested) + ")"));
  }
  return UrlWithoutCredentials(TrimSpace(*url));
}

std::string PayloadText(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t PayloadInt(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

Status CheckRemoteName(std::string_view remote) {
  const bool ok = !remote.empty() && remote.front() != '-' && remote.find("..") == std::string_view::npos &&
                  std::all_of(remote.begin(), remote.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
                  });
  if (ok) return {};
  return Fail(KindError(ErrorKind::InvalidInput, "remote " + Quote(remote) +
                                                     " is no remote name: letters, digits and . _ / - only, not "
                                                     "beginning with -"));
}

std::string UrlWithoutCredentials(std::string_view url) { return WithoutUserInfo(std::string(url)); }

store::DispatchWorkspacePreparer WithPushedBranch(store::DispatchWorkspacePreparer inner, std::string remote) {
  return [inner = std::move(inner), remote = std::move(remote)](
             const store::Task& task, int64_t attempt_no) -> Result<store::PreparedWorkspace> {
    TRY_ASSIGN(auto prepared, inner(task, attempt_no));
    store::DispatchWorkspace& w = prepared.workspace;
    if (w.branch_name.empty() || w.worktree_path.empty()) return prepared;
    auto undone = [&prepared](Error e) {
      if (prepared.cleanup) prepared.cleanup();
      return Fail(std::move(e));
    };
    const std::string dir = w.worktree_path, branch = w.branch_name, pushed = w.base_commit;
    auto url = RemoteUrl(dir, remote);
    if (!url) return undone(url.error());
    auto present = RemoteHasBranch(dir, remote, branch);
    if (!present) return undone(present.error());
    if (*present) {
      return undone(KindError(ErrorKind::InvalidState,
                              "branch " + branch + " already exists on remote " + remote + " (" + *url +
                                  "); a dispatch never takes over a pushed branch: keep its work elsewhere if you "
                                  "need it, delete it there (git push " + remote + " --delete " + branch +
                                  ") and dispatch again"));
    }
    // Create-only: the lease with nothing expected refuses a branch that
    // appeared since the look above.
    auto push = RunGit(dir, {"push", "--quiet", Joined({"--force-with-lease=", Heads(branch), ":"}), remote,
                             Joined({Heads(branch), ":", Heads(branch)})});
    if (!push) return undone(Wrap("push branch " + branch + " to remote " + remote, Scrubbed(push.error())));
    w.remote = remote;
    w.remote_url = *url;
    prepared.cleanup = [local = std::move(prepared.cleanup), dir, remote = remote, branch, pushed] {
      // Only the commit pushed goes: a branch somebody moved since stays.
      (void)RunGit(dir, {"push", "--quiet", Joined({"--force-with-lease=", Heads(branch), ":", pushed}), remote,
                         Joined({":", Heads(branch)})});
      if (local) local();
    };
    return prepared;
  };
}

store::DispatchWorkspacePreparer PushedAsBefore(db::Db& db, const store::TaskAttempt& previous,
                                                store::DispatchWorkspacePreparer next) {
  if (!next || previous.thread_id.empty()) return next;
  auto payload = store::TaskPayload(db, previous.thread_id);
  if (!payload) {
    return [error = payload.error()](const store::Task&, int64_t) -> Result<store::PreparedWorkspace> {
      return Fail(Wrap("read where the previous attempt was pushed", error));
    };
  }
  if (!*payload) return next;
  const auto json = nlohmann::json::parse(**payload, nullptr, false);
  const std::string remote = json.is_object() ? PayloadText(json, "remote") : std::string();
  return remote.empty() ? next : WithPushedBranch(std::move(next), remote);
}

Status PushAttemptWork(const std::string& worktree, const std::string& remote, const std::string& branch) {
  TRY(CheckRemoteName(remote));
  auto pushed = RunGit(worktree, {"push", "--quiet", remote, Joined({"HEAD:", Heads(branch)})});
  if (!pushed) return Fail(Wrap("push branch " + branch + " to remote " + remote, Scrubbed(pushed.error())));
  return {};
}

Status PushLandingBranch(const std::string& repo_root, const std::string& remote, const std::string& branch) {
  TRY(RemoteUrl(repo_root, remote));
  auto pushed = RunGit(repo_root, {"push", "--quiet", remote, Joined({Heads(branch), ":", Heads(branch)})});
  if (!pushed) return Fail(Wrap("push landing branch " + branch + " to remote " + remote, Scrubbed(pushed.error())));
  return {};
}

Result<std::string> FetchAttemptBranch(const std::string& dir, const std::string& remote, const std::string& branch) {
  const std::string tracking = "refs/remotes/" + remote + "/" + branch;
  auto fetched = RunGit(dir, {"fetch", "--quiet", "--no-tags", remote, Joined({"+", Heads(branch), ":", tracking})});
  if (!fetched) {
    TRY_ASSIGN(const bool present, RemoteHasBranch(dir, remote, branch));
    if (!present) return std::string();  // never pushed, or deleted there: no result
    return Fail(Wrap("fetch branch " + branch + " from remote " + remote, Scrubbed(fetched.error())));
  }
  TRY_ASSIGN(auto tip, RunGit(dir, {"rev-parse", "--verify", "--quiet", tracking + "^{commit}"}),
             "read the fetched tip of " + branch);
  return std::string(TrimSpace(tip));
}

Result<RemoteWorktree> ProvideRemoteWorktree(std::string_view payload_json, const std::string& repo_path,
                                             const std::string& root) {
  const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return Fail(KindError(ErrorKind::InvalidState, "the task message has no payload object"));
  RemoteWorktree out{"", PayloadText(payload, "branch_name"), PayloadText(payload, "base_commit")};
  const std::string remote = PayloadText(payload, "remote"), url = PayloadText(payload, "remote_url");
  const std::string run_id = PayloadText(payload, "run_id"), task_id = PayloadText(payload, "task_id");
  const int64_t attempt_no = PayloadInt(payload, "attempt_no");
  if (out.branch_name.empty() || out.base_commit.empty() || attempt_no < 1) {
    return Fail(KindError(ErrorKind::InvalidState, "the task was dispatched without a branch: it is no code work"));
  }
  if (remote.empty()) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "the attempt's branch " + out.branch_name +
                              " was not pushed to a remote: its worktree is on the leader's machine (" +
                              PayloadText(payload, "worktree_path") +
                              "); a leader dispatches with --push REMOTE for workers elsewhere"));
  }
  TRY_ASSIGN(auto repo, ResolveRepository(repo_path));
  TRY(RemoteUrl(repo.root, remote, url));
  const std::string workspace_root = ResolveWorkspaceRoot(repo.root, root);
  out.worktree_path = BuildAttemptWorktreePath(workspace_root, LayoutOf(run_id, task_id), attempt_no);

  // Made before: the worktree is the worker's now, as it left it.
  struct stat st {};
  if (::stat((out.worktree_path + "/.git").c_str(), &st) == 0) {
    auto head = RunGit(out.worktree_path, {"symbolic-ref", "--quiet", "HEAD"});
    if (head && TrimSpace(*head) == Heads(out.branch_name)) return out;
    return Fail(KindError(ErrorKind::InvalidState, "worktree path " + out.worktree_path + " is in the way: it is not on " +
                                                       out.branch_name + "; remove it and run this again"));
  }
  const std::string tracking = "refs/remotes/" + remote + "/" + out.branch_name;
  auto fetched = RunGit(repo.root, {"fetch", "--quiet", "--no-tags", remote,
                                    Joined({"+", Heads(out.branch_name), ":", tracking})});
  if (!fetched) {
    TRY_ASSIGN(const bool present, RemoteHasBranch(repo.root, remote, out.branch_name));
    if (!present) {
      return Fail(KindError(ErrorKind::InvalidState, "branch " + out.branch_name + " not found on remote " + remote +
                                                         ": the leader's dispatch did not push it, or it was deleted"));
    }
    return Fail(Wrap("fetch branch " + out.branch_name + " from remote " + remote, Scrubbed(fetched.error())));
  }
  TRY_ASSIGN(auto tip, RunGit(repo.root, {"rev-parse", "--verify", "--quiet", tracking + "^{commit}"}),
             "read the fetched tip of " + out.branch_name);
  if (std::string(TrimSpace(tip)) != out.base_commit) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "branch " + out.branch_name + " on remote " + remote + " has moved from the attempt's base " +
                              out.base_commit + " to " + std::string(TrimSpace(tip)) +
                              ": somebody pushed to it; look at it there before you work on it"));
  }
  TRY(EnsureWorkspaceRootIgnored(repo, workspace_root));
  TRY(MakeDirs(ParentDir(out.worktree_path), 0755), "create worktree parent dir");
  // The local branch follows the remote's, so a plain `git push` sends the
  // work back.
  const bool have_branch = RunGit(repo.root, {"rev-parse", "--verify", "--quiet", Heads(out.branch_name)}).has_value();
  if (have_branch) {
    TRY(RunGit(repo.root, {"worktree", "add", "-q", out.worktree_path, out.branch_name}), "add worktree");
  } else {
    TRY(RunGit(repo.root, {"worktree", "add", "-q", "--track", "-b", out.branch_name, out.worktree_path, tracking}),
        "add worktree");
  }
  TRY_ASSIGN(auto head, RunGit(out.worktree_path, {"rev-parse", "HEAD"}), "read the worktree's HEAD");
  if (std::string(TrimSpace(head)) != out.base_commit) {
    return Fail(KindError(ErrorKind::InvalidState, "the worktree " + out.worktree_path + " is at " +
                                                       std::string(TrimSpace(head)) + ", not at the attempt's base " +
                                                       out.base_commit + ": its local branch " + out.branch_name +
                                                       " has other commits; look at them before you work on it"));
  }
  return out;
}

}  // namespace workspace

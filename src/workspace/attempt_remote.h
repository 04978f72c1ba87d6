// Attempt branches through a remote both the leader and a worker on another
// machine reach. The leader pushes a new attempt's branch before recording
// the attempt (create-only, and deleted again when the dispatch does not
// commit); the worker fetches it into a worktree of its own clone and pushes
// its work back; the leader records what it fetched, never what a worker
// says. git runs with the user's own credential helpers; a URL's user
// information (a password, a token) is never stored, printed or sent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"

namespace workspace {

// A remote's name as git takes it: letters, digits and "._/-", not
// beginning with "-" (git would read it as an option). Invalid input
// otherwise.
Status CheckRemoteName(std::string_view remote);

// The URL without its user information: "https://user:token@host/x.git" is
// "https://host/x.git"; scp-like "user@host:x.git" keeps its user (no secret
// there). Any other text as it is.
std::string UrlWithoutCredentials(std::string_view url);

// Wraps a preparer: after `inner` prepared a worktree on a new branch, the
// branch is pushed to `remote` (a remote of the repository), only if no
// branch of that name is there yet, and the workspace names the remote and
// its URL without credentials. The cleanup deletes the pushed branch (if it
// is still the commit pushed) before the worktree's own cleanup. A preparer
// that made no branch (no code work) is left as it is.
store::DispatchWorkspacePreparer WithPushedBranch(store::DispatchWorkspacePreparer inner, std::string remote);

// The next attempt of a task (retry, reassign, rescue, a land that sends
// work back) is pushed where the previous one was: `next` wrapped as
// WithPushedBranch does when the previous attempt's task message names a
// remote, else `next` as it is (also when it is empty: no worktree).
store::DispatchWorkspacePreparer PushedAsBefore(db::Db& db, const store::TaskAttempt& previous,
                                                store::DispatchWorkspacePreparer next);

// A worker's push of its attempt: the worktree's HEAD to the attempt branch
// on `remote`, fast-forward only; git's refusal, credentials scrubbed, is the
// error.
Status PushAttemptWork(const std::string& worktree, const std::string& remote, const std::string& branch);

// Pushes the landing branch to `remote`, fast-forward only (a branch moved
// there by somebody else is refused as git refuses it).
Status PushLandingBranch(const std::string& repo_root, const std::string& remote, const std::string& branch);

// The tip of the attempt's branch on its remote, fetched into the
// repository's remote-tracking ref first; empty when the remote has no such
// branch. `dir` is a directory of the repository (the attempt's worktree).
Result<std::string> FetchAttemptBranch(const std::string& dir, const std::string& remote, const std::string& branch);

// A worker's worktree of a dispatched attempt in its own clone at
// `repo_path` (empty: the repository around the working directory), below
// `root` (empty: the same layout as the leader's), from the task message's
// payload. Made once: a second call finds it and returns it as it is.
struct RemoteWorktree {
  std::string worktree_path, branch_name, base_commit;
};
Result<RemoteWorktree> ProvideRemoteWorktree(std::string_view payload_json, const std::string& repo_path,
                                             const std::string& root);

}  // namespace workspace

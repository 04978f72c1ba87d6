/*
 * Snapshots a work tree through git plumbing commands that run against a throwaway index. Callers
 * first resolve a directory to a WorktreeSource, which takes git's own answer if it holds up and
 * otherwise falls back to a list of candidate commits. Checking and saving both start from that
 * source: each fills a fresh temporary index from the source's commit, then lets git compare or
 * stage the files on disk. The temporary directory lives as long as its TempIndex object, so the
 * git calls that build on one another share a single object.
 */
#include "workspace/saved_work.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

// The commit that keeps saved work is made by vantry, not by the worker
// (who is unknown here), and is never signed: a signing prompt would hang.
const std::vector<std::string> kSaverIdentity = {"GIT_AUTHOR_NAME=vantry", "GIT_AUTHOR_EMAIL=vantry@localhost",
                                                 "GIT_COMMITTER_NAME=vantry", "GIT_COMMITTER_EMAIL=vantry@localhost"};

// A temporary index file, removed with its directory when this goes.
class TempIndex {
 public:
  static Result<TempIndex> Create();
  TempIndex(TempIndex&& other) noexcept;
  TempIndex& operator=(TempIndex&&) = delete;
  TempIndex(const TempIndex&) = delete;
  ~TempIndex();
  // git pointed at this index and at the source's directories.
  Result<std::string> Git(const WorktreeSource& source, std::vector<std::string> args) const;

 private:
  explicit TempIndex(std::string dir) : dir_(std::move(dir)) {}
  // Empty means this object owns no directory, as after a move, and the destructor then removes
  // nothing.
  std::string dir_;
};

Result<TempIndex> TempIndex::Create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantry-index-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on pattern holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(NewError("create temporary index directory " + pattern + ": " + SystemErrorText(errno)));
  }
  return TempIndex(pattern);
}

// Clearing the source matters: its destructor would otherwise delete the directory that the new
// object now owns.
TempIndex::TempIndex(TempIndex&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

TempIndex::~TempIndex() {
  if (dir_.empty()) return;
  // With an error code, a failed removal is ignored rather than thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::string> TempIndex::Git(const WorktreeSource& source, std::vector<std::string> args) const {
  GitOptions options;
  options.env = kSaverIdentity;
  options.env.push_back("GIT_DIR=" + source.git_dir);
  options.env.push_back("GIT_WORK_TREE=" + source.work_tree);
  // Create makes only the directory; the index file itself first appears when read-tree writes it.
  options.env.push_back("GIT_INDEX_FILE=" + dir_ + "/index");
  return RunGit(source.work_tree, args, options);
}

}  // namespace

std::optional<WorktreeSource> KnownWorktree(const std::string& path, const std::string& common_git_dir) {
  // The answer counts only when git found the directory as a work tree of
  // its own: inside the main worktree, a directory that lost its .git file
  // is taken for part of the main worktree.
  auto where = RunGit(
      path, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"});
  if (where) {
    std::vector<std::string> lines;
    // One entry per line, in the order of the flags above. The newline is consumed with its line,
    // so "/w\n/g\n/c\n" gives three entries and no empty fourth.
    for (std::string_view text(*where); !text.empty();) {
      size_t nl = text.find('\n');
      lines.push_back(CleanPath(text.substr(0, nl)));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    // git names the top with symbolic links resolved.
    std::error_code ec;
    std::string real = std::filesystem::canonical(path, ec).string();
    // For /repo/sub without a .git file, git reports /repo as the top, which differs from the
    // path, so it is rejected.
    if (lines.size() == 3 && lines[0] == (ec ? CleanPath(path) : real) && lines[2] == common_git_dir) {
      // A HEAD without a commit also yields none, which sends SourceOfWorktree on to its
      // candidates.
      if (auto head = RunGit(path, {"rev-parse", "--verify", "HEAD^{commit}"})) {
        return WorktreeSource{lines[1], CleanPath(path), std::string(TrimSpace(*head))};
      }
    }
  }
  return std::nullopt;
}

Result<WorktreeSource> SourceOfWorktree(const std::string& path, const std::string& common_git_dir,
                                        const std::vector<std::string>& commits) {
  if (auto known = KnownWorktree(path, common_git_dir)) return *known;
  for (const auto& candidate : commits) {
    // A blank name would leave a bare "^{commit}", and a leading dash could be read as an option.
    if (IsBlank(candidate) || candidate.starts_with('-')) continue;
    if (auto commit = RunGit(common_git_dir, {"rev-parse", "--verify", "-q", candidate + "^{commit}"})) {
      return WorktreeSource{common_git_dir, CleanPath(path), std::string(TrimSpace(*commit))};
    }
  }
  return Fail(NewError("find the commit of " + path + ": neither its HEAD nor the attempt's branch or base resolves"));
}

Result<std::optional<std::string>> FirstFileNotFromCommit(const WorktreeSource& source) {
  TRY_ASSIGN(auto index, TempIndex::Create());
  TRY(index.Git(source, {"read-tree", source.commit}));
  // Listing all untracked files gives a/b/c.txt instead of just a/, and -z keeps unusual path
  // names unquoted.
  TRY_ASSIGN(auto out,
             index.Git(source, {"status", "--porcelain", "-z", "--ignored", "--untracked-files=all", "--no-renames"}));
  for (const auto& entry : ParseStatusEntries(out)) {
    if (entry.index == ' ' && entry.worktree == 'D') continue;
    return entry.path;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> SaveWorktreeContent(const WorktreeSource& source, const std::string& ref,
                                                       const std::string& message) {
  TRY_ASSIGN(auto index, TempIndex::Create());
  TRY(index.Git(source, {"read-tree", source.commit}));
  // Stages deletions too, so a file missing from the work tree is missing from the saved tree.
  TRY(index.Git(source, {"add", "--all"}));
  TRY_ASSIGN(auto tree, index.Git(source, {"write-tree"}));
  TRY_ASSIGN(auto commit_tree, index.Git(source, {"rev-parse", "--verify", source.commit + "^{tree}"}));
  // Equal tree ids mean equal content; returning here leaves the ref unmade or unmoved.
  if (TrimSpace(tree) == TrimSpace(commit_tree)) return std::nullopt;
  TRY_ASSIGN(auto saved, index.Git(source, {"commit-tree", "--no-gpg-sign", std::string(TrimSpace(tree)), "-p",
                                            source.commit, "-m", message}));
  // Done last, so the ref only ever names a finished commit. Git does not by default keep a reflog
  // for refs outside its usual namespaces, hence the explicit flag.
  TRY(index.Git(source, {"update-ref", "--create-reflog", "-m", message, ref, std::string(TrimSpace(saved))}));
  return ref;
}

}  // namespace workspace

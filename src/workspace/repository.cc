#include "workspace/repository.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"

namespace workspace {
namespace {

// Far beyond any real exclude file; keeps a strange one from exhausting memory.
constexpr size_t kMaxExcludeFileBytes = 64 << 20;

// The workspace root relative to the repository root, or nothing when it is
// the repository itself or lies outside it.
std::optional<std::string> WorkspaceRootInsideRepo(const std::string& repo_root, const std::string& workspace_root) {
  auto rel = RelativePath(repo_root, workspace_root);
  if (!rel || *rel == "." || EscapesBase(*rel)) return std::nullopt;
  return rel;
}

// The exclude line for a directory: characters that git would read as
// pattern syntax are escaped, so the line names exactly that directory.
std::string ExcludePatternFor(std::string_view relative) {
  std::string pattern;
  for (size_t i = 0; i < relative.size(); ++i) {
    char c = relative[i];
    bool special = c == '\\' || c == '*' || c == '?' || c == '[' || (i == 0 && (c == '#' || c == '!'));
    if (special) pattern += '\\';
    pattern += c;
  }
  if (!pattern.ends_with('/')) pattern += '/';
  return pattern;
}

}  // namespace

Result<std::string> ResolveRepoRoot(std::string_view repo_path) {
  std::string requested(TrimSpace(repo_path));
  std::string absolute;
  if (requested.empty()) {
    TRY_ASSIGN(auto cwd, CurrentDirectory(), "get current working directory");
    absolute = CleanPath(cwd);
  } else {
    TRY_ASSIGN(auto abs, AbsolutePath(requested), "resolve repo path");
    absolute = abs;
  }
  // The absolute path begins with "/", so git never reads it as an option.
  if (auto top = RunGit(absolute, {"rev-parse", "--show-toplevel"}); !top) {
    return Fail(InvalidInputError("repo-path must point to a Git worktree", top.error()));
  }
  auto common = ResolveCommonGitDir(absolute);
  if (!common) return Fail(InvalidInputError("repo-path must point to a Git worktree", common.error()));
  return ParentDir(*common);
}

Result<std::string> ResolveCommonGitDir(const std::string& path) {
  TRY_ASSIGN(auto base, AbsolutePath(path), "resolve repo path");
  TRY_ASSIGN(auto out, RunGit(base, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  std::string dir(TrimSpace(out));
  if (dir.empty() || !dir.starts_with('/')) return JoinPath({base, dir});
  return CleanPath(dir);
}

std::string ResolveWorkspaceRoot(std::string_view repo_root, std::string_view configured) {
  std::string_view root = TrimSpace(configured);
  if (root.empty()) return JoinPath({repo_root, ".vantry", "worktrees"});
  if (root.starts_with('/')) return std::string(root);
  return JoinPath({repo_root, root});
}

Status EnsureWorkspaceRootIgnored(const std::string& repo_root, const std::string& workspace_root) {
  auto rel = RelativePath(repo_root, workspace_root);
  if (!rel) {
    return Fail(Wrap("resolve workspace root exclude path",
                     NewError("can't make " + workspace_root + " relative to " + repo_root)));
  }
  if (*rel == "." || EscapesBase(*rel)) return {};
  // One exclude line per directory: a line break would smuggle further
  // patterns into the file.
  if (rel->find_first_of("\n\r") != std::string::npos) {
    return Fail(InvalidInputError("workspace-root must not contain line breaks"));
  }
  std::string pattern = ExcludePatternFor(*rel);

  std::string info_dir = JoinPath({repo_root, ".git", "info"});
  TRY(MakeDirs(info_dir, 0755), "create git info dir");
  std::string exclude_path = JoinPath({info_dir, "exclude"});
  TRY_ASSIGN(auto existing, ReadFileIfPresent(exclude_path, kMaxExcludeFileBytes), "read git exclude file");
  // Anywhere in the file counts: a line such as "/.vantry/worktrees/" that
  // someone wrote already keeps the root out of git, and a second line for it
  // would be a change nobody asked for.
  if (existing.find(pattern) != std::string::npos) return {};

  std::string addition;
  if (!existing.empty() && !existing.ends_with('\n')) addition += '\n';
  addition += pattern;
  addition += '\n';
  TRY(AppendToFile(exclude_path, addition), "append git exclude file");
  return {};
}

Result<DispatchBase> ResolveDispatchBase(const std::string& repo_root, const std::string& workspace_root,
                                         std::string_view requested_ref, bool strict) {
  std::string ref(TrimSpace(requested_ref));
  if (!ref.empty()) {
    auto commit = ResolveCommit(repo_root, ref);
    if (!commit) return Fail(InvalidInputError("base-ref must resolve to a commit", commit.error()));
    return DispatchBase{ref, *commit};
  }
  if (strict) {
    TRY_ASSIGN(auto dirty, RepoHasUncommittedChanges(repo_root, workspace_root), "check repository status");
    if (dirty) {
      return Fail(KindError(ErrorKind::InvalidState,
                            "repository has uncommitted changes; specify --base-ref or clean the repo"));
    }
  }
  auto head = ResolveCommit(repo_root, "HEAD");
  if (!head) return Fail(InvalidInputError("failed to resolve HEAD commit", head.error()));
  return DispatchBase{"HEAD", *head};
}

Result<std::string> ResolveCommit(const std::string& repo_root, std::string_view ref) {
  if (ref.starts_with('-')) return Fail(NewError("ref " + std::string(ref) + " begins with \"-\""));
  TRY_ASSIGN(auto out, RunGit(repo_root, {"rev-parse", "--verify", std::string(ref) + "^{commit}"}));
  return std::string(TrimSpace(out));
}

Result<bool> RepoHasUncommittedChanges(const std::string& repo_root, const std::string& workspace_root) {
  TRY_ASSIGN(auto out, RunGit(repo_root, {"status", "--porcelain"}));
  std::string_view text(out);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (IsBlank(entry)) continue;
    if (entry.size() < 3) return true;
    // Two status columns and a blank, then the path (a rename's whole text).
    if (!ShouldIgnoreStatusPath(repo_root, workspace_root, TrimSpace(entry.substr(3)))) return true;
  }
  return false;
}

bool ShouldIgnoreStatusPath(const std::string& repo_root, const std::string& workspace_root,
                            std::string_view status_path) {
  auto rel = WorkspaceRootInsideRepo(repo_root, workspace_root);
  if (!rel) return false;
  std::string_view path = status_path;
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  return path == *rel || (path.starts_with(*rel) && path.size() > rel->size() && path[rel->size()] == '/');
}

}  // namespace workspace

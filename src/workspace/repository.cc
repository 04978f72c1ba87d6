#include "workspace/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "db/target.h"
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

// `git rev-parse --path-format=absolute <queries>`: one cleaned absolute
// path per query, in order.
Result<std::vector<std::string>> GitPaths(const std::string& dir, const std::vector<std::string>& queries) {
  std::vector<std::string> args{"rev-parse", "--path-format=absolute"};
  args.insert(args.end(), queries.begin(), queries.end());
  TRY_ASSIGN(auto out, RunGit(dir, args));
  std::vector<std::string> paths;
  std::string_view text(out);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty()) paths.push_back(CleanPath(line));
  }
  size_t wanted = 0;
  for (const auto& q : queries) wanted += q.starts_with("--") ? 1 : 0;
  if (paths.size() != wanted || std::any_of(paths.begin(), paths.end(), [](auto& p) { return !p.starts_with('/'); })) {
    return Fail(NewError("git rev-parse: unexpected output: " + std::string(TrimSpace(out))));
  }
  return paths;
}

// The main worktree of the repository whose common git directory is
// `common_git_dir`. Git is asked in that directory rather than in the linked
// worktree the path named: another process may remove that worktree at any
// moment (a cleanup of the attempt), and the answer would then be lost and
// the vanished worktree taken for the repository. Git lists the main
// worktree first, but derives its path from the git directory's location,
// which is wrong for a separate git directory or a submodule; so the answer
// counts only when that directory is a work tree of the same repository.
// A linked worktree's entry that a killed git left unreadable fails the
// whole list; the candidate is then the directory that holds a common git
// directory named .git, which is where git takes the main worktree to be.
// None for a bare repository or when the candidate does not hold up.
std::optional<std::string> MainWorktree(const std::string& common_git_dir) {
  auto list = RunGit(common_git_dir, {"worktree", "list", "--porcelain"});
  std::string candidate;
  if (!list && common_git_dir.ends_with("/.git")) candidate = ParentDir(common_git_dir);
  // The first record, up to the blank line that ends it.
  std::string_view text(list ? std::string_view(*list) : std::string_view());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) break;
    if (line == "bare") return std::nullopt;
    if (line.starts_with("worktree ")) candidate = line.substr(9);
  }
  if (!candidate.starts_with('/')) return std::nullopt;
  auto where = GitPaths(candidate, {"--show-toplevel", "--git-common-dir"});
  if (!where || (*where)[1] != common_git_dir) return std::nullopt;
  return (*where)[0];
}

}  // namespace

Result<Repository> ResolveRepository(std::string_view repo_path) {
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
  // --show-toplevel fails outside a work tree (including inside a git
  // directory), which is what proves the path usable.
  auto where = GitPaths(absolute, {"--show-toplevel", "--git-dir", "--git-common-dir", "--git-path", "info/exclude"});
  if (!where) return Fail(InvalidInputError("repo-path must point to a Git worktree", where.error()));
  const std::string& top = (*where)[0];
  const std::string& git_dir = (*where)[1];
  Repository repo{top, (*where)[2], (*where)[3]};
  if (git_dir != repo.common_git_dir) {
    // A linked worktree: attempts go next to the main worktree's, if git can
    // name one that really shares this repository.
    if (auto main = MainWorktree(repo.common_git_dir)) repo.root = *main;
  }
  return repo;
}

Result<std::string> ResolveRepoRoot(std::string_view repo_path) {
  TRY_ASSIGN(auto repo, ResolveRepository(repo_path));
  return repo.root;
}

Result<std::string> ResolveCommonGitDir(const std::string& path) {
  TRY_ASSIGN(auto base, AbsolutePath(path), "resolve repo path");
  TRY_ASSIGN(auto out, RunGit(base, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  std::string dir(TrimSpace(out));
  if (dir.empty() || !dir.starts_with('/')) return JoinPath({base, dir});
  return CleanPath(dir);
}

std::optional<std::string> GitDirNamedByGitFile(const std::string& worktree_path) {
  constexpr size_t kGitFileMax = 64 * 1024;
  auto text = ReadFileIfPresent(worktree_path + "/.git", kGitFileMax);
  if (!text) return std::nullopt;
  std::string_view line = TrimSpace(*text);
  constexpr std::string_view kPrefix = "gitdir: /";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size() - 1);
  return CleanPath(line);
}

std::string ResolveWorkspaceRoot(std::string_view repo_root, std::string_view configured) {
  std::string_view root = TrimSpace(configured);
  if (root.empty()) return JoinPath({repo_root, ".vantry", "worktrees"});
  if (root.starts_with('/')) return std::string(root);
  return JoinPath({repo_root, root});
}

Status EnsureWorkspaceRootIgnored(const Repository& repo, const std::string& workspace_root) {
  auto rel = RelativePath(repo.root, workspace_root);
  if (!rel) {
    return Fail(Wrap("resolve workspace root exclude path",
                     NewError("can't make " + workspace_root + " relative to " + repo.root)));
  }
  if (*rel == "." || EscapesBase(*rel)) return {};
  // One exclude line per directory: a line break would smuggle further
  // patterns into the file.
  if (rel->find_first_of("\n\r") != std::string::npos) {
    return Fail(InvalidInputError("workspace-root must not contain line breaks"));
  }
  std::string pattern = ExcludePatternFor(*rel);

  // Where git says the file is: in the common git directory, wherever that
  // lives, and shared by every worktree of the repository.
  const std::string& exclude_path = repo.exclude_file;
  if (auto made = MakeDirs(ParentDir(exclude_path), 0755); !made) {
    return Fail(Wrap("create git info dir", made.error()));
  }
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
                                         std::string_view requested_ref, CleanCheck clean,
                                         const std::vector<std::string>& own_files) {
  std::string ref(TrimSpace(requested_ref));
  if (!ref.empty()) {
    auto commit = ResolveCommit(repo_root, ref);
    if (!commit) return Fail(InvalidInputError("base-ref must resolve to a commit", commit.error()));
    return DispatchBase{ref, *commit};
  }
  if (clean == CleanCheck::Require) {
    TRY_ASSIGN(auto change, FirstUncommittedChange(repo_root, workspace_root, own_files), "check repository status");
    if (change) {
      return Fail(KindError(ErrorKind::InvalidState,
                            "repository has uncommitted changes; specify --base-ref or clean the repo "
                            "(first change: " +
                                *change + ")"));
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

std::string StateFolderBeside(std::string_view db_file) {
  const std::string folder = ParentDir(db_file);
  return LastElement(folder) == ".agents" ? folder : JoinPath({folder, ".agents"});
}

std::vector<std::string> OwnDatabaseFiles(std::string_view db_target) {
  std::string path(TrimSpace(db_target));
  if (path.empty()) return {};
  std::error_code ec;
  if (db::IsServerLocation(path)) {
    // A server's database keeps the runners' and drives' folders in the
    // working directory's .agents, where the leader works.
    std::filesystem::path here = std::filesystem::canonical(".", ec);
    if (ec) return {};
    std::vector<std::string> own;
    for (auto folder : kStateFolders) own.push_back(JoinPath({here.string(), ".agents", folder}));
    return own;
  }
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  std::filesystem::path dir = std::filesystem::canonical(absolute.parent_path(), ec);
  std::string file = ec ? CleanPath(absolute.string()) : (dir / absolute.filename()).string();
  std::vector<std::string> own{file, file + "-wal", file + "-shm"};
  for (auto folder : kStateFolders) own.push_back(JoinPath({StateFolderBeside(file), folder}));
  return own;
}

Result<std::optional<std::string>> FirstUncommittedChange(const std::string& repo_root,
                                                          const std::string& workspace_root,
                                                          const std::vector<std::string>& own_files) {
  // -z: paths exactly as they are, without quoting.
  std::vector<std::string> args{"status", "--porcelain", "-z"};
  std::vector<std::string> excluded;
  for (const auto& file : own_files) {
    auto rel = RelativePath(repo_root, file);
    if (!rel || *rel == "." || EscapesBase(*rel)) continue;
    // Taken literally and from the top of the work tree, whatever the name.
    excluded.push_back(":(top,literal,exclude)" + *rel);
  }
  if (!excluded.empty()) {
    args.push_back("--");
    args.push_back(":(top)");
    args.insert(args.end(), excluded.begin(), excluded.end());
  }
  TRY_ASSIGN(auto out, RunGit(repo_root, args));
  for (const auto& entry : ParseStatusEntries(out)) {
    if (!ShouldIgnoreStatusPath(repo_root, workspace_root, entry.path)) return entry.path;
  }
  return std::nullopt;
}

std::vector<StatusEntry> ParseStatusEntries(std::string_view text) {
  std::vector<StatusEntry> entries;
  while (!text.empty()) {
    size_t end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (IsBlank(entry)) continue;
    if (entry.size() < 3) {
      entries.push_back({'?', '?', std::string(entry)});
      continue;
    }
    // Two status columns and a blank, then the path. A rename or copy is
    // followed by its source path as an entry of its own.
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') {
      size_t source_end = text.find('\0');
      text.remove_prefix(source_end == std::string_view::npos ? text.size() : source_end + 1);
    }
    entries.push_back({entry[0], entry[1], std::string(entry.substr(3))});
  }
  return entries;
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

#include "workspace/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/frame/inputs.h"
#include "protocol/cli_error.h"
#include "store/primitives.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace workspace {
namespace {

Result<std::string> currentDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf(ec.message()));
  return cwd.string();
}

// `path` made absolute against the working directory, then cleaned.
Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  auto cwd = currentDirectory();
  if (!cwd) return Fail(cwd.error());
  return joinPath({*cwd, path});
}

// The workspace root relative to the repository root, or nothing when it is
// the repository itself or lies outside it.
std::optional<std::string> workspaceRootInsideRepo(const std::string& repo_root, const std::string& workspace_root) {
  auto rel = relativePath(repo_root, workspace_root);
  if (!rel || *rel == "." || escapesBase(*rel)) return std::nullopt;
  return rel;
}

// The exclude line for a directory: characters that git would read as
// pattern syntax are escaped, so the line names exactly that directory.
std::string excludePatternFor(std::string_view relative) {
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

bool hasLine(std::string_view text, std::string_view line) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view current = text.substr(pos, end - pos);
    if (current.ends_with('\r')) current.remove_suffix(1);
    if (current == line) return true;
    pos = end + 1;
  }
  return false;
}

Result<std::string> readFileIfPresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Errorf("stat " + path + ": " + std::strerror(errno)));
  }
  return cli::ReadWholeFile(path);
}

Status appendToFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap("open git exclude file", Errorf("open " + path + ": " + std::strerror(errno))));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Wrap("append git exclude file", Errorf("write " + path + ": " + std::strerror(e))));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    return Fail(Wrap("append git exclude file", Errorf("close " + path + ": " + std::strerror(errno))));
  }
  return {};
}

// `git rev-parse --path-format=absolute <queries>`: one cleaned absolute
// path per query, in order.
Result<std::vector<std::string>> GitPaths(const std::string& dir, const std::vector<std::string>& queries) {
  std::vector<std::string> args{"rev-parse", "--path-format=absolute"};
  args.insert(args.end(), queries.begin(), queries.end());
  auto out = runGit(dir, args);
  if (!out) return Fail(out.error());
  std::vector<std::string> paths;
  std::string_view text(*out);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty()) paths.push_back(cleanPath(line));
  }
  size_t wanted = 0;
  for (const auto& q : queries) wanted += q.starts_with("--") ? 1 : 0;
  if (paths.size() != wanted || std::any_of(paths.begin(), paths.end(), [](auto& p) { return !p.starts_with('/'); })) {
    return Fail(Errorf("git rev-parse: unexpected output: " + std::string(store::TrimSpace(*out))));
  }
  return paths;
}

// The main worktree of the repository whose common git directory is
// `common_git_dir`, asked from a linked worktree at `dir`. Git lists the main
// worktree first, but derives its path from the git directory's location,
// which is wrong for a separate git directory or a submodule; so the answer
// counts only when that directory is a work tree of the same repository.
// None for a bare repository or when git's answer does not hold up.
std::optional<std::string> MainWorktree(const std::string& dir, const std::string& common_git_dir) {
  auto list = runGit(dir, {"worktree", "list", "--porcelain"});
  if (!list) return std::nullopt;
  // The first record, up to the blank line that ends it.
  std::string candidate;
  std::string_view text(*list);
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
  std::string requested(store::TrimSpace(repo_path));
  std::string absolute;
  if (requested.empty()) {
    auto cwd = currentDirectory();
    if (!cwd) return Fail(Wrap("get current working directory", cwd.error()));
    absolute = cleanPath(*cwd);
  } else {
    auto abs = absolutePath(requested);
    if (!abs) return Fail(Wrap("resolve repo path", abs.error()));
    absolute = *abs;
  }
  // The absolute path begins with "/", so git never reads it as an option.
  // --show-toplevel fails outside a work tree (including inside a git
  // directory), which is what proves the path usable.
  auto where = GitPaths(absolute, {"--show-toplevel", "--git-dir", "--git-common-dir", "--git-path", "info/exclude"});
  if (!where) return Fail(protocol::InvalidInput("repo-path must point to a Git worktree", where.error()));
  const std::string& top = (*where)[0];
  const std::string& git_dir = (*where)[1];
  Repository repo{top, (*where)[2], (*where)[3]};
  if (git_dir != repo.common_git_dir) {
    // A linked worktree: attempts go next to the main worktree's, if git can
    // name one that really shares this repository.
    if (auto main = MainWorktree(absolute, repo.common_git_dir)) repo.root = *main;
  }
  return repo;
}

Result<std::string> resolveRepoRoot(std::string_view repo_path) {
  auto repo = ResolveRepository(repo_path);
  if (!repo) return Fail(repo.error());
  return repo->root;
}

Result<std::string> resolveCommonGitDir(const std::string& path) {
  auto base = absolutePath(path);
  if (!base) return Fail(Wrap("resolve repo path", base.error()));
  auto out = runGit(*base, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return Fail(out.error());
  std::string dir(store::TrimSpace(*out));
  if (dir.empty() || !dir.starts_with('/')) return joinPath({*base, dir});
  return cleanPath(dir);
}

std::string resolveWorkspaceRoot(std::string_view repo_root, std::string_view configured) {
  std::string_view root = store::TrimSpace(configured);
  if (root.empty()) return joinPath({repo_root, ".vantry", "worktrees"});
  if (root.starts_with('/')) return std::string(root);
  return joinPath({repo_root, root});
}

Status ensureWorkspaceRootIgnored(const Repository& repo, const std::string& workspace_root) {
  auto rel = relativePath(repo.root, workspace_root);
  if (!rel) {
    return Fail(Wrap("resolve workspace root exclude path",
                     Errorf("can't make " + workspace_root + " relative to " + repo.root)));
  }
  if (*rel == "." || escapesBase(*rel)) return {};
  // One exclude line per directory: a line break would smuggle further
  // patterns into the file.
  if (rel->find_first_of("\n\r") != std::string::npos) {
    return Fail(protocol::InvalidInput("workspace-root must not contain line breaks"));
  }
  std::string pattern = excludePatternFor(*rel);

  // Where git says the file is: in the common git directory, wherever that
  // lives, and shared by every worktree of the repository.
  const std::string& exclude_path = repo.exclude_file;
  if (auto made = makeDirs(parentDir(exclude_path), 0755); !made) {
    return Fail(Wrap("create git info dir", made.error()));
  }
  auto existing = readFileIfPresent(exclude_path);
  if (!existing) return Fail(Wrap("read git exclude file", existing.error()));
  if (hasLine(*existing, pattern)) return {};

  std::string addition;
  if (!existing->empty() && !existing->ends_with('\n')) addition += '\n';
  addition += pattern;
  addition += '\n';
  return appendToFile(exclude_path, addition);
}

Result<DispatchBase> resolveDispatchBase(const std::string& repo_root, const std::string& workspace_root,
                                         std::string_view requested_ref, bool strict,
                                         const std::vector<std::string>& own_files) {
  std::string ref(store::TrimSpace(requested_ref));
  if (!ref.empty()) {
    auto commit = resolveCommit(repo_root, ref);
    if (!commit) return Fail(protocol::InvalidInput("base-ref must resolve to a commit", commit.error()));
    return DispatchBase{ref, *commit};
  }
  if (strict) {
    auto change = FirstUncommittedChange(repo_root, workspace_root, own_files);
    if (!change) return Fail(Wrap("check repository status", change.error()));
    if (*change) {
      return Fail(SentinelErrorf(store::Sentinel::InvalidState,
                                 "repository has uncommitted changes; specify --base-ref or clean the repo "
                                 "(first change: " +
                                     **change + ")"));
    }
  }
  auto head = resolveCommit(repo_root, "HEAD");
  if (!head) return Fail(protocol::InvalidInput("failed to resolve HEAD commit", head.error()));
  return DispatchBase{"HEAD", *head};
}

Result<std::string> resolveCommit(const std::string& repo_root, std::string_view ref) {
  if (ref.starts_with('-')) return Fail(Errorf("ref " + std::string(ref) + " begins with \"-\""));
  auto out = runGit(repo_root, {"rev-parse", "--verify", std::string(ref) + "^{commit}"});
  if (!out) return Fail(out.error());
  return std::string(store::TrimSpace(*out));
}

Result<std::optional<std::string>> FirstUncommittedChange(const std::string& repo_root,
                                                          const std::string& workspace_root,
                                                          const std::vector<std::string>& own_files) {
  // -z: paths exactly as they are, without quoting.
  std::vector<std::string> args{"status", "--porcelain", "-z"};
  std::vector<std::string> excluded;
  for (const auto& file : own_files) {
    auto rel = relativePath(repo_root, file);
    if (!rel || *rel == "." || escapesBase(*rel)) continue;
    // Taken literally and from the top of the work tree, whatever the name.
    excluded.push_back(":(top,literal,exclude)" + *rel);
  }
  if (!excluded.empty()) {
    args.push_back("--");
    args.push_back(":(top)");
    args.insert(args.end(), excluded.begin(), excluded.end());
  }
  auto out = runGit(repo_root, args);
  if (!out) return Fail(out.error());
  std::string_view text(*out);
  while (!text.empty()) {
    size_t end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (store::IsBlank(entry)) continue;
    if (entry.size() < 3) return std::string(entry);
    // Two status columns and a blank, then the path. A rename or copy is
    // followed by its source path as an entry of its own.
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') {
      size_t source_end = text.find('\0');
      text.remove_prefix(source_end == std::string_view::npos ? text.size() : source_end + 1);
    }
    std::string_view path = entry.substr(3);
    if (!shouldIgnoreStatusPath(repo_root, workspace_root, path)) return std::string(path);
  }
  return std::nullopt;
}

bool shouldIgnoreStatusPath(const std::string& repo_root, const std::string& workspace_root,
                            std::string_view status_path) {
  auto rel = workspaceRootInsideRepo(repo_root, workspace_root);
  if (!rel) return false;
  std::string_view path = status_path;
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  return path == *rel || (path.starts_with(*rel) && path.size() > rel->size() && path[rel->size()] == '/');
}

}  // namespace workspace

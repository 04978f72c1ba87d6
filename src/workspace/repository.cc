#include "workspace/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

Result<std::string> resolveRepoRoot(std::string_view repo_path) {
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
  if (auto top = runGit(absolute, {"rev-parse", "--show-toplevel"}); !top) {
    return Fail(protocol::InvalidInput("repo-path must point to a Git worktree", top.error()));
  }
  auto common = resolveCommonGitDir(absolute);
  if (!common) return Fail(protocol::InvalidInput("repo-path must point to a Git worktree", common.error()));
  return parentDir(*common);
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

Status ensureWorkspaceRootIgnored(const std::string& repo_root, const std::string& workspace_root) {
  auto rel = relativePath(repo_root, workspace_root);
  if (!rel) {
    return Fail(Wrap("resolve workspace root exclude path",
                     Errorf("can't make " + workspace_root + " relative to " + repo_root)));
  }
  if (*rel == "." || escapesBase(*rel)) return {};
  // One exclude line per directory: a line break would smuggle further
  // patterns into the file.
  if (rel->find_first_of("\n\r") != std::string::npos) {
    return Fail(protocol::InvalidInput("workspace-root must not contain line breaks"));
  }
  std::string pattern = excludePatternFor(*rel);

  std::string info_dir = joinPath({repo_root, ".git", "info"});
  if (auto made = makeDirs(info_dir, 0755); !made) return Fail(Wrap("create git info dir", made.error()));
  std::string exclude_path = joinPath({info_dir, "exclude"});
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
                                         std::string_view requested_ref, bool strict) {
  std::string ref(store::TrimSpace(requested_ref));
  if (!ref.empty()) {
    auto commit = resolveCommit(repo_root, ref);
    if (!commit) return Fail(protocol::InvalidInput("base-ref must resolve to a commit", commit.error()));
    return DispatchBase{ref, *commit};
  }
  if (strict) {
    auto dirty = repoHasUncommittedChanges(repo_root, workspace_root);
    if (!dirty) return Fail(Wrap("check repository status", dirty.error()));
    if (*dirty) {
      return Fail(SentinelErrorf(store::Sentinel::InvalidState,
                                 "repository has uncommitted changes; specify --base-ref or clean the repo"));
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

Result<bool> repoHasUncommittedChanges(const std::string& repo_root, const std::string& workspace_root) {
  auto out = runGit(repo_root, {"status", "--porcelain"});
  if (!out) return Fail(out.error());
  std::string_view text(*out);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (store::IsBlank(entry)) continue;
    if (entry.size() < 3) return true;
    // Two status columns and a blank, then the path (a rename's whole text).
    if (!shouldIgnoreStatusPath(repo_root, workspace_root, store::TrimSpace(entry.substr(3)))) return true;
  }
  return false;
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

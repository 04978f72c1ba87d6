#include "cli/frame/database_location.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/frame/command.h"
#include "db/open.h"

namespace cli {
namespace {

bool IsPresent(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small file git keeps (.git, commondir), trimmed.
std::optional<std::string> FirstLine(const std::string& path) {
  auto text = ReadFile(path, 4096);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  return std::string(TrimSpace(line));
}

// `target` as an absolute, cleaned path; a relative one is taken from `base`.
std::string Resolve(const std::string& base, std::string_view target) {
  return target.starts_with('/') ? CleanPath(target) : JoinPath({base, target});
}

// The git directory that `dir/.git` stands for: the directory itself, or the
// one a "gitdir: <path>" file points to.
std::optional<std::string> GitDirAt(const std::string& dir) {
  const std::string dot_git = JoinPath({dir, ".git"});
  if (IsDirectory(dot_git)) return IsPresent(dot_git + "/HEAD") ? std::optional(dot_git) : std::nullopt;
  auto line = FirstLine(dot_git);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line || !line->starts_with(kPrefix)) return std::nullopt;
  std::string git_dir = Resolve(dir, TrimSpace(std::string_view(*line).substr(kPrefix.size())));
  return IsDirectory(git_dir) ? std::optional(git_dir) : std::nullopt;
}

std::string InDirectory(const std::string& dir) { return JoinPath({dir, kDefaultDatabase}); }

}  // namespace

std::string_view DatabaseChoiceText(DatabaseChoice choice) {
  switch (choice) {
    case DatabaseChoice::Flag: return "--db";
    case DatabaseChoice::Environment: return "COORD_DB";
    case DatabaseChoice::CurrentDirectory: return "found in current directory";
    case DatabaseChoice::ParentDirectory: return "found in parent directory";
    case DatabaseChoice::Repository: return "repository of the worktree";
    case DatabaseChoice::NewInRepository: return "new at the top of the repository";
    case DatabaseChoice::NewInCurrentDirectory: break;
  }
  return "new in current directory";
}

std::optional<std::string> MainWorktreeTop(const std::string& dir) {
  for (std::string d = CleanPath(dir);; d = ParentDir(d)) {
    if (auto git_dir = GitDirAt(d)) {
      // A linked worktree's git directory names the shared one in `commondir`.
      std::string common = *git_dir;
      if (auto link = FirstLine(*git_dir + "/commondir"); link && !link->empty()) common = Resolve(*git_dir, *link);
      // The main worktree holds the common directory as its .git; a work tree
      // whose git directory is its own (a submodule, a separate git
      // directory) is the main one itself. A linked worktree of a bare
      // repository has none.
      if (LastElement(common) == ".git") {
        std::string top = ParentDir(common);
        return IsDirectory(top) ? std::optional(top) : std::nullopt;
      }
      if (common == *git_dir) return d;
      return std::nullopt;
    }
    if (d == "/") return std::nullopt;
  }
}

DatabaseLocation DiscoverDatabase(const std::string& working_dir) {
  const std::string cwd = CleanPath(working_dir);
  const std::string relative(kDefaultDatabase);
  if (IsPresent(InDirectory(cwd))) return {relative, DatabaseChoice::CurrentDirectory, true};
  for (std::string d = cwd; d != "/";) {
    d = ParentDir(d);
    if (IsPresent(InDirectory(d))) return {InDirectory(d), DatabaseChoice::ParentDirectory, true};
  }
  if (auto top = MainWorktreeTop(cwd); top && *top != cwd) {
    std::string path = InDirectory(*top);
    bool exists = IsPresent(path);
    return {path, exists ? DatabaseChoice::Repository : DatabaseChoice::NewInRepository, exists};
  }
  return {relative, DatabaseChoice::NewInCurrentDirectory, false};
}

DatabaseLocation LocateDatabase(const FlagValues& flags) {
  std::string named = flags.GetString("db");
  switch (flags.Source("db")) {
    // A server's database is there for all a command can tell without
    // connecting; the connection says otherwise.
    case ValueSource::CommandLine: return {named, DatabaseChoice::Flag, db::IsServerLocation(named) || IsPresent(named)};
    case ValueSource::Environment:
      return {named, DatabaseChoice::Environment, db::IsServerLocation(named) || IsPresent(named)};
    case ValueSource::Default: break;
  }
  auto cwd = CurrentDirectory();
  if (!cwd) return {std::string(kDefaultDatabase), DatabaseChoice::NewInCurrentDirectory, false};
  return DiscoverDatabase(*cwd);
}

}  // namespace cli

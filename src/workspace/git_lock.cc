/*
 * Decides whether git lock files may be deleted, and deletes them if so. The removal routine
 * narrows the given paths to those present, tests the age of each against the git time limit, then
 * looks through /proc for a git at work in the repository, and deletes only after both tests pass
 * for the whole set. The process search compares each git's working directory, and failing that
 * its GIT_DIR, with a list of the repository's directories. Both sides of that comparison have
 * their symbolic links resolved, since it is done on plain text.
 */
#include "workspace/git_lock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/paths.h"
#include "workspace/attempt_branch.h"
#include "workspace/git.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// The path with its symbolic links resolved as far as it exists: the
// kernel reports working directories that way.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  return ec ? CleanPath(path) : CleanPath(real.string());
}

// The added slash keeps the match on whole path elements: "/r/repo" contains "/r/repo/src" but not
// "/r/repo-old". The root is used as it stands, since "//" would match no path.
bool Inside(const std::string& path, const std::vector<std::string>& places) {
  return std::any_of(places.begin(), places.end(), [&path](const std::string& place) {
    return path == place || path.starts_with(place == "/" ? place : place + "/");
  });
}

// Where git processes of the repository work: its common git directory,
// the work tree above a ".git" of that name, and every worktree with an
// entry.
std::vector<std::string> RepositoryPlaces(const std::string& common_git_dir) {
  const std::string common = Resolved(common_git_dir);
  std::vector<std::string> places{common};
  if (LastElement(common) == ".git") places.push_back(ParentDir(common));
  // Without readable entries the list still holds the git directory and the work tree above it.
  if (auto entries = ReadWorktreeEntries(common_git_dir)) {
    for (const auto& entry : *entries) places.push_back(Resolved(entry.path));
  }
  return places;
}

// The NUL-separated entries of a file of /proc/<pid> (environ, cmdline);
// none when it cannot be read.
std::vector<std::string> ProcEntries(const fs::path& proc, const char* file) {
  constexpr size_t kMax = 1 << 20;
  std::vector<std::string> entries;
  auto text = ReadFileIfPresent((proc / file).string(), kMax);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    // With no NUL left, end is npos and substr takes the whole remainder, so a last entry without
    // a terminator is kept.
    entries.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return entries;
}

// The value of GIT_DIR in a process's environment, or "".
std::string GitDirOf(const fs::path& proc) {
  for (const auto& entry : ProcEntries(proc, "environ")) {
    // 8 is the length of "GIT_DIR=".
    if (entry.starts_with("GIT_DIR=")) return entry.substr(8);
  }
  return "";
}

// git's own daemons, which live as long as a session and never hold a
// lock of the repository: the file system monitor, the credential cache.
bool IsLocklessDaemon(const fs::path& proc) {
  auto args = ProcEntries(proc, "cmdline");
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "fsmonitor--daemon" || arg == "credential-cache--daemon";
  });
}

std::string DescribeAge(std::chrono::seconds age, std::chrono::seconds limit) {
  // A lock dated in the future has a negative age, which is shown as 0.
  return "written " + std::to_string(std::max<int64_t>(age.count(), 0)) + " s ago, within the git time limit of " +
         std::to_string(limit.count()) + " s";
}

}  // namespace

std::vector<pid_t> GitProcessesIn(const std::string& common_git_dir) {
  const std::vector<std::string> places = RepositoryPlaces(common_git_dir);
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(it->path() / "exe", link_ec).filename().string();
    // The link cannot be read when the process has ended since the listing or belongs to someone
    // we may not inspect; it is then passed over.
    if (link_ec || (exe != "git" && !exe.starts_with("git-"))) continue;
    const std::string cwd = fs::read_symlink(it->path() / "cwd", link_ec).string();
    bool works_here = !link_ec && Inside(cwd, places);
    if (!works_here) {
      std::string git_dir = GitDirOf(it->path());
      // link_ec still tells whether the working directory was read. Without it a relative GIT_DIR
      // has no base, so the process is not counted.
      if (!git_dir.empty() && !link_ec) {
        // A relative GIT_DIR counts from the process's own directory, not ours: ".git" in "/r"
        // becomes "/r/.git".
        if (!git_dir.starts_with('/')) git_dir = cwd + "/" + git_dir;
        works_here = Inside(Resolved(git_dir), places);
      }
    }
    if (works_here && !IsLocklessDaemon(it->path())) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

Status RemoveStaleGitLocks(const std::string& common_git_dir, const std::vector<std::string>& locks) {
  std::vector<std::string> present;
  for (const auto& lock : locks) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link whose target is missing still counts as
    // present.
    if (::lstat(lock.c_str(), &st) == 0) present.push_back(lock);
  }
  if (present.empty()) return {};
  const std::string common = CleanPath(common_git_dir);
  // For "/r/.git" the message names "/r"; a git directory of another name, such as a bare
  // "/r/x.git", is named itself.
  const std::string repo = LastElement(common) == ".git" ? ParentDir(common) : common;
  auto refuse = [&repo](const std::string& lock, const std::string& why) {
    return Fail(KindError(ErrorKind::InvalidState, "git lock " + lock + " is held or recent (" + why +
                                                       "); if no git is running in " + repo + ", remove it"));
  };

  TRY_ASSIGN(auto limit, GitTimeLimit());
  const auto now = std::chrono::system_clock::now();
  for (const auto& lock : present) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) continue;  // gone meanwhile
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written);
    // The age is cut to whole seconds: with a limit of 600, a lock 599.9 s old counts as 599 and
    // is refused, while one of 600 s passes.
    if (now < written || age < limit) return refuse(lock, DescribeAge(age, limit));
  }
  if (auto running = GitProcessesIn(common_git_dir); !running.empty()) {
    // The process is not tied to a particular lock, so the first one present stands for them all.
    return refuse(present.front(), "git process " + std::to_string(running.front()) + " is working in the repository");
  }
  for (const auto& lock : present) {
    std::error_code ec;
    fs::remove(lock, ec);
    // A lock that vanished in the meantime sets no error here. A real failure ends the loop, with
    // the locks before this one already removed.
    if (ec) return Fail(NewError("remove stale git lock " + lock + ": " + ec.message()));
  }
  return {};
}

}  // namespace workspace

/*
 * Writes a shell script and its data files into a hooks folder in one worktree's git directory,
 * and lists what a commit range changed outside given globs. Installing settles where hooks are
 * forwarded, fills the folder, and sets core.hooksPath last, so git does not turn to a new folder
 * before it is filled. The script and the glob updater meet in the scope file; the range query
 * uses the same exclude pathspecs but needs nothing installed.
 */
#include "workspace/scope_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspace/git.h"

namespace workspace {
namespace {

constexpr const char* kHookFolder = "vantry-hooks";
constexpr const char* kDispatcher = "vantry-hook";
// The script text spells this name out as $here/scope, so the two must change together.
constexpr const char* kScopeFile = "scope";

// The client-side hooks git knows; those the repository has are forwarded.
constexpr const char* kHookNames[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch",   "pre-commit",    "pre-merge-commit",
    "prepare-commit-msg", "commit-msg", "post-commit",       "pre-rebase",    "post-checkout",
    "post-merge",     "pre-push",       "pre-auto-gc",       "post-rewrite",  "sendemail-validate",
    "fsmonitor-watchman", "post-index-change", "reference-transaction", "push-to-checkout"};

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The one script every hook name of the folder points at. It reads the scope
// afresh on every commit, so a widened scope counts at once.
std::string DispatcherScript(const ScopeCheck& check, const std::string& forward_to) {
  const bool refuse = check.enforcement == ScopeEnforcement::Refuse;
  std::string s =
      "#!/bin/sh\n"
      "# Installed by vantry in this attempt's worktree only: the commit check of\n"
      "# the task's write scope. Every other hook runs as the repository has it.\n"
      "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "name=$(basename \"$0\")\n"
      "forward=" +
      ShellQuote(forward_to) +
      "\n"
      "if [ \"$name\" = pre-commit ] && [ -s \"$here/scope\" ]; then\n"
      "  set --\n"
      "  while IFS= read -r glob; do\n"
      "    [ -n \"$glob\" ] && set -- \"$@\" \":(exclude,glob)$glob\"\n"
      "  done < \"$here/scope\"\n"
      "  outside=$(git diff --cached --name-only --no-renames -- . \"$@\") || exit 1\n"
      "  if [ -n \"$outside\" ]; then\n"
      "    scope=$(tr '\\n' ' ' < \"$here/scope\")\n"
      "    echo \"vantry: this commit changes files outside the task's scope (${scope% }):\" >&2\n"
      "    printf '%s\\n' \"$outside\" | sed 's/^/  /' >&2\n";
  if (refuse) {
    s += "    echo \"vantry: commit refused: the run enforces its write scopes; widen the scope with\" >&2\n"
         "    echo \"  inbox scope --thread " +
         ShellQuote(check.thread_id) +
         " --add GLOB\" >&2\n"
         "    exit 1\n";
  } else {
    s += "    echo \"vantry: committed anyway; if the task needs these files, say so with\" >&2\n"
         "    echo \"  inbox scope --thread " +
         ShellQuote(check.thread_id) + " --add GLOB\" >&2\n";
  }
  // Drops the pathspecs from the positional parameters, so the forwarded pre-commit gets no
  // arguments. Other hooks skip this block and keep the arguments git gave them.
  s += "  fi\n"
       "  set --\n"
       "fi\n"
       "if [ -n \"$forward\" ] && [ -x \"$forward/$name\" ]; then exec \"$forward/$name\" \"$@\"; fi\n"
       "exit 0\n";
  return s;
}

// Each glob ends in a newline because the script's read loop would drop an unterminated last line.
// No globs give an empty file, which the script's -s test takes as no check.
std::string ScopeText(const std::vector<std::string>& globs) {
  std::string out;
  for (const auto& g : globs) out += g + "\n";
  return out;
}

// The regular-file test keeps out directories, which can pass X_OK too.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> HookFolder(const std::string& worktree) {
  TRY_ASSIGN(auto git_dir, RunGit(worktree, {"rev-parse", "--absolute-git-dir"}), "find the worktree's git directory");
  return JoinPath({Trimmed(git_dir), kHookFolder});
}

}  // namespace

Status InstallScopeHook(const std::string& worktree, const ScopeCheck& check) {
  if (check.globs.empty()) return {};
  TRY_ASSIGN(const std::string folder, HookFolder(worktree));

  // What git runs here today, before our folder takes its place: the
  // hooks path of the repository's own configuration, else its hooks folder.
  // A second install keeps what the first found.
  std::string forward_to;
  const std::string forward_file = JoinPath({folder, "forward"});
  TRY_ASSIGN(auto kept, ReadFileIfPresent(forward_file, 1 << 16));
  // Comes before asking git, since after a first install core.hooksPath names this folder and no
  // longer the original one.
  if (!kept.empty()) {
    forward_to = Trimmed(kept);
  } else {
    // A failure is not passed on: git config --get also fails when the key is merely unset.
    auto configured = RunGit(worktree, {"config", "--get", "core.hooksPath"});
    // Forwarding to this same folder would make the script exec itself without end.
    if (configured && !Trimmed(*configured).empty() && Trimmed(*configured) != folder) {
      forward_to = Trimmed(*configured);
      if (!forward_to.starts_with("/")) {
        // A relative hooks path is taken from the top of the work tree git runs in.
        TRY_ASSIGN(auto top, RunGit(worktree, {"rev-parse", "--show-toplevel"}));
        forward_to = JoinPath({Trimmed(top), forward_to});
      }
    } else {
      TRY_ASSIGN(auto common, RunGit(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
      forward_to = JoinPath({Trimmed(common), "hooks"});
    }
  }

  TRY(MakeDirs(folder, 0755), "make the scope check's hooks folder");
  // Saved before the configuration changes, so a later install finds the original folder even if a
  // step below fails.
  TRY(WriteFileAtomically(forward_file, forward_to + "\n"), "write the scope check");
  TRY(WriteFileAtomically(JoinPath({folder, kScopeFile}), ScopeText(check.globs)), "write the scope check");
  TRY(WriteFileAtomically(JoinPath({folder, kDispatcher}), DispatcherScript(check, forward_to), 0755),
      "write the scope check");
  for (const char* name : kHookNames) {
    const std::string link = JoinPath({folder, name});
    // pre-commit is linked in any case, as it carries the check; the others depend on what is
    // executable at install time. Old links go first, because symlink fails on an existing name
    // and an unwanted link must not stay.
    const bool wanted = std::string_view(name) == "pre-commit" || IsExecutableFile(JoinPath({forward_to, name}));
    ::unlink(link.c_str());
    if (wanted && ::symlink(kDispatcher, link.c_str()) != 0)
      return Fail(NewError("write the scope check: symlink " + link + ": " + SystemErrorText(errno)));
  }

  // Only this worktree reads the setting: the repository's configuration
  // gains the extension that lets a worktree have settings of its own.
  TRY(RunGit(worktree, {"config", "extensions.worktreeConfig", "true"}), "install the scope check");
  // Needs the extension set above, without which git refuses --worktree in a repository with
  // several worktrees.
  TRY(RunGit(worktree, {"config", "--worktree", "core.hooksPath", folder}), "install the scope check");
  return {};
}

Result<bool> UpdateScopeGlobs(const std::string& worktree, const std::vector<std::string>& globs) {
  TRY_ASSIGN(const std::string folder, HookFolder(worktree));
  if (!IsExecutableFile(JoinPath({folder, kDispatcher}))) return false;
  TRY(WriteFileAtomically(JoinPath({folder, kScopeFile}), ScopeText(globs)), "write the scope check");
  return true;
}

Result<std::vector<std::string>> PathsOutsideScope(const std::string& repo, const std::string& from,
                                                   const std::string& to, const std::vector<std::string>& globs) {
  // With -z, git leaves unusual names unquoted and ends each with a NUL. The two ends of the range
  // are compared, so a change undone in between is not listed.
  std::vector<std::string> args{"diff", "--name-only", "--no-renames", "-z", from + ".." + to, "--", "."};
  for (const auto& g : globs) args.push_back(":(exclude,glob)" + g);
  TRY_ASSIGN(auto out, RunGit(repo, args), "list the files changed outside the scope");
  std::vector<std::string> paths;
  size_t start = 0;
  // For "a\0b\0" start goes 0, 2, 4 and stops at the size, so the last NUL adds no empty path.
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) paths.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace workspace

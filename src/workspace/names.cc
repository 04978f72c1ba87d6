#include "workspace/names.h"

#include "base/paths.h"
#include "base/sha1.h"
#include "base/strings.h"

namespace workspace {
namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The last element of a cleaned path.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SanitizeSegment(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  std::string out;
  out.reserve(trimmed.size());
  bool last_was_separator = false;
  // Working on bytes is the same as working on code points here: every byte
  // of a multi-byte character is a separator, and a run of separators
  // collapses into one dash.
  for (char c : trimmed) {
    if (IsAsciiAlnum(c)) {
      out += c;
      last_was_separator = false;
    } else if (!last_was_separator) {
      out += '-';
      last_was_separator = true;
    }
  }
  size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "item";
  size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

std::string AttemptSegment(std::string_view id) {
  std::string segment = SanitizeSegment(id);
  if (segment == id) return segment;
  return segment + "--" + Sha1Hex(id).substr(0, 6);
}

AttemptLayout LayoutOf(std::string_view run_id, std::string_view task_id) {
  std::string task_segment = AttemptSegment(task_id);
  // The run's landing branch is vantry/<run>/landed: a task's branches
  // below vantry/<run>/landed/ could not exist beside it.
  if (task_segment == kLandedSegment) task_segment += "--" + Sha1Hex(task_id).substr(0, 6);
  return {AttemptSegment(run_id), std::move(task_segment)};
}

std::optional<RecordedLayout> RecordedLayoutOf(std::string_view run_id, std::string_view task_id,
                                               std::string_view worktree_path) {
  if (IsBlank(worktree_path)) return std::nullopt;
  const std::string path = CleanPath(TrimSpace(worktree_path));
  const std::string task_dir = ParentDir(path);
  const std::string run_dir = ParentDir(task_dir);
  const std::string root = ParentDir(run_dir);
  const AttemptLayout namings[] = {LayoutOf(run_id, task_id), {SanitizeSegment(run_id), SanitizeSegment(task_id)}};
  for (const auto& layout : namings) {
    if (BaseName(task_dir) != layout.task_segment || BaseName(run_dir) != layout.run_segment) continue;
    // A path that only looks like one (a root of "/" or ".", dot elements)
    // must come out the same when it is built again.
    if (JoinPath({root, layout.run_segment, layout.task_segment, BaseName(path)}) != path) continue;
    return RecordedLayout{root, layout};
  }
  return std::nullopt;
}

namespace {

// "<run>/<task>/attempt-<n>": how a branch and a saved ref end.
std::string RefTail(const AttemptLayout& layout, int64_t attempt_no) {
  return layout.run_segment + "/" + layout.task_segment + "/attempt-" + std::to_string(attempt_no);
}

}  // namespace

std::string BuildAttemptBranchName(const AttemptLayout& layout, int64_t attempt_no) {
  return "vantry/" + RefTail(layout, attempt_no);
}

std::string BuildAttemptWorktreePath(std::string_view workspace_root, const AttemptLayout& layout, int64_t attempt_no) {
  std::string attempt = "attempt-" + std::to_string(attempt_no);
  return JoinPath({workspace_root, layout.run_segment, layout.task_segment, attempt});
}

std::string BuildSavedWorkRef(const AttemptLayout& layout, int64_t attempt_no) {
  return "refs/vantry/saved/" + RefTail(layout, attempt_no);
}

Status CheckAttemptNameLengths(const AttemptLayout& layout, const std::string& worktree_path, const std::string& branch,
                               const std::string& common_git_dir, const NameLimits& limits) {
  auto refuse = [](const std::string& detail) { return Fail(KindError(ErrorKind::InvalidInput, detail)); };
  struct Id {
    const char* what;
    std::string segment;
  } ids[] = {{"run", layout.run_segment}, {"task", layout.task_segment}};
  for (const auto& id : ids) {
    if (id.segment.size() > limits.name_max) {
      return refuse(std::string(id.what) + " id is too long for an attempt branch and directory: it gives a " +
                    std::to_string(id.segment.size()) + "-character name, the file system allows " +
                    std::to_string(limits.name_max) + "; use a shorter " + id.what + " id");
    }
  }
  // The worktree must hold at least its .git file, and git wants room
  // beyond that: it refuses a work tree whose .git path comes within 40
  // bytes of the limit.
  constexpr size_t kGitRoom = std::string_view("/.git").size() + 64;
  size_t worktree_fit = limits.path_max > kGitRoom ? limits.path_max - kGitRoom : 0;
  if (worktree_path.size() > worktree_fit) {
    return refuse("worktree path " + worktree_path.substr(0, 40) + "... would be " +
                  std::to_string(worktree_path.size()) + " characters, more than the " + std::to_string(worktree_fit) +
                  " that fit the system's path limit of " + std::to_string(limits.path_max) +
                  "; use a shorter --workspace-root, run id or task id");
  }
  // The longest file git writes for a branch is its reflog.
  size_t ref_need = JoinPath({common_git_dir, "logs", "refs", "heads", branch}).size();
  if (ref_need > limits.path_max) {
    return refuse("branch " + branch.substr(0, 60) + "... needs a " + std::to_string(ref_need) +
                  "-character path in the git directory, more than the system's limit of " +
                  std::to_string(limits.path_max) + "; use a shorter run id or task id");
  }
  return {};
}

std::string DefaultLandingBranch(std::string_view run_id) {
  return "vantry/" + AttemptSegment(run_id) + "/" + std::string(kLandedSegment);
}

Status CheckBranchName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return Fail(KindError(ErrorKind::InvalidInput, "branch name " + Quote(name) + " " + std::string(why)));
  };
  if (name.empty()) return refuse("is empty");
  if (name.front() == '-') return refuse("begins with \"-\"");
  if (name == "@") return refuse("is \"@\"");
  if (name.back() == '/' || name.back() == '.') return refuse("ends with \"/\" or \".\"");
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return refuse("holds \"..\", \"//\" or \"@{\"");
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || std::string_view("~^:?*[\\").find(static_cast<char>(c)) !=
                                                       std::string_view::npos) {
      return refuse("holds a space, a control character or one of ~ ^ : ? * [ \\");
    }
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with('.') || part.ends_with(".lock")) return refuse("has a part that begins with \".\" or ends with \".lock\"");
    start = end + 1;
  }
  return {};
}

}  // namespace workspace

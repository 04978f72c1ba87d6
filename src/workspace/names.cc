#include "workspace/names.h"

#include "base/paths.h"
#include "base/strings.h"
#include "store/primitives.h"

namespace workspace {
namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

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

std::string SanitizeGitSegment(std::string_view value) { return SanitizeSegment(value); }
std::string SanitizePathSegment(std::string_view value) { return SanitizeSegment(value); }

std::string BuildAttemptBranchName(std::string_view run_id, std::string_view task_id, int64_t attempt_no) {
  return "vantry/" + SanitizeGitSegment(run_id) + "/" + SanitizeGitSegment(task_id) + "/attempt-" +
         std::to_string(attempt_no);
}

std::string BuildAttemptWorktreePath(std::string_view workspace_root, std::string_view run_id, std::string_view task_id,
                                     int64_t attempt_no) {
  std::string attempt = "attempt-" + std::to_string(attempt_no);
  return JoinPath({workspace_root, SanitizePathSegment(run_id), SanitizePathSegment(task_id), attempt});
}

}  // namespace workspace

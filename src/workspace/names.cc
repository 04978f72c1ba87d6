#include "workspace/names.h"

#include "store/primitives.h"
#include "workspace/paths.h"

namespace workspace {
namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string sanitizeSegment(std::string_view value) {
  std::string_view trimmed = store::TrimSpace(value);
  std::string out;
  out.reserve(trimmed.size());
  bool last_was_separator = false;
  // Working on bytes is the same as working on code points here: every byte
  // of a multi-byte character is a separator, and a run of separators
  // collapses into one dash.
  for (char c : trimmed) {
    if (isAsciiAlnum(c)) {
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

std::string sanitizeGitSegment(std::string_view value) { return sanitizeSegment(value); }
std::string sanitizePathSegment(std::string_view value) { return sanitizeSegment(value); }

std::string buildAttemptBranchName(std::string_view run_id, std::string_view task_id, int64_t attempt_no) {
  return "vantry/" + sanitizeGitSegment(run_id) + "/" + sanitizeGitSegment(task_id) + "/attempt-" +
         std::to_string(attempt_no);
}

std::string buildAttemptWorktreePath(std::string_view workspace_root, std::string_view run_id,
                                     std::string_view task_id, int64_t attempt_no) {
  std::string attempt = "attempt-" + std::to_string(attempt_no);
  return joinPath({workspace_root, sanitizePathSegment(run_id), sanitizePathSegment(task_id), attempt});
}

}  // namespace workspace

/*
 * Turns text a caller typed into values for a task's row, with a default for blank and a refusal
 * for an unlisted word.
 */
#include "store/vantry/task_inputs.h"

#include "base/strings.h"
#include "store/vocabulary.h"

namespace store {

Result<std::string> NormalizePriority(std::string_view priority) {
  std::string_view p = TrimSpace(priority);
  if (p.empty()) return std::string("normal");
  if (IsOneOf(kPriorities, p)) return std::string(p);
  return Fail(KindError(ErrorKind::InvalidInput, kPriorityRefusal));
}

Result<std::string> NormalizeCodeWork(std::string_view code_work) {
  std::string_view c = TrimSpace(code_work);
  if (c.empty()) return std::string(kCodeWorkAuto);
  if (IsOneOf(kCodeWorkSettings, c)) return std::string(c);
  return Fail(KindError(ErrorKind::InvalidInput, kCodeWorkRefusal));
}

std::optional<std::string> NullIfEmpty(std::string_view value) {
  // Spaces count for the blank test but are kept in the result: " x " comes back as " x ".
  if (IsBlank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace store

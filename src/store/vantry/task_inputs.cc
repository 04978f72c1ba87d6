/*
 * Turns raw text into stored values: both functions treat whitespace as absent, but only the
 * priority is returned trimmed, while other kept text retains its spaces.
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

std::optional<std::string> NullIfEmpty(std::string_view value) {
  if (IsBlank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace store

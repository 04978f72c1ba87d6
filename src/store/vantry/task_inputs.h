// Normalisers of the values a leader gives when adding tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

// "low", "normal" (also for blank) or "high", else invalid input.
Result<std::string> NormalizePriority(std::string_view priority);
// "auto" (also for blank), "always" or "never", else invalid input.
Result<std::string> NormalizeCodeWork(std::string_view code_work);
// NULL for blank text, else the text unchanged.
std::optional<std::string> NullIfEmpty(std::string_view value);

}  // namespace store

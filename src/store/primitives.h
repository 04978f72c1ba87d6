// Small helpers of the store operations: identifier defaults, the terminal
// statuses, JSON normalisation and SQL placeholder lists.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

// `value`, or a new identifier with the prefix when `value` is empty.
std::string DefaultId(std::string_view value, std::string_view prefix);
bool IsTerminalStatus(std::string_view status);

// "{}" for empty or blank text, else the text as given.
std::string NormalizeJson(std::string_view value);
// Compact JSON, or "invalid input: <field> must be valid JSON".
Result<std::string> ValidateAndNormalizeJson(std::string_view field, std::string_view value);

// "?,?,?" for 3; "" below 1.
std::string Placeholders(int n);

}  // namespace store

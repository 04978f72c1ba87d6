// Identifiers: "prefix_" followed by the 32 lowercase hex digits of a random
// version 4 UUID.
#pragma once

#include <string>
#include <string_view>

std::string NewId(std::string_view prefix);
// `value`, or a new identifier with the prefix when `value` is empty.
std::string DefaultId(std::string_view value, std::string_view prefix);

// Stored JSON text: a validator that strips insignificant white space and
// never re-spells anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Deepest nesting accepted; deeper documents are rejected as invalid rather
// than risking the stack anywhere later.
inline constexpr int kMaxJsonDepth = 10000;

// Validates `in` as one JSON value and writes it to `out` with insignificant
// white space removed: member order, number spellings and escapes unchanged.
// Returns false (and leaves `out` unspecified) when `in` is not valid JSON,
// nests deeper than kMaxJsonDepth, or holds a number too large for a double.
bool CompactJson(std::string_view in, std::string* out);

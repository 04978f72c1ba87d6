// Text-level JSON helpers that never re-spell anything: a validator that
// strips insignificant white space, and Go-style %q quoting for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// Deepest nesting accepted; deeper documents are rejected as invalid rather
// than risking the stack anywhere later.
inline constexpr int kMaxJsonDepth = 10000;

// Validates `in` as one JSON value and writes it to `out` with insignificant
// white space removed: member order, number spellings and escapes unchanged.
// Returns false (and leaves `out` unspecified) when `in` is not valid JSON.
bool CompactJson(std::string_view in, std::string* out);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Quotes text the way messages show it: double quotes, backslash escapes for
// quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view text);

}  // namespace store

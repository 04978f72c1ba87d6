// Text helpers: trimming, defaults, UTF-8 decoding and the quoting that
// messages use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// `value`, or `fallback` when `value` is empty.
std::string DefaultString(std::string_view value, std::string_view fallback);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// What a piece of text may hold: one line (names, identifiers, paths,
// subjects) or free text (bodies, reasons, JSON).
enum class TextShape { OneLine, FreeText };

// Why `s` is not acceptable text of that shape, or "" when it is: it must be
// valid UTF-8, and one line holds no control characters (C0, DEL or C1).
// The reason names the first offending byte: "not valid UTF-8 at byte 4",
// "control character U+000A at byte 2".
std::string TextProblem(std::string_view s, TextShape shape);

// Quotes text the way messages show it: double quotes, backslash escapes for
// quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view text);
// " (did you mean X?)" when exactly one candidate is a small edit away from
// `word` (one edit for words of three to five characters, two for longer
// ones), else empty: the suggestion of a not-found error.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates);

// One word for a POSIX shell: text of letters, digits and the characters
// that no shell treats specially (_ - . , : / @ % + =) as it is, anything
// else (the empty text included) in single quotes, a single quote inside
// written as '\''.
std::string ShellQuote(std::string_view text);

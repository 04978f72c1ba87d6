// Input routines shared by the commands of both programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

// The largest message body a command accepts, inline or from a file.
// The help of every --body-file flag states it.
inline constexpr size_t kMaxBodyBytes = 16 << 20;  // 16 MiB

// --body / --body-file: at most one of them; a file is read whole, as is,
// and must be UTF-8 text.
// A body over kMaxBodyBytes is refused before anything is written.
Result<std::string> ResolveBodyValue(std::string_view body, std::string_view body_file);

// A file a flag names, read whole: at most kMaxBodyBytes of UTF-8 text,
// else invalid input naming the flag ("failed to read plan: ...", "plan is
// not valid UTF-8 at byte 4"); `too_large` replaces the size refusal.
Result<std::string> ReadTextFile(std::string_view flag, std::string_view path, std::optional<Error> too_large = {});

// Comma list: pieces trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> SplitCommaList(std::string_view value);

// A duration flag: one or more groups of a whole number and a unit, s, m,
// h or d ("90s", "10m", "2h", "1h30m"). Anything else, a bare number
// included, is invalid input naming the flag.
Result<std::chrono::seconds> ParseDuration(std::string_view flag, std::string_view text);

// A waiting command's time-out in whole seconds: none for zero or less;
// longer ones are capped at about a century, since a deadline further away
// would overflow the clock and turn a huge time-out into none at all (or an
// instant one).
std::optional<std::chrono::milliseconds> WaitTimeout(int64_t seconds);

}  // namespace cli

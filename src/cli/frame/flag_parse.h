// Conversions of flag values, with the error texts users see after
// "invalid argument ... flag: ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Integer text as the command line accepts it: optional sign, optional base
// prefix (0x, 0o, 0b, or a leading 0 for octal), "_" between digits.
bool ParseFlagInt(std::string_view text, int64_t* out, std::string* error);
// 1, t, T, TRUE, true, True and their false counterparts.
bool ParseFlagBool(std::string_view text, bool* out, std::string* error);

}  // namespace cli

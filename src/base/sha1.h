// SHA-1 of a byte string, for short stable names derived from arbitrary
// text. Not for anything that needs to resist a deliberate collision.
#pragma once

#include <string>
#include <string_view>

// 40 lower-case hex digits.
std::string Sha1Hex(std::string_view data);

// Input routines shared by the commands of both programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"

namespace cli {

// The whole content of a file, unchanged.
Result<std::string> ReadWholeFile(std::string_view path);

// --body / --body-file: at most one of them; a file is read whole, as is.
Result<std::string> resolveBodyValue(std::string_view body, std::string_view body_file);

// Comma list: pieces trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> splitCommaList(std::string_view value);
inline std::vector<std::string> parseCSV(std::string_view value) { return splitCommaList(value); }

}  // namespace cli

// Output pieces shared by several vantry commands.
#pragma once

#include <string>

#include "store/vantry_store.h"

namespace cli::vantry {

// {"<status>": <count>, ...} in byte order of the statuses.
std::string TaskCountsJson(const store::TaskCounts& counts);
// "run <id> status <status>\n"
std::string RunStatusLine(const store::Run& run);

}  // namespace cli::vantry

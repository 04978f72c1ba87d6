// The version both programs print: the project version from the build, and
// the git revision when the build ran in a checkout ("0.1.0 (rev 1a2b3c4d5e6f)").
#pragma once

#include <string_view>

namespace cli {

std::string_view ProgramVersion();

}  // namespace cli

// Runs the git executable as a child process, always from an argument vector
// and never through a shell. The child reads /dev/null, writes standard output
// and standard error into one pipe, inherits none of our other descriptors and
// does not see the caller's repository-selecting environment (GIT_DIR and
// friends), so it works on exactly the directory it is given.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

// `git -C <dir> <args...>`. Success: the combined output, unchanged (callers
// trim it themselves). Failure (could not start, killed, non-zero exit):
// "git <args joined by blanks>: <combined output trimmed, or the run error>".
// `dir` follows -C, so git takes it as the directory whatever its text.
Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args);

}  // namespace workspace

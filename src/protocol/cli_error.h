// CliError: a failure whose presentation a command already knows (code, exit
// code, message). The cause is kept for classification only and never shown.
#pragma once

#include <optional>
#include <string>

#include "store/errors.h"

namespace protocol {

struct CliError {
  std::string code;
  int exit_code = 0;
  std::string message;
  std::optional<Error> cause;  // underlying error, never printed
};

Error NewCliError(std::string code, int exit_code, std::string message, std::optional<Error> cause);
Error InvalidInput(std::string message, std::optional<Error> cause = std::nullopt);
Error NoMatchingWork(std::string message);

}  // namespace protocol

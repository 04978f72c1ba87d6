/*
 * Builds errors that carry a command's code, exit code and message, with shorthands for two fixed
 * outcomes.
 */
#include "protocol/cli_error.h"

#include <memory>

namespace protocol {

Error NewCliError(std::string code, int exit_code, std::string message, std::optional<Error> cause) {
  Error e;
  e.message = message;
  // Copied before cause is moved below, so the new error still matches checks for the cause's
  // sentinel.
  if (cause) e.sentinel = cause->sentinel;
  e.cli = std::make_shared<const CliError>(
      CliError{std::move(code), exit_code, std::move(message), std::move(cause)});
  return e;
}

Error InvalidInput(std::string message, std::optional<Error> cause) {
  return NewCliError("invalid_input", 30, std::move(message), std::move(cause));
}

Error NoMatchingWork(std::string message) {
  return NewCliError("no_matching_work", 10, std::move(message), std::nullopt);
}

}  // namespace protocol

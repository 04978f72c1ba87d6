// Small helpers every store operation uses: identifiers, defaults, JSON
// normalisation, SQL placeholder lists, busy and deadline tests, and the
// polling pause of the waiting commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"

namespace store {

// "prefix_" followed by the 32 hex digits of a random version 4 UUID.
std::string newID(std::string_view prefix);

std::string defaultString(std::string_view value, std::string_view fallback);
std::string defaultID(std::string_view value, std::string_view prefix);
bool isTerminalStatus(std::string_view status);

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// "{}" for empty or blank text, else the text as given.
std::string normalizeJSON(std::string_view value);
// Compact JSON, or "invalid input: <field> must be valid JSON".
Result<std::string> validateAndNormalizeJSON(std::string_view field, std::string_view value);

// "?,?,?" for 3; "" below 1.
std::string placeholders(int n);

bool isSQLiteBusyError(const Error& err);

// The life of one operation: an optional deadline. Commands without a
// time-out run under a context that never ends.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  bool Done() const;
  Error Err() const;  // "context deadline exceeded" once done
};

bool isDeadlineExceeded(const Context& ctx);
// Sleeps for the interval; fails with the context's error when the context
// ends first (the caller stops polling then).
Status waitForNextPoll(const Context& ctx, std::chrono::milliseconds interval);

}  // namespace store

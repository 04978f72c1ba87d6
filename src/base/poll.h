// The life of one operation (an optional deadline) and the pause between two
// polls of a waiting command.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"

// Commands without a time-out run under a context that never ends.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  bool Done() const;
  Error Err() const;  // "context deadline exceeded" once done
};

bool IsDeadlineExceeded(const Context& ctx);
// Sleeps for the interval; fails with the context's error when the context
// ends first (the caller stops polling then).
Status WaitForNextPoll(const Context& ctx, std::chrono::milliseconds interval);

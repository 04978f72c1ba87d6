// The --timeout-seconds flag of the waiting commands as a duration.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "cli/frame/command.h"

namespace cli::inbox {

// Longer waits are capped at about a century: a deadline further away would
// overflow the clock and turn a huge time-out into none at all (or an
// instant one). Zero or negative means no time-out.
inline std::chrono::milliseconds WaitTimeout(const Invocation& inv) {
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(inv.Int("timeout-seconds"), kMaxSeconds));
}

}  // namespace cli::inbox

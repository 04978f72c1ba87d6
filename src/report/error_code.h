// Every failure's error code and exit code, by its kind: the one table that
// the commands print from and the board answers from (its HTTP status
// follows the exit code).
#pragma once

#include <string_view>

#include "base/error.h"

namespace report {

struct ErrorClass {
  std::string_view code;
  int exit_code;
};

// A lease conflict is named by the program.
inline constexpr std::string_view kInboxLeaseConflictCode = "lease_conflict";
inline constexpr std::string_view kVantryLeaseConflictCode = "conflict";

ErrorClass ClassifyError(const Error& e, std::string_view lease_conflict_code);

}  // namespace report

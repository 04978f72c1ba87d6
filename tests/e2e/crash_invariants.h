// What must hold in a coordination database however its writers died: read
// by the crash-consistency test between its rounds of killed processes and
// after the run was driven to its end.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct Violation {
  std::string invariant;                       // a short name, e.g. "thread status follows its messages"
  std::vector<std::vector<std::string>> rows;  // the offending rows, as the check's query returned them
};

// Every violated invariant with its offending rows; empty when the database
// is consistent. Leases are judged against the database's clock at the time
// of the call; worktree paths against the file system.
std::vector<Violation> CheckInvariants(const std::string& db_path);

// One line per violation and row, for a test failure message.
std::string Describe(const std::vector<Violation>& violations);

}  // namespace e2e

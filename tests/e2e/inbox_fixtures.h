// Test fixtures that put inbox rows in place directly, the way a sender or
// the scheduler's dispatch leaves them, so a test can start from a known
// thread without going through other commands.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct SeedThread {
  std::string thread_id;  // generated ("thr_...") when empty
  std::string created_by = "lead";
  std::string assigned_to = "worker";
  std::string subject = "Fix login";
  std::string status = "pending";
};

struct SeededThread {
  std::string thread_id, run_id, task_id, message_id;
};

// Creates the database when needed and inserts one thread with its first
// "task" message and its "thread_created" event, all in one transaction.
SeededThread SeedPendingThread(const std::string& db, const SeedThread& spec = {});
// The same thread, left in another status.
inline SeededThread SeedThreadInStatus(const std::string& db, const std::string& status) {
  SeedThread spec;
  spec.status = status;
  return SeedPendingThread(db, spec);
}

// Runs one statement with positional text parameters (NULL for "<null>");
// fails the test when it does not succeed. For shaping rows a test needs,
// such as an expired lease.
void ExecSql(const std::string& db, const std::string& sql, const std::vector<std::string>& params = {});

// A stored time `seconds` away from now (negative: in the past), in the
// stored text form.
std::string StoredTimeFromNow(long long seconds);

}  // namespace e2e

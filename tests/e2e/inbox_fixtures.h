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
SeededThread SeedPendingThread(const std::string& db, const SeedThread& seed = {});
// The same thread, left in another status.
inline SeededThread SeedThreadInStatus(const std::string& db, const std::string& status) {
  SeedThread seed;
  seed.status = status;
  return SeedPendingThread(db, seed);
}

// A thread in `status` with, when `lease` is not empty, a lease row of
// {holder, expires_at, released_at ("<null>" for none)} claimed 15 minutes ago.
SeededThread SeedThreadWithLease(const std::string& db, const std::string& status,
                                 const std::vector<std::string>& lease);

// Every row an operation on the thread could write (its messages, events,
// artifacts, state and lease) as one text, to show that a refusal wrote
// nothing.
std::string ThreadFootprint(const std::string& db, const std::string& thread_id);

// `text` with its "%s" replaced by the thread ID.
std::string WithThreadId(std::string text, const std::string& thread_id);

// Runs `inbox --db db --json args...` and expects it to fail with that exit
// code and error envelope.
void ExpectRefused(const std::string& db, std::vector<std::string> args, int exit_code, const std::string& code,
                   const std::string& message);

// Runs one statement with positional text parameters (NULL for "<null>");
// fails the test when it does not succeed. For shaping rows a test needs,
// such as an expired lease.
void ExecSql(const std::string& db, const std::string& sql, const std::vector<std::string>& params = {});

// A stored time `seconds` away from now (negative: in the past), in the
// stored text form.
std::string StoredTimeFromNow(long long seconds);
// A stored time as lease errors show it: to the second.
inline std::string ShownToTheSecond(const std::string& stored) {
  size_t dot = stored.find('.');
  return dot == std::string::npos ? stored : stored.substr(0, dot) + "Z";
}

}  // namespace e2e

// Small helpers for the inbox end-to-end tests: send through the real
// program, change rows directly where a test needs a thread in a state that
// other commands produce, and read counts back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// `inbox send ... --json`; fails the test unless it succeeds. Returns data.
inline nlohmann::json SendJson(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), "send");
  args.push_back("--json");
  auto r = Inbox(db, args);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  if (r.exit_code != 0) return nlohmann::json::object();
  return r.Json()["data"];
}

inline std::string SendThread(const std::string& db, std::vector<std::string> args) {
  auto data = SendJson(db, std::move(args));
  return data.contains("thread") ? data["thread"]["thread_id"].get<std::string>() : std::string();
}

inline int64_t MaxEventId(const std::string& db) {
  return std::stoll(QueryScalar(db, "SELECT COALESCE(MAX(event_id), 0) FROM events"));
}

// "threads/messages/artifacts/events/reads" row counts, for checking that a
// failed command wrote nothing.
inline std::string RowCounts(const std::string& db) {
  return QueryScalar(db,
                     "SELECT (SELECT count(*) FROM threads) || '/' || (SELECT count(*) FROM messages) || '/' || "
                     "(SELECT count(*) FROM artifacts) || '/' || (SELECT count(*) FROM events) || '/' || "
                     "(SELECT count(*) FROM thread_reads)");
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace e2e

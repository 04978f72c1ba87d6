// What waits for a person, oldest first: open questions, failed tasks,
// results that could not land, and work nobody is doing. One read, shared
// by the board's pages and the notifier, inside the caller's transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"

namespace store {

// The kinds of entry, also the words of `vantry notify --kinds` (with "done").
inline constexpr std::string_view kNeedsQuestion = "question";
inline constexpr std::string_view kNeedsFailed = "failed";
inline constexpr std::string_view kNeedsLandFailed = "land_failed";
inline constexpr std::string_view kNeedsStalled = "stalled";

struct NeedsYouEntry {
  std::string kind;  // one of the four above
  std::string run_id, task_id, title;
  int64_t attempt_no = 0;
  std::string thread_id;
  // Stable for as long as the thing waits: the same question, failure,
  // land failure or stall gives the same key on every read.
  std::string key;
  Time since;          // when it started to wait
  std::string text;    // the question, "attempt 2 failed: <its summary>", "conflict", why it stalled
  std::string who;     // who asks, whose attempt failed or stalled
  std::string detail;  // the question's body, the failure's body, conflicting paths, the check's output
  std::string land_reason;  // land_failed: "conflict" or "check_failed"
  // Stalled work: where its runner runs, when the lease records it. Empty
  // until leases carry the runner's host and process id.
  std::string runner_host;
  int64_t runner_pid = 0;
};

// Every entry of the run, or of every run when `run_id` is empty, oldest
// first. A blocked task whose question has an answer after it waits for its
// worker, not for a person, and is not listed.
Result<std::vector<NeedsYouEntry>> SelectNeedsYou(db::Db& db, std::string_view run_id, const Time& now);

// The newest answer of each blocked task of the run whose newest question
// has one: that task waits for its worker to read it. Keyed by task id.
struct GivenAnswer {
  std::string from_agent, summary;
  Time at;
};
Result<std::map<std::string, GivenAnswer>> SelectGivenAnswers(db::Db& db, std::string_view run_id);

// The last `lines` lines of `text`, without trailing blank lines, and at
// most its last 4 KiB.
std::string LastLines(std::string_view text, size_t lines);

}  // namespace store

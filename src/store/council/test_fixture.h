// A council database in a temporary file, with reviewers that finish their
// threads through the inbox store as a reviewer's `inbox claim` and
// `inbox done` would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/poll.h"
#include "db/open.h"
#include "store/council/council_store.h"
#include "store/inbox/inbox_store.h"
#include "store/store_test_fixture.h"

namespace store {

enum class ReviewerEnd { Done, Failed };
enum class ReportDefault { ConsensusAndMajority, ConsensusOnly };

class CouncilDbTest : public StoreDbTest {
 protected:
  void StartCouncil(const std::string& run_id, ReportDefault report_default = ReportDefault::ConsensusAndMajority) {
    CouncilStartInput in;
    in.run_id = run_id;
    in.target = "Review the cache";
    in.only_unanimous = report_default == ReportDefault::ConsensusOnly;
    auto started = CouncilStore(db_).StartCouncil(in);
    ASSERT_TRUE(started) << started.error().message;
  }

  // The reviewer claims its newest thread of the run and ends it with a
  // result message carrying `body` and `payload`.
  void Finish(const std::string& run_id, const std::string& role, const std::string& body,
              const std::string& payload = "", ReviewerEnd end = ReviewerEnd::Done) {
    std::string thread = Scalar("SELECT thread_id FROM threads WHERE run_id = '" + run_id + "' AND assigned_to = '" +
                                role + "' ORDER BY created_at DESC LIMIT 1");
    InboxStore inbox(db_);
    auto claimed = inbox.ClaimThread(Context::Background(), {thread, role, 0});
    ASSERT_TRUE(claimed) << claimed.error().message;
    CompleteInput done;
    done.thread_id = thread;
    done.agent = role;
    done.summary = "reviewed";
    done.body = body;
    done.payload_json = payload;
    done.failed = end == ReviewerEnd::Failed;
    auto completed = inbox.CompleteThread(done);
    ASSERT_TRUE(completed) << completed.error().message;
  }

  // {"reviewer_role": role, "findings": [findings]}
  static std::string Output(const std::string& role, const std::string& findings) {
    return R"({"reviewer_role":")" + role + R"(","findings":[)" + findings + "]}";
  }

  // All three reviewers finish; each entry is the text of its findings list.
  void FinishAll(const std::string& run_id, const std::string& arch, const std::string& impl, const std::string& risk) {
    Finish(run_id, "architecture-reviewer", Output("architecture-reviewer", arch));
    Finish(run_id, "implementation-reviewer", Output("implementation-reviewer", impl));
    Finish(run_id, "risk-reviewer", Output("risk-reviewer", risk));
  }

  // Row counts of every table a council writes.
  std::string Footprint() {
    std::string out;
    for (const char* table :
         {"runs", "tasks", "task_attempts", "threads", "messages", "events", "council_runs", "council_inputs",
          "council_reviewers", "council_findings", "council_groups", "council_reports"}) {
      if (!out.empty()) out += "/";
      out += Scalar(std::string("SELECT count(*) FROM ") + table);
    }
    return out;
  }
};

}  // namespace store

// Every writing command of both programs under failing file operations: an
// I/O error or a full disk at each operation in turn, once or from then on.
// The sweep itself (what is checked after each run) is in fault_sweep.h; this
// file builds the state before each command.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "fault_sweep.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

using Args = std::vector<std::string>;

// The words of `text` split at spaces, then `more` (values with spaces, or
// known only at run time) as they are.
Args Words(std::string_view text, const Args& more = {}) {
  Args out;
  while (!text.empty()) {
    size_t space = text.find(' ');
    out.emplace_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

void Must(Tool tool, const std::string& dir, Args args) {
  args.insert(args.begin(), {"--db", DbOf(dir)});
  auto r = RunProgram(tool == Tool::Inbox ? kInbox : kVantry, args, dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}
void MustVantry(const std::string& dir, const Args& args) { Must(Tool::Vantry, dir, args); }
void MustInbox(const std::string& dir, const Args& args) { Must(Tool::Inbox, dir, args); }

// The thread of the task's latest attempt.
std::string ThreadOf(const std::string& dir, const std::string& task) {
  return QueryScalar(DbOf(dir), "SELECT thread_id FROM task_attempts WHERE run_id = 'r' AND task_id = '" + task +
                                    "' ORDER BY attempt_no DESC LIMIT 1");
}

// The run "r": "a" (worker w1) dispatched, "b" (w2) waiting for it, "c" (w3)
// ready; and a thread from alice to bob outside any run. Returns a's thread.
std::string Board(const std::string& dir) {
  MustVantry(dir, Words("run init --run r", {"--goal", "Ship the feature"}));
  MustVantry(dir, Words("task add --run r --task a --title Schema --default-to w1"));
  MustVantry(dir, Words("task add --run r --task b --title Docs --default-to w2 --depends-on a"));
  MustVantry(dir, Words("task add --run r --task c --title Notes --default-to w3"));
  MustVantry(dir, Words("dispatch --run r --task a", {"--body", "Add the tables."}));
  MustInbox(dir, Words("send --from alice --to bob --subject Lunch", {"--body", "At noon?"}));
  return ThreadOf(dir, "a");
}

// Board, with a's thread claimed by w1.
std::string Claimed(const std::string& dir) {
  std::string thread = Board(dir);
  MustInbox(dir, Words("claim --agent w1 --lease-seconds 600 --thread", {thread}));
  return thread;
}

// Claimed, then w1 asks a question and the leader has seen it: task a blocked.
std::string Blocked(const std::string& dir) {
  std::string thread = Claimed(dir);
  MustInbox(dir, Words("update --agent w1 --status blocked --thread",
                       {thread, "--summary", "Which port?", "--payload-json", R"({"options":[80,443]})"}));
  MustVantry(dir, Words("reconcile --run r"));
  return thread;
}

// A repository, and the run "r" with the code task "api" (worker "backend")
// and "docs" (worker "writer") waiting for it.
void CodeBoard(const std::string& dir) {
  MakeRepository(dir);
  MustVantry(dir, Words("run init --run r", {"--goal", "Ship the endpoint"}));
  MustVantry(dir, Words("task add --run r --task api --default-to backend",
                        {"--title", "Add the endpoint", "--acceptance-json", R"({"writes_code":true})"}));
  MustVantry(dir,
             Words("task add --run r --task docs --default-to writer --depends-on api", {"--title", "Document it"}));
}

// CodeBoard, with api dispatched into its worktree and ended by its worker
// with `verb` (done or fail), and the leader reconciled.
void CodeAttemptEnded(const std::string& dir, const std::string& verb) {
  CodeBoard(dir);
  MustVantry(dir, Words("dispatch --run r --task api --repo-path", {RepoOf(dir)}));
  std::string thread = ThreadOf(dir, "api");
  MustInbox(dir, Words("claim --agent backend --thread", {thread}));
  MustInbox(dir, Words("update --agent backend --status in_progress --summary On --thread", {thread}));
  MustInbox(dir, Words(verb + " --agent backend --summary Ended --thread", {thread}));
  MustVantry(dir, Words("reconcile --run r"));
}

// Board, and a council review of run "review" whose three reviewers have
// finished, the first two agreeing on one proposal, and whose leader has seen
// them finish.
void CouncilReviewed(const std::string& dir) {
  Board(dir);
  MustVantry(dir, Words("council start --run review --mode review --output json", {"--target", "Make it faster"}));
  for (std::string role : {"architecture-reviewer", "implementation-reviewer", "risk-reviewer"}) {
    std::string thread = QueryScalar(DbOf(dir), "SELECT thread_id FROM threads WHERE assigned_to = '" + role + "'");
    std::string proposal = role == "risk-reviewer" ? "Version the format first" : "Cache the hot reads";
    MustInbox(dir, Words("claim --agent " + role + " --thread", {thread}));
    MustInbox(dir, Words("done --agent " + role + " --summary Reviewed --thread",
                         {thread, "--body",
                          R"({"reviewer_role":")" + role + R"(","findings":[{"title":"Speed","summary":"Slow",)" +
                              R"("proposal":")" + proposal + R"(","rationale":"Measured","confidence":"high"}]})"}));
  }
  MustVantry(dir, Words("council wait --run review --timeout-seconds 10"));
}

const Args kInboxRead = Words("list --json");
const Args kVantryRead = Words("status --run r --json");

FaultCase InboxCase(std::string name, std::function<Args(const std::string&)> setup) {
  return {std::move(name), Tool::Inbox, std::move(setup), kInboxRead, {}, Workspace::None, true};
}

// For the cases with a git worktree whose transaction a plain case sweeps
// with a full disk already (dispatch; retry shares its new attempt with
// reassign), which saves the slowest runs.
constexpr bool kPlainFormSweepsFullDisk = false;

FaultCase VantryCase(std::string name, std::function<Args(const std::string&)> setup,
                     Workspace workspace = Workspace::None, bool full_disk = true) {
  return {std::move(name), Tool::Vantry, std::move(setup), kVantryRead, {}, workspace, full_disk};
}

const FaultCase kCases[] = {
    InboxCase("inbox_send",
              [](const std::string& dir) {
                Board(dir);
                return Words("send --from alice --to bob --subject Release --summary Cut --priority high",
                             {"--body", "Tag it.", "--payload-json", R"({"v":2})", "--artifact", "notes.md"});
              }),
    InboxCase(
        "inbox_claim",
        [](const std::string& dir) { return Words("claim --agent w1 --lease-seconds 600 --thread", {Board(dir)}); }),
    InboxCase("inbox_next",
              [](const std::string& dir) {
                Board(dir);
                return Words("next --agent w1 --lease-seconds 600");
              }),
    InboxCase(
        "inbox_renew",
        [](const std::string& dir) { return Words("renew --agent w1 --lease-seconds 900 --thread", {Claimed(dir)}); }),
    InboxCase("inbox_update",
              [](const std::string& dir) {
                return Words("update --agent w1 --status blocked --thread",
                             {Claimed(dir), "--summary", "Which port?", "--body", "80 or 443?", "--payload-json",
                              R"({"options":[80,443]})"});
              }),
    InboxCase("inbox_reply",
              [](const std::string& dir) {
                return Words(
                    "reply --from leader --to w1 --thread",
                    {Blocked(dir), "--summary", "Use 443", "--body", "TLS only.", "--payload-json", R"({"port":443})"});
              }),
    InboxCase("inbox_done",
              [](const std::string& dir) {
                return Words("done --agent w1 --summary Merged --artifact schema.sql --artifact notes.md --thread",
                             {Claimed(dir), "--body", "Done.", "--payload-json", R"({"commit":"abc123"})"});
              }),
    InboxCase("inbox_fail",
              [](const std::string& dir) {
                return Words("fail --agent w1 --summary Broke --thread",
                             {Claimed(dir), "--body", "The migration does not apply."});
              }),
    InboxCase("inbox_cancel",
              [](const std::string& dir) {
                return Words("cancel --agent vantry --thread", {Claimed(dir), "--reason", "Not needed any more"});
              }),
    // Alice's closed thread outside the run, with everything hanging off it.
    InboxCase("inbox_prune",
              [](const std::string& dir) {
                Board(dir);
                std::string lunch = QueryScalar(DbOf(dir), "SELECT thread_id FROM threads WHERE created_by = 'alice'");
                MustInbox(dir, Words("cancel --agent alice --thread", {lunch}));
                return Words("prune --closed-before 0s");
              }),
    // A read that moves the reader's cursor.
    InboxCase("inbox_show_mark_read",
              [](const std::string& dir) { return Words("show --agent w1 --mark-read --thread", {Blocked(dir)}); }),
    VantryCase("vantry_run_init",
               [](const std::string& dir) {
                 Board(dir);
                 return Words("run init --run r2 --summary More", {"--goal", "Second goal"});
               }),
    // The first command on a new database file also creates the schema.
    VantryCase("vantry_run_init_new_database",
               [](const std::string&) {
                 return Words("run init --run r", {"--goal", "First goal"});
               }),
    VantryCase("vantry_task_add",
               [](const std::string& dir) {
                 Board(dir);
                 return Words(
                     "task add --run r --task d --title Release --default-to w4 --depends-on b,c "
                     "--priority high",
                     {"--acceptance-json", R"(["tests pass"])"});
               }),
    VantryCase("vantry_dep_add",
               [](const std::string& dir) {
                 Board(dir);
                 return Words("dep add --run r --task c --depends-on a");
               }),
    VantryCase("vantry_dispatch",
               [](const std::string& dir) {
                 Board(dir);
                 return Words("dispatch --run r --task c --to w9", {"--body", "Write them."});
               }),
    VantryCase(
        "vantry_dispatch_code_work",
        [](const std::string& dir) {
          CodeBoard(dir);
          return Words("dispatch --run r --task api --repo-path", {RepoOf(dir)});
        },
        Workspace::CommitDecides, kPlainFormSweepsFullDisk),
    VantryCase("vantry_reconcile",
               [](const std::string& dir) {
                 // a finished (b becomes ready), c blocked on a question.
                 std::string a = Claimed(dir);
                 MustInbox(dir, Words("done --agent w1 --summary Merged --thread", {a}));
                 MustVantry(dir, Words("dispatch --run r --task c"));
                 std::string c = ThreadOf(dir, "c");
                 MustInbox(dir, Words("claim --agent w3 --thread", {c}));
                 MustInbox(dir, Words("update --agent w3 --status blocked --summary ? --thread", {c}));
                 return Words("reconcile --run r");
               }),
    VantryCase("vantry_answer",
               [](const std::string& dir) {
                 Blocked(dir);
                 return Words("answer --run r --task a", {"--body", "Use 443.", "--payload-json", R"({"port":443})"});
               }),
    VantryCase(
        "vantry_retry_code_work",
        [](const std::string& dir) {
          CodeAttemptEnded(dir, "fail");
          return Words("retry --run r --task api", {"--body", "Try again on a fresh tree."});
        },
        Workspace::CommitDecides, kPlainFormSweepsFullDisk),
    // The worker's lease ran out: the rescue closes its thread and gives the
    // task a new attempt on a new worktree, in one transaction.
    VantryCase(
        "vantry_rescue_code_work",
        [](const std::string& dir) {
          CodeBoard(dir);
          MustVantry(dir, Words("dispatch --run r --task api --repo-path", {RepoOf(dir)}));
          MustInbox(dir, Words("claim --agent backend --lease-seconds 1 --thread", {ThreadOf(dir, "api")}));
          std::this_thread::sleep_for(std::chrono::milliseconds(1100));
          return Words("rescue --run r", {"--reason", "backend went silent"});
        },
        Workspace::CommitDecides),
    VantryCase(
        "vantry_council_start",
        [](const std::string& dir) {
          Board(dir);
          return Words("council start --run review --mode review --output json", {"--target", "Make the API faster"});
        }),
    // The tally first carries the reviewers' threads into their tasks, in a
    // transaction of its own: a reconcile.
    [] {
      auto c = VantryCase("vantry_council_tally", [](const std::string& dir) {
        CouncilReviewed(dir);
        return Words("council tally --run review");
      });
      c.first_step = Words("reconcile --run review");
      return c;
    }(),
    // The report file is written before the report is recorded; the sweep
    // checks the database, and that the next report works.
    VantryCase("vantry_council_report",
               [](const std::string& dir) {
                 CouncilReviewed(dir);
                 MustVantry(dir, Words("council tally --run review"));
                 return Words("council report --run review --show all");
               }),
    VantryCase("vantry_reassign",
               [](const std::string& dir) {
                 Blocked(dir);
                 return Words("reassign --run r --task a --to w9", {"--reason", "w1 is away"});
               }),
    VantryCase("vantry_cancel",
               [](const std::string& dir) {
                 Claimed(dir);
                 return Words("cancel --run r", {"--reason", "Plans changed"});
               }),
    // The cancelled run goes in one transaction, then VACUUM rewrites the
    // file; the read is of a run that stays.
    FaultCase{"vantry_prune",
              Tool::Vantry,
              [](const std::string& dir) {
                Claimed(dir);
                MustVantry(dir, Words("cancel --run r", {"--reason", "Plans changed"}));
                MustVantry(dir, Words("run init --run keep", {"--goal", "Stay"}));
                return Words("prune --run r --vacuum");
              },
              Words("status --run keep --json"),
              {},
              Workspace::None,
              true},
    VantryCase(
        "vantry_cleanup",
        [](const std::string& dir) {
          CodeAttemptEnded(dir, "done");
          return Words("cleanup --run r --all-completed");
        },
        Workspace::RemovedThenMark),
};

// One test per case and plan, so that the sweeps run side by side and each
// has a time limit of its own.
struct PlannedCase {
  const FaultCase* c;
  FaultPlan plan;
};

void PrintTo(const PlannedCase& p, std::ostream* out) { *out << p.c->name << " " << p.plan.Name(); }

std::vector<PlannedCase> PlannedCases() {
  std::vector<PlannedCase> out;
  for (const auto& c : kCases)
    for (const auto& plan : PlansOf(c)) out.push_back({&c, plan});
  return out;
}

class FaultInjection : public ::testing::TestWithParam<PlannedCase> {};

TEST_P(FaultInjection, EveryFailingOperationLeavesTheStateBeforeOrAfter) {
  SKIP_ON_SERVER("a file layer that fails SQLite's file operations");
  RunFaultSweep(*GetParam().c, GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, ::testing::ValuesIn(PlannedCases()),
                         [](const ::testing::TestParamInfo<PlannedCase>& info) {
                           return info.param.c->name + "_" + info.param.plan.Id();
                         });

}  // namespace
}  // namespace e2e

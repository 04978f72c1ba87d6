// Every writing command of both programs under failing file operations: an
// I/O error or a full disk at each operation in turn, once or from then on.
// The sweep itself (what is checked after each run) is in fault_sweep.h; this
// file builds the state before each command.
#include <gtest/gtest.h>

#include "fault_sweep.h"
#include "harness.h"

namespace e2e {
namespace {

void Must(Tool tool, const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--db", DbOf(dir)});
  auto r = RunProgram(tool == Tool::Inbox ? kInbox : kVantry, args, dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}
void MustVantry(const std::string& dir, const std::vector<std::string>& args) { Must(Tool::Vantry, dir, args); }
void MustInbox(const std::string& dir, const std::vector<std::string>& args) { Must(Tool::Inbox, dir, args); }

// The thread of the task's latest attempt.
std::string ThreadOf(const std::string& dir, const std::string& task) {
  return QueryScalar(DbOf(dir), "SELECT thread_id FROM task_attempts WHERE run_id = 'r' AND task_id = '" + task +
                                    "' ORDER BY attempt_no DESC LIMIT 1");
}

// The run "r": "a" (worker w1) dispatched, "b" (w2) waiting for it, "c" (w3)
// ready; and a thread from alice to bob outside any run. Returns a's thread.
std::string Board(const std::string& dir) {
  MustVantry(dir, {"run", "init", "--run", "r", "--goal", "Ship the feature"});
  MustVantry(dir, {"task", "add", "--run", "r", "--task", "a", "--title", "Schema", "--default-to", "w1"});
  MustVantry(dir, {"task", "add", "--run", "r", "--task", "b", "--title", "Docs", "--default-to", "w2",
                   "--depends-on", "a"});
  MustVantry(dir, {"task", "add", "--run", "r", "--task", "c", "--title", "Notes", "--default-to", "w3"});
  MustVantry(dir, {"dispatch", "--run", "r", "--task", "a", "--body", "Add the tables."});
  MustInbox(dir, {"send", "--from", "alice", "--to", "bob", "--subject", "Lunch", "--body", "At noon?"});
  return ThreadOf(dir, "a");
}

// Board, with a's thread claimed by w1.
std::string Claimed(const std::string& dir) {
  std::string thread = Board(dir);
  MustInbox(dir, {"claim", "--agent", "w1", "--thread", thread, "--lease-seconds", "600"});
  return thread;
}

// Claimed, then w1 asks a question and the leader has seen it: task a blocked.
std::string Blocked(const std::string& dir) {
  std::string thread = Claimed(dir);
  MustInbox(dir, {"update", "--agent", "w1", "--thread", thread, "--status", "blocked", "--summary", "Which port?",
                  "--payload-json", R"({"options":[80,443]})"});
  MustVantry(dir, {"reconcile", "--run", "r"});
  return thread;
}

// A repository, and the run "r" with the code task "api" (worker "backend")
// and "docs" (worker "writer") waiting for it.
void CodeBoard(const std::string& dir) {
  MakeRepository(dir);
  MustVantry(dir, {"run", "init", "--run", "r", "--goal", "Ship the endpoint"});
  MustVantry(dir, {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to",
                   "backend", "--acceptance-json", R"({"writes_code":true})"});
  MustVantry(dir, {"task", "add", "--run", "r", "--task", "docs", "--title", "Document it", "--default-to", "writer",
                   "--depends-on", "api"});
}

// CodeBoard, with api dispatched into its worktree and ended by its worker
// with `verb` (done or fail), and the leader reconciled.
void CodeAttemptEnded(const std::string& dir, const std::string& verb) {
  CodeBoard(dir);
  MustVantry(dir, {"dispatch", "--run", "r", "--task", "api", "--repo-path", RepoOf(dir)});
  std::string thread = ThreadOf(dir, "api");
  MustInbox(dir, {"claim", "--agent", "backend", "--thread", thread});
  MustInbox(dir, {"update", "--agent", "backend", "--thread", thread, "--status", "in_progress", "--summary", "On it"});
  MustInbox(dir, {verb, "--agent", "backend", "--thread", thread, "--summary", verb == "done" ? "Merged" : "Broke"});
  MustVantry(dir, {"reconcile", "--run", "r"});
}

const std::vector<std::string> kInboxRead = {"list", "--json"};
const std::vector<std::string> kVantryRead = {"status", "--run", "r", "--json"};

FaultCase InboxCase(std::string name, std::function<std::vector<std::string>(const std::string&)> setup) {
  return {std::move(name), Tool::Inbox, std::move(setup), kInboxRead, Workspace::None};
}
FaultCase VantryCase(std::string name, std::function<std::vector<std::string>(const std::string&)> setup,
                     Workspace workspace = Workspace::None) {
  return {std::move(name), Tool::Vantry, std::move(setup), kVantryRead, workspace};
}

const FaultCase kCases[] = {
    InboxCase("inbox_send",
              [](const std::string& dir) -> std::vector<std::string> {
                Board(dir);
                return {"send",    "--from",    "alice", "--to",          "bob",      "--subject",
                        "Release", "--summary", "Cut",   "--body",        "Tag it.",  "--payload-json",
                        R"({"v":2})", "--priority", "high", "--artifact", "notes.md"};
              }),
    InboxCase("inbox_claim",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"claim", "--agent", "w1", "--thread", Board(dir), "--lease-seconds", "600"};
              }),
    InboxCase("inbox_renew",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"renew", "--agent", "w1", "--thread", Claimed(dir), "--lease-seconds", "900"};
              }),
    InboxCase("inbox_update",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"update",    "--agent", "w1",          "--thread", Claimed(dir),  "--status",
                        "blocked",   "--summary", "Which port?", "--body", "80 or 443?", "--payload-json",
                        R"({"options":[80,443]})"};
              }),
    InboxCase("inbox_reply",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"reply", "--from", "leader", "--to", "w1", "--thread", Blocked(dir), "--summary", "Use 443",
                        "--body", "TLS only.", "--payload-json", R"({"port":443})"};
              }),
    InboxCase("inbox_done",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"done",       "--agent",    "w1",     "--thread",       Claimed(dir), "--summary",
                        "Merged",     "--body",     "Done.",  "--payload-json", R"({"commit":"abc123"})",
                        "--artifact", "schema.sql", "--artifact", "notes.md"};
              }),
    InboxCase("inbox_fail",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"fail", "--agent", "w1", "--thread", Claimed(dir), "--summary", "Broke", "--body",
                        "The migration does not apply."};
              }),
    InboxCase("inbox_cancel",
              [](const std::string& dir) -> std::vector<std::string> {
                return {"cancel", "--agent", "vantry", "--thread", Claimed(dir), "--reason", "Not needed any more"};
              }),
    VantryCase("vantry_run_init",
               [](const std::string& dir) -> std::vector<std::string> {
                 Board(dir);
                 return {"run", "init", "--run", "r2", "--goal", "Second goal", "--summary", "More"};
               }),
    // The first command on a new database file also creates the schema.
    VantryCase("vantry_run_init_new_database",
               [](const std::string&) -> std::vector<std::string> {
                 return {"run", "init", "--run", "r", "--goal", "First goal"};
               }),
    VantryCase("vantry_task_add",
               [](const std::string& dir) -> std::vector<std::string> {
                 Board(dir);
                 return {"task",       "add",     "--run",          "r", "--task", "d", "--title", "Release",
                         "--default-to", "w4",    "--depends-on",   "b,c", "--priority", "high",
                         "--acceptance-json", R"(["tests pass"])"};
               }),
    VantryCase("vantry_dep_add",
               [](const std::string& dir) -> std::vector<std::string> {
                 Board(dir);
                 return {"dep", "add", "--run", "r", "--task", "c", "--depends-on", "a"};
               }),
    VantryCase("vantry_dispatch",
               [](const std::string& dir) -> std::vector<std::string> {
                 Board(dir);
                 return {"dispatch", "--run", "r", "--task", "c", "--to", "w9", "--body", "Write them."};
               }),
    VantryCase(
        "vantry_dispatch_code_work",
        [](const std::string& dir) -> std::vector<std::string> {
          CodeBoard(dir);
          return {"dispatch", "--run", "r", "--task", "api", "--repo-path", RepoOf(dir)};
        },
        Workspace::CommitDecides),
    VantryCase("vantry_reconcile",
               [](const std::string& dir) -> std::vector<std::string> {
                 // a finished (b becomes ready), c blocked on a question.
                 std::string a = Claimed(dir);
                 MustInbox(dir, {"done", "--agent", "w1", "--thread", a, "--summary", "Schema merged"});
                 MustVantry(dir, {"dispatch", "--run", "r", "--task", "c"});
                 std::string c = ThreadOf(dir, "c");
                 MustInbox(dir, {"claim", "--agent", "w3", "--thread", c});
                 MustInbox(dir, {"update", "--agent", "w3", "--thread", c, "--status", "blocked", "--summary", "?"});
                 return {"reconcile", "--run", "r"};
               }),
    VantryCase("vantry_answer",
               [](const std::string& dir) -> std::vector<std::string> {
                 Blocked(dir);
                 return {"answer", "--run", "r", "--task", "a", "--body", "Use 443.", "--payload-json",
                         R"({"port":443})"};
               }),
    VantryCase(
        "vantry_retry_code_work",
        [](const std::string& dir) -> std::vector<std::string> {
          CodeAttemptEnded(dir, "fail");
          return {"retry", "--run", "r", "--task", "api", "--body", "Try again on a fresh tree."};
        },
        Workspace::CommitDecides),
    VantryCase("vantry_reassign",
               [](const std::string& dir) -> std::vector<std::string> {
                 Blocked(dir);
                 return {"reassign", "--run", "r", "--task", "a", "--to", "w9", "--reason", "w1 is away"};
               }),
    VantryCase("vantry_cancel",
               [](const std::string& dir) -> std::vector<std::string> {
                 Claimed(dir);
                 return {"cancel", "--run", "r", "--reason", "Plans changed"};
               }),
    VantryCase(
        "vantry_cleanup",
        [](const std::string& dir) -> std::vector<std::string> {
          CodeAttemptEnded(dir, "done");
          return {"cleanup", "--run", "r", "--all-completed"};
        },
        Workspace::RemovedThenMark),
};

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, EveryFailingOperationLeavesTheStateBeforeOrAfter) { RunFaultSweep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e

// vantry drive with real runners, a real repository and an agent script:
// a plan driven until every result has landed, failures retried, questions
// answered or handed to a person, and a drive killed and started again
// that does nothing twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// The agent every runner runs: it writes a file named after its task and
// leaves committing to the runner, except for the tasks whose id asks for
// something else.
std::string AgentScript() {
  // A branch that exits never reaches the last echo, so a failed attempt leaves no file to commit.
  // For flaky, attempt 1 exits 1, while attempt 2 skips the inner if, falls out of the case and
  // writes flaky.txt.
  return "#!/bin/sh\n"
         "case \"$INBOX_TASK\" in\n"
         "  flaky) if [ \"$INBOX_ATTEMPT\" = 1 ]; then echo 'the first try fails'; exit 1; fi ;;\n"
         "  hopeless) echo 'this never works'; exit 3 ;;\n"
         "  asks)\n"
         "    '" + kInbox + "' update --thread \"$INBOX_THREAD\" --status blocked --summary 'Which colour?' >/dev/null\n"
         "    '" + kInbox + "' wait-reply --thread \"$INBOX_THREAD\" --keep-lease --timeout-seconds 120 > reply.txt || exit 4 ;;\n"
         "  slow) sleep 3 ;;\n"
         "esac\n"
         "echo \"$INBOX_TASK\" > \"$INBOX_TASK.txt\"\n";
}

// RepoFixture is constructed before the members, so dir is ready when agent is initialised from
// it, and db when the constructor body creates run r.
struct Drive : RepoFixture {
  std::string agent = dir / "agent.sh";
  explicit Drive(const std::string& plan) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing before any runner executes it.
    std::ofstream(agent) << AgentScript();
    chmod(agent.c_str(), 0755);
    WriteFile(dir / "plan.json", plan);
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g", "--plan", dir / "plan.json"});
  }
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--db", db, "drive", "--run", "r", "--workers", "2", "--exec", agent,
                                  "--lease-seconds", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunResult Run(const std::vector<std::string>& extra = {}) { return RunProgram(kVantry, Args(extra), repo); }
  // The scalar comes back as text, which is why the tests compare counts with strings such as "4".
  std::string Count(const std::string& sql) { return QueryScalar(db, sql); }
};

// top needs both left and flaky, so the first failure of flaky holds it back until the retry has
// landed.
constexpr const char* kDiamond = R"({"tasks": [
  {"id": "base", "title": "Base", "role": "backend"},
  {"id": "left", "title": "Left", "role": "backend", "depends_on": ["base"]},
  {"id": "flaky", "title": "Flaky", "role": "backend", "depends_on": ["base"]},
  {"id": "top", "title": "Top", "role": "backend", "depends_on": ["left", "flaky"]}
]})";

TEST(VantryDrive, APlanIsDrivenUntilEveryResultHasLanded) {
  Drive f(kDiamond);
  // The check can hold for every landing because the other three tasks depend on base, directly or
  // through left and flaky, so base.txt is already there when they land.
  auto r = f.Run({"--check", "test -f base.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("finished: every task of run r has landed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("retried flaky:"), std::string::npos) << r.out;
  EXPECT_EQ(f.Count("SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "4");
  EXPECT_EQ(f.Count("SELECT count(*) FROM attempt_landings WHERE state = 'landed'"), "4");
  EXPECT_EQ(f.Count("SELECT max(attempt_no) FROM task_attempts WHERE task_id = 'flaky'"), "2");
  // Every task's file is on the landing branch, each merged once.
  for (const char* task : {"base", "left", "flaky", "top"})
    EXPECT_EQ(Git(f.repo, {"show", std::string("vantry/r/landed:") + task + ".txt"}), task);
  // Four tasks give four merge commits. The failed first attempt of flaky adds none, and a result
  // landed twice would make five.
  EXPECT_EQ(Git(f.repo, {"rev-list", "--merges", "--count", "vantry/r/landed"}), "4");
}

TEST(VantryDrive, WhatOnlyAPersonCanMoveIsToldOnceAcrossARestartAndIdleStops) {
  Drive f(R"({"tasks": [
    {"id": "hopeless", "title": "Never works", "role": "backend"},
    {"id": "asks", "title": "Asks a question", "role": "backend"},
    {"id": "fine", "title": "Fine", "role": "backend"}
  ]})");
  const std::string told = f.dir / "told.jsonl";
  // This file is missing at first, so call one creates it and exits 3 before cat runs, leaving
  // told.jsonl untouched. Later calls find it and append their standard input.
  const std::string down = f.dir / "was-down";
  // The notifier is down for its first call, and takes every call after.
  const std::string notify = "[ -f '" + down + "' ] || { touch '" + down + "'; echo 'hook down' >&2; exit 3; }; cat >> '" +
                             told + "'; echo >> '" + told + "'";
  const std::vector<std::string> args{"--until", "idle", "--max-attempts", "2", "--notify", notify, "--json"};
  auto r = f.Run(args);
  // Exit code 10 is the idle stop with work still waiting: hopeless has used both attempts and
  // asks has no answer command. A drive that lands everything exits 0.
  EXPECT_EQ(r.exit_code, 10) << r.out << r.err;
  EXPECT_EQ(f.Count("SELECT max(attempt_no) FROM task_attempts WHERE task_id = 'hopeless'"), "2");
  EXPECT_EQ(f.Count("SELECT status FROM tasks WHERE task_id = 'fine'"), "done");
  EXPECT_NE(r.out.find("hook down"), std::string::npos) << "the failure is said: " << r.out;
  // Started again, it says what waits again but the notifier hears nothing new.
  auto again = f.Run(args);
  EXPECT_EQ(again.exit_code, 10) << again.out << again.err;
  EXPECT_NE(again.out.find("needs you"), std::string::npos) << again.out;

  std::ifstream in(told);
  std::vector<nlohmann::json> events;
  // The notify command adds a newline after each payload, so a payload that already ends in one
  // leaves a blank line, which must not reach the parser.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) events.push_back(nlohmann::json::parse(line));
  // The file is read after both drives, so two events in total means the second drive added none:
  // one for hopeless, one for asks.
  ASSERT_EQ(events.size(), 2u) << r.out << again.out;
  std::set<std::string> kinds;
  for (const auto& e : events) {
    kinds.insert(e["kind"].get<std::string>());
    EXPECT_EQ(e["run"], "r");
    EXPECT_NE(e["command"].get<std::string>().find("vantry "), std::string::npos);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"failed", "question"}));
  // The thing the notifier missed was tried again; each was sent once.
  EXPECT_EQ(f.Count("SELECT sum(tries) FROM notify_outbox"), "3");
  // The three tries are the refused first call, its repeat and the single call for the other
  // event. A successful repeat must also clear the stored error, or its row would be counted here.
  EXPECT_EQ(f.Count("SELECT count(*) FROM notify_outbox WHERE delivered_at IS NULL OR last_error <> ''"), "0");
  // The lines are JSON, one a line.
  size_t lines = 0;
  // The step past each newline is needed because find would otherwise return the same position
  // forever.
  for (size_t at = 0; (at = r.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_GT(lines, 3u);
  EXPECT_TRUE(nlohmann::json::parse(r.out.substr(0, r.out.find('\n'))).contains("event"));
}

TEST(VantryDrive, AQuestionIsAnsweredByTheAnswerCommand) {
  Drive f(R"({"tasks": [{"id": "asks", "title": "Asks a question", "role": "backend"}]})");
  // grep reads the question from standard input, and echo runs only if the text matches, so Blue
  // also shows that the question reached the command.
  auto r = f.Run({"--answer-exec", "grep -q 'Which colour' && echo Blue"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("answered asks:"), std::string::npos) << r.out;
  EXPECT_EQ(f.Count("SELECT summary FROM messages WHERE kind = 'answer'"), "Blue");
}

TEST(VantryDrive, ADriveKilledAndStartedAgainDoesNothingTwice) {
  Drive f(R"({"tasks": [
    {"id": "slow", "title": "Slow", "role": "backend"},
    {"id": "after", "title": "After", "role": "backend", "depends_on": ["slow"]},
    {"id": "also", "title": "Also", "role": "backend"}
  ]})");
  auto bg = Start(kVantry, f.Args(), f.repo);
  // Killed while the slow task runs.
  for (int i = 0; i < 400 && f.Count("SELECT count(*) FROM task_attempts") == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The poll above gives up after 400 waits of 50 ms, about 20 seconds. Half a second more lets
  // the agent get going, yet stays well inside the 3 seconds that slow sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // SIGKILL cannot be caught, so the drive has no chance to tidy up, and the second one must work
  // from what the database and repository hold.
  kill(bg.pid, SIGKILL);
  Finish(bg);
  auto again = f.Run();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(f.Count("SELECT count(*) FROM events WHERE event_type = 'task_landed'"), "3");
  EXPECT_EQ(Git(f.repo, {"rev-list", "--merges", "--count", "vantry/r/landed"}), "3");
  // after cannot start until slow has landed, so its only attempt belongs to the second drive.
  // Attempts of slow and also are not counted, since the kill may cost them one.
  EXPECT_EQ(f.Count("SELECT count(*) FROM task_attempts WHERE task_id = 'after'"), "1");
}

TEST(VantryDrive, BadInputIsRefusedBeforeAnythingStarts) {
  Drive f(kDiamond);
  // Taken once the plan is loaded, so the comparison at the end covers only the refused drives.
  const std::string before = DatabaseSnapshot(f.db);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--db", f.db, "drive", "--run", "r", "--workers", "2"}, "--exec is required"},
      {{"--db", f.db, "drive", "--run", "r", "--workers", "x=", "--exec", "true"}, "--workers takes"},
      {{"--db", f.db, "drive", "--run", "r", "--workers", "-1", "--exec", "true"}, "--workers takes"},
      {{"--db", f.db, "drive", "--run", "r", "--exec", "true", "--max-attempts", "0"}, "--max-attempts"},
      {{"--db", f.db, "drive", "--run", "r", "--exec", "true", "--until", "forever"}, "until"},
      {{"--db", f.db, "drive", "--run", " ", "--exec", "true"}, "run id is required"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(kVantry, c.args, f.repo);
    EXPECT_EQ(r.exit_code, 30) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // These arguments are well formed, so the refusal comes from looking up the run and has its own
  // code, 40 instead of 30.
  EXPECT_EQ(RunProgram(kVantry, {"--db", f.db, "drive", "--run", "nope", "--exec", "true"}, f.repo).exit_code, 40);
  // One comparison covers all seven refusals, so a write by any of them fails here without showing
  // which.
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

}  // namespace
}  // namespace e2e

// inbox work: the runner with real processes and real git. The stand-in
// agent (tests/agents/standin.sh) follows the instructions of each task's
// body; leases are a few seconds long to keep the tests short.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The static string is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::string& Standin() {
  static const std::string path = kSourceDir + "/tests/agents/standin.sh";
  return path;
}

// Polls until `done` holds; fails the test after a generous minute.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
  // The steady clock keeps the deadline right when the wall clock is set during a test.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// The processes whose environment names the thread: the agent's shell and
// everything it started (the runner's keeper among them).
std::vector<int> ProcessesOf(const std::string& thread) {
  std::vector<int> out;
  const std::string needle = "INBOX_THREAD=" + thread;
  DIR* proc = ::opendir("/proc");
  // Without /proc the list is empty, which Running reads as no agent running.
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for names that are no number, such as "self", and the next line skips them.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream env("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    std::stringstream text;
    // The entries of environ are separated by NUL bytes. A std::string holds them and find
    // searches past them. A process that ended since readdir, or whose environment may not be
    // read, gives an empty text and is skipped below.
    text << env.rdbuf();
    std::string s = text.str();
    if (s.find(needle) == std::string::npos) continue;
    // A zombie has let go of everything; only its parent's wait is left.
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program's name stands in parentheses and may itself hold spaces or a ')', so the last
    // ')' is the one to count from. The state letter follows one space later: in "42 (sh) Z 1" the
    // ')' is at 6 and the Z at 8.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// A repository with the run "r" already made. Tests dispatch a task first, then start a runner on
// it with Work or StartWork, and read the outcome from the database.
struct WorkFixture : RepoFixture {
  WorkFixture() { MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"}); }

  // A code task for bob, dispatched into its own worktree; returns its thread.
  std::string Dispatch(const std::string& task, const std::string& body, const std::string& agent = "bob") {
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", "Do " + task, "--default-to", agent,
                    "--acceptance-json", "{\"kind\":\"code\"}"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", task, "--repo-path", repo, "--strict-worktree", "--body",
                    body});
    return ThreadOf(db, task);
  }
  // The extra flags go last, after the defaults. The signal test relies on this: its
  // --lease-seconds 600 follows the default 3 and has to win.
  std::vector<std::string> WorkArgs(std::vector<std::string> extra, const std::string& agent = "bob") const {
    std::vector<std::string> args = {"--db", db, "work", "--agent", agent, "--exec", Standin(), "--lease-seconds", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Blocks until the runner exits, so the calls here pass --max-tasks or --idle-exit to make it
  // end by itself.
  RunResult Work(std::vector<std::string> extra) const {
    return RunProgram(kInbox, WorkArgs(std::move(extra)), dir.path(), {"INBOX_BIN=" + kInbox});
  }
  // Returns while the runner is still working, in a process group of its own. The test must hand
  // the result to Finish, which gives the exit code and output.
  Background StartWork(std::vector<std::string> extra, const std::string& agent = "bob") const {
    return Start(kInbox, WorkArgs(std::move(extra), agent), dir.path(), {"INBOX_BIN=" + kInbox}, ProcessGroup::Own);
  }
  std::string Status(const std::string& thread) const {
    return QueryScalar(db, "SELECT status FROM threads WHERE thread_id = '" + thread + "'");
  }
  // A thread can hold several messages; only the newest of kind 'result' tells how it ended.
  std::string Summary(const std::string& thread) const {
    return QueryScalar(db, "SELECT summary FROM messages WHERE thread_id = '" + thread +
                               "' AND kind = 'result' ORDER BY created_at DESC LIMIT 1");
  }
  // Also false before the agent has started, so a test that watches for the end of a background
  // agent first waits for this to turn true.
  bool Running(const std::string& thread) const { return !ProcessesOf(thread).empty(); }
};

TEST(InboxWork, EndsEachThreadByHowTheAgentEndedAndWhatItCommitted) {
  struct Case {
    std::string body;
    std::vector<std::string> flags;
    std::string status, summary;
  };
  // The second and third bodies are the same and leave a file uncommitted; only --commit never
  // turns that from a commit made by the runner into a failure.
  const std::vector<Case> cases = {
      {"write api.txt endpoint\ncommit", {}, "done", "1 commit"},
      {"write api.txt endpoint", {}, "done", "1 commit"},  // committed by the runner
      {"write api.txt endpoint", {"--commit", "never"}, "failed", "uncommitted changes left"},
      {"fail 3", {}, "failed", "exit 3: standin: failing with 3"},
      {"sleep 0", {}, "failed", "no result: nothing was committed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh repository and database for each case, so the task "api" is always attempt 1 and no
    // commit carries over.
    WorkFixture f;
    const std::string thread = f.Dispatch("api", c.body);
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--max-tasks", "1"});
    auto r = f.Work(flags);
    // The runner's exit code speaks of the runner, not of the agent: it is 0 for the failed
    // threads as well.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(f.Status(thread), c.status);
    EXPECT_EQ(f.Summary(thread), c.summary);
    EXPECT_NE(r.out.find("took " + thread + " (run r, task api, attempt 1) in " + f.Worktree("api")), std::string::npos)
        << r.out;
    // The log is kept beside the database, named on the thread, its tail in the result.
    const std::string log = f.dir / (".agents/logs/" + thread + ".log");
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM artifacts WHERE kind = 'log' AND path = '" + log + "'"),
              "2");
    // Both sides are booleans: the work tree must be dirty in the one case that reports leftovers
    // and clean in the others.
    EXPECT_EQ(Git(f.Worktree("api"), {"status", "--porcelain"}) != "", c.summary == "uncommitted changes left");
    if (c.status == "done") {
      EXPECT_EQ(Git(f.Worktree("api"), {"show", "HEAD:api.txt"}), "endpoint");
      // A body without the word "commit" that still ended done was committed by the runner. Its
      // message is then built from the task's id and title, with a trailer naming run, task and
      // attempt.
      if (c.body.find("commit") == std::string::npos) {
        EXPECT_EQ(Git(f.Worktree("api"), {"log", "-1", "--format=%B"}),
                  "api: Do api\n\nVantry-Task: r/api attempt 1");
      }
    }
  }
}

TEST(InboxWork, AnAgentPastItsTimeOutIsEndedWithEverythingItStarted) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "hang");
  auto r = f.Work({"--max-tasks", "1", "--timeout", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(f.Status(thread), "failed");
  EXPECT_EQ(f.Summary(thread), "timed out after 2s");
  // Polled, because the last processes may take a moment to go after the runner has returned.
  EXPECT_TRUE(Eventually([&] { return !f.Running(thread); })) << "agent processes left";
}

TEST(InboxWork, ASlowAgentIsRenewedAndNeverStalled) {
  WorkFixture f;
  // Ten seconds of sleep against a lease of three: without renewal the lease would run out long
  // before the commit.
  const std::string thread = f.Dispatch("api", "sleep 10\nwrite api.txt late\ncommit");
  auto bg = f.StartWork({"--max-tasks", "1"});
  ASSERT_TRUE(Eventually([&] { return f.Running(thread); }));
  // Three leases long; each look finds the lease alive and held by a runner.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(2s);
    // A finished thread has no lease left to judge, so the loop ends early.
    if (f.Status(thread) == "done") break;
    auto stalled = Vantry(f.db, {"stalled", "--run", "r", "--older-than", "0s"});
    // Exit code 10 means nothing was listed; the tests of a lost runner get 0 from the same
    // command.
    EXPECT_EQ(stalled.exit_code, 10) << stalled.out;
  }
  auto r = Finish(bg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(f.Status(thread), "done");
  // coalesce turns a NULL into the empty string, so any other value shows at least one renewal.
  EXPECT_NE(QueryScalar(f.db, "SELECT coalesce(renewed_at, '') FROM leases WHERE thread_id = '" + thread + "'"), "");
}

TEST(InboxWork, ARunnerKilledOutrightIsSeenGoneAndAnotherFinishesTheTask) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "write api.txt first\ncommit\nhang");
  // The runner gets no limit, as it is to die by the signal. kill with a positive pid reaches that
  // one process only, so the agent's end has to come from elsewhere.
  auto bg = f.StartWork({});
  // Waiting for the process alone could kill the runner before the first commit; the log shows
  // that the agent got past it and on to the hang.
  ASSERT_TRUE(Eventually([&] { return f.Running(thread) && Git(f.Worktree("api"), {"log", "--oneline"}).find("standin") != std::string::npos; }));
  ::kill(bg.pid, SIGKILL);
  Finish(bg);
  // The keeper ends the agent's group when its runner goes.
  EXPECT_TRUE(Eventually([&] { return !f.Running(thread); })) << "agent processes outlived the runner";
  RunResult stalled;
  // The loss of the runner need not show at once, so the listing is repeated until the command
  // exits 0. The last result is kept for the checks below.
  ASSERT_TRUE(Eventually([&] {
    stalled = Vantry(f.db, {"stalled", "--run", "r", "--json"});
    return stalled.exit_code == 0;
  }));
  const auto listed = stalled.Json()["data"]["stalled"][0];
  EXPECT_EQ(listed["state"], "runner_gone");
  EXPECT_TRUE(listed["reason"].get<std::string>().starts_with("runner gone (no renewal since ")) << listed["reason"];
  EXPECT_GT(listed["runner"]["pid"].get<int>(), 0);
  auto why = Vantry(f.db, {"why", "--run", "r", "--task", "api"});
  EXPECT_NE(why.out.find("stalled: runner gone (no renewal since "), std::string::npos) << why.out;

  // The rescue's note is the new attempt's instruction.
  MustVantry(f.db, {"rescue", "--run", "r", "--reason", "write second.txt more\ncommit"});
  auto r = f.Work({"--max-tasks", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string second = ThreadOf(f.db, "api", 2);
  EXPECT_EQ(f.Status(second), "done") << r.out << r.err << f.Summary(second);
  // The path is read from the attempt's own row, so the check follows wherever the rescue placed
  // the second worktree.
  const std::string worktree =
      QueryScalar(f.db, "SELECT worktree_path FROM task_attempts WHERE task_id = 'api' AND attempt_no = 2");
  EXPECT_EQ(Git(worktree, {"show", "HEAD:second.txt"}), "more");
}

TEST(InboxWork, ACancelledThreadEndsTheAgentsWholeGroupAndTheRunnerGoesOn) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "hang");
  auto bg = f.StartWork({"--max-tasks", "1"});
  ASSERT_TRUE(Eventually([&] { return f.Running(thread); }));
  MustVantry(f.db, {"cancel", "--run", "r", "--task", "api", "--reason", "not needed"});
  // Nothing signals the runner: it learns of the cancel when its next renewal is refused. The
  // cancelled thread still counts towards --max-tasks 1, which lets the runner end.
  auto r = Finish(bg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopped " + thread + ": renewal refused"), std::string::npos) << r.out;
  // Checked once, without polling: the group must be gone by the time the runner exits.
  EXPECT_FALSE(f.Running(thread));
  EXPECT_EQ(f.Status(thread), "cancelled");
}

TEST(InboxWork, ASignalToTheRunnerHandsTheThreadBackAtOnce) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "hang");
  // With a lease this long, a thread listed as stalled right after the signal can only have been
  // released, not expired.
  auto bg = f.StartWork({"--lease-seconds", "600"});
  ASSERT_TRUE(Eventually([&] { return f.Running(thread); }));
  ::kill(bg.pid, SIGTERM);
  auto r = Finish(bg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopped " + thread + ": runner stopped by SIGTERM; thread handed back"), std::string::npos)
      << r.out;
  EXPECT_FALSE(f.Running(thread));
  // Listed now, not when the ten-minute lease would have run out.
  auto stalled = Vantry(f.db, {"stalled", "--run", "r"});
  ASSERT_EQ(stalled.exit_code, 0) << stalled.err;
  EXPECT_NE(stalled.out.find("api\tbob\tlease released at "), std::string::npos) << stalled.out;
}

TEST(InboxWork, AQuestionIsAnsweredWhileTheAgentWaits) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "ask Which colour?\ncommit");
  auto bg = f.StartWork({"--max-tasks", "1"});
  // The reply must wait for the question; "blocked" shows that it has been asked.
  ASSERT_TRUE(Eventually([&] { return f.Status(thread) == "blocked"; }));
  MustInbox(f.db, {"reply", "--from", "lead", "--to", "bob", "--thread", thread, "--summary", "blue"});
  auto r = Finish(bg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(f.Status(thread), "done") << r.out;
  EXPECT_EQ(Git(f.Worktree("api"), {"show", "HEAD:ANSWER.txt"}), "blue");
}

TEST(InboxWork, TwoRunnersOfOneAgentNeverTakeTheSameThread) {
  WorkFixture f;
  std::vector<std::string> threads;
  for (const char* task : {"a", "b", "c", "d"})
    threads.push_back(f.Dispatch(task, std::string("write ") + task + ".txt x\ncommit"));
  auto one = f.StartWork({"--idle-exit", "3"});
  auto two = f.StartWork({"--idle-exit", "3"});
  auto r1 = Finish(one);
  auto r2 = Finish(two);
  // One runner may take all four threads and leave the other none; 10 is the code of a runner that
  // found no work.
  EXPECT_EQ(r1.exit_code == 0 || r1.exit_code == 10, true) << r1.err;
  EXPECT_EQ(r2.exit_code == 0 || r2.exit_code == 10, true) << r2.err;
  for (const auto& t : threads) {
    EXPECT_EQ(f.Status(t), "done");
    // Counting the claim events also catches a second claim that the final status would hide.
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'thread_claimed' AND thread_id = '" +
                                    t + "'"),
              "1");
  }
}

TEST(InboxWork, RefusesBadInputBeforeAnythingIsClaimed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"work", "--exec", "true"}, "agent is required"},
      {{"work", "--agent", "bob"}, "exec is required"},
      {{"work", "--agent", "bob", "--exec", " "}, "exec is required"},
      {{"work", "--agent", "bob", "--exec", "true", "--lease-seconds", "2"}, "lease-seconds must be at least 3"},
      {{"work", "--agent", "bob", "--exec", "true", "--max-tasks", "-1"}, "max-tasks must not be negative"},
      {{"work", "--agent", "bob", "--exec", "true", "--timeout", "-5"}, "timeout must not be negative"},
      {{"work", "--agent", "bob", "--exec", "true", "--idle-exit", "-1"}, "idle-exit must not be negative"},
  };
  for (const auto& c : cases) {
    WorkFixture f;
    // Each case has a thread that bob could take, so "pending" afterwards proves the refusal came
    // before any claim.
    const std::string thread = f.Dispatch("api", "commit");
    auto r = Inbox(f.db, c.args);
    EXPECT_EQ(r.exit_code, 30) << CommandLine(kInbox, c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(f.Status(thread), "pending");
  }
  // The counterpart: valid flags but no task for bob, which ends in 10 and not in the 30 of bad
  // input.
  WorkFixture f;
  auto idle = Inbox(f.db, {"work", "--agent", "bob", "--exec", "true", "--idle-exit", "1"});
  EXPECT_EQ(idle.exit_code, 10) << idle.err;
}

TEST(InboxWork, AMissingWorktreeFailsTheThreadWithoutWorkingElsewhere) {
  WorkFixture f;
  const std::string thread = f.Dispatch("api", "write stray.txt x\ncommit");
  Git(f.repo, {"worktree", "remove", "--force", f.Worktree("api")});
  auto r = f.Work({"--max-tasks", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(f.Status(thread), "failed");
  EXPECT_NE(f.Summary(thread).find("is missing"), std::string::npos) << f.Summary(thread);
  struct stat st {};
  // The runner was started in this folder, so an agent that fell back to the runner's own
  // directory would have left its file here.
  EXPECT_NE(::stat((f.dir / "stray.txt").c_str(), &st), 0);
}

TEST(InboxWork, GuideComesFromTheCommandTree) {
  for (const char* who : {"worker", "leader"}) {
    auto r = RunProgram(kInbox, {"guide", "--for", who});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 60);
    EXPECT_NE(r.out.find("inbox "), std::string::npos);
  }
  // Without --for the worker's text is expected.
  auto worker = RunProgram(kInbox, {"guide"});
  EXPECT_NE(worker.out.find("inbox wait-reply --thread \"$INBOX_THREAD\" --keep-lease"), std::string::npos);
  auto bad = RunProgram(kInbox, {"guide", "--for", "boss"});
  EXPECT_EQ(bad.exit_code, 30);
}

// Workers on other machines: a bare remote, the leader's clone and a
// runner's clone in folders of their own.
TEST(InboxWork, ARunnerWithACloneTakesPushedAttemptsAndPushesItsWork) {
  WorkFixture f;
  const std::string bare = f.dir / "origin.git";
  const std::string clone = f.dir / "runner";
  Git(f.dir.path(), {"clone", "-q", "--bare", f.repo, bare});
  Git(f.repo, {"remote", "add", "origin", bare});
  // Both clones are made before the dispatch, so the runner's clone lacks the attempt's branch
  // until the runner fetches it.
  Git(f.dir.path(), {"clone", "-q", bare, clone});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "api", "--title", "Do api", "--default-to", "bob"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo, "--strict-worktree", "--push",
                    "origin", "--body", "write api.txt far\ncommit"});
  const std::string thread = ThreadOf(f.db, "api");

  // Without a clone the pushed attempt stays pending for another runner.
  auto without = f.Work({"--idle-exit", "1"});
  // The runner exits as if idle and names the flag it lacks, leaving the thread for the run below.
  EXPECT_EQ(without.exit_code, 10) << without.err;
  EXPECT_NE(without.err.find("--repo"), std::string::npos) << without.err;
  EXPECT_EQ(f.Status(thread), "pending");

  auto with = f.Work({"--max-tasks", "1", "--repo", clone});
  ASSERT_EQ(with.exit_code, 0) << with.err;
  EXPECT_EQ(f.Status(thread), "done") << with.out;
  // Read from the bare repository, so the commit must have been pushed and not just made in the
  // clone.
  EXPECT_EQ(Git(bare, {"show", "vantry/r/api/attempt-1:api.txt"}), "far");
  // The log went to the worktree's git directory, not into the work tree.
  const std::string path = clone + "/.vantry/worktrees/r/api/attempt-1";
  EXPECT_EQ(Git(path, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace e2e

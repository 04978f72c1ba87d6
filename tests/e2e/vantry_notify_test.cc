// `vantry notify`: real notifier processes running a real shell command per
// thing that needs a person, stopped and started again, against a database
// the real programs write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The run "r" with a question on "ask" and a failure on "broke"; the
// command writes each event it is given to a file of its own in `events`.
struct NotifyRun : RunFixture {
  // The base part of the fixture, which holds `dir`, is built before this member, and this one
  // before `command`. Keep it above `command`, whose initializer already reads it.
  std::string events = dir / "events";
  // The event arrives as JSON on standard input. mktemp gives every call a file of its own, so one
  // event can't overwrite another and the number of files is the number of calls. It creates the
  // file empty before cat fills it, which Events() has to allow for.
  std::string command = "f=$(mktemp -p " + events + " ev.XXXXXX) && cat > \"$f\"";
  NotifyRun() {
    fs::create_directories(events);
    // Asked before the failure below, since the first test expects the question as event 0 and the
    // failure as event 1.
    Ask("ask", "Which version?");
    Fail("broke", "tests fail", "make: *** [check] Error 1\nFAIL: parser_test");
    // Runs after both inbox reports, so that the run has taken in the blocked and the failed task
    // before a test starts a notifier.
    MustVantry(db, {"reconcile", "--run", "r"});
  }
  // Takes a new task as far as a worker holding it: added, dispatched, then claimed by "w". Ask
  // and Fail build on this, because both report on a thread that "w" has claimed.
  std::string Dispatched(const std::string& task) {
    MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", "Task " + task, "--default-to", "w"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", task});
    // The thread comes from the dispatch, so it can't be looked up any earlier.
    const std::string thread = ThreadOf(db, task);
    MustInbox(db, {"claim", "--agent", "w", "--thread", thread});
    return thread;
  }
  void Ask(const std::string& task, const std::string& question) {
    const std::string thread = Dispatched(task);
    // A question is a thread put in status blocked; its summary is what the notifier later sends
    // as the event's "text".
    MustInbox(db, {"update", "--agent", "w", "--thread", thread, "--status", "blocked", "--summary", question});
  }
  void Fail(const std::string& task, const std::string& summary, const std::string& body) {
    const std::string thread = Dispatched(task);
    MustInbox(db, {"fail", "--agent", "w", "--thread", thread, "--summary", summary, "--body", body});
  }
  // The events the command was given, oldest file first.
  std::vector<nlohmann::json> Events() const {
    // The time stands first in the pair, so the sort goes by time and falls back on the path when
    // two times are equal.
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    for (const auto& f : fs::directory_iterator(events)) files.push_back({f.last_write_time(), f.path().string()});
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& [when, path] : files) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      // The trailing newline marks a complete event; a file without one is left out of this call
      // and picked up by a later one. The test for empty must come first, as back() on an empty
      // string is undefined.
      if (text.str().empty() || text.str().back() != '\n') continue;  // still being written
      out.push_back(nlohmann::json::parse(text.str()));
    }
    return out;
  }
  // Waits (generously) until the command was given `n` events.
  std::vector<nlohmann::json> WaitForEvents(size_t n) const {
    // The deadline only bounds a wait that would otherwise hang; when the events arrive, the loop
    // ends within about one 50 ms step.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (Events().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the deadline this can hold fewer than `n` events, and it can hold more if others came
    // in meanwhile. Callers therefore assert the size before they index.
    return Events();
  }
};

// Every event must carry a "key", because operator[] on a const JSON object requires that the key
// exists.
std::vector<std::string> Keys(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> keys;
  for (const auto& e : events) keys.push_back(e["key"]);
  return keys;
}

// Two notifiers run one after the other on the same database and events directory. The second can
// know what the first one told only from the database, so a repeated event would show up as an
// extra file and a repeated key.
TEST(VantryNotify, EachThingIsToldOnceAcrossARestartAndTheNotifierEndsWithTheRun) {
  NotifyRun f;
  auto first = Start(kVantry, {"--db", f.db, "notify", "--run", "r", "--exec", f.command, "--board-url",
                               "http://127.0.0.1:7878"});
  auto told = f.WaitForEvents(2);
  // Fatal, because the lines below index told[0] and told[1].
  ASSERT_EQ(told.size(), 2u);
  // Oldest first: the question was asked before the other task failed.
  EXPECT_EQ(told[0]["kind"], "question");
  EXPECT_EQ(told[0]["run"], "r");
  EXPECT_EQ(told[0]["task"], "ask");
  EXPECT_EQ(told[0]["text"], "Which version?");
  EXPECT_EQ(told[0]["who"], "w");
  EXPECT_EQ(told[0]["command"], "vantry answer --run r --task ask --body 'ANSWER'");
  EXPECT_EQ(told[0]["link"], "http://127.0.0.1:7878/runs/r#task-ask");
  EXPECT_EQ(told[1]["kind"], "failed");
  EXPECT_EQ(told[1]["text"], "attempt 1 failed: tests fail");
  // The --body of the inbox `fail` comes through as "detail" with its line break intact, while the
  // summary went into "text" behind the attempt number.
  EXPECT_EQ(told[1]["detail"], "make: *** [check] Error 1\nFAIL: parser_test");
  EXPECT_EQ(told[1]["command"], "vantry retry --run r --task broke");
  // The run is still open, so the notifier wouldn't end by itself. Finish then waits for it to
  // exit, so the two notifiers don't overlap.
  kill(first.pid, SIGTERM);
  Finish(first);

  // Started again under the same name, it tells only what is new: a second
  // question on another task, then, once the run is done, that it is.
  auto second = Start(kVantry, {"--db", f.db, "notify", "--run", "r", "--exec", f.command});
  f.Ask("later", "May I rename the module?");
  MustVantry(f.db, {"reconcile", "--run", "r"});
  // The count includes the first notifier's two files, as both write to the same directory: 2 + 1
  // = 3.
  told = f.WaitForEvents(3);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2]["task"], "later");
  // The second notifier was started without --board-url, and then the field is absent, not empty.
  EXPECT_FALSE(told[2].contains("link"));
  // The run ends: every task is finished one way or another.
  for (const char* task : {"ask", "later"}) {
    // Both tasks are blocked on a question, so each is answered before its worker reports done on
    // the thread it claimed earlier.
    MustVantry(f.db, {"answer", "--run", "r", "--task", task, "--body", "yes"});
    const std::string thread = ThreadOf(f.db, task);
    MustInbox(f.db, {"done", "--agent", "w", "--thread", thread, "--summary", "finished"});
  }
  MustVantry(f.db, {"retry", "--run", "r", "--task", "broke"});
  // The retry opened a second attempt with its own thread, hence the 2 here and a new claim below.
  const std::string retried = ThreadOf(f.db, "broke", 2);
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", retried});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", retried, "--summary", "fixed"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  // Fatal, because Finish below waits for the notifier to end by itself, which it does once the
  // run is finished.
  ASSERT_EQ(QueryScalar(f.db, "SELECT status FROM runs WHERE run_id = 'r'"), "done");
  auto ended = Finish(second);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The count is this process's own: the question on "later" and the end of the run. The two
  // events of the first notifier aren't in it.
  EXPECT_NE(ended.out.find("run r is finished: sent 2"), std::string::npos) << ended.out;
  told = f.Events();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[3]["kind"], "done");
  EXPECT_EQ(told[3]["command"], "vantry status --run r");
  auto keys = Keys(told);
  // adjacent_find compares neighbours, so equal keys have to be sorted next to each other first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a thing was told twice";

  // A finished run with nothing new: the notifier ends at once, telling nothing.
  auto again = Vantry(f.db, {"notify", "--run", "r", "--exec", f.command});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Still four, so the end of the run is remembered as told as well, across a further start.
  EXPECT_EQ(f.Events().size(), 4u);
}

TEST(VantryNotify, AFailingCommandIsTriedAgainWithAGrowingPauseWhileTheOthersGoOn) {
  NotifyRun f;
  // The command refuses the question twice, and takes everything else.
  const std::string tries = f.dir / "tries";
  // The body is kept in a variable because standard input can be read once but is needed for the
  // match and for the file. Each question adds a line to `tries`: with 1 or 2 lines the command
  // exits with 3 before writing an event, with 3 lines it goes on to printf. The pattern expects
  // "kind":"question" without a space after the colon.
  const std::string command = "body=$(cat); case \"$body\" in *'\"kind\":\"question\"'*)"
                              " echo x >> " + tries + "; [ $(wc -l < " + tries + ") -ge 3 ] || { echo 'hook down' >&2; exit 3; } ;;"
                              " esac; f=$(mktemp -p " + f.events + " ev.XXXXXX); printf '%s\\n' \"$body\" > \"$f\"";
  auto notifier = Start(kVantry, {"--db", f.db, "notify", "--run", "r", "--exec", command, "--kinds", "question,failed"});
  auto told = f.WaitForEvents(1);
  ASSERT_GE(told.size(), 1u);
  // The question is the older of the two, so the failure can be first only if a refused event
  // doesn't block those behind it.
  EXPECT_EQ(told[0]["kind"], "failed") << "the failing question holds nothing up";
  told = f.WaitForEvents(2);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1]["kind"], "question");
  // The successful try counts too: two refusals and one delivery make 3.
  EXPECT_EQ(QueryScalar(f.db, "SELECT tries FROM notify_outbox WHERE kind = 'question'"), "3");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM notify_outbox WHERE delivered_at IS NULL"), "0");
  // Ending the run lets the notifier exit by itself with code 0, without a signal.
  MustVantry(f.db, {"cancel", "--run", "r"});
  auto ended = Finish(notifier);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // Each failure says why and how long until the next try, which grows.
  EXPECT_NE(ended.err.find("(exit status 3: hook down); trying again in 1 s"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("(exit status 3: hook down); trying again in 2 s"), std::string::npos) << ended.err;
}

TEST(VantryNotify, WorkWhoseLeaseRanOutIsToldWithTheCommandThatRescuesIt) {
  NotifyRun f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "slow", "--title", "Slow", "--default-to", "w"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "slow"});
  // A lease of one second that nobody renews runs out while the notifier is already waiting.
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", ThreadOf(f.db, "slow"), "--lease-seconds", "1"});
  auto notifier = Start(kVantry, {"--db", f.db, "notify", "--run", "r", "--exec", f.command, "--kinds", "stalled"});
  auto told = f.WaitForEvents(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["kind"], "stalled");
  EXPECT_EQ(told[0]["task"], "slow");
  EXPECT_EQ(told[0]["text"], "lease expired");
  EXPECT_EQ(told[0]["command"], "vantry rescue --run r --task slow");
  MustVantry(f.db, {"cancel", "--run", "r"});
  EXPECT_EQ(Finish(notifier).exit_code, 0);
  // Counted after the notifier has exited, when no further event can be written.
  EXPECT_EQ(f.Events().size(), 1u) << "the question and the failure were not asked for";
}

TEST(VantryNotify, FollowingEveryRunTellsOnlyWhatComesAfterItStarted) {
  NotifyRun f;
  auto notifier = Start(kVantry, {"--db", f.db, "notify", "--follow", "--exec", f.command, "--kinds", "question"});
  // The notifier has started once its cursor is there; what waited then
  // (the question on "ask") counts as told.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The new question must come after the cursor exists; raised earlier, it would count as told and
  // the wait below would run to its deadline.
  while (QueryScalar(f.db, "SELECT count(*) FROM notify_cursors") == "0" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MustVantry(f.db, {"run", "init", "--run", "r2", "--goal", "g"});
  MustVantry(f.db, {"task", "add", "--run", "r2", "--task", "q", "--title", "Q", "--default-to", "w"});
  MustVantry(f.db, {"dispatch", "--run", "r2", "--task", "q"});
  // "r2" has one attempt, so this finds one thread. The steps are written out here because Ask and
  // Dispatched work on run "r".
  const std::string thread = QueryScalar(f.db, "SELECT thread_id FROM task_attempts WHERE run_id = 'r2'");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(f.db, {"update", "--agent", "w", "--thread", thread, "--status", "blocked", "--summary", "New run, new question"});
  MustVantry(f.db, {"reconcile", "--run", "r2"});
  auto told = f.WaitForEvents(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["run"], "r2");
  EXPECT_EQ(told[0]["text"], "New run, new question");
  // With --follow there is no single run whose end would stop the notifier, so it has to be
  // signalled.
  kill(notifier.pid, SIGTERM);
  Finish(notifier);
  EXPECT_EQ(f.Events().size(), 1u);
}

TEST(VantryNotify, BadInputIsRefusedBeforeAnythingRuns) {
  NotifyRun f;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"notify", "--run", "r"}, 30, "--exec is required"},
      {{"notify", "--exec", "true"}, 30, "--run is required unless --follow"},
      {{"notify", "--run", "r", "--exec", "true", "--kinds", "question,lunch"}, 30, "lunch"},
      {{"notify", "--run", "nope", "--exec", "true"}, 40, "nope"},
  };
  for (const auto& c : cases) {
    // Vantry returns once the process has ended, so this also shows that a refused notifier
    // doesn't stay running.
    auto r = Vantry(f.db, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << CommandLine(kVantry, c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The fixture has a question and a failure waiting, so these tables are empty because the
  // refusal came first, not for lack of something to tell.
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM notify_outbox"), "0");
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM notify_cursors"), "0");
}

}  // namespace
}  // namespace e2e

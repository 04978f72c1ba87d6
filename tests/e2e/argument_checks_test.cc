// Words a command does not take and flag values outside a fixed vocabulary:
// both are refused with exit 30 and a message naming what was wrong (and,
// for a vocabulary, the words it holds), before anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// The run "r" with the task "a", and a pending thread for the worker "w".
struct Populated : RunFixture {
  std::string thread;
  Populated() {
    MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A"});
    MustInbox(db, {"send", "--from", "lead", "--to", "w", "--thread", "t1", "--subject", "s"});
    thread = "t1";
  }
};

std::string Stray(const std::string& word, const std::string& path) {
  return "unknown argument \"" + word + "\" for \"" + path + "\": the command takes flags only (see \"" + path +
         " --help\")";
}

TEST(ArgumentChecks, StrayWordsAndWordsOutsideAVocabularyAreRefusedAndNothingIsWritten) {
  Populated f;
  const std::string statuses = "pending, claimed, in_progress, blocked, done, failed, cancelled";
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string message;  // the whole line; for a long one its beginning, ended by "..."
  } cases[] = {
      // Words after the command, wherever they sit among the flags.
      {kInbox, {"fetch", "carol"}, Stray("carol", "inbox fetch")},
      {kInbox, {"list", "pending"}, Stray("pending", "inbox list")},
      {kInbox, {"--agent", "w", "claim", "--thread", "t1", "now"}, Stray("now", "inbox claim")},
      {kInbox, {"--agent", "w", "claim", "--thread", "t1", "--", "--lease-seconds"},
       Stray("--lease-seconds", "inbox claim")},
      {kVantry, {"task", "add", "--run", "r", "--task", "b", "B", "--title", "B"}, Stray("B", "vantry task add")},
      {kVantry, {"dep", "add", "--run", "r", "--task", "a", "--depends-on", "a", "a"}, Stray("a", "vantry dep add")},
      {kVantry, {"run", "init", "--run", "r2", "--goal", "g", "-"}, Stray("-", "vantry run init")},
      // Values outside a fixed vocabulary: the frame's message lists the words.
      {kInbox, {"fetch", "--agent", "w", "--status", "pendng"},
       "invalid input: unknown --status value \"pendng\"; use one of " + statuses},
      {kInbox, {"list", "--status", "pending, Done"},
       "invalid input: unknown --status value \"Done\"; use one of " + statuses},
      {kInbox, {"watch", "--status", "open", "--timeout-seconds", "30"},
       "invalid input: unknown --status value \"open\"; use one of " + statuses},
      {kVantry, {"wait", "--run", "r", "--for", "task_done,task_finished", "--timeout-seconds", "30"},
       "invalid input: unknown --for value \"task_finished\"; use one of task_ready, task_dispatched, ..."},
      // ... and where the programs already word the refusal, that wording.
      {kInbox, {"--agent", "w", "update", "--thread", "t1", "--status", "done", "--summary", "s"},
       "invalid input: unsupported update status \"done\""},
      {kInbox, {"send", "--from", "a", "--to", "b", "--subject", "s", "--priority", "urgent"},
       "invalid input: priority must be one of low, normal, high"},
      {kVantry, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--priority", "HIGH"},
       "invalid input: priority must be one of low, normal, high"},
      {kVantry, {"council", "start", "--run", "c", "--target", "t", "--mode", "Review"},
       "invalid input: mode must be brainstorm or review"},
      {kVantry, {"council", "tally", "--run", "r", "--similarity", "loose"},
       "invalid input: similarity must be strict or normal"},
  };
  const std::string before = DatabaseSnapshot(f.db);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--db", f.db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(CommandLine(c.binary, args));
    auto r = RunProgram(c.binary, args);
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.out, "");
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.message.substr(0, c.message.size() - 3))) << r.err;
      EXPECT_TRUE(r.err.ends_with(", thread_done, thread_failed, thread_cancelled, thread_reply, thread_released\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.message + "\n");
    }
    args.push_back("--json");
    auto j = RunProgram(c.binary, args);
    EXPECT_EQ(j.exit_code, 30);
    EXPECT_EQ(j.Json()["error"]["code"], "invalid_input");
  }
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

// The checks take what the commands always took: blank values (the
// command's default), spaces around words and list items, event types of
// the inbox on a run's threads, and any message kind for send.
TEST(ArgumentChecks, ValuesInsideTheVocabularyStillWork) {
  Populated f;
  auto fetched = Inbox(f.db, {"fetch", "--agent", "w", "--status", " pending , claimed ,"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out.substr(0, f.thread.size()), f.thread);
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--priority", " "});
  EXPECT_EQ(QueryScalar(f.db, "SELECT priority FROM tasks WHERE task_id = 'b'"), "normal");
  MustInbox(f.db, {"send", "--from", "a", "--to", "b", "--subject", "s", "--kind", "note", "--priority", " high "});
  EXPECT_EQ(QueryScalar(f.db, "SELECT kind FROM messages WHERE thread_id <> 't1' LIMIT 1"), "note");

  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "a", "--to", "w"});
  std::string after = MaxEvent(f.db);
  MustInbox(f.db, {"--agent", "w", "claim", "--thread", ThreadOf(f.db, "a")});
  auto woke = Vantry(f.db, {"wait", "--run", "r", "--for", "thread_claimed", "--after-event", after, "--json"});
  ASSERT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_EQ(woke.Json()["data"]["events"][0]["type"], "thread_claimed");
}

}  // namespace
}  // namespace e2e

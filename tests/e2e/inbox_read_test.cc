// inbox fetch, list and show: filters, order and limits, the unread rule
// with read cursors, and the history of one thread with its artifacts.
#include "fixtures.h"
#include "inbox_cli_helpers.h"
#include "inbox_fixtures.h"

namespace e2e {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Inserts threads th01..thNN directly; thread i is updated at minute i, so a
// higher number is newer. Each has one message from `from` to its assignee.
void InsertThreads(const std::string& db, int count, const std::string& assignee, const std::string& status,
                   const std::string& from = "lead", int first = 1) {
  // Both numbers are turned to text because they are spliced into the SQL below, not bound as
  // parameters.
  std::string n = std::to_string(count), f = std::to_string(first);
  // The recursive query yields the numbers first to first + count - 1: with first 30 and count 3
  // it starts at 30 and stops after 32, since 32 < 30 + 3 - 1 is false. The starting row comes out
  // unconditionally, so a count of 0 would still insert one thread.
  std::string numbers =
      "WITH RECURSIVE c(i) AS (SELECT " + f + " UNION ALL SELECT i + 1 FROM c WHERE i < " + f + " + " + n + " - 1) ";
  // A WITH clause reaches only its own statement, so the number query is repeated for each INSERT.
  // Both count the same i, which makes the latest message id of thread th07 the id of its message
  // m07. Ids depend on i alone, so calls on one database need ranges that do not overlap. Numbers
  // must stay below 60, as i is also the minute of the update time.
  ShellSql(db,
      numbers + "INSERT INTO threads SELECT printf('th%02d', i), 'r', 't', 'subject ' || i, '" + from + "', '" + assignee +
          "', '" + status + "', 'normal', printf('m%02d', i), '2026-01-01T00:00:00Z', "
          "printf('2026-01-01T00:%02d:00Z', i) FROM c;" +
          numbers + "INSERT INTO messages SELECT printf('m%02d', i), printf('th%02d', i), '" + from + "', '" + assignee +
          "', 'task', 's', '', '{}', '2026-01-01T00:00:00Z' FROM c;");
}

// The ids keep the order of the output, so comparing the result checks the sorting as well as the
// selection. The data is const, so the "threads" key must be present before it is indexed.
std::vector<std::string> Ids(const nlohmann::json& data) {
  std::vector<std::string> ids;
  for (const auto& t : data["threads"]) ids.push_back(t["thread_id"]);
  return ids;
}

// Counts down with both ends included: Range(32, 30) is th32, th31, th30. Numbers below 10 get a
// zero to match the two-digit ids of InsertThreads, so 6 becomes th06. A start below the end gives
// an empty list.
std::vector<std::string> Range(int from, int down_to) {
  std::vector<std::string> out;
  for (int i = from; i >= down_to; --i) out.push_back((i < 10 ? "th0" : "th") + std::to_string(i));
  return out;
}

TEST(InboxFetch, ListsAgentsPendingThreadsNewestFirst) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  // Bob's blocked threads th40 and th41 are newer than all his pending ones, and carol's th30 to
  // th32 lie between. A fetch that ignored status or agent would therefore show a wrong id at the
  // top.
  InsertThreads(db, 25, "bob", "pending");
  InsertThreads(db, 3, "carol", "pending", "lead", 30);
  InsertThreads(db, 2, "bob", "blocked", "lead", 40);

  auto r = Inbox(db, {"fetch", "--agent", "bob", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Json()["command"], "fetch");
  // Bob has 25 pending threads, and th25 down to th06 are the newest 20. His blocked threads are
  // absent because fetch without --status looks for pending ones.
  EXPECT_EQ(Ids(r.Json()["data"]), Range(25, 6));  // default limit 20

  // Here --agent stands before the command, as a global flag. The text form has one line per
  // thread: id, status and subject separated by tabs.
  auto text = Inbox(db, {"--agent", "bob", "fetch", "--limit", "2"});
  EXPECT_EQ(text.out, "th25\tpending\tsubject 25\nth24\tpending\tsubject 24\n");

  // The arguments are added to "fetch --json". In the list " blocked , ,pending" spaces are
  // trimmed and the empty item is dropped, so limit 3 gives the two blocked threads and then th25.
  // Naming a status twice does not return its threads twice. A limit of 0 does not mean no rows:
  // carol's three still come back.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      {{"--status", "", "--agent", "carol"}, Range(32, 30)},  // empty list means pending
      {{"--agent", "bob", "--status", "blocked"}, Range(41, 40)},
      {{"--agent", "bob", "--status", " blocked , ,pending", "--limit", "3"}, {"th41", "th40", "th25"}},
      {{"--agent", "bob", "--status", "pending,pending", "--limit", "2"}, {"th25", "th24"}},
      {{"--limit", "4"}, {"th32", "th31", "th30", "th25"}},  // no agent anywhere: everyone's threads
      {{"--agent", "carol", "--limit", "0"}, Range(32, 30)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"fetch", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = Inbox(db, args);
    ASSERT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(Ids(f.Json()["data"]), c.ids) << testing::PrintToString(c.args);
  }
  // The local --agent wins over the global one.
  auto local = Inbox(db, {"--agent", "bob", "fetch", "--agent", "carol", "--limit", "1"});
  // Had the global agent won, the line would show bob's newest pending thread, th25.
  EXPECT_EQ(local.out, "th32\tpending\tsubject 32\n");
}

TEST(InboxFetch, NothingFoundIsNoMatchingWork) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);  // without a file a read also says "no database at"
  auto r = Inbox(db, {"fetch", "--agent", "nobody"});
  // Finding nothing has its own exit code, 10, with the message on stderr and nothing on stdout,
  // so a script can tell it from bad input, which exits with 30.
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.err, "no matching work\n");
  EXPECT_EQ(r.out, "");
  ExpectRefused(db, {"fetch", "--agent", "nobody"}, 10, "no_matching_work", "no matching work");
  ExpectRefused(db, {"list"}, 10, "no_matching_work", "no matching work");
}

// The steps build on one thread and must stay in order. A thread counts as unread for bob when its
// latest message is addressed to him, was not sent by him and is not the one his cursor names.
// Each step changes one of these conditions.
TEST(InboxFetch, UnreadFollowsTheReadCursor) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "review"});
  // Folds both outcomes into one string, the printed line on success or "exit 10" when nothing is
  // unread, so each step below is a single comparison.
  auto unread = [&] {
    auto r = Inbox(db, {"fetch", "--agent", "bob", "--unread"});
    return r.exit_code == 0 ? r.out : "exit " + std::to_string(r.exit_code);
  };
  // One expected line serves the whole test, because appending messages changes neither the status
  // nor the subject of the thread.
  const std::string listed = t + "\tpending\treview\n";
  EXPECT_EQ(unread(), listed);

  ASSERT_EQ(Inbox(db, {"show", "--thread", t, "--mark-read", "--agent", "bob"}).exit_code, 0);
  EXPECT_EQ(unread(), "exit 10");
  // The comparison runs inside SQLite, which returns 1 for true: bob's cursor holds the id of the
  // thread's latest message.
  EXPECT_EQ(QueryScalar(db, "SELECT last_read_message_id = (SELECT latest_message_id FROM threads WHERE thread_id = '" +
                                t + "') FROM thread_reads WHERE agent_id = 'bob'"),
            "1");

  // The new message becomes the latest one while the cursor still names the older, which alone
  // makes the thread unread again.
  SendJson(db, {"--from", "alice", "--thread", t, "--to", "bob", "--summary", "again"});
  EXPECT_EQ(unread(), listed);
  ASSERT_EQ(Inbox(db, {"show", "--thread", t, "--mark-read", "--agent", "bob"}).exit_code, 0);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM thread_reads"), "1");  // the cursor moved, no second row

  // A note bob sends himself is his own message: not unread.
  SendJson(db, {"--from", "bob", "--thread", t, "--to", "bob", "--summary", "note to self"});
  // Bob's cursor still names the "again" message, so it is the sender that keeps the thread out
  // here, not the cursor.
  EXPECT_EQ(unread(), "exit 10");
  SendJson(db, {"--from", "alice", "--thread", t, "--to", "bob", "--summary", "third"});
  EXPECT_EQ(unread(), listed);
  // Another agent's cursor does not count for bob.
  ASSERT_EQ(Inbox(db, {"show", "--thread", t, "--mark-read", "--agent", "carol"}).exit_code, 0);
  // Carol's call stores her own cursor at the "third" message. Bob's stays on "again", so the
  // thread is still listed for him.
  EXPECT_EQ(unread(), listed);

  // Still assigned to bob, but the latest message is addressed to someone else.
  ShellSql(db, "INSERT INTO messages VALUES ('m-other', '" + t + "', 'alice', 'carol', 'progress', 's', '', '{}', "
          "'2026-01-01T00:00:00Z'); UPDATE threads SET latest_message_id = 'm-other'");
  // The UPDATE needs no WHERE, as the database holds one thread. It leaves assigned_to alone, so
  // only the recipient of the latest message can explain the empty result.
  EXPECT_EQ(unread(), "exit 10");
  // A thread whose latest message is missing is never unread.
  ShellSql(db, "UPDATE threads SET latest_message_id = 'gone' WHERE thread_id = '" + t + "'");
  EXPECT_EQ(unread(), "exit 10");

  // The agent is left out in one case and blank in the other, and both must be refused alike. The
  // vector type is spelled out because a range-for cannot deduce a type from nested braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"fetch", "--unread"},
                                        std::vector<std::string>{"fetch", "--unread", "--agent", "  "}}) {
    auto no_agent = Inbox(db, args);
    EXPECT_EQ(no_agent.exit_code, 30) << args.back();
    EXPECT_EQ(no_agent.err, "invalid input: agent is required when filtering unread threads\n");
  }
}

TEST(InboxList, FiltersCombineAndLimitsApply) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  // The groups differ in assignee, status and creator, so each filter picks its own set: th01 to
  // th25 are bob's, th30 to th32 are carol's done threads from lead, and th40 and th41 are carol's
  // pending ones from alice.
  InsertThreads(db, 25, "bob", "pending", "lead");
  InsertThreads(db, 3, "carol", "done", "lead", 30);
  InsertThreads(db, 2, "carol", "pending", "alice", 40);

  // --assigned-to takes precedence over --agent; requiring both would match no thread. Unlike
  // fetch, the text line also has the assignee as its third column.
  auto text = Inbox(db, {"list", "--assigned-to", "carol", "--agent", "bob", "--limit", "2"});
  EXPECT_EQ(text.out, "th41\tpending\tcarol\tsubject 41\nth40\tpending\tcarol\tsubject 40\n");
  // Without --status, list returns threads in whatever status, so carol gets both pending and done
  // ones. A limit of -5 falls back to 20 rows: two from alice, three done and fifteen of bob's,
  // ending at th11. A limit of 1000 returns all 25 of bob's.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      {{"--status", "done"}, Range(32, 30)},
      {{"--agent", "carol"}, {"th41", "th40", "th32", "th31", "th30"}},
      {{"--agent", "carol", "--created-by", "lead"}, Range(32, 30)},
      {{"--created-by", "alice"}, Range(41, 40)},
      {{"--created-by", "alice", "--status", "done"}, {}},
      {{"--status", "pending,done", "--assigned-to", "carol", "--limit", "4"}, {"th41", "th40", "th32", "th31"}},
      {{"--limit", "-5"}, {"th41", "th40", "th32", "th31", "th30", "th25", "th24", "th23", "th22", "th21", "th20",
                           "th19", "th18", "th17", "th16", "th15", "th14", "th13", "th12", "th11"}},
      {{"--limit", "1000", "--agent", "bob"}, Range(25, 1)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Inbox(db, args);
    // An empty list stands for exit code 10. Such a run has no thread data to compare, so the case
    // ends before the JSON is read.
    if (c.ids.empty()) {
      EXPECT_EQ(r.exit_code, 10);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.Json()["command"], "list");
    EXPECT_EQ(Ids(r.Json()["data"]), c.ids) << testing::PrintToString(c.args);
  }
  auto bad = Inbox(db, {"list", "--limit", "abc"});
  EXPECT_EQ(bad.exit_code, 30);
  // rfind with position 0 tests only the start of the message, so the wording after the colon is
  // left open.
  EXPECT_EQ(bad.err.rfind("invalid argument \"abc\" for \"--limit\" flag:", 0), 0u) << bad.err;
}

TEST(InboxShow, PrintsHistoryWithArtifactsInStoredOrder) {
  TempDir dir;
  std::string db = dir / "c.db";
  // The paths z, a, m are deliberately not in alphabetical order, so sorting them would fail the
  // test. Kinds pair with paths by position: z.log and a.log are logs, m.diff is a diff.
  auto first = SendJson(db, {"--from", "alice", "--to", "bob", "--subject", "Fix login", "--artifact", "z.log",
                             "--artifact", "a.log", "--artifact", "m.diff", "--artifact-kind", "log",
                             "--artifact-kind", "log", "--artifact-kind", "diff"});
  // Ids are generated on each run, so they are taken from the replies and built into the expected
  // text.
  std::string t = first["thread"]["thread_id"];
  std::string m1 = first["message"]["message_id"];
  auto second = SendJson(db, {"--from", "bob", "--thread", t, "--to", "alice", "--kind", "question", "--summary",
                              "which branch?"});
  std::string m2 = second["message"]["message_id"];

  auto r = Inbox(db, {"show", "--thread", t});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The thread line comes first, then the messages from oldest to newest, each followed by its
  // indented artifacts. The first message shows the subject because it was sent without a summary.
  // The question leaves the status pending.
  EXPECT_EQ(r.out, t + "\tpending\tFix login\n" +
                       "- " + m1 + "\ttask\tFix login\n"
                       "  artifact\tlog\tz.log\n"
                       "  artifact\tlog\ta.log\n"
                       "  artifact\tdiff\tm.diff\n"
                       "- " + m2 + "\tquestion\twhich branch?\n");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM thread_reads"), "0");  // showing alone moves no cursor

  auto j = Inbox(db, {"show", "--thread", t, "--json"});
  auto data = j.Json()["data"];
  EXPECT_EQ(j.Json()["command"], "show");
  EXPECT_EQ(data["thread"]["thread_id"], t);
  ASSERT_EQ(data["messages"].size(), 2u);
  EXPECT_EQ(data["messages"][0]["artifacts"].size(), 3u);
  EXPECT_EQ(data["messages"][0]["artifacts"][2]["path"], "m.diff");
  // A message without artifacts leaves the key out altogether, so readers must test for it instead
  // of expecting an empty array.
  EXPECT_FALSE(data["messages"][1].contains("artifacts"));
}

TEST(InboxShow, ErrorsAndCursorEdgeCases) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);  // without a file a read also says "no database at"
  auto missing = Inbox(db, {"show", "--thread", "thr_nope"});
  EXPECT_EQ(missing.exit_code, 40);
  EXPECT_EQ(missing.err, "thread not found: thr_nope\n");
  ExpectRefused(db, {"show", "--thread", "thr_nope"}, 40, "not_found", "thread not found: thr_nope");

  auto required = Inbox(db, {"show"});
  EXPECT_EQ(required.exit_code, 30);
  EXPECT_EQ(required.err, "required flag(s) \"thread\" not set\n");

  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "s"});
  // The agent is missing in the first call and blank in the second. The thread exists, so the
  // refusal can only come from the agent.
  for (std::vector<std::string> args : {std::vector<std::string>{"show", "--thread", t, "--mark-read"},
                                        std::vector<std::string>{"--agent", " ", "show", "--thread", t, "--mark-read"}}) {
    auto no_agent = Inbox(db, args);
    EXPECT_EQ(no_agent.exit_code, 30) << args[1];
    EXPECT_EQ(no_agent.err, "agent is required when using --mark-read: pass --agent or set INBOX_AGENT\n");
  }
  // The refused calls must not have stored a cursor, not even one for a blank agent.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM thread_reads"), "0");

  // Any agent may read any thread; a thread without a latest message writes no cursor.
  ShellSql(db, "UPDATE threads SET latest_message_id = NULL");
  auto r = Inbox(db, {"--agent", "stranger", "show", "--thread", t, "--mark-read", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A NULL latest message is left out of the JSON instead of being printed as null.
  EXPECT_FALSE(r.Json()["data"]["thread"].contains("latest_message_id"));
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM thread_reads"), "0");
}

// A person types the start of a thread id, as with git's commits: a unique
// prefix names its thread in every command that takes --thread.
TEST(ThreadIdPrefix, AUniquePrefixNamesItsThreadAndSeveralAreRefused) {
  TempDir dir;
  std::string db = dir / "c.db";
  // The ids cover three situations: alpha-1 and alpha-2 share a prefix, beta stands alone, and
  // gamma is both a full id and the start of gamma-2.
  for (const char* id : {"alpha-1", "alpha-2", "beta", "gamma", "gamma-2"})
    SendThread(db, {"--from", "lead", "--to", "w", "--thread", id, "--subject", std::string("about ") + id});

  EXPECT_EQ(Inbox(db, {"show", "--thread", "bet", "--json"}).Json()["data"]["thread"]["thread_id"], "beta");
  // An exact id wins over the longer ids it starts.
  EXPECT_EQ(Inbox(db, {"show", "--thread", "gamma", "--json"}).Json()["data"]["thread"]["thread_id"], "gamma");
  // The writing commands too: claim, reply, then wait-reply finds the reply.
  auto claimed = Inbox(db, {"claim", "--agent", "w", "--thread", "be", "--json"});
  ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
  // The output carries the full id, not the "be" that was typed.
  EXPECT_EQ(claimed.Json()["data"]["thread"]["thread_id"], "beta");
  // A single letter is enough here, since beta is the only id that starts with b.
  MustInbox(db, {"reply", "--thread", "b", "--from", "w", "--to", "lead", "--summary", "on it"});
  // The reply is already stored when the wait begins, so the five seconds only bound a run that
  // fails to find it.
  auto waited = Inbox(db, {"wait-reply", "--thread", "bet", "--timeout-seconds", "5", "--json"});
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_NE(waited.out.find("on it"), std::string::npos) << waited.out;

  // Several threads start so: invalid input naming them, nothing written.
  const std::string before = DatabaseSnapshot(db);
  // The prefix is the last argument in each case, which lets args.back() build the expected
  // message. Even "a" matches just the two alpha threads.
  for (std::vector<std::string> args : {std::vector<std::string>{"show", "--thread", "alpha"},
                                        std::vector<std::string>{"claim", "--agent", "w", "--thread", "alpha"},
                                        std::vector<std::string>{"done", "--agent", "w", "--summary", "x", "--thread", "a"}}) {
    auto r = Inbox(db, args);
    EXPECT_EQ(r.exit_code, 30) << args[0];
    EXPECT_EQ(r.err, "invalid input: thread id prefix \"" + args.back() + "\" matches several threads: alpha-1, alpha-2\n") << args[0];
  }
  // Claim and done would change the database if they picked one of the candidates; equal snapshots
  // show that they did not.
  EXPECT_EQ(DatabaseSnapshot(db), before);
  // No thread starts so: not found, as before.
  auto none = Inbox(db, {"show", "--thread", "delta"});
  EXPECT_EQ(none.exit_code, 40);
  EXPECT_EQ(none.err, "thread not found: delta\n");
  // Beyond five candidates the list ends with "...".
  for (int i = 0; i < 7; ++i) SendThread(db, {"--from", "lead", "--to", "w", "--thread", "many-" + std::to_string(i), "--subject", "s"});
  // Seven threads match, many-0 to many-6. The first five are named in id order and the dots stand
  // for the other two.
  EXPECT_EQ(Inbox(db, {"show", "--thread", "many"}).err,
            "invalid input: thread id prefix \"many\" matches several threads: many-0, many-1, many-2, many-3, many-4, ...\n");
}

}  // namespace
}  // namespace e2e

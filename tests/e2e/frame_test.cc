// The command frame seen from outside: help, parser messages, envelopes,
// exit codes, and opening the database under concurrency.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/db.h"
#include "db/open.h"
#include "engine.h"
#include "harness.h"

namespace e2e {
namespace {

TEST(Frame, InitCreatesDirectoriesAndSchemaAndIsRepeatable) {
  SKIP_ON_SERVER("the database file and its directories");
  TempDir dir;
  std::string db = dir / "a/b/c.db";
  // The second pass finds the file and schema in place and must give the same output and exit code
  // as the first.
  for (int i = 0; i < 2; ++i) {
    auto r = Inbox(db, {"init"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "initialized database: " + db + "\n");
    EXPECT_EQ(r.err, "");
  }
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // SQLite's own tables, such as sqlite_sequence, are left out. A table added to the schema
  // changes this number and the 19 in the concurrency test below.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
            "19");
  // Counts only indexes named in the schema; those SQLite makes itself for unique constraints are
  // called sqlite_autoindex_ and don't match.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), "14");
  // WAL mode is stored in the database file, so a connection opened after init has ended still
  // reports it.
  EXPECT_EQ(QueryScalar(db, "PRAGMA journal_mode"), "wal");
}

TEST(Frame, InitJsonEnvelopeAndRelativeBareFileName) {
  SKIP_ON_SERVER("a bare file name relative to the working directory");
  TempDir dir;
  auto r = RunProgram(kInbox, {"init", "--json", "--db", "coord.db"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole text is compared, so key order, indentation and the final line break are fixed too.
  // The path comes back as it was given, not made absolute.
  EXPECT_EQ(r.out,
            "{\n  \"ok\": true,\n  \"command\": \"init\",\n  \"data\": {\n    \"db_path\": \"coord.db\",\n"
            "    \"status\": \"initialized\"\n  }\n}\n");
  struct stat st;
  EXPECT_EQ(stat((dir / "coord.db").c_str(), &st), 0);
}

TEST(Frame, DefaultDatabasePathIsBelowWorkingDirectory) {
  TempDir dir;
  // No --db is passed, so the program picks the path itself, and it must also create the missing
  // .agents directory.
  auto r = RunProgram(kInbox, {"init"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "initialized database: .agents/coord.db\n");
  struct stat st;
  EXPECT_EQ(stat((dir / ".agents/coord.db").c_str(), &st), 0);
}

TEST(Frame, MissingTableIsRestoredOnNextOpen) {
  SKIP_ON_SERVER("the sqlite3 shell changes the file");
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  // The inserted run is a marker: if the next init rebuilt the whole database instead of adding
  // the one missing table, the row would be gone and the last count would be 0.
  ASSERT_EQ(RunTool({"sqlite3", db, "DROP TABLE council_reports; INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES "
                                    "('r','g','','active','t','t');"})
                .exit_code,
            0);
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM sqlite_master WHERE name='council_reports'"), "1");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM runs"), "1");
}

TEST(Frame, HelpOnNoSubcommandOrHelpFlag) {
  // All four forms count as success: the help goes to standard output, with exit code 0 and
  // nothing on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = RunProgram(kInbox, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Worker-facing durable coordination bus"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("init"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto v = RunProgram(kVantry, {});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_NE(v.out.find("Leader-facing scheduler and control plane"), std::string::npos);
  auto sub = RunProgram(kInbox, {"init", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_NE(sub.out.find("Initialize the shared SQLite database schema"), std::string::npos);
  EXPECT_NE(sub.out.find("--db string"), std::string::npos);
}

TEST(Frame, ParserMessagesCodesAndStreams) {
  TempDir dir;
  std::string db = dir / "c.db";
  struct Case {
    std::vector<std::string> args;
    std::string message_prefix;
    std::string code;
    int exit_code;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"inbox\"", "invalid_input", 30},
      {{"init", "--bogus"}, "unknown flag: --bogus", "invalid_input", 30},
      {{"init", "--bogus=1"}, "unknown flag: --bogus", "invalid_input", 30},
      {{"init", "-x"}, "unknown shorthand flag: 'x' in -x", "invalid_input", 30},
      {{"init", "---x"}, "bad flag syntax: ---x", "invalid_input", 30},
      {{"init", "--db"}, "flag needs an argument: --db", "invalid_input", 30},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The case that ends in --db must stay without a value. Appending the pair there would make
    // the second --db the value of the first, and the missing argument would go untested.
    if (c.args[0] != "init" || c.args.back() != "--db") args.insert(args.end(), {"--db", db});
    auto r = RunProgram(kInbox, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message_prefix;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the prefix.
    EXPECT_EQ(r.err.rfind(c.message_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');

    args.push_back("--json");
    if (c.args.back() == "--db") continue;  // --json would become the value
    auto j = RunProgram(kInbox, args);
    EXPECT_EQ(j.exit_code, c.exit_code);
    // With --json the error moves to standard output as an envelope, and standard error stays
    // empty; the exit code is the same as in text form.
    EXPECT_EQ(j.err, "");
    auto env = j.Json();
    EXPECT_EQ(env["ok"], false);
    EXPECT_EQ(env["error"]["code"], c.code) << c.message_prefix;
    EXPECT_EQ(env["error"]["message"].template get<std::string>().rfind(c.message_prefix, 0), 0u);
  }
}

TEST(Frame, JsonFlagDetectionFollowsRawArguments) {
  // --json=false renders a text error; --json=0 a JSON envelope.
  auto text = RunProgram(kInbox, {"frobnicate", "--json=false"});
  EXPECT_EQ(text.exit_code, 30);
  EXPECT_EQ(text.out, "");
  EXPECT_FALSE(text.err.empty());
  auto zero = RunProgram(kInbox, {"frobnicate", "--json=0"});
  EXPECT_EQ(zero.exit_code, 30);
  EXPECT_EQ(zero.err, "");
  EXPECT_EQ(zero.Json()["error"]["code"], "invalid_input");
  // A value the flag cannot take is a usage error, still rendered as JSON.
  auto bad = RunProgram(kInbox, {"init", "--json=maybe"});
  EXPECT_EQ(bad.exit_code, 30);
  // The wording is that of Go's strconv.ParseBool error and is compared in full, so a change of
  // any part of it fails here.
  EXPECT_EQ(bad.Json()["error"]["message"],
            "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax");
}

// No command takes positional arguments: the first word left over is named,
// as a usage error, before the database is opened.
TEST(Frame, ExtraWordsAfterLeafFlagsAreRefused) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string word;
  } cases[] = {
      {{"init", "extra", "words"}, "extra"},
      {{"init", "--", "--not-a-flag"}, "--not-a-flag"},
  };
  for (const auto& c : cases) {
    // The directory sub does not exist yet. The check after the loop relies on that: if it is
    // still missing, no refused command got as far as creating the database.
    auto r = Inbox(dir / "sub/c.db", c.args);
    EXPECT_EQ(r.exit_code, 30) << c.word;
    EXPECT_EQ(r.err, "unknown argument \"" + c.word +
                         "\" for \"inbox init\": the command takes flags only (see \"inbox init --help\")\n");
    // Indexes three words, so each case needs at least that many. In the second case --json comes
    // after "--", where it is no longer a flag to the parser, yet the answer must still be JSON.
    auto j = Inbox(dir / "sub/c.db", {c.args[0], c.args[1], c.args[2], "--json"});
    EXPECT_EQ(j.Json()["error"]["code"], "invalid_input") << c.word;
  }
  struct stat st;
  EXPECT_NE(stat((dir / "sub").c_str(), &st), 0) << "nothing may be created for a refused line";
}

TEST(Frame, OpenFailureIsInternalError) {
  SKIP_ON_SERVER("a file that cannot be opened");
  TempDir dir;
  // A regular file stands where the path needs a directory, so creating file/sub fails whatever
  // the user's permissions are. This is exit code 50, unlike the 30 of a usage error.
  ASSERT_EQ(RunTool({"touch", dir / "file"}).exit_code, 0);
  auto r = Inbox(dir / "file/sub/c.db", {"init", "--json"});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.Json()["error"]["code"], "internal_error");
}

TEST(Concurrency, TwentyProcessesCreateOneNewDatabaseTogether) {
  TempDir dir;
  std::string db = dir / "fresh/coord.db";
  std::vector<Background> procs;
  // All the processes are started before the first is waited for, so they compete to create the
  // directory, the file and the schema. Losing that race must not show: each has to exit with 0.
  for (int i = 0; i < 20; ++i) procs.push_back(Start(kInbox, {"--db", db, "init"}));
  for (auto& p : procs) {
    auto r = Finish(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(SchemaTables(db).size(), 19u);
}

TEST(Concurrency, CommandWaitsForAnotherProcessesWriteTransaction) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  // Drop a table so that init must write, then hold the writers' turn from
  // this process for a second while init runs.
  ShellSql(db, "DROP TABLE council_reports;");
  db::Db holder = OpenTestDatabase(db, true);
  ASSERT_TRUE(holder.is_open());
  // An immediate transaction takes SQLite's write lock when it begins, not at its first write, so
  // the lock is held before the waiter starts.
  auto tx = db::Tx::Begin(holder, db::TxKind::Immediate);
  ASSERT_TRUE(tx) << tx.error().message;
  // This row is still uncommitted while init waits; the count at the end shows that it outlived
  // the schema repair.
  ASSERT_TRUE(holder.Execute("INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES ('r','g','','active','t','t')"));
  auto start = std::chrono::steady_clock::now();
  auto waiter = Start(kInbox, {"--db", db, "init"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The commit must come before Finish, which collects the waiter's result: the waiter cannot
  // write until the lock is released.
  ASSERT_TRUE(tx->Commit());
  auto r = Finish(waiter);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const auto tables = SchemaTables(db);
  // The table was dropped before the waiter started, so finding it again shows that init did its
  // write after the wait.
  EXPECT_NE(std::find(tables.begin(), tables.end(), "council_reports"), tables.end());
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM runs"), "1");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(Frame, InvalidUtf8InArgumentsStillYieldsValidJson) {
  TempDir dir;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  std::string db = dir / "bad\xff\xfe.db";
  auto refused = Inbox(db, {"init", "--json"});
  ASSERT_EQ(refused.exit_code, 30) << refused.err;
  // The offset counts from zero. With a directory path of 10 bytes the slash is byte 10, "bad" is
  // 11 to 13, and the first invalid byte is 14, the path's size plus 4.
  EXPECT_EQ(refused.Json()["error"]["message"],
            "invalid argument for \"--db\" flag: not valid UTF-8 at byte " + std::to_string(dir.path().size() + 4));
  // 0xc3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it. The message
  // for an unknown command quotes its name, so these bytes must not reach the envelope unchanged,
  // or it would not be valid JSON.
  auto err = RunProgram(kInbox, {"fr\xc3\x28ob", "--json"});
  EXPECT_EQ(err.exit_code, 30);
  EXPECT_EQ(err.Json()["error"]["code"], "invalid_input");
}

}  // namespace
}  // namespace e2e

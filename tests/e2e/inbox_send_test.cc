// inbox send: new threads, appends to open threads, artifacts, validation
// order, all-or-nothing writes and concurrent senders.
#include <fstream>
#include <regex>

#include "inbox_cli_helpers.h"
#include "inbox_fixtures.h"

namespace e2e {
namespace {

// regex_match must cover the whole string: the prefix, an underscore and exactly 32 lowercase hex
// digits. The prefix goes into the pattern unescaped, so it has to be plain text such as "thr".
bool HasIdForm(const std::string& id, const std::string& prefix) {
  return std::regex_match(id, std::regex(prefix + "_[0-9a-f]{32}"));
}

TEST(InboxSend, NewThreadWritesThreadMessageAndEvent) {
  TempDir dir;
  std::string db = dir / "c.db";
  // No init comes first: send creates the database when there is none. Without --from, the global
  // --agent names the sender.
  auto r = Inbox(db, {"--agent", "alice", "send", "--to", "bob", "--subject", "Fix login", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = r.Json()["data"];
  auto thread = data["thread"];
  auto message = data["message"];
  std::string id = thread["thread_id"];
  EXPECT_TRUE(HasIdForm(id, "thr")) << id;
  EXPECT_TRUE(HasIdForm(thread["run_id"], "run"));
  EXPECT_TRUE(HasIdForm(thread["task_id"], "task"));
  EXPECT_EQ(thread["subject"], "Fix login");
  EXPECT_EQ(thread["created_by"], "alice");
  EXPECT_EQ(thread["assigned_to"], "bob");
  EXPECT_EQ(thread["status"], "pending");
  EXPECT_EQ(thread["priority"], "normal");
  // Thread and message refer to each other and share one creation time, as both are written by the
  // same send.
  EXPECT_EQ(thread["latest_message_id"], message["message_id"]);
  EXPECT_EQ(thread["created_at"], message["created_at"]);
  EXPECT_TRUE(HasIdForm(message["message_id"], "msg"));
  EXPECT_EQ(message["kind"], "task");
  // No summary was given, so the subject takes its place. The payload likewise defaults to an
  // empty JSON object, not to a string or null.
  EXPECT_EQ(message["summary"], "Fix login");
  EXPECT_EQ(message["from_agent"], "alice");
  EXPECT_EQ(message["to_agent"], "bob");
  EXPECT_EQ(message["payload_json"], nlohmann::json::object());
  EXPECT_FALSE(message.contains("artifacts"));

  // The stored row must agree with what was printed. Comparing whole result sets also proves that
  // there is exactly one thread, and the last column is SQLite's 1 for equal times.
  EXPECT_EQ(Query(db, "SELECT status, assigned_to, created_by, latest_message_id, created_at = updated_at FROM threads"),
            (std::vector<std::vector<std::string>>{
                {"pending", "bob", "alice", message["message_id"].get<std::string>(), "1"}}));
  // Creating a thread logs a single event, thread_created, which also stands for the first message
  // by carrying its id, summary and payload.
  EXPECT_EQ(Query(db, "SELECT run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json "
                      "FROM events"),
            (std::vector<std::vector<std::string>>{{thread["run_id"], thread["task_id"], id, "inbox",
                                                    "thread_created", message["message_id"], "Fix login", "{}"}}));

  auto text = Inbox(db, {"send", "--from", "alice", "--to", "bob", "--subject", "Second"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The new id is looked up by subject in the database, so the printed line is checked against
  // what was really stored.
  std::string second = QueryScalar(db, "SELECT thread_id FROM threads WHERE subject = 'Second'");
  EXPECT_EQ(text.out, "created thread " + second + "\n");
  EXPECT_EQ(text.err, "");
}

TEST(InboxSend, GivenIdentifiersAndFieldsAreStoredAsGiven) {
  TempDir dir;
  std::string db = dir / "c.db";
  // The values are picked so that tampering shows: --from must beat the global agent "ignored",
  // the body has spaces and a newline at its edges, and the payload has b before a, odd spacing
  // and the numbers 2.50 and 1e3.
  auto data = SendJson(db, {"--agent", "ignored", "--from", "alice", "--to", "bob", "--thread", "thr_x", "--run",
                            "run-1", "--task", "T1", "--kind", "note", "--summary", "short", "--body", " body \n",
                            "--payload-json", "{ \"b\" : [1, 2.50] , \"a\":1e3 }", "--priority", "high"});
  EXPECT_EQ(data["thread"]["thread_id"], "thr_x");
  EXPECT_EQ(data["thread"]["subject"], "");  // a named thread needs no subject
  EXPECT_EQ(data["thread"]["created_by"], "alice");
  EXPECT_EQ(Query(db, "SELECT thread_id, run_id, task_id, subject, priority FROM threads"),
            (std::vector<std::vector<std::string>>{{"thr_x", "run-1", "T1", "", "high"}}));
  // The body is kept to the last character. The payload loses only the spaces between its tokens:
  // key order stays, and 2.50 does not become 2.5 nor 1e3 become 1000.
  EXPECT_EQ(Query(db, "SELECT from_agent, kind, summary, body, payload_json FROM messages"),
            (std::vector<std::vector<std::string>>{{"alice", "note", "short", " body \n", "{\"b\":[1,2.50],\"a\":1e3}"}}));
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM events"), "{\"b\":[1,2.50],\"a\":1e3}");
  // The payload comes out as JSON, spelled as stored.
  auto r = Inbox(db, {"show", "--thread", "thr_x", "--json"});
  // The raw text is searched because parsing it would turn 2.50 into a double and hide how it was
  // spelled. The expected piece therefore depends on the indentation of the output.
  EXPECT_NE(r.out.find("\"payload_json\": {\n          \"b\": [\n            1,\n            2.50"), std::string::npos)
      << r.out;

  // A payload of blanks counts as not given and is stored as {}. The row is found by its summary,
  // which was filled from the subject.
  SendJson(db, {"--from", "alice", "--to", "bob", "--subject", "blank", "--payload-json", "  "});
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM messages WHERE summary = 'blank'"), "{}");
}

TEST(InboxSend, PayloadsOnlyStrictReadersRefuseAreRefusedOrPrintReadable) {
  TempDir dir;
  std::string db = dir / "c.db";
  // An escaped surrogate without its partner is kept as given and prints as
  // U+FFFD: the whole output used to be unreadable to a strict parser.
  const std::string payload = R"({"s":"x\ud800y","pair":"\ud83d\ude00","low":"\udc00"})";
  // The payload is a raw string literal, so the backslash escapes reach the command as typed
  // characters, not as decoded text.
  auto data = SendJson(db, {"--from", "a", "--to", "b", "--subject", "s", "--payload-json", payload});
  EXPECT_EQ(data["message"]["payload_json"],
            nlohmann::json::parse(R"({"s":"x\ufffdy","pair":"\ud83d\ude00","low":"\ufffd"})"));
  // The replacement happens on output only; the column keeps the original escapes.
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM messages"), payload);
  auto shown = Inbox(db, {"show", "--thread", data["thread"]["thread_id"], "--json"});
  EXPECT_EQ(shown.Json()["data"]["messages"][0]["payload_json"]["s"], "x\ufffdy");
  // A number past the range of a double cannot be read back: invalid input.
  auto huge = Inbox(db, {"send", "--from", "a", "--to", "b", "--subject", "s", "--payload-json", "[1e400]"});
  EXPECT_EQ(huge.exit_code, 30);
  EXPECT_EQ(huge.err, "invalid input: payload-json must be valid JSON\n");
}

TEST(InboxSend, BodyFileIsReadUnchanged) {
  TempDir dir;
  std::string db = dir / "c.db";
  // Leading spaces, a tab, a space before a newline and a blank last line would each reveal
  // trimming or newline conversion.
  std::string body = "  line one\n\tline two \n\n";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before send reads it. Binary mode keeps the newlines as they are.
  std::ofstream(dir / "body.txt", std::ios::binary) << body;
  SendJson(db, {"--from", "alice", "--to", "bob", "--subject", "s", "--body-file", dir / "body.txt"});
  EXPECT_EQ(QueryScalar(db, "SELECT body FROM messages"), body);
}

TEST(InboxSend, AppendToOpenThreadKeepsStatusAndHandsItToRecipient) {
  TempDir dir;
  std::string db = dir / "c.db";
  // The priority is high rather than the default, so that the later "low" would show if the append
  // overwrote it.
  std::string id = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "Fix login", "--priority", "high"});
  std::string run = QueryScalar(db, "SELECT run_id FROM threads");
  // Pending is the status of a new thread, so blocked is set by hand to show that an append keeps
  // the status instead of resetting it.
  ShellSql(db, "UPDATE threads SET status = 'blocked' WHERE thread_id = '" + id + "'");

  // Run, task, subject and priority belong to the thread and stay.
  auto r = Inbox(db, {"send", "--from", "bob", "--thread", id, "--to", "carol", "--run", "other", "--task", "other",
                      "--subject", "other", "--priority", "low", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = r.Json()["data"];
  EXPECT_EQ(data["thread"]["status"], "blocked");
  EXPECT_EQ(data["thread"]["assigned_to"], "carol");
  EXPECT_EQ(data["thread"]["subject"], "Fix login");
  EXPECT_EQ(data["thread"]["latest_message_id"], data["message"]["message_id"]);
  // The append stamps the thread with the time of the new message. The next check needs times fine
  // enough to tell two sends in a row apart.
  EXPECT_EQ(data["thread"]["updated_at"], data["message"]["created_at"]);
  EXPECT_NE(data["thread"]["created_at"], data["thread"]["updated_at"]);
  // The fallback is the stored subject, not the "other" passed with this send.
  EXPECT_EQ(data["message"]["summary"], "Fix login");  // the thread's subject when no summary is given
  EXPECT_EQ(data["message"]["kind"], "task");
  EXPECT_EQ(data["message"]["to_agent"], "carol");
  EXPECT_EQ(Query(db, "SELECT status, assigned_to, run_id, subject, priority, latest_message_id FROM threads"),
            (std::vector<std::vector<std::string>>{
                {"blocked", "carol", run, "Fix login", "high", data["message"]["message_id"]}}));
  // The second event also carries the thread's own run id, although the send passed a different
  // one. Sorting by event_id gives the order in which they were written.
  EXPECT_EQ(Query(db, "SELECT event_type, run_id, thread_id, message_id FROM events ORDER BY event_id"),
            (std::vector<std::vector<std::string>>{
                {"thread_created", run, id, QueryScalar(db, "SELECT message_id FROM messages WHERE from_agent = 'alice'")},
                {"thread_message_sent", run, id, data["message"]["message_id"]}}));

  // An empty recipient keeps the current assignee; the text line names the thread.
  auto text = Inbox(db, {"send", "--from", "dave", "--thread", id, "--to", "", "--summary", "ping"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The text says "created thread" for an append as well, so callers cannot tell the two cases
  // apart by this line.
  EXPECT_EQ(text.out, "created thread " + id + "\n");
  // The assignee is filled in as the recipient of the message too, so the message does not end up
  // with an empty to_agent.
  EXPECT_EQ(QueryScalar(db, "SELECT to_agent FROM messages WHERE summary = 'ping'"), "carol");
  EXPECT_EQ(QueryScalar(db, "SELECT assigned_to FROM threads"), "carol");
}

TEST(InboxSend, TerminalThreadRefusesAppendAndWritesNothing) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string id = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "s"});
  // One thread is moved through the three terminal statuses directly in the database. Each is a
  // fresh refusal, because the send before it changed nothing.
  for (std::string status : {"done", "failed", "cancelled"}) {
    ShellSql(db, "UPDATE threads SET status = '" + status + "'");
    // Taken after the status change and before the send. The send also brings an artifact, so a
    // write ahead of the status check would show in the counts.
    std::string before = RowCounts(db);
    auto r = Inbox(db, {"send", "--from", "alice", "--thread", id, "--to", "bob", "--artifact", "a.log"});
    EXPECT_EQ(r.exit_code, 30) << status;
    EXPECT_EQ(r.err, "invalid state: thread " + id + " is already terminal\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(RowCounts(db), before) << status;
    ExpectRefused(db, {"send", "--from", "alice", "--thread", id, "--to", "bob"}, 30, "invalid_state",
                  "invalid state: thread " + id + " is already terminal");
  }
}

TEST(InboxSend, InvalidInputFailsInOrderAndWritesNothing) {
  TempDir dir;
  std::string db = dir / "c.db";
  // Init creates the tables, so the row counts can be read even though every send in the table
  // fails.
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  const std::string kindsNeedPath = "artifact-kind and artifact-metadata-json require at least one artifact path";
  // Some cases break two rules at once to fix the order of the checks: with only "--to bob" both
  // sender and subject are missing, and the sender is the one reported. Blank values count as
  // missing for the sender, the subject, the thread and an artifact path.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--subject", "s"}, "required flag(s) \"to\" not set"},
      {{"--to", "bob", "--subject", "s"}, "from agent is required: pass --from or --agent or set INBOX_AGENT"},
      {{"--from", "  ", "--to", "bob", "--subject", "s"}, "from agent is required: pass --from or --agent or set INBOX_AGENT"},
      // The sender is checked before the subject.
      {{"--to", "bob"}, "from agent is required: pass --from or --agent or set INBOX_AGENT"},
      {{"--from", "a", "--to", "bob"}, "subject is required when creating a new thread"},
      {{"--from", "a", "--to", "bob", "--subject", " ", "--thread", " "},
       "subject is required when creating a new thread"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--body", "x", "--body-file", dir / "missing"},
       "body and body-file are mutually exclusive"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--body-file", dir / "missing"}, "failed to read body-file"},
      // The body is checked before the artifacts.
      {{"--from", "a", "--to", "bob", "--subject", "s", "--body", "x", "--body-file", "y", "--artifact-kind", "log"},
       "body and body-file are mutually exclusive"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact-kind", "log"}, kindsNeedPath},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact-metadata-json", "{}"}, kindsNeedPath},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact", "a", "--artifact", "b", "--artifact-kind", "x",
        "--artifact-kind", "y", "--artifact-kind", "z"},
       "artifact-kind must be specified once or once per artifact"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact", "a", "--artifact-metadata-json", "{}",
        "--artifact-metadata-json", "{}"},
       "artifact-metadata-json must be specified once or once per artifact"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact", "a", "--artifact", " "},
       "artifact path cannot be empty"},
      {{"--from", "a", "--to", "bob", "--subject", "s", "--payload-json", "{bad"},
       "invalid input: payload-json must be valid JSON"},
      // Metadata is checked per artifact inside the transaction: the bad
      // second value must roll back the thread, message, first artifact and event.
      {{"--from", "a", "--to", "bob", "--subject", "s", "--artifact", "a", "--artifact", "b",
        "--artifact-metadata-json", "{}", "--artifact-metadata-json", "{nope"},
       "invalid input: artifact-metadata-json must be valid JSON"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Inbox(db, args);
    EXPECT_EQ(r.exit_code, 30) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
    // The cases share one database that must stay empty throughout, so a row left behind by one
    // case would fail the later ones too.
    EXPECT_EQ(RowCounts(db), "0/0/0/0/0") << c.message;

    ExpectRefused(db, args, 30, "invalid_input", c.message);
  }

  // An invalid metadata value on an append rolls back the appended message too.
  std::string id = SendThread(db, {"--from", "a", "--to", "bob", "--subject", "s"});
  // Counted after the thread is created, so the thread's own rows are part of the baseline.
  std::string before = RowCounts(db);
  auto r = Inbox(db, {"send", "--from", "a", "--thread", id, "--to", "carol", "--artifact", "x",
                      "--artifact-metadata-json", "[1,"});
  EXPECT_EQ(r.exit_code, 30);
  EXPECT_EQ(RowCounts(db), before);
  // Row counts cannot reveal a changed row. The append would have handed the thread to carol, so
  // bob as assignee proves that the update was rolled back with the inserts.
  EXPECT_EQ(QueryScalar(db, "SELECT assigned_to FROM threads"), "bob");
}

TEST(InboxSend, ArtifactsPairKindsAndMetadataWithPaths) {
  TempDir dir;
  std::string db = dir / "c.db";
  // A single kind or metadata value applies to all paths, so "log" covers both files; otherwise
  // values pair by position. With none given, the kind is "file" and the metadata {}. Blank
  // metadata also becomes {}, while the spaces around a path are kept.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::vector<std::string>> rows;  // path, kind, metadata in stored order
  } cases[] = {
      {{"--artifact", "logs/a.log", "--artifact", "b.log", "--artifact-kind", "log"},
       {{"logs/a.log", "log", "{}"}, {"b.log", "log", "{}"}}},
      {{"--artifact", " spaced ", "--artifact", "c", "--artifact-kind", "x", "--artifact-kind", "y",
        "--artifact-metadata-json", "{ \"n\" : 1 }", "--artifact-metadata-json", " "},
       {{" spaced ", "x", "{\"n\":1}"}, {"c", "y", "{}"}}},
      {{"--artifact", "only", "--artifact-metadata-json", "[1, 2]"}, {{"only", "file", "[1,2]"}}},
      // Values are not split at commas.
      {{"--artifact", "a,b", "--artifact-kind", "k,l"}, {{"a,b", "k,l", "{}"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--from", "alice", "--to", "bob", "--subject", "s"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto data = SendJson(db, args);
    std::string message_id = data["message"]["message_id"];
    auto listed = data["message"]["artifacts"];
    // The size must stop the test when it differs, because the loop below indexes the list by the
    // expected rows.
    ASSERT_EQ(listed.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(listed[i]["path"], c.rows[i][0]);
      EXPECT_EQ(listed[i]["kind"], c.rows[i][1]);
      // Both sides are parsed and printed again, so this compares the JSON values. The exact
      // stored text is checked by the query after the loop.
      EXPECT_EQ(listed[i]["metadata_json"].dump(), nlohmann::json::parse(c.rows[i][2]).dump());
      // Artifacts belong to the message rather than the thread, and take over its creation time.
      EXPECT_EQ(listed[i]["message_id"], message_id);
      EXPECT_EQ(listed[i]["created_at"], data["message"]["created_at"]);
      EXPECT_TRUE(HasIdForm(listed[i]["artifact_id"], "art"));
    }
    // Earlier cases leave their rows in the same database, so the query is limited to this
    // message. Rowid order is the order of insertion, which must match the order of the flags.
    EXPECT_EQ(Query(db, "SELECT path, kind, metadata_json FROM artifacts WHERE message_id = '" + message_id +
                            "' ORDER BY rowid"),
              c.rows);
  }
}

TEST(InboxSendConcurrency, SixteenAgentsAppendToOneThreadAtOnce) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string id = SendThread(db, {"--from", "lead", "--to", "w0", "--subject", "shared"});
  std::vector<Background> procs;
  // All sixteen processes are started before the first is waited for, so that their writes can
  // overlap. Waiting inside this loop would run them one after another.
  for (int i = 0; i < 16; ++i) {
    std::string agent = std::string("w").append(std::to_string(i));
    // Start runs the program directly, so the database has to be passed with --db. The agent name
    // doubles as summary and artifact name, which makes each append recognizable afterwards.
    procs.push_back(Start(kInbox, {"--db", db, "send", "--from", agent, "--thread", id, "--to", "lead", "--summary",
                                   agent, "--artifact", agent + ".log"}));
  }
  for (auto& p : procs) {
    auto r = Finish(p);
    // Competing for the database must not surface as an error: each sender has to succeed, not
    // just one of them.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "created thread " + id + "\n");
  }
  // The 17 messages are the one that opened the thread and the 16 appended.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages WHERE thread_id = '" + id + "'"), "17");
  // Distinct summaries show that each agent's message is there, not that one was stored twice and
  // another lost. The opening message from lead does not match 'w%'.
  EXPECT_EQ(QueryScalar(db, "SELECT count(DISTINCT summary) FROM messages WHERE from_agent LIKE 'w%'"), "16");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'thread_message_sent'"), "16");
  // One artifact per append; the opening message had none.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM artifacts"), "16");
  // The thread names the message of whichever append committed last.
  EXPECT_EQ(QueryScalar(db, "SELECT t.latest_message_id = (SELECT message_id FROM events ORDER BY event_id DESC "
                            "LIMIT 1) FROM threads t"),
            "1");
}

TEST(InboxSendConcurrency, SendersNamingTheSameNewThreadAllSucceed) {
  // Each sender sees no thread and tries to create it; those that lose the
  // race append to the thread the winner created.
  TempDir dir;
  std::string db = dir / "c.db";
  // The tables exist before the senders start, so they race for the thread and not for setting up
  // the database.
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  std::vector<Background> procs;
  for (int i = 0; i < 8; ++i)
    procs.push_back(Start(kInbox, {"--db", db, "send", "--from", std::string("a").append(std::to_string(i)), "--thread", "thr_same",
                                   "--to", "bob", "--subject", "race"}));
  // Losing the race is not an error for the sender. It must exit with 0 just like the winner.
  for (auto& p : procs) {
    auto r = Finish(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // Eight senders leave one thread, with no message dropped and no second thread made.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM threads"), "1");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages WHERE thread_id = 'thr_same'"), "8");
  // Exactly one sender logs the creation and the other seven log appends, which adds up to the
  // eight messages. This holds whichever process wins.
  EXPECT_EQ(Query(db, "SELECT event_type, count(*) FROM events GROUP BY event_type ORDER BY event_type"),
            (std::vector<std::vector<std::string>>{{"thread_created", "1"}, {"thread_message_sent", "7"}}));
}

}  // namespace
}  // namespace e2e

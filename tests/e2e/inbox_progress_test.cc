// Progress, replies, completion and cancellation through the real program:
// the state each command moves a thread to, the message and event it writes,
// who may do it, and that a refusal writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.h"
#include "inbox_fixtures.h"

namespace e2e {
namespace {

// A thread claimed by `agent`.
SeededThread ClaimedThread(const std::string& db, const std::string& agent = "worker") {
  // The thread is seeded directly but claimed by running the program, so the lease the tests later
  // inspect is one the claim command wrote. The lease holder is whatever `agent` names, which the
  // holder-only commands depend on.
  auto t = SeedPendingThread(db);
  auto r = Inbox(db, {"claim", "--agent", agent, "--thread", t.thread_id});
  // ASSERT_* needs a function returning void, so a failed claim is only recorded here and the
  // caller carries on with a thread that was never claimed. Look at this failure first when later
  // checks fail too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return t;
}

// The stored message and event of the thread's latest message.
std::vector<std::string> LatestMessage(const std::string& db, const std::string& thread_id) {
  // Twelve columns come back, and the expected lists in the tests follow this order. The last two
  // are comparisons that read "1" when true: the event carries the thread's run and task, and the
  // message and event were both created at the thread's updated_at. The inner joins drop a message
  // without an event, and a message with two events gives two rows.
  auto rows = Query(db,
                    "SELECT m.kind, m.from_agent, m.to_agent, m.summary, m.body, m.payload_json, e.event_type, "
                    "e.summary, e.payload_json, e.source, e.run_id = t.run_id AND e.task_id = t.task_id, "
                    "m.created_at = t.updated_at AND e.created_at = t.updated_at "
                    "FROM threads t JOIN messages m ON m.message_id = t.latest_message_id "
                    "JOIN events e ON e.message_id = m.message_id WHERE t.thread_id = '" + thread_id + "'");
  // Anything but one row is returned as its count, such as "0 rows" or "2 rows", so the caller's
  // comparison fails with a readable reason instead of indexing an empty result.
  if (rows.size() == 1) return rows[0];
  return {std::to_string(rows.size()) + " rows"};
}

// Both statuses are reached from each other, and in_progress also follows itself, so an update to
// the status the thread already has must still write a new message and event.
TEST(Update, BlockedAndInProgressInAnyOrder) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = ClaimedThread(db);
  struct Step {
    std::string status, kind;
  };
  // The kind is never passed on the command line: the program derives it from the status, blocked
  // giving a question and in_progress a progress message.
  for (const auto& step : std::vector<Step>{{"blocked", "question"},
                                            {"in_progress", "progress"},
                                            {"in_progress", "progress"},
                                            {"blocked", "question"}}) {
    SCOPED_TRACE(step.status);
    // The payload is sent with extra spaces and expected back as {"n":1} in both the message and
    // the event, which shows that it is parsed and stored in compact form rather than copied.
    auto r = Inbox(db, {"update", "--agent", "worker", "--thread", t.thread_id, "--status", step.status, "--summary",
                        "s-" + step.status, "--body", "b", "--payload-json", "{ \"n\" : 1 }"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "updated thread " + t.thread_id + " to " + step.status + "\n");
    // The recipient "lead" is not among the arguments either; the program fills it in. The event
    // type is the status with "thread_" in front, so blocked is recorded as thread_blocked.
    EXPECT_EQ(LatestMessage(db, t.thread_id),
              (std::vector<std::string>{step.kind, "worker", "lead", "s-" + step.status, "b", "{\"n\":1}",
                                        "thread_" + step.status, "s-" + step.status, "{\"n\":1}", "inbox", "1", "1"}));
    // No WHERE is needed because this database holds a single thread. Adding a second one to the
    // test would make this query ambiguous.
    EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads"), step.status + ":worker");
  }
  EXPECT_EQ(QueryScalar(db, "SELECT released_at IS NULL FROM leases"), "1") << "updates keep the lease";
}

TEST(Update, JsonEnvelopeBodyFileAndArtifacts) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = ClaimedThread(db);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it. The inner spaces and the final newline are there to show
  // that the body is kept byte for byte.
  std::ofstream(dir / "body.txt") << "line one\n  line two  \n";
  auto r = Inbox(db, {"update", "--json", "--agent", "worker", "--thread", t.thread_id, "--status", "blocked",
                      "--summary", "Which API?", "--body-file", dir / "body.txt", "--artifact", "logs/a.txt",
                      "--artifact", "logs/b.txt", "--artifact-kind", "log", "--artifact-metadata-json",
                      "{ \"lines\": 3 }"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = r.Json();
  EXPECT_EQ(j["command"], "update");
  const auto& message = j["data"]["message"];
  EXPECT_EQ(message["body"], "line one\n  line two  \n");
  EXPECT_EQ(message["kind"], "question");
  // This has to stop the test on a wrong size, because the loop below indexes a const JSON array,
  // where an index out of range is undefined behaviour.
  ASSERT_EQ(message["artifacts"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(message["artifacts"][i]["kind"], "log");
    EXPECT_EQ(message["artifacts"][i]["message_id"], message["message_id"]);
    // In the envelope the metadata is a JSON object, not a string holding JSON. The stored column,
    // checked at the end of the test, is compact text.
    EXPECT_EQ(message["artifacts"][i]["metadata_json"], nlohmann::json({{"lines", 3}}));
  }
  EXPECT_EQ(message["artifacts"][1]["path"], "logs/b.txt");
  EXPECT_EQ(j["data"]["thread"]["status"], "blocked");
  EXPECT_EQ(j["data"]["thread"]["latest_message_id"], message["message_id"]);
  // Reads the rows back without relying on the envelope. Joining them into one string checks the
  // number of rows, the paths, the kinds and the metadata in a single comparison.
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(path || ':' || kind || ':' || metadata_json, ' ') FROM artifacts"),
            "logs/a.txt:log:{\"lines\":3} logs/b.txt:log:{\"lines\":3}");
}

TEST(Update, OnlyInProgressOrBlockedAndNothingWrittenOtherwise) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = ClaimedThread(db);
  const std::string before = ThreadFootprint(db, t.thread_id);
  // The first three are thread statuses that other commands set, so being a known status is not
  // enough. "IN_PROGRESS" shows that case matters, and "" that an empty value counts as given: it
  // is refused as unsupported, not reported as a missing flag.
  for (const std::string status : {"done", "pending", "claimed", "IN_PROGRESS", ""}) {
    auto r = Inbox(db, {"update", "--agent", "worker", "--thread", t.thread_id, "--status", status, "--summary", "s"});
    EXPECT_EQ(r.exit_code, 30) << status;
    EXPECT_EQ(r.err, "invalid input: unsupported update status \"" + status + "\"\n");
  }
  auto missing = Inbox(db, {"update", "--agent", "worker", "--thread", t.thread_id});
  EXPECT_EQ(missing.exit_code, 30);
  // Only the absent flags are named, in alphabetical order, and in one message rather than one per
  // run.
  EXPECT_EQ(missing.err, "required flag(s) \"status\", \"summary\" not set\n");
  // One comparison at the end covers all six refusals, since a write by any of them would still
  // show.
  EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);
}

// done, fail and cancel end a claimed thread: each writes its message and
// event, releases the lease at the moment the thread ends, and leaves the
// thread terminal, so that every command that would change it is refused
// the same way and writes nothing.
TEST(Complete, DoneFailAndCancelEndTheThreadForGood) {
  struct Ending {
    std::vector<std::string> args;  // without --thread and --artifact
    std::string artifact;
    std::string progress;  // reported by the worker before, if anything
    std::string printed;   // the text output, before the thread ID
    std::string status;
    std::vector<std::string> latest;  // LatestMessage once it ended
  };
  // The rows also vary the state the ending starts from: done and cancel act on a claimed thread,
  // fail on one already in progress. The cancel row shows that --reason fills both the summary and
  // the body.
  const std::vector<Ending> endings = {
      {{"done", "--agent", "worker", "--summary", "Fixed", "--body", "details", "--payload-json",
        "{\"findings\": [1, 2]}"},
       "report.md",
       "",
       "done thread ",
       "done",
       {"result", "worker", "lead", "Fixed", "details", "{\"findings\":[1,2]}", "thread_done", "Fixed",
        "{\"findings\":[1,2]}", "inbox", "1", "1"}},
      {{"fail", "--agent", "worker", "--summary", "Cannot reproduce"},
       "build.log",
       "in_progress",
       "fail thread ",
       "failed",
       {"result", "worker", "lead", "Cannot reproduce", "", "{}", "thread_failed", "Cannot reproduce", "{}", "inbox",
        "1", "1"}},
      // Claimed by a worker, cancelled by someone else.
      {{"cancel", "--agent", "lead", "--reason", "obsolete"},
       "why.md",
       "",
       "cancelled thread ",
       "cancelled",
       {"control", "lead", "worker", "obsolete", "obsolete", "{}", "thread_cancelled", "obsolete", "{}", "inbox", "1",
        "1"}},
  };
  // Reply and cancel work without holding the lease, so their refusal can only come from the
  // terminal state, not from the lease having been released.
  const std::vector<std::vector<std::string>> refused = {
      {"done", "--agent", "worker", "--summary", "again"},
      {"fail", "--agent", "worker", "--summary", "again"},
      {"update", "--agent", "worker", "--status", "in_progress", "--summary", "late"},
      {"reply", "--from", "lead", "--to", "worker", "--summary", "late"},
      {"cancel", "--agent", "lead"},
      {"renew", "--agent", "worker"},
  };
  // The arguments are taken by value because the tables are const and their rows are used again:
  // each ending runs twice, and each refused command runs once per ending.
  auto on = [](std::vector<std::string> args, const std::string& thread_id, std::vector<std::string> more = {}) {
    args.insert(args.end(), {"--thread", thread_id});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Every ending gets its own database, so the queries without a WHERE see just the thread that
  // was ended.
  for (const auto& e : endings) {
    SCOPED_TRACE(e.args[0]);
    TempDir dir;
    std::string db = dir / "c.db";
    auto t = ClaimedThread(db);
    if (!e.progress.empty()) {
      auto r =
          Inbox(db, on({"update", "--agent", "worker", "--status", e.progress, "--summary", "working"}, t.thread_id));
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto r = Inbox(db, on(e.args, t.thread_id, {"--artifact", e.artifact}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, e.printed + t.thread_id + "\n");
    EXPECT_EQ(LatestMessage(db, t.thread_id), e.latest);
    // The assignee outlives the ending: even after the lead cancels, the thread still names the
    // worker.
    EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads"), e.status + ":worker");
    // A lease that was never released fails this as well, because comparing NULL with a time gives
    // NULL in SQL, not 1.
    EXPECT_EQ(QueryScalar(db, "SELECT l.released_at = t.updated_at FROM leases l JOIN threads t USING (thread_id)"),
              "1");

    // Taken after the ending, so it includes the final message and event; the refused commands
    // must add nothing to that.
    const std::string before = ThreadFootprint(db, t.thread_id);
    // A cancelled thread says by whom and why.
    const std::string why = e.args[0] == "cancel" ? ": it was cancelled by lead (obsolete)" : "";
    // The terminal check must win over the lease check. The lease is released by now, and on an
    // open thread that alone would make update, done and fail answer "no active lease".
    for (const auto& args : refused)
      ExpectRefused(db, on(args, t.thread_id), 30, "invalid_state",
                    "invalid state: thread " + t.thread_id + " is already terminal" + why);
    EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);

    // The JSON envelope names the command and shows the ended thread.
    auto j = Inbox(db, on(e.args, ClaimedThread(db).thread_id, {"--artifact", e.artifact, "--json"}));
    // This ran on a second thread in the same database, so from here on a query without a WHERE
    // would no longer be unambiguous. It skips the progress report, so fail is also covered
    // straight from claimed.
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(j.Json()["command"], e.args[0]);
    EXPECT_EQ(j.Json()["data"]["thread"]["status"], e.status);
    // Element 0 is the message kind, the first column LatestMessage selects.
    EXPECT_EQ(j.Json()["data"]["message"]["kind"], e.latest[0]);
    EXPECT_EQ(j.Json()["data"]["message"]["artifacts"][0]["path"], e.artifact);
  }
}

// update, done and fail need the caller to hold the active lease.
TEST(Complete, HolderOnlyCommandsRefuseWithoutTheLease) {
  struct Condition {
    std::string name;
    std::string status;               // of the thread
    std::vector<std::string> lease;   // holder, expires_at, released_at; empty: no row
    int exit;
    std::string code, message;
  };
  // Computed once, so the time stored in the lease and the time expected in the refusal come from
  // the same string. The lease ends 600 seconds ahead, well beyond the run of the commands.
  const std::string future = StoredTimeFromNow(600), past = StoredTimeFromNow(-1);
  // Each inactive lease is inactive for one reason only: the expired one has no release time, and
  // the released one has an expiry still in the future. A live lease of someone else exits with
  // 20, a missing or inactive one with 30. Agent names are compared with case, so "Worker" is
  // another agent than "worker".
  const std::vector<Condition> conditions = {
      {"another agent holds it", "claimed", {"other", future, "<null>"}, 20, "lease_conflict",
       "thread already claimed by another worker: other holds its lease until " + ShownToTheSecond(future)},
      {"never claimed", "pending", {}, 30, "invalid_state", "no active lease"},
      {"expired", "in_progress", {"worker", past, "<null>"}, 30, "invalid_state", "no active lease"},
      {"released", "blocked", {"worker", future, past}, 30, "invalid_state", "no active lease"},
      {"holder differs in case only", "claimed", {"Worker", future, "<null>"}, 20, "lease_conflict",
       "thread already claimed by another worker: Worker holds its lease until " + ShownToTheSecond(future)},
  };
  // Update appears once per status it accepts. That is why the trace below prints args[2], which
  // tells the two apart.
  const std::vector<std::vector<std::string>> commands = {
      {"update", "--status", "in_progress", "--summary", "s"},
      {"update", "--status", "blocked", "--summary", "s"},
      {"done", "--summary", "s"},
      {"fail", "--summary", "s"},
  };
  // All conditions share one database, so the footprints are taken per thread.
  TempDir dir;
  std::string db = dir / "c.db";
  for (const auto& c : conditions) {
    auto t = SeedThreadWithLease(db, c.status, c.lease);
    const std::string before = ThreadFootprint(db, t.thread_id);
    // Copied on purpose: the thread ID is appended to it, and the same row serves again for the
    // next condition.
    for (auto args : commands) {
      SCOPED_TRACE(c.name + " / " + args[0] + " " + args[2]);
      args.insert(args.end(), {"--agent", "worker", "--thread", t.thread_id});
      ExpectRefused(db, args, c.exit, c.code, c.message);
    }
    EXPECT_EQ(ThreadFootprint(db, t.thread_id), before) << c.name;
  }
}

// Failures after the transaction began roll back everything, the lease
// release and earlier artifacts included.
TEST(Complete, InvalidJsonLeavesTheLeaseActive) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = ClaimedThread(db);
  // Taken while the lease is active, so a release that was not rolled back would change it.
  const std::string before = ThreadFootprint(db, t.thread_id);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the second case each artifact has its own metadata, paired by position: a.txt gets the
  // valid {} and b.txt the broken text. The failure therefore belongs to the second artifact, and
  // the first must not stay behind.
  for (const auto& c : std::vector<Case>{
           {{"--payload-json", "{bad"}, "invalid input: payload-json must be valid JSON"},
           {{"--artifact", "a.txt", "--artifact", "b.txt", "--artifact-metadata-json", "{}",
             "--artifact-metadata-json", "{oops"},
            "invalid input: artifact-metadata-json must be valid JSON"},
       }) {
    // Both commands run on the same thread, which works only because each refusal leaves it
    // claimed. Had one gone through, the next would report a terminal thread instead of bad JSON.
    for (const std::string cmd : {"done", "fail"}) {
      std::vector<std::string> args{cmd, "--agent", "worker", "--thread", t.thread_id, "--summary", "s"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = Inbox(db, args);
      EXPECT_EQ(r.exit_code, 30) << cmd;
      EXPECT_EQ(r.err, c.message + "\n") << cmd;
    }
  }
  EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM threads"), "claimed");
}

TEST(Reply, NeedsNoLeaseAndKeepsStateAndAssignee) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = ClaimedThread(db);
  // Blocked is the state to preserve here: a reply answers the question but does not set the
  // thread back to in_progress.
  ASSERT_EQ(Inbox(db, {"update", "--agent", "worker", "--thread", t.thread_id, "--status", "blocked", "--summary",
                       "Which API?"})
                .exit_code,
            0);
  // The sender comes from the global --agent when --from is absent.
  auto r = Inbox(db, {"--agent", "lead", "reply", "--to", "worker", "--thread", t.thread_id, "--summary", "Use v2",
                      "--body", "see docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "replied on thread " + t.thread_id + "\n");
  // Neither kind nor payload was passed, so this pins their defaults, "answer" and {}.
  EXPECT_EQ(LatestMessage(db, t.thread_id),
            (std::vector<std::string>{"answer", "lead", "worker", "Use v2", "see docs", "{}", "thread_replied",
                                      "Use v2", "{}", "inbox", "1", "1"}));
  EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads"), "blocked:worker");

  // --from wins over the global --agent; any kind and any recipient are taken
  // as given, even from an agent unrelated to the thread.
  auto j = Inbox(db, {"reply", "--json", "--agent", "lead", "--from", "stranger", "--to", "nobody", "--thread",
                      t.thread_id, "--kind", "note", "--summary", "fyi", "--payload-json", "[1, 2]", "--artifact",
                      "notes.md"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto data = j.Json()["data"];
  EXPECT_EQ(j.Json()["command"], "reply");
  EXPECT_EQ(data["message"]["from_agent"], "stranger");
  EXPECT_EQ(data["message"]["to_agent"], "nobody");
  EXPECT_EQ(data["message"]["kind"], "note");
  // A payload may be any JSON value, not just an object; here it is an array.
  EXPECT_EQ(data["message"]["payload_json"], nlohmann::json::array({1, 2}));
  // Without --artifact-kind an artifact is recorded as "file".
  EXPECT_EQ(data["message"]["artifacts"][0]["kind"], "file");
  // Addressing the reply to "nobody" does not reassign the thread.
  EXPECT_EQ(data["thread"]["assigned_to"], "worker");
  EXPECT_EQ(data["thread"]["status"], "blocked");

  // A reply on a pending, never claimed thread is fine too.
  auto p = SeedPendingThread(db);
  EXPECT_EQ(Inbox(db, {"reply", "--from", "x", "--to", "y", "--thread", p.thread_id, "--summary", "s"}).exit_code, 0);
  // The database holds two threads by now, so the query has to name the one it means.
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM threads WHERE thread_id='" + p.thread_id + "'"), "pending");
}

TEST(Reply, SenderIsRequired) {
  TempDir dir;
  std::string db = dir / "c.db";
  // Thread thr_x does not exist, yet the error is about the sender: that check comes before the
  // thread is looked up.
  auto r = Inbox(db, {"reply", "--agent", "", "--to", "w", "--thread", "thr_x", "--summary", "s"});
  EXPECT_EQ(r.exit_code, 30);
  EXPECT_EQ(r.err, "from agent is required: pass --from or --agent or set INBOX_AGENT\n");
  auto blank = Inbox(db, {"reply", "--from", "  ", "--to", "w", "--thread", "thr_x", "--summary", "s"});
  EXPECT_EQ(blank.exit_code, 30);
  EXPECT_EQ(blank.err, "from agent is required: pass --from or --agent or set INBOX_AGENT\n");
  // A blank --from falls back to the global --agent, as for send.
  auto p = SeedPendingThread(db);
  auto fallback = Inbox(db, {"--agent", "lead", "reply", "--from", " ", "--to", "w", "--thread", p.thread_id,
                             "--summary", "s", "--json"});
  ASSERT_EQ(fallback.exit_code, 0) << fallback.err << fallback.out;
  EXPECT_EQ(fallback.Json()["data"]["message"]["from_agent"], "lead");
  auto missing = Inbox(db, {"reply", "--from", "a"});
  EXPECT_EQ(missing.exit_code, 30);
  EXPECT_EQ(missing.err, "required flag(s) \"summary\", \"thread\", \"to\" not set\n");
}

TEST(Cancel, AnyAgentClosesAnOpenThread) {
  TempDir dir;
  std::string db = dir / "c.db";
  // Never claimed: no lease row appears.
  auto pending = SeedPendingThread(db);
  auto r = Inbox(db, {"cancel", "--agent", "lead", "--thread", pending.thread_id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cancelled thread " + pending.thread_id + "\n");
  // Without --reason the summary falls back to "thread cancelled" and the body stays empty. The
  // message goes to the worker although the thread was never claimed.
  EXPECT_EQ(LatestMessage(db, pending.thread_id),
            (std::vector<std::string>{"control", "lead", "worker", "thread cancelled", "", "{}", "thread_cancelled",
                                      "thread cancelled", "{}", "inbox", "1", "1"}));
  EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads"), "cancelled:worker");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM leases"), "0");

  // Cancel takes no payload.
  auto claimed = ClaimedThread(db);
  auto j = Inbox(db, {"cancel", "--json", "--agent", "lead", "--thread", claimed.thread_id, "--reason", "obsolete",
                      "--payload-json", "{}"});
  EXPECT_EQ(j.exit_code, 30);
  EXPECT_EQ(j.Json()["error"]["message"], "unknown flag: --payload-json");
  // The unknown flag must stop the command before it acts, so the valid --reason beside it has no
  // effect.
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM threads WHERE thread_id='" + claimed.thread_id + "'"), "claimed");

  // An expired lease does not stop a cancel; the old release time is kept.
  auto expired = ClaimedThread(db);
  // Moves the expiry five seconds into the past instead of waiting for a real lease to run out.
  ExecSql(db, "UPDATE leases SET expires_at = ? WHERE thread_id = ?", {StoredTimeFromNow(-5), expired.thread_id});
  // w2 neither holds the lease nor took any part in the thread, so cancel asks for no relation to
  // it.
  EXPECT_EQ(Inbox(db, {"cancel", "--agent", "w2", "--thread", expired.thread_id}).exit_code, 0);
  EXPECT_EQ(QueryScalar(db, "SELECT released_at IS NOT NULL FROM leases WHERE thread_id='" + expired.thread_id + "'"),
            "1");
}

// Checks that come before the database is touched: no agent, bad body or
// artifact flags. None of them may create the database.
TEST(Progress, InputErrorsComeBeforeTheDatabase) {
  TempDir dir;
  // The directory "sub" is never created by the test, so its absence at the end shows that the
  // program did not even prepare a place for the database.
  std::string db = dir / "sub/c.db";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> update{"update", "--thread", "t", "--status", "blocked", "--summary", "s"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Where a row breaks two rules, the message shows which is checked first: "nope" does not exist,
  // yet giving both body flags is reported rather than the failed read. Three kinds for two
  // artifacts are refused because only one or two would fit. The rows without --agent count on
  // INBOX_AGENT being unset.
  const std::vector<Case> cases = {
      {update, "agent is required: pass --agent or set INBOX_AGENT"},
      {{"done", "--thread", "t", "--summary", "s"}, "agent is required: pass --agent or set INBOX_AGENT"},
      {{"fail", "--thread", "t", "--summary", "s"}, "agent is required: pass --agent or set INBOX_AGENT"},
      {{"cancel", "--thread", "t"}, "agent is required: pass --agent or set INBOX_AGENT"},
      {with(update, {"--agent", "w", "--body", "b", "--body-file", dir / "nope"}),
       "body and body-file are mutually exclusive"},
      {with(update, {"--agent", "w", "--body-file", dir / "nope"}), "failed to read body-file"},
      {{"done", "--agent", "w", "--thread", "t", "--summary", "s", "--artifact-kind", "log"},
       "artifact-kind and artifact-metadata-json require at least one artifact path"},
      {{"reply", "--from", "a", "--to", "b", "--thread", "t", "--summary", "s", "--artifact", "x", "--artifact",
        "y", "--artifact-kind", "a", "--artifact-kind", "b", "--artifact-kind", "c"},
       "artifact-kind must be specified once or once per artifact"},
      {{"cancel", "--agent", "w", "--thread", "t", "--artifact", " "}, "artifact path cannot be empty"},
      // The agent is checked before the body.
      {with(update, {"--body", "b", "--body-file", "f"}), "agent is required: pass --agent or set INBOX_AGENT"},
  };
  for (const auto& c : cases) {
    auto r = Inbox(db, c.args);
    EXPECT_EQ(r.exit_code, 30) << c.args[0] << ": " << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
  }
  struct stat st;
  // stat returns nonzero when the path cannot be found, which is the result wanted here.
  EXPECT_NE(stat((dir / "sub").c_str(), &st), 0);
}

TEST(Progress, MissingThreadIsNotFound) {
  TempDir dir;
  std::string db = dir / "c.db";
  // Creates the tables first, so the counts at the end have something to read even though no
  // thread was ever written.
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "--agent", "w", "--status", "blocked", "--summary", "s"},
           {"reply", "--from", "a", "--to", "b", "--summary", "s"},
           {"done", "--agent", "w", "--summary", "s"},
           {"fail", "--agent", "w", "--summary", "s"},
           {"cancel", "--agent", "w"},
       }) {
    auto cmd = args;
    cmd.insert(cmd.end(), {"--thread", "thr_missing"});
    auto r = Inbox(db, cmd);
    // A missing thread has its own exit code, 40. Update, done and fail must find the thread
    // before asking about its lease, or they would exit with 30.
    EXPECT_EQ(r.exit_code, 40) << args[0];
    EXPECT_EQ(r.err, "thread not found: thr_missing\n") << args[0];
  }
  // The sum is zero only if both tables are empty, so one query rules out a stray message and a
  // stray event.
  EXPECT_EQ(QueryScalar(db, "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM events)"), "0");
}

TEST(Progress, HelpListsTheFlags) {
  auto r = RunProgram(kInbox, {"done", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // Searched as substrings, so the layout and order of the help text may change without breaking
  // this, but the wording may not.
  for (const std::string text : {"Mark a thread complete", "Acting agent", "Short completion summary",
                                 "Read completion body from file", "Artifact path to attach; may be repeated"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  r = RunProgram(kInbox, {"fail", "--help"});
  EXPECT_NE(r.out.find("Mark a thread failed"), std::string::npos);
  r = RunProgram(kInbox, {"reply", "--help"});
  // The default shown has to agree with the kind a reply without --kind stores.
  EXPECT_NE(r.out.find("Reply kind (default \"answer\")"), std::string::npos) << r.out;
  r = RunProgram(kInbox, {"claim", "--help"});
  EXPECT_NE(r.out.find("Lease duration in seconds (default 900)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e

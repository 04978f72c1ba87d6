// Every statement the commands prepare finds the rows of the tables that
// grow with the team's history through an index. The programs write each
// SQL text they prepare to the file COORD_SQL_TRACE names; a script of the
// commands of both programs runs against one database, and then SQLite's
// plan of every recorded statement must not read a whole history table.
// Plans come from the schema alone (no command gathers statistics), so
// they are the same on a small database as on a long-lived one, and the
// same in every build.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "inbox_fixtures.h"
#include "terminal_run.h"
#include "engine.h"

namespace e2e {
namespace {

// The tables that gain rows with every message, attempt and review.
const std::set<std::string> kHistoryTables = {
    "threads",          "messages",       "artifacts",         "events",           "leases",       "thread_reads",
    "task_attempts",    "tasks",          "task_dependencies", "attempt_landings", "council_runs", "council_reviewers",
    "council_findings", "council_groups", "council_inputs",    "council_reports"};

// Statements that scan a history table and stop early: a part of their
// text, the table, and why the scan is bounded. Each must still be one the
// commands prepare.
struct AllowedScan {
  std::string statement_part;
  std::string table;
  std::string reason;
};
const std::vector<AllowedScan> kAllowedScans = {
    {"FROM threads t ORDER BY t.updated_at DESC LIMIT ?", "threads",
     "inbox list without a filter, and the thread ids the shells complete: the newest threads, read in the order "
     "of idx_threads_updated up to the limit"},
    {"SELECT count(*) FROM (SELECT 1 FROM threads t LIMIT ?)", "threads",
     "the count under an unfiltered inbox list on a terminal stops at its cap"},
};

// The table each name of the statement stands for: a table (after FROM,
// JOIN, INTO or UPDATE) for itself, its alias for it.
std::map<std::string, std::string> TableNames(const std::string& sql) {
  static const std::set<std::string> kNotAliases = {"WHERE", "JOIN",  "LEFT",   "INNER",  "CROSS", "NATURAL",
                                                    "ON",    "USING", "GROUP",  "ORDER",  "LIMIT", "UNION",
                                                    "SET",   "AS",    "WINDOW", "HAVING", "VALUES"};
  static const std::regex kSource(R"(\b(?:FROM|JOIN|INTO|UPDATE)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)", std::regex::icase);
  std::map<std::string, std::string> names;
  for (std::sregex_iterator it(sql.begin(), sql.end(), kSource), end; it != end; ++it) {
    const std::string table = (*it)[1];
    names.emplace(table, table);
    std::string alias = (*it)[2];
    std::string upper;
    for (char c : alias) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!alias.empty() && !kNotAliases.count(upper)) names.emplace(alias, table);
  }
  return names;
}

struct Plan {
  std::string text;                   // one line per step
  std::set<std::string> whole_reads;  // history tables read whole
};

// SQLite's plan of `sql` on the database, and the history tables it reads
// whole: a "SCAN x" step, through the table or in the order of one of its
// indexes (only a LIMIT with no filter stops that early, hence the allowed
// list), or an automatic index, which SQLite builds by reading the whole
// table. A lookup is a "SEARCH". Steps name a table by its alias where it
// has one (older SQLite writes "SCAN TABLE x AS y").
Plan PlanOf(const std::string& db, const std::string& sql) {
  const auto names = TableNames(sql);
  Plan plan;
  for (const auto& row : Query(db, "EXPLAIN QUERY PLAN " + sql)) {
    const std::string& detail = row.back();
    plan.text += "  " + detail + "\n";
    std::istringstream words(detail);
    std::string step, name;
    words >> step >> name;
    if (name == "TABLE") words >> name;
    if (step != "SCAN" && detail.find(" USING AUTOMATIC ") == std::string::npos) continue;
    auto named = names.find(name);
    const std::string table = named == names.end() ? name : named->second;
    if (kHistoryTables.count(table)) plan.whole_reads.insert(table);
  }
  return plan;
}

// The allowed scan that covers `table` in `sql`, if any.
const AllowedScan* AllowedScanOf(const std::string& sql, const std::string& table) {
  for (const auto& a : kAllowedScans)
    if (a.table == table && sql.find(a.statement_part) != std::string::npos) return &a;
  return nullptr;
}

// The distinct statements of a trace file (each ended by a NUL byte).
std::set<std::string> TracedStatements(const std::string& path) {
  std::set<std::string> statements;
  std::istringstream in(ReadWholeFile(path).value_or(""));
  for (std::string sql; std::getline(in, sql, '\0');) statements.insert(sql);
  return statements;
}

TEST(QueryPlans, TheCheckFindsWholeTableReadsThroughAliasesSubqueriesAndAutomaticIndexes) {
  SKIP_ON_SERVER("SQLite's query plans");
  TempDir dir;
  const std::string db = dir / "c.db";
  MustInbox(db, {"init"});
  struct Case {
    std::string sql;
    std::set<std::string> whole_reads;
  } cases[] = {
      {"SELECT * FROM artifacts WHERE path = ?", {"artifacts"}},
      {"SELECT * FROM messages WHERE thread_id = ?", {}},
      {"SELECT * FROM threads t JOIN messages AS m ON m.thread_id = t.thread_id WHERE t.subject = ?", {"threads"}},
      {"SELECT * FROM tasks WHERE run_id = ? AND title IN (SELECT subject FROM threads)", {"threads"}},
      {"SELECT * FROM task_attempts a JOIN threads t ON t.subject = a.assigned_to", {"task_attempts", "threads"}},
      {"SELECT * FROM task_attempts WHERE status = ? ORDER BY run_id, task_id, attempt_no LIMIT 1", {"task_attempts"}},
      {"SELECT * FROM runs WHERE goal = ?", {}},  // not history: a row per run
  };
  for (const auto& c : cases) {
    auto plan = PlanOf(db, c.sql);
    EXPECT_EQ(plan.whole_reads, c.whole_reads) << c.sql << "\n" << plan.text;
  }
}

// The script: what a team does in a day, with every command of both
// programs and the variants of their queries (filters, a terminal's view,
// code work with a real repository, landing, a council).
struct Workday : RepoFixture {
  std::string trace = dir / "statements.trace";
  ScopedChildVariable tracing{"COORD_SQL_TRACE=" + trace};

  RunResult Expect(int exit_code, const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db});
    auto r = RunProgram(binary, args);
    EXPECT_EQ(r.exit_code, exit_code) << CommandLine(binary, args) << "\n" << r.out << r.err;
    return r;
  }
  RunResult Inbox(std::vector<std::string> args, int exit_code = 0) { return Expect(exit_code, kInbox, args); }
  RunResult Vantry(std::vector<std::string> args, int exit_code = 0) { return Expect(exit_code, kVantry, args); }
  // The command again with its output on a terminal, whose view may read more.
  void OnTerminal(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db});
    auto r = RunInTerminal(binary, args);
    EXPECT_EQ(r.exit_code, 0) << CommandLine(binary, args) << "\n" << r.screen << r.other;
  }
  // A worker claims the attempt's thread and finishes it: "done" or "fail".
  void Close(const std::string& task, const std::string& how) {
    const std::string thread = ThreadOf(db, task);
    Inbox({"claim", "--agent", "w", "--thread", thread});
    Inbox({how, "--agent", "w", "--thread", thread, "--summary", how});
    Vantry({"reconcile", "--run", "r"});
  }

  void InboxDay() {
    const std::string notes = dir / "notes.md";
    WriteFile(notes, "notes\n");
    Inbox({"init"});
    Inbox({"send", "--from", "lead", "--to", "w", "--thread", "t1", "--subject", "Fix", "--body", "b", "--priority",
           "high", "--artifact", notes});
    Inbox({"send", "--from", "lead", "--to", "w", "--thread", "t2", "--subject", "Docs"});
    Inbox({"send", "--from", "lead", "--to", "x", "--thread", "t3", "--subject", "Spare"});
    const std::vector<std::vector<std::string>> listings = {
        {"fetch", "--agent", "w"},
        {"fetch", "--agent", "w", "--status", "pending,claimed", "--unread"},
        {"list"},
        {"list", "--limit", "1"},
        {"list", "--status", "pending"},
        {"list", "--status", "pending,done", "--assigned-to", "w", "--created-by", "lead"},
        {"list", "--agent", "w"},
        {"list", "--created-by", "lead"},
    };
    for (const auto& args : listings) {
      Inbox(args);
      OnTerminal(kInbox, args);
    }
    Inbox({"show", "--thread", "t1", "--agent", "w", "--mark-read"});
    OnTerminal(kInbox, {"show", "--thread", "t1"});
    Inbox({"show", "--thread", "t"}, 30);  // a prefix of three threads
    Inbox({"claim", "--agent", "w", "--thread", "t1"});
    Inbox({"renew", "--agent", "w", "--thread", "t1"});
    Inbox({"update", "--agent", "w", "--thread", "t1", "--status", "in_progress", "--summary", "on it", "--artifact",
           notes});
    const std::string before_question = MaxEvent(db);
    Inbox({"update", "--agent", "w", "--thread", "t1", "--status", "blocked", "--summary", "Which API?"});
    const std::string question = QueryScalar(db, "SELECT latest_message_id FROM threads WHERE thread_id = 't1'");
    Inbox({"reply", "--from", "lead", "--to", "w", "--thread", "t1", "--summary", "v2"});
    // The waits find what they wait for at once.
    Inbox({"wait-reply", "--thread", "t1", "--after-event", before_question, "--timeout-seconds", "60"});
    Inbox({"wait-reply", "--thread", "t1", "--after-message", question, "--timeout-seconds", "60"});
    Inbox({"wait-reply", "--agent", "w", "--thread", "t1", "--after-event", before_question, "--keep-lease",
           "--timeout-seconds", "60"});
    Inbox({"watch", "--agent", "w", "--after-event", "0", "--timeout-seconds", "60"});
    Inbox({"watch", "--after-event", "0", "--status", "pending", "--timeout-seconds", "60"});
    Inbox({"watch", "--agent", "nobody", "--timeout-seconds", "1"}, 10);  // from the newest event on
    Inbox({"done", "--agent", "w", "--thread", "t1", "--summary", "ok", "--payload-json", R"({"commit":"abc"})",
           "--artifact", notes});
    Inbox({"next", "--agent", "w"});  // t2
    Inbox({"fail", "--agent", "w", "--thread", "t2", "--summary", "no"});
    Inbox({"next", "--agent", "w"}, 10);
    Inbox({"cancel", "--agent", "lead", "--thread", "t3", "--reason", "not needed"});
    Inbox({"prune", "--closed-before", "0s", "--dry-run"});
    Inbox({"prune", "--closed-before", "0s"});
    Inbox({"where"});
    Inbox({"__complete", "--values", "threads"});
  }

  void VantryDay() {
    Vantry({"run", "init", "--run", "r", "--goal", "g"});
    Vantry({"task", "add", "--run", "r", "--task", "api", "--title", "API", "--default-to", "w"});
    Vantry({"task", "add", "--run", "r", "--task", "ui", "--title", "UI", "--default-to", "w", "--depends-on", "api"});
    Vantry(
        {"task", "add", "--run", "r", "--task", "docs", "--title", "Docs", "--default-to", "w", "--priority", "low"});
    Vantry({"task", "add", "--run", "r", "--task", "ops", "--title", "Ops", "--default-to", "w"});
    Vantry({"dep", "add", "--run", "r", "--task", "ops", "--depends-on", "docs"});
    Vantry({"dep", "add", "--run", "r", "--task", "api", "--depends-on", "ui"}, 30);  // a cycle
    Vantry({"ready", "--run", "r"});
    OnTerminal(kVantry, {"ready", "--run", "r"});
    Vantry({"run", "show", "--run", "r"});
    Vantry({"dispatch", "--run", "r", "--task", "api", "--repo-path", repo, "--strict-worktree"});
    Vantry({"dispatch", "--run", "r", "--task", "docs", "--no-worktree"});

    // The worker takes api, asks, gets an answer and commits.
    Inbox({"next", "--agent", "w", "--print", "worktree"});
    const std::string api = ThreadOf(db, "api");
    Inbox({"update", "--agent", "w", "--thread", api, "--status", "blocked", "--summary", "Which API?"});
    Vantry({"reconcile", "--run", "r"});
    Vantry({"blocked", "--run", "r"});
    OnTerminal(kVantry, {"blocked", "--run", "r"});
    Vantry({"answer", "--run", "r", "--task", "api", "--body", "v2"});
    CommitFile(Worktree("api"), "api.txt", "api\n", "API");
    Inbox({"done", "--agent", "w", "--thread", api, "--summary", "done"});
    Vantry({"wait", "--run", "r", "--after-event", "0", "--for", "task_done", "--timeout-seconds", "60"});
    Vantry({"land", "--run", "r"});

    // The leader looks at the run; ui is ready on the landed work.
    for (auto args : std::vector<std::vector<std::string>>{{"status", "--run", "r"},
                                                           {"graph", "--run", "r"},
                                                           {"graph", "--run", "r", "--format", "mermaid"},
                                                           {"graph", "--run", "r", "--format", "dot"},
                                                           {"why", "--run", "r", "--task", "ui"},
                                                           {"why", "--run", "r", "--task", "ops"}}) {
      Vantry(args);
      OnTerminal(kVantry, args);
    }
    Vantry({"graph", "--run", "r", "--json"});

    // ui fails twice: a retry, then another worker.
    Vantry({"dispatch", "--run", "r", "--task", "ui", "--repo-path", repo, "--strict-worktree"});
    Close("ui", "fail");
    Vantry({"retry", "--run", "r", "--task", "ui", "--body", "again"});
    Close("ui", "fail");
    Vantry({"reassign", "--run", "r", "--task", "ui", "--to", "w2", "--reason", "fresh eyes"});

    // docs is claimed, and its lease runs out.
    const std::string docs = ThreadOf(db, "docs");
    Inbox({"claim", "--agent", "w", "--thread", docs});
    ExecSql(db, "UPDATE leases SET expires_at = ? WHERE thread_id = ?", {StoredTimeFromNow(-60), docs});
    Vantry({"stalled", "--run", "r"});
    OnTerminal(kVantry, {"stalled", "--run", "r"});
    Vantry({"rescue", "--run", "r", "--task", "docs"});
    Inbox({"done", "--agent", "w", "--thread", docs, "--summary", "late"}, 30);  // told of the rescue
    Close("docs", "done");

    Vantry({"cancel", "--run", "r", "--task", "ops", "--reason", "dropped"});
    Vantry({"cleanup", "--run", "r", "--task", "ui", "--force"});
    Vantry({"cleanup", "--run", "r", "--all-completed"});
    Vantry({"cleanup", "--run", "r", "--landed"});
    Vantry({"run", "init", "--run", "r2", "--goal", "g"});
    Vantry({"task", "add", "--run", "r2", "--task", "a", "--title", "A", "--default-to", "w"});
    Vantry({"dispatch", "--run", "r2", "--task", "a", "--no-worktree"});
    Vantry({"cancel", "--run", "r2"});
    Vantry({"run", "init", "--run", "empty", "--goal", "g"});
    Vantry({"cancel", "--run", "empty"});
    // History trimmed: a dry run, one run, and every finished run by age.
    Vantry({"prune", "--run", "r2", "--dry-run"});
    Vantry({"prune", "--run", "r2"});
    Vantry({"prune", "--finished-before", "0s"});
    Vantry({"where"});
    Vantry({"__complete", "--values", "runs"});
    Vantry({"__complete", "--values", "tasks", "--run", "r"});
  }

  void CouncilDay() {
    Vantry({"council", "start", "--run", "c", "--target", "Speed up the API", "--mode", "review"});
    for (const std::string role : {"architecture-reviewer", "implementation-reviewer", "risk-reviewer"}) {
      const std::string thread = FetchThread(db, role);
      Inbox({"claim", "--agent", role, "--thread", thread});
      Inbox({"done", "--agent", role, "--thread", thread, "--summary", "reviewed", "--body",
             R"({"reviewer_role":")" + role +
                 R"(","findings":[{"proposal":"Add caching to the API layer","confidence":"high"}]})"});
    }
    Vantry({"council", "wait", "--run", "c", "--timeout-seconds", "60"});
    Vantry({"council", "tally", "--run", "c"});
    Vantry({"council", "report", "--run", "c", "--show", "all"});
    Vantry({"council", "start", "--run", "c2", "--target", "Untallied"});
    Vantry({"council", "report", "--run", "c2"}, 30);
  }
};

TEST(QueryPlans, EveryStatementTheCommandsPrepareFindsHistoryRowsThroughAnIndex) {
  SKIP_ON_SERVER("SQLite's query plans");
  Workday day;
  day.InboxDay();
  day.VantryDay();
  day.CouncilDay();

  std::set<std::string> seen_tables;
  std::set<const AllowedScan*> used;
  for (const auto& sql : TracedStatements(day.trace)) {
    auto plan = PlanOf(day.db, sql);
    for (const auto& [name, table] : TableNames(sql)) seen_tables.insert(table);
    for (const auto& table : plan.whole_reads) {
      const AllowedScan* allowed = AllowedScanOf(sql, table);
      EXPECT_TRUE(allowed) << "reads all of " << table << ":\n" << sql << "\n" << plan.text;
      used.insert(allowed);
    }
  }
  // The script reached every history table, so the trace works and covers
  // the commands; an allowed scan that no statement needs any more goes.
  for (const auto& table : kHistoryTables) EXPECT_TRUE(seen_tables.count(table)) << "no statement on " << table;
  for (const auto& a : kAllowedScans) EXPECT_TRUE(used.count(&a)) << "no statement needs: " << a.statement_part;
}

}  // namespace
}  // namespace e2e

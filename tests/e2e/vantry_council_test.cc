// `vantry council`: start, wait, tally and report with real processes; the
// reviewers are inbox clients that claim their threads and finish them with
// structured findings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A role name is used both as the reviewer's inbox agent name and as reviewer_role in its result.
// In this order the roles hold the tasks CR1, CR2 and CR3.
constexpr const char* kArch = "architecture-reviewer";
constexpr const char* kImpl = "implementation-reviewer";
constexpr const char* kRisk = "risk-reviewer";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// findings is pasted in unchanged, so the caller passes zero or more JSON objects separated by
// commas. An empty string gives "findings":[], a valid result without recommendations.
std::string Output(const std::string& role, const std::string& findings) {
  return R"({"reviewer_role":")" + role + R"(","findings":[)" + findings + "]}";
}

// What a reviewer agent does: find its thread, claim it, finish it.
// `done_flags` carry the result (--body or --payload-json, ...).
void Review(const std::string& db, const std::string& role, std::vector<std::string> done_flags,
            const std::string& cwd = "") {
  // The ASSERTs in this helper return from the helper, not from the calling test, which is also
  // why it has to return void.
  auto fetched = Inbox(db, {"fetch", "--agent", role, "--json"}, cwd);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  auto threads = fetched.Json()["data"]["threads"];
  // The role must have exactly one open thread. A test that starts several councils on one
  // database therefore has to finish the reviews of one before it starts the next.
  ASSERT_EQ(threads.size(), 1u) << fetched.out;
  std::string thread = threads[0]["thread_id"];
  auto claimed = Inbox(db, {"claim", "--agent", role, "--thread", thread}, cwd);
  ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
  std::vector<std::string> args = {"done", "--agent", role, "--thread", thread, "--summary", "review finished"};
  // The caller's flags go last, so one reviewer can answer in the body and another in the payload
  // through the same helper.
  args.insert(args.end(), done_flags.begin(), done_flags.end());
  auto done = Inbox(db, args, cwd);
  ASSERT_EQ(done.exit_code, 0) << done.err;
}

// Three reviewers with nothing to say.
void ReviewEmpty(const std::string& db, const std::string& cwd = "") {
  for (const char* role : {kArch, kImpl, kRisk}) Review(db, role, {"--body", Output(role, "")}, cwd);
}

TEST(VantryCouncil, FromStartToReportWithReviewersOnInbox) {
  SKIP_ON_SERVER("the database named by a path relative to the working directory");
  TempDir dir;
  const std::string db = ".agents/coord.db";  // relative: reports land beside .agents
  // Runs each command from the temporary directory, against which the relative database path is
  // resolved.
  auto V = [&](std::vector<std::string> args) { return Vantry(db, std::move(args), dir.path()); };

  auto started = V({"council", "start", "--run", "R1", "--target", "Speed up the API\nwithout breaking clients",
                    "--mode", "review", "--target-type", "text", "--json"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.Json()["command"], "council start");
  // Parsed values are compared, so neither the order of the keys nor white space matters here. The
  // order is checked on the raw text below.
  EXPECT_EQ(started.Json()["data"],
            nlohmann::json::parse(R"({"mode":"review","only_unanimous":false,"output":"both","run_id":"R1",
              "target":{"run_id":"R1","prompt":"Speed up the API\nwithout breaking clients"},"target_type":"text",
              "reviewers":[{"reviewer_role":"architecture-reviewer","task_id":"CR1","status":"dispatched"},
                           {"reviewer_role":"implementation-reviewer","task_id":"CR2","status":"dispatched"},
                           {"reviewer_role":"risk-reviewer","task_id":"CR3","status":"dispatched"}]})"));
  // The data members come out in byte order of their keys.
  EXPECT_LT(started.out.find("\"mode\""), started.out.find("\"only_unanimous\""));

  // The leader waits in the background while the reviewers work.
  auto waiting = Start(kVantry, {"--db", db, "council", "wait", "--run", "R1", "--timeout-seconds", "30"}, dir.path());
  auto began = std::chrono::steady_clock::now();
  // Three findings, later known as architecture-reviewer:f01 to f03 by their place in the list.
  // The first will find support from both other reviewers, the second from one, the third from
  // none.
  Review(db, kArch, {"--body", Output(kArch, R"({"title":"Cache","proposal":"Add caching to the API layer","rationale":
                                   "Fewer round trips","confidence":"high","tags":["perf","api"]},
                                  {"proposal":"Split config.yaml into 2 files","confidence":"low"},
                                  {"proposal":"Rename the <helpers> & utils","confidence":"medium",
                                   "target_refs":{"file":"util.go"}})")},
         dir.path());
  // The body is plain prose here, so the findings must be taken from the payload. The wording,
  // case and punctuation differ from the first reviewer's, and a confidence with spaces around it
  // is accepted.
  Review(db, kImpl,
         {"--body", "Findings are in the payload.", "--payload-json",
          Output(kImpl, R"({"proposal":"API layer: add caching","confidence":" medium ","tags":["perf"]},
                           {"proposal":"split CONFIG yaml into files","confidence":"high"})")},
         dir.path());
  // Gives the waiting process time to notice the two finished reviews. If it woke for a part of
  // the council, its output file would no longer be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ReadFile(waiting.out_path), "") << "woke before the third reviewer finished";
  // "api caching layer" joins the caching group, while "Use a cache for the API layer!" stays a
  // group of its own. That is why the consensus below cites risk-reviewer:f02 and not f01.
  Review(db, kRisk, {"--body", Output(kRisk, R"({"proposal":"Use a cache for the API layer!","confidence":"low",
                                      "rationale":"Stale reads"},
                                     {"proposal":"api caching layer","confidence":"high"})")},
         dir.path());
  auto woke = Finish(waiting);
  ASSERT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_EQ(woke.out, "all council reviewers completed for run R1\n");
  // Stays well below the wait's 30-second timeout, so the wake must come from the last review and
  // not from the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

  auto tally = V({"council", "tally", "--run", "R1", "--json"});
  ASSERT_EQ(tally.exit_code, 0) << tally.err;
  auto t = tally.Json()["data"];
  EXPECT_EQ(t["similarity"], "normal");
  // Seven findings fall into four groups: one backed by 3 of 3 reviewers, one by 2 of 3, and two
  // by a single reviewer, so 3 + 2 + 1 + 1 = 7.
  EXPECT_EQ(t["counts"], nlohmann::json::parse(R"({"consensus":1,"majority":1,"minority":2})"));
  ASSERT_EQ(t["grouped_recommendations"].size(), 4u);
  // How a group is merged: the proposal is worded as in its first finding, the rationale comes
  // from the one finding that gives any, and the tags are united and sorted, so ["perf","api"] and
  // ["perf"] become ["api","perf"].
  EXPECT_EQ(t["grouped_recommendations"][0],
            nlohmann::json::parse(R"({"run_id":"R1","group_id":"grp_01","proposal":"Add caching to the API layer",
              "bucket":"consensus","support_count":3,
              "supporters_json":["architecture-reviewer","implementation-reviewer","risk-reviewer"],
              "dissenters_json":[],"rationale_summary":"Fewer round trips","tags_json":["api","perf"],
              "source_finding_ids_json":["architecture-reviewer:f01","implementation-reviewer:f01",
                                         "risk-reviewer:f02"]})"));
  // Tallying again yields the same four groups. The counts in the reports below stay the same too,
  // so the second tally does not add to the first.
  EXPECT_EQ(V({"council", "tally", "--run", "R1"}).out, "tallied council run R1 into 4 groups\n");

  // Without --show this review council prints the consensus and majority sections; the two
  // minority groups appear only as a number in the summary.
  const std::string markdown =
      "# Council Review Report\n\n"
      "- Run ID: `R1`\n- Mode: `review`\n- Target Type: `text`\n- Report Buckets: `consensus`, `majority`\n\n"
      "## Target\n\n- Prompt: Speed up the API\nwithout breaking clients\n\n"
      "## Summary\n\n- Consensus: 1\n- Majority: 1\n- Minority: 2\n\n"
      "## Consensus\n\n### grp_01\n\nAdd caching to the API layer\n\n"
      "- Support: 3 of 3 reviewers (`architecture-reviewer`, `implementation-reviewer`, `risk-reviewer`)\n"
      "- Rationale: Fewer round trips\n- Tags: `api`, `perf`\n"
      "- Source Findings: `architecture-reviewer:f01`, `implementation-reviewer:f01`, `risk-reviewer:f02`\n\n"
      "## Majority\n\n### grp_02\n\nSplit config.yaml into 2 files\n\n"
      "- Support: 2 of 3 reviewers (`architecture-reviewer`, `implementation-reviewer`)\n"
      "- Dissenters: `risk-reviewer`\n"
      "- Source Findings: `architecture-reviewer:f02`, `implementation-reviewer:f02`\n\n";
  auto report = V({"council", "report", "--run", "R1"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(report.out, markdown);
  const std::string file = dir / ".vantry/reports/R1.md";
  EXPECT_EQ(ReadFile(file), markdown);
  // Saved before the second report, to tell later whether the row was updated or created anew.
  std::string created = QueryScalar(dir / db, "SELECT created_at FROM council_reports");

  // Without a pause the second report could get the same timestamp as the first, and the
  // updated_at check below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = V({"council", "report", "--run", "R1", "--show", "minority", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto r = again.Json()["data"];
  EXPECT_EQ(r["run_id"], "R1");
  EXPECT_EQ(r["show"], nlohmann::json::parse(R"(["minority"])"));
  EXPECT_EQ(r["summary"], nlohmann::json::parse(R"({"consensus":1,"majority":1,"minority":2})"));
  // --show filters the groups but not the summary, which still counts all buckets. The groups keep
  // their IDs, so the second one listed is grp_04.
  ASSERT_EQ(r["grouped_recommendations"].size(), 2u);
  EXPECT_EQ(r["grouped_recommendations"][0]["proposal"], "Rename the <helpers> & utils");
  EXPECT_EQ(r["grouped_recommendations"][1]["group_id"], "grp_04");
  EXPECT_EQ(r["report_artifacts"], nlohmann::json::parse(R"([{"kind":"markdown","path":".vantry/reports/R1.md"}])"));
  // The raw JSON escapes <, > and &. Parsing it above gives the plain characters back, and the
  // Markdown file holds them unescaped.
  EXPECT_NE(again.out.find("\\u003chelpers\\u003e \\u0026 utils"), std::string::npos);
  std::string rewritten = ReadFile(file);
  EXPECT_NE(rewritten.find("- Report Buckets: `minority`\n"), std::string::npos);
  EXPECT_NE(rewritten.find("Rename the <helpers> & utils\n"), std::string::npos);
  // Each comparison yields 1 when true, and the parts are joined into one string: "1" for an
  // unchanged created_at, "1" for a moved updated_at, then the path and the shown buckets. The
  // parentheses are needed because || binds tighter than the comparisons.
  EXPECT_EQ(QueryScalar(dir / db, "SELECT (created_at = '" + created +
                                      "') || (updated_at <> created_at) || "
                                      "markdown_path || show_json FROM council_reports"),
            "11.vantry/reports/R1.md[\"minority\"]");
  // The report row and the file are replaced, but events accumulate: one for each of the two
  // reports.
  EXPECT_EQ(QueryScalar(dir / db, "SELECT count(*) FROM events WHERE event_type = 'council_reported'"), "2");
  // Lists the whole directory, so a temporary file left behind by the rewrite would show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / ".vantry/reports")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"R1.md"});

  // The run went through the ordinary task life.
  EXPECT_EQ(V({"status", "--run", "R1"}).out,
            "run R1 status done\nCR1\tdone\tCouncil architecture review\nCR2\tdone\tCouncil implementation review\n"
            "CR3\tdone\tCouncil risk review\n");
}

TEST(VantryCouncil, StartRejectsBadInputWithItsCodeAndWritesNothing) {
  RunFixture f;  // holds the ordinary run "r"
  const std::string& db = f.db;
  // Joins the number of runs and events into one value, taken again after the rejected starts: a
  // run or an event left behind by one of them would change it.
  std::string before = QueryScalar(db, "SELECT (SELECT count(*) FROM runs) || '/' || (SELECT count(*) FROM events)");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Blanks alone count as a missing run ID, and the vocabulary is case-sensitive, so "Review" and
  // "JSON" are refused. The last case collides with the fixture's ordinary run: councils and
  // ordinary runs share one set of IDs.
  const std::vector<Case> cases = {
      {{"--target", "t"}, 30, "required flag(s) \"run\" not set"},
      {{"--run", "   ", "--target", "t"}, 30, "invalid input: run id is required"},
      {{"--run", "R1"}, 30, "invalid input: at least one of target, target-file, repo-path, or task-id is required"},
      // The input is checked before the settings, a word outside their
      // vocabulary included.
      {{"--run", "R1", "--mode", "bogus"},
       30,
       "invalid input: at least one of target, target-file, repo-path, or task-id is required"},
      {{"--run", "R1", "--target", "t", "--mode", "Review"}, 30, "invalid input: mode must be brainstorm or review"},
      {{"--run", "R1", "--repo-path", ".", "--output", "JSON"},
       30,
       "invalid input: output must be markdown, json, or both"},
      {{"--run", "r", "--target", "t"}, 30, "invalid state: run r already exists"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"council", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Vantry(db, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
    // err is stored without the newline that ends the message.
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  auto json = Vantry(db, {"council", "start", "--run", "r", "--target", "t", "--json"});
  EXPECT_EQ(json.Json()["error"], nlohmann::json::parse(R"({"code":"invalid_state",
                                                           "message":"invalid state: run r already exists"})"));
  EXPECT_EQ(QueryScalar(db, "SELECT (SELECT count(*) FROM runs) || '/' || (SELECT count(*) FROM events)"), before);

  // The accepted counterpart: the run ID is trimmed to R1, a task ID alone is enough input, and an
  // empty target type counts as not given, so it falls back to "mixed" in the row below.
  auto ok =
      Vantry(db, {"council", "start", "--run", "  R1 ", "--task-id", "T9", "--target-type", "", "--only-unanimous"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "started council run R1 with 3 reviewers\n");
  EXPECT_EQ(QueryScalar(db,
                        "SELECT run_id || '|' || mode || '|' || target_type || '|' || output_mode || '|' || "
                        "only_unanimous FROM council_runs"),
            "R1|brainstorm|mixed|both|1");
  EXPECT_EQ(QueryScalar(db, "SELECT goal FROM runs WHERE run_id = 'R1'"), "Council review for task T9");
}

TEST(VantryCouncil, WaitTimesOutWithTheCurrentStatusesAndKnowsOnlyCouncilRuns) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"council", "start", "--run", "R1", "--target", "t"});
  auto began = std::chrono::steady_clock::now();
  auto text = Vantry(db, {"council", "wait", "--run", "R1", "--timeout-seconds", "1"});
  auto elapsed = std::chrono::steady_clock::now() - began;
  // Running out of time is an ordinary result, not an error: the exit code is 0, and the text, or
  // "woke" in JSON, tells the difference.
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "council wait timed out for run R1\n");
  // The bounds are loose on purpose: 900 ms tolerates clock granularity around the one-second
  // timeout, and 3 s leaves room for starting the process.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

  // One reviewer claims: the wait's reconcile shows it running.
  auto fetched = Inbox(db, {"fetch", "--agent", kImpl, "--json"});
  std::string thread = fetched.Json()["data"]["threads"][0]["thread_id"];
  ASSERT_EQ(Inbox(db, {"claim", "--agent", kImpl, "--thread", thread}).exit_code, 0);
  auto json = Vantry(db, {"council", "wait", "--run", " R1 ", "--timeout-seconds", "1", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.Json()["command"], "council wait");
  // A claim changes the status to running but does not end the wait, so woke stays false. The
  // roles keep their fixed order whatever their status.
  EXPECT_EQ(json.Json()["data"], nlohmann::json::parse(R"({"run_id":"R1","woke":false,"all_complete":false,"reviewers":[
              {"reviewer_role":"architecture-reviewer","task_id":"CR1","status":"dispatched"},
              {"reviewer_role":"implementation-reviewer","task_id":"CR2","status":"running"},
              {"reviewer_role":"risk-reviewer","task_id":"CR3","status":"dispatched"}]})"));

  // "r" exists, but as an ordinary run, so it is reported as not found with 40. A blank ID is bad
  // input and gives 30.
  auto plain = Vantry(db, {"council", "wait", "--run", "r", "--timeout-seconds", "5"});
  EXPECT_EQ(plain.exit_code, 40);
  EXPECT_EQ(plain.err, "run not found: council run r not found\n");
  auto blank = Vantry(db, {"council", "wait", "--run", " "});
  EXPECT_EQ(blank.exit_code, 30);
  EXPECT_EQ(blank.err, "invalid input: run id is required\n");
}

// A failed reviewer ends the wait but blocks the tally.
TEST(VantryCouncil, AFailedReviewerEndsTheWaitAndBlocksTheTally) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"council", "start", "--run", "R1", "--target", "t"});
  // Two reviewers finish properly, if without findings, so the third one's failure is the sole
  // reason for the refused tally.
  Review(db, kArch, {"--body", Output(kArch, "")});
  Review(db, kImpl, {"--body", Output(kImpl, "")});
  auto fetched = Inbox(db, {"fetch", "--agent", kRisk, "--json"});
  std::string thread = fetched.Json()["data"]["threads"][0]["thread_id"];
  ASSERT_EQ(Inbox(db, {"claim", "--agent", kRisk, "--thread", thread}).exit_code, 0);
  ASSERT_EQ(Inbox(db, {"fail", "--agent", kRisk, "--thread", thread, "--summary", "cannot review"}).exit_code, 0);

  auto woke = Vantry(db, {"council", "wait", "--run", "R1", "--timeout-seconds", "10", "--json"});
  // Failing is also an end: the wait wakes once no reviewer is still working, and leaves it to the
  // tally to judge the outcome.
  EXPECT_EQ(woke.Json()["data"]["woke"], true);
  EXPECT_EQ(woke.Json()["data"]["reviewers"][2]["status"], "failed");
  auto tally = Vantry(db, {"council", "tally", "--run", "R1", "--json"});
  EXPECT_EQ(tally.exit_code, 30);
  EXPECT_EQ(tally.Json()["error"]["message"], "invalid state: reviewer risk-reviewer did not finish successfully");
  // The refused tally stored no groups, so the report has nothing to work from and names the step
  // that must come first.
  auto report = Vantry(db, {"council", "report", "--run", "R1"});
  EXPECT_EQ(report.exit_code, 30);
  EXPECT_EQ(report.err, "invalid state: council groups are not available; run council tally first\n");
  // The refusal comes before any writing: neither the directory nor a row in council_reports may
  // exist.
  EXPECT_FALSE(fs::exists(f.dir / ".vantry"));
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM council_reports"), "0");
}

// Whatever the run ID holds, the report is one file inside the reports
// directory beside the database.
TEST(VantryCouncil, ReportFileNamesStayInsideTheReportsDirectory) {
  SKIP_ON_SERVER("reports beside the database file");
  TempDir dir;
  // The database sits one level down without an .agents directory, so its reports belong in
  // data/.vantry and not at the top of the temporary directory.
  const std::string db = dir / "data/coord.db";
  for (const std::string run : {"../x", "a/../../b", "team/alpha", ".."}) {
    MustVantry(db, {"council", "start", "--run", run, "--repo-path", "/srv/repo"});
    // Finishing all three reviews before the next round matters: Review expects a single open
    // thread per role.
    ReviewEmpty(db);
    MustVantry(db, {"council", "tally", "--run", run});
    auto report = Vantry(db, {"council", "report", "--run", run, "--show", "all", "--json"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    std::string path = report.Json()["data"]["report_artifacts"][0]["path"];
    // Comparing the parent directory catches a slash or ".." from the run ID that survives in the
    // path, since either would change the parent.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir / "data/.vantry/reports")) << path;
  }
  std::vector<std::string> files;
  // Searches the whole temporary directory, not just the reports directory, so a report written
  // elsewhere inside it is found too.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(fs::relative(e.path(), dir.path()));
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  // A slash becomes an underscore while dots stay: "a/../../b" turns into "a_.._.._b.md". The ID
  // ".." gives "...md", which is an ordinary file name once the extension is added.
  EXPECT_EQ(files,
            (std::vector<std::string>{"data/.vantry/reports/...md", "data/.vantry/reports/.._x.md",
                                      "data/.vantry/reports/a_.._.._b.md", "data/.vantry/reports/team_alpha.md"}));
  // With no findings at all the report still has its full outline, and each empty bucket gets a
  // sentence of its own.
  EXPECT_EQ(ReadFile(dir / "data/.vantry/reports/team_alpha.md"),
            "# Council Review Report\n\n- Run ID: `team/alpha`\n- Mode: `brainstorm`\n- Target Type: `mixed`\n"
            "- Report Buckets: `consensus`, `majority`, `minority`\n\n## Target\n\n- Repo Path: `/srv/repo`\n\n"
            "## Summary\n\n- Consensus: 0\n- Majority: 0\n- Minority: 0\n\n"
            "## Consensus\n\nNo consensus recommendations.\n\n## Majority\n\nNo majority recommendations.\n\n"
            "## Minority\n\nNo minority recommendations.\n\n");
}

TEST(VantryCouncil, ReportDefaultsToConsensusForAnUnanimousCouncil) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"council", "start", "--run", "R1", "--target", "t", "--only-unanimous"});
  Review(db, kArch, {"--body", Output(kArch, R"({"proposal":"Add retries","confidence":"low"})")});
  Review(db, kImpl, {"--body", Output(kImpl, R"({"proposal":"add RETRIES","confidence":"low"})")});
  Review(db, kRisk, {"--body", Output(kRisk, R"({"proposal":"Drop the cache","confidence":"low"})")});
  // Even strict similarity ignores case: "Add retries" and "add RETRIES" form one group with 2 of
  // 3 supporters, a majority, and "Drop the cache" stays a minority.
  MustVantry(db, {"council", "tally", "--run", "R1", "--similarity", "strict"});
  auto report = Vantry(db, {"council", "report", "--run", "R1", "--json"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  auto data = report.Json()["data"];
  // --only-unanimous, given at the start, narrows the default of a later report to consensus.
  // There is none here, so the list is empty while the summary still counts the other two groups.
  EXPECT_EQ(data["show"], nlohmann::json::parse(R"(["consensus"])"));
  EXPECT_EQ(data["summary"], nlohmann::json::parse(R"({"consensus":0,"majority":1,"minority":1})"));
  EXPECT_EQ(data["grouped_recommendations"], nlohmann::json::array());
  // One unknown word rejects the whole list, although "consensus" alone would be valid.
  auto bad = Vantry(db, {"council", "report", "--run", "R1", "--show", "consensus,bogus"});
  EXPECT_EQ(bad.exit_code, 30);
  EXPECT_EQ(bad.err, "invalid input: show must contain consensus, majority, minority, or all\n");
}

}  // namespace
}  // namespace e2e
